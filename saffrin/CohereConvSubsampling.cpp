/*
 * Shrinks time and frequency about eightfold with three stride-2 convolutions, then flattens
 * channels and bins into one vector per frame and projects it. The valid length is worked out by
 * arithmetic alone, apart from the tensor.
 */
#include "saffrin/CohereConvSubsampling.h"

#include <algorithm>

#include <mlx/ops.h>

#include "nn/Activations.h"
#include "nn/StridedSubsampling.h"

namespace saffrin {

namespace mx = mlx::core;
namespace nn = ostrel::nn;

CohereConvSubsampling::CohereConvSubsampling(const CohereEncoderConfig& config) {
  const int C = static_cast<int>(config.subsamplingConvChannels);
  const int64_t F = config.featIn;
  const int64_t S = config.subsamplingFactor;
  const int dOut = static_cast<int>(config.featOut >= 1 ? config.featOut : config.dModel);
  conv0 = std::make_shared<nn::Conv2d>(1, C, 3, 2, 1, 1, 1);
  // The last argument sets C groups, so this convolution filters each channel by itself and the
  // 1x1 convolution after it mixes the channels.
  conv2 = std::make_shared<nn::Conv2d>(C, C, 3, 2, 1, 1, C);
  conv3 = std::make_shared<nn::Conv2d>(C, C, 1, 1, 0, 1, 1);
  conv5 = std::make_shared<nn::Conv2d>(C, C, 3, 2, 1, 1, C);
  conv6 = std::make_shared<nn::Conv2d>(C, C, 1, 1, 0, 1, 1);
  // This width must equal the C * F' that the forward pass flattens to. With 128 bins, factor 8
  // and 256 channels it is 16 x 256 = 4096. The factor does not alter the strides, which is why
  // validate() compares both bin counts.
  out = std::make_shared<nn::Linear>(static_cast<int>(C * std::max<int64_t>(F / S, 1)), dOut);
  registerModule("conv0", conv0);
  registerModule("conv2", conv2);
  registerModule("conv3", conv3);
  registerModule("conv5", conv5);
  registerModule("conv6", conv6);
  registerModule("out", out);
}

int64_t CohereConvSubsampling::outputLength(int64_t length) {
  // For 1001 frames, half is 500 and the result 500 / 4 + 1 = 126, which is 1001 / 8 rounded up.
  // The clamp matters for negative lengths.
  const int64_t half = std::max<int64_t>((length - 1) / 2, 0);
  return (half >> 2) + 1;
}

int64_t CohereConvSubsampling::stagedSize(int64_t size) { return nn::stridedLength(size, 3); }

std::pair<mx::array, int64_t> CohereConvSubsampling::operator()(const mx::array& x, int64_t length) {
  // The early feature maps are the widest of the whole encoder; long
  // segments go through in pieces so that they stay small.
  mx::array y = nn::runStridedInPieces(x, 3, kPieceFrames, [this](const mx::array& piece) {
    // The convolutions expect channels last, so the piece becomes [B, T, F, 1].
    mx::array z = mx::expand_dims(piece, 3);
    z = nn::relu((*conv0)(z));
    z = nn::relu((*conv3)((*conv2)(z)));
    z = nn::relu((*conv6)((*conv5)(z)));
    const int B = z.shape(0), T = z.shape(1), F = z.shape(2), C = z.shape(3);
    // Channel-major flattening: feature index c * F' + f.
    z = mx::reshape(mx::transpose(z, {0, 1, 3, 2}), {B, T, C * F});
    return (*out)(z);
  });
  return {y, outputLength(length)};
}

}  // namespace saffrin
