#pragma once

// The encoder's front: three fixed stride-2 convolution stages over
// (time, frequency), then a linear projection of each frame.

#include <cstdint>
#include <memory>
#include <utility>

#include <mlx/array.h>

#include "nn/Conv.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "saffrin/CohereModelConfig.h"

namespace saffrin {

class CohereConvSubsampling : public ostrel::nn::Module {
 public:
  explicit CohereConvSubsampling(const CohereEncoderConfig& config);

  // x [B, T, F] and its valid length -> [B, T', Dout] and the valid length
  // after subsampling.
  std::pair<mlx::core::array, int64_t> operator()(const mlx::core::array& x, int64_t length);
  std::string typeName() const override { return "CohereConvSubsampling"; }

  // Input frames per piece of the stride-2 stages.
  static constexpr int kPieceFrames = 1024;

  // Valid length after the three stages; 0 gives 1.
  static int64_t outputLength(int64_t length);
  // Size of one axis after the three stages.
  static int64_t stagedSize(int64_t size);

  std::shared_ptr<ostrel::nn::Conv2d> conv0, conv2, conv3, conv5, conv6;
  std::shared_ptr<ostrel::nn::Linear> out;
};

}  // namespace saffrin
