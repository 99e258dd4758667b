/*
 * Shortens a feature sequence with strided convolutions and projects each remaining frame to the
 * model width. The constructor lays out the layers and computes the frequency width they will
 * leave, which fixes the projection's input size; the call operator then sends pieces of the input
 * through stack.
 */
#include "lumbrac/DwStridingSubsampling.h"

#include <cmath>

#include "nn/Activations.h"
#include "nn/Conv.h"
#include "nn/StridedSubsampling.h"

namespace lumbrac {

namespace mx = mlx::core;
using ostrel::nn::Conv2d;
using ostrel::nn::ReLU;

DwStridingSubsampling::DwStridingSubsampling(int featIn, int dModel, int convChannels, int subsamplingFactor)
    : samplingNum(static_cast<int>(std::log2(static_cast<double>(subsamplingFactor)))) {
  const int C = convChannels;
  conv.push_back(std::make_shared<Conv2d>(1, C, kernelSize, stride, padding));
  conv.push_back(std::make_shared<ReLU>());
  int freq = featIn;
  // Halves, rounding up: 80 gives (80 + 2 - 3) / 2 + 1 = 40.
  freq = (freq + 2 * padding - kernelSize) / stride + 1;
  for (int s = 2; s <= samplingNum; ++s) {
    // Groups equal to C filter each channel separately; the 1x1 convolution after it mixes them.
    conv.push_back(std::make_shared<Conv2d>(C, C, kernelSize, stride, padding, 1, C));
    conv.push_back(std::make_shared<Conv2d>(C, C, 1, 1, 0));
    conv.push_back(std::make_shared<ReLU>());
    freq = (freq + 2 * padding - kernelSize) / stride + 1;
  }
  outLinear = std::make_shared<ostrel::nn::Linear>(C * freq, dModel, true);
  registerModule("conv", conv);
  registerModule("outLinear", outLinear);
}

std::pair<mx::array, mx::array> DwStridingSubsampling::operator()(const mx::array& x, const mx::array& lengths) {
  mx::array len = ostrel::nn::stridedLengths(lengths, samplingNum);
  mx::array frames = ostrel::nn::runStridedInPieces(x, samplingNum, chunkFrames,
                                                    [this](const mx::array& piece) { return stack(piece); });
  return {frames, len};
}

mx::array DwStridingSubsampling::stack(const mx::array& x) {
  // Time is the convolutions' height, frequency their width.
  mx::array y = mx::expand_dims(x, -1);
  for (auto& layer : conv) {
    y = (*layer)(y);
  }
  // Channels come last here. The projection weights expect channel-major order: with F' = 4,
  // channel 2 at frequency 1 lands at index 9.
  const int B = y.shape(0), T = y.shape(1), F = y.shape(2), C = y.shape(3);
  // Channel-major flattening: index c * F' + f.
  y = mx::reshape(mx::transpose(y, {0, 1, 3, 2}), {B, T, C * F});
  return (*outLinear)(y);
}

}  // namespace lumbrac
