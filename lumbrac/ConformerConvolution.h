#pragma once

#include <string>

#include "nn/Conformer.h"
#include "nn/Conv.h"

namespace lumbrac {

// The conformer's convolution module on [B, T, D]: pointwise to 2D, GLU,
// depthwise over time, batch norm, SiLU, pointwise back to D. The pointwise
// layers are true 1-D convolutions with kernel 1.
class ConformerConvolution : public ostrel::nn::ConformerConvolutionModule<ostrel::nn::Conv1d> {
 public:
  ConformerConvolution(int dModel, int kernelSize, bool useBias);
  std::string typeName() const override { return "ConformerConvolution"; }
};

}  // namespace lumbrac
