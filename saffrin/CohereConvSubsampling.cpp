#include "saffrin/CohereConvSubsampling.h"

#include <algorithm>

#include <mlx/ops.h>

#include "nn/Activations.h"

namespace saffrin {

namespace mx = mlx::core;
namespace nn = ostrel::nn;

CohereConvSubsampling::CohereConvSubsampling(const CohereEncoderConfig& config) {
  const int C = static_cast<int>(config.subsamplingConvChannels);
  const int64_t F = config.featIn;
  const int64_t S = config.subsamplingFactor;
  const int dOut = static_cast<int>(config.featOut >= 1 ? config.featOut : config.dModel);
  conv0 = std::make_shared<nn::Conv2d>(1, C, 3, 2, 1, 1, 1);
  conv2 = std::make_shared<nn::Conv2d>(C, C, 3, 2, 1, 1, C);
  conv3 = std::make_shared<nn::Conv2d>(C, C, 1, 1, 0, 1, 1);
  conv5 = std::make_shared<nn::Conv2d>(C, C, 3, 2, 1, 1, C);
  conv6 = std::make_shared<nn::Conv2d>(C, C, 1, 1, 0, 1, 1);
  out = std::make_shared<nn::Linear>(static_cast<int>(C * std::max<int64_t>(F / S, 1)), dOut);
  registerModule("conv0", conv0);
  registerModule("conv2", conv2);
  registerModule("conv3", conv3);
  registerModule("conv5", conv5);
  registerModule("conv6", conv6);
  registerModule("out", out);
}

int64_t CohereConvSubsampling::outputLength(int64_t length) {
  const int64_t half = std::max<int64_t>((length - 1) / 2, 0);
  return (half >> 2) + 1;
}

int64_t CohereConvSubsampling::stagedSize(int64_t size) {
  for (int i = 0; i < 3; ++i) size = (size + 2 - 3) / 2 + 1;
  return size;
}

std::pair<mx::array, int64_t> CohereConvSubsampling::operator()(const mx::array& x, int64_t length) {
  mx::array y = mx::expand_dims(x, 3);
  y = nn::relu((*conv0)(y));
  y = nn::relu((*conv3)((*conv2)(y)));
  y = nn::relu((*conv6)((*conv5)(y)));
  const int B = y.shape(0), T = y.shape(1), F = y.shape(2), C = y.shape(3);
  // Channel-major flattening: feature index c * F' + f.
  y = mx::reshape(mx::transpose(y, {0, 1, 3, 2}), {B, T, C * F});
  return {(*out)(y), outputLength(length)};
}

}  // namespace saffrin
