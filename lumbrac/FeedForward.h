#pragma once

#include <memory>

#include <mlx/mlx.h>

#include "nn/Linear.h"
#include "nn/Module.h"

namespace lumbrac {

// linear2(SiLU(linear1(x))): D -> dFF -> D.
class FeedForward : public ostrel::nn::Module {
 public:
  FeedForward(int dModel, int dFF, bool useBias);

  mlx::core::array operator()(const mlx::core::array& x);
  std::string typeName() const override { return "FeedForward"; }

  std::shared_ptr<ostrel::nn::Linear> linear1;
  std::shared_ptr<ostrel::nn::Linear> linear2;
};

}  // namespace lumbrac
