#include "nn/RelativePositionAttention.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <mlx/mlx.h>

namespace ostrel::nn {

namespace mx = mlx::core;

namespace {

// Queries per block: small blocks need fewer position scores (each block of
// bq queries reads bq + Tk - 1 table rows), but very small ones starve the
// matrix products.
constexpr int kMaxQueryBlock = 128;

}  // namespace

mx::array relShift(const mx::array& x) {
  const int b = x.shape(0), h = x.shape(1), t = x.shape(2), p = x.shape(3);
  mx::array padded = mx::pad(x, {{0, 0}, {0, 0}, {0, 0}, {1, 0}}, mx::array(0.0f, x.dtype()));
  padded = mx::reshape(padded, {b, h, p + 1, t});
  padded = mx::slice(padded, {0, 0, 1, 0}, {b, h, p + 1, t});
  return mx::reshape(padded, {b, h, t, p});
}

mx::array relPositionAttention(const mx::array& qu, const mx::array& qv, const mx::array& k, const mx::array& v,
                               const mx::array& pp, float scale, size_t scoreBlockElements) {
  const int B = qu.shape(0);
  const int H = qu.shape(1);
  const int T = qu.shape(2);
  const int dk = qu.shape(3);
  const int Tk = k.shape(2);
  const int P = pp.shape(2);

  // Score (i, j) of query i against key j needs table row r = P - Tk - i + j
  // (position i - j, with P = 2 * Tk - 1 rows for Tk - 1 down to -(Tk - 1)).
  // A block of queries [i0, i1) reads rows [P - Tk - i1 + 1, P - i0) only;
  // the shift is then a strided view of the block's product: row ii of the
  // block starts (bq - 1 - ii) columns in.
  const int64_t perQuery = static_cast<int64_t>(B) * H * (Tk + std::min(T, kMaxQueryBlock) - 1);
  int bq = static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(scoreBlockElements) / std::max<int64_t>(perQuery, 1),
                                                1, kMaxQueryBlock));
  bq = std::min(bq, std::max(T, 1));

  std::vector<mx::array> outputs;
  outputs.reserve(static_cast<size_t>((T + bq - 1) / std::max(bq, 1)));
  for (int i0 = 0; i0 < T; i0 += bq) {
    const int i1 = std::min(T, i0 + bq);
    const int rows = i1 - i0;
    const int r0 = P - Tk - i1 + 1;
    const int width = rows + Tk - 1;

    mx::array quBlock = mx::slice(qu, {0, 0, i0, 0}, {B, H, i1, dk});
    mx::array qvBlock = mx::slice(qv, {0, 0, i0, 0}, {B, H, i1, dk});
    mx::array ppBlock = mx::slice(pp, {0, 0, r0, 0}, {B, H, r0 + width, dk});

    mx::array scores = mx::matmul(qvBlock, mx::swapaxes(ppBlock, 2, 3));  // [B, H, rows, width]
    scores = mx::as_strided(scores,
                            {B, H, rows, Tk},
                            {static_cast<int64_t>(H) * rows * width, static_cast<int64_t>(rows) * width,
                             static_cast<int64_t>(width) - 1, 1},
                            static_cast<size_t>(rows - 1));
    mx::array mask = scores * scale;
    outputs.push_back(mx::fast::scaled_dot_product_attention(quBlock, k, v, scale, "array", mask));
  }
  if (outputs.empty()) return mx::zeros({B, H, 0, dk}, v.dtype());
  return outputs.size() == 1 ? outputs[0] : mx::concatenate(outputs, 2);
}

}  // namespace ostrel::nn
