#include "lumbrac/RelPositionMultiHeadAttention.h"

#include <cmath>

#include "nn/RelativePositionAttention.h"

namespace lumbrac {

namespace mx = mlx::core;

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

mx::array RelPositionMultiHeadAttention::relShift(const mx::array& x) { return ostrel::nn::relShift(x); }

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

  mx::array out = ostrel::nn::relPositionAttention(qu, qv, kp, vp, pp, scale, scoreBlockElements);
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, T, -1});
  return (*linearOut)(out);
}

}  // namespace lumbrac
