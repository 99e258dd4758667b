#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

#include "nn/Linear.h"
#include "nn/Module.h"

namespace lumbrac {

// Time and frequency reduction by stride-2 convolution stages (a full 3x3
// convolution, then depthwise 3x3 + pointwise 1x1 pairs, each followed by
// ReLU), then a projection of the flattened channels x frequencies to D.
class DwStridingSubsampling : public ostrel::nn::Module {
 public:
  // subsamplingFactor: at least 2; log2 of it, truncated, stride-2 stages
  // (8 gives three, 6 two).
  DwStridingSubsampling(int featIn, int dModel, int convChannels, int subsamplingFactor);

  // x [B, T, F], lengths int32 [B] -> (frames [B, T', D], int32 lengths [B]).
  std::pair<mlx::core::array, mlx::core::array> operator()(const mlx::core::array& x,
                                                           const mlx::core::array& lengths);
  std::string typeName() const override { return "DwStridingSubsampling"; }

  int samplingNum;
  int stride = 2;
  int kernelSize = 3;
  int padding = 1;
  std::vector<std::shared_ptr<ostrel::nn::UnaryLayer>> conv;
  std::shared_ptr<ostrel::nn::Linear> outLinear;

  // Input frames per piece: long inputs run through the stack in pieces of
  // this many frames (a multiple of 2^samplingNum) plus a margin of real
  // frames on each side, so the wide early feature maps stay small whatever
  // the length. The result is the same as in one piece.
  int chunkFrames = 512;

 private:
  // The convolution stack and projection on [B, T, F] -> [B, T', D].
  mlx::core::array stack(const mlx::core::array& x);
};

}  // namespace lumbrac
