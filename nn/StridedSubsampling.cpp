#include "nn/StridedSubsampling.h"

#include <algorithm>
#include <vector>

#include <mlx/mlx.h>

namespace ostrel::nn {

namespace mx = mlx::core;

namespace {
constexpr int kKernel = 3;
constexpr int kStride = 2;
constexpr int kPadding = 1;
}  // namespace

std::int64_t stridedLength(std::int64_t frames, int stages) {
  for (int s = 0; s < stages && frames > 0; ++s) {
    frames = (frames + 2 * kPadding - kKernel) / kStride + 1;
  }
  return frames;
}

mx::array stridedLengths(const mx::array& lengths, int stages) {
  mx::array len = mx::astype(lengths, mx::float32);
  for (int s = 0; s < stages; ++s) {
    len = mx::floor((len + static_cast<float>(2 * kPadding - kKernel)) / static_cast<float>(kStride)) + 1.0f;
  }
  return mx::astype(len, mx::int32);
}

mx::array runStridedInPieces(const mx::array& x, int stages, int chunkFrames,
                             const std::function<mx::array(const mx::array&)>& stack) {
  const int T = x.shape(1);
  const int factor = 1 << stages;
  const int chunk = std::max(factor, chunkFrames / factor * factor);
  // A margin of 2 * factor real rows keeps the zero padding of a piece's
  // cut edges away from the output rows it keeps.
  const int margin = 2 * factor;
  if (T <= chunk + 2 * margin) return stack(x);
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
  return mx::concatenate(pieces, 1);
}

}  // namespace ostrel::nn
