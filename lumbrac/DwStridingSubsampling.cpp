#include "lumbrac/DwStridingSubsampling.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "nn/Activations.h"
#include "nn/Conv.h"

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
  freq = (freq + 2 * padding - kernelSize) / stride + 1;
  for (int s = 2; s <= samplingNum; ++s) {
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
  mx::array len = mx::astype(lengths, mx::float32);
  for (int s = 0; s < samplingNum; ++s) {
    len = mx::floor((len + static_cast<float>(2 * padding - kernelSize)) / static_cast<float>(stride)) + 1.0f;
  }
  len = mx::astype(len, mx::int32);

  const int T = x.shape(1);
  const int factor = 1 << samplingNum;
  const int chunk = std::max(factor, chunkFrames / factor * factor);
  // Each stage's output row t reads input rows 2t - 1 ... 2t + 1, so a
  // margin of 2 * factor real rows keeps the zero padding of a piece's cut
  // edges away from the output rows it keeps.
  const int margin = 2 * factor;
  if (T <= chunk + 2 * margin) {
    return {stack(x), len};
  }
  const int B = x.shape(0), F = x.shape(2);
  std::vector<mx::array> pieces;
  for (int start = 0; start < T; start += chunk) {
    const int end = std::min(T, start + chunk);
    const int from = std::max(0, start - margin);
    const int to = std::min(T, end + margin);
    mx::array part = stack(mx::slice(x, {0, from, 0}, {B, to, F}));
    // Output row j of the piece is global row from / factor + j.
    const int skip = (start - from) / factor;
    const int keep = end == T ? part.shape(1) - skip : (end - start) / factor;
    pieces.push_back(mx::slice(part, {0, skip, 0}, {B, skip + keep, part.shape(2)}));
  }
  return {mx::concatenate(pieces, 1), len};
}

mx::array DwStridingSubsampling::stack(const mx::array& x) {
  // Time is the convolutions' height, frequency their width.
  mx::array y = mx::expand_dims(x, -1);
  for (auto& layer : conv) {
    y = (*layer)(y);
  }
  const int B = y.shape(0), T = y.shape(1), F = y.shape(2), C = y.shape(3);
  // Channel-major flattening: index c * F' + f.
  y = mx::reshape(mx::transpose(y, {0, 1, 3, 2}), {B, T, C * F});
  return (*outLinear)(y);
}

}  // namespace lumbrac
