#pragma once

#include <memory>

#include <mlx/mlx.h>

#include "nn/Conv.h"
#include "nn/Module.h"
#include "nn/Norm.h"

namespace lumbrac {

// The conformer's convolution module on [B, T, D]: pointwise to 2D, GLU,
// depthwise over time, batch norm, SiLU, pointwise back to D.
class ConformerConvolution : public ostrel::nn::Module {
 public:
  ConformerConvolution(int dModel, int kernelSize, bool useBias);

  mlx::core::array operator()(const mlx::core::array& x);
  std::string typeName() const override { return "ConformerConvolution"; }

  std::shared_ptr<ostrel::nn::Conv1d> pointwiseConv1;
  std::shared_ptr<ostrel::nn::Conv1d> depthwiseConv;
  std::shared_ptr<ostrel::nn::BatchNorm> batchNorm;
  std::shared_ptr<ostrel::nn::Conv1d> pointwiseConv2;
};

}  // namespace lumbrac
