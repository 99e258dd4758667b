#include "saffrin/CohereRelPositionMultiHeadAttention.h"

#include <cmath>

#include <mlx/mlx.h>

#include "nn/RelativePositionAttention.h"

namespace saffrin {

namespace mx = mlx::core;
namespace nn = ostrel::nn;

CohereRelPositionMultiHeadAttention::CohereRelPositionMultiHeadAttention(int nHead, int nFeat)
    : nHead(nHead),
      nFeat(nFeat),
      headDim(nFeat / nHead),
      scale(std::pow(static_cast<float>(nFeat / nHead), -0.5f)),
      linearQ(std::make_shared<nn::Linear>(nFeat, nFeat)),
      linearK(std::make_shared<nn::Linear>(nFeat, nFeat)),
      linearV(std::make_shared<nn::Linear>(nFeat, nFeat)),
      linearPos(std::make_shared<nn::Linear>(nFeat, nFeat, false)),
      linearOut(std::make_shared<nn::Linear>(nFeat, nFeat)),
      posBiasU(mx::zeros({nHead, nFeat / nHead}, mx::float32)),
      posBiasV(mx::zeros({nHead, nFeat / nHead}, mx::float32)) {
  registerModule("linear_q", linearQ);
  registerModule("linear_k", linearK);
  registerModule("linear_v", linearV);
  registerModule("linear_pos", linearPos);
  registerModule("linear_out", linearOut);
  registerParameter("pos_bias_u", posBiasU);
  registerParameter("pos_bias_v", posBiasV);
}

mx::array CohereRelPositionMultiHeadAttention::operator()(const mx::array& x, const mx::array& posEmb) {
  const int B = x.shape(0), T = x.shape(1), P = posEmb.shape(1);
  const int H = nHead, dk = headDim;
  mx::array q = mx::reshape((*linearQ)(x), {B, T, H, dk});
  mx::array k = mx::transpose(mx::reshape((*linearK)(x), {B, T, H, dk}), {0, 2, 1, 3});
  mx::array v = mx::transpose(mx::reshape((*linearV)(x), {B, T, H, dk}), {0, 2, 1, 3});
  mx::array pp = mx::transpose(mx::reshape((*linearPos)(posEmb), {B, P, H, dk}), {0, 2, 1, 3});
  mx::array qu = mx::transpose(q + posBiasU, {0, 2, 1, 3});
  mx::array qv = mx::transpose(q + posBiasV, {0, 2, 1, 3});
  // The position scores, shifted so that (i, j) uses position i - j, enter
  // the fused softmax as its additive mask, built in bounded blocks.
  mx::array o = nn::relPositionAttention(qu, qv, k, v, pp, scale);
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, T, nFeat});
  return (*linearOut)(o);
}

}  // namespace saffrin
