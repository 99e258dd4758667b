#include "lumbrac/RelPositionMultiHeadAttention.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace lumbrac {

namespace mx = mlx::core;

namespace {

// Queries per block: small blocks need fewer position scores (each block of
// bq queries reads bq + T - 1 table rows), but very small ones starve the
// matrix products.
constexpr int kMaxQueryBlock = 128;

}  // namespace

RelPositionMultiHeadAttention::RelPositionMultiHeadAttention(int nHead, int nFeat, bool bias)
    : nHead(nHead),
      headDim(nFeat / nHead),
      scale(1.0f / std::sqrt(static_cast<float>(nFeat / nHead))),
      linearQ(std::make_shared<ostrel::nn::Linear>(nFeat, nFeat, bias)),
      linearK(std::make_shared<ostrel::nn::Linear>(nFeat, nFeat, bias)),
      linearV(std::make_shared<ostrel::nn::Linear>(nFeat, nFeat, bias)),
      linearOut(std::make_shared<ostrel::nn::Linear>(nFeat, nFeat, bias)),
      linearPos(std::make_shared<ostrel::nn::Linear>(nFeat, nFeat, false)),
      posBiasU(mx::zeros({nHead, nFeat / nHead}, mx::float32)),
      posBiasV(mx::zeros({nHead, nFeat / nHead}, mx::float32)) {
  registerModule("linearQ", linearQ);
  registerModule("linearK", linearK);
  registerModule("linearV", linearV);
  registerModule("linearOut", linearOut);
  registerModule("linearPos", linearPos);
  registerParameter("posBiasU", posBiasU);
  registerParameter("posBiasV", posBiasV);
}

mx::array RelPositionMultiHeadAttention::relShift(const mx::array& x) {
  const int b = x.shape(0), h = x.shape(1), t = x.shape(2), p = x.shape(3);
  mx::array padded = mx::pad(x, {{0, 0}, {0, 0}, {0, 0}, {1, 0}}, mx::array(0.0f, x.dtype()));
  padded = mx::reshape(padded, {b, h, p + 1, t});
  padded = mx::slice(padded, {0, 0, 1, 0}, {b, h, p + 1, t});
  return mx::reshape(padded, {b, h, t, p});
}

mx::array RelPositionMultiHeadAttention::operator()(const mx::array& q,
                                                    const mx::array& k,
                                                    const mx::array& v,
                                                    const mx::array& posEmb) {
  const int B = q.shape(0);
  const int T = q.shape(1);
  const int Tk = k.shape(1);
  const int P = posEmb.shape(1);
  const int H = nHead;
  const int dk = headDim;

  mx::array qp = mx::reshape((*linearQ)(q), {B, T, H, dk});
  mx::array kp = mx::transpose(mx::reshape((*linearK)(k), {B, Tk, H, dk}), {0, 2, 1, 3});
  mx::array vp = mx::transpose(mx::reshape((*linearV)(v), {B, Tk, H, dk}), {0, 2, 1, 3});
  // [1, H, P, dk], made contiguous once so each block reads whole rows.
  mx::array pp = mx::copy(mx::transpose(mx::reshape((*linearPos)(posEmb), {B, P, H, dk}), {0, 2, 1, 3}));

  mx::array qu = mx::transpose(qp + posBiasU, {0, 2, 1, 3});
  mx::array qv = mx::transpose(qp + posBiasV, {0, 2, 1, 3});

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
    outputs.push_back(mx::fast::scaled_dot_product_attention(quBlock, kp, vp, scale, "array", mask));
  }
  mx::array out = outputs.empty()    ? mx::zeros({B, H, 0, dk}, vp.dtype())
                  : outputs.size() == 1 ? outputs[0]
                                        : mx::concatenate(outputs, 2);
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, T, -1});
  return (*linearOut)(out);
}

}  // namespace lumbrac
