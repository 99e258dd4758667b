#pragma once

// The joint network: one encoder frame and one prediction output to a row
// of token, blank and duration scores.

#include <memory>
#include <string>

#include <mlx/mlx.h>

#include "lumbrac/ParakeetConfig.h"
#include "nn/Linear.h"
#include "nn/Module.h"

namespace lumbrac {

class JointNetwork : public ostrel::nn::Module {
 public:
  explicit JointNetwork(const ParakeetConfig::JointConfig& config);

  // frames [B, T, encoder_hidden], prediction [B, U, pred_hidden] ->
  // scores [B, T, U, W].
  mlx::core::array operator()(const mlx::core::array& frames, const mlx::core::array& prediction);
  std::string typeName() const override { return "JointNetwork"; }

  std::shared_ptr<ostrel::nn::Linear> encProj;
  std::shared_ptr<ostrel::nn::Linear> predProj;
  std::shared_ptr<ostrel::nn::Linear> outProj;
  std::string activation;
};

}  // namespace lumbrac
