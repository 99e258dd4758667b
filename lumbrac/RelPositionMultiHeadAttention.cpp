#include "lumbrac/RelPositionMultiHeadAttention.h"

#include <cmath>

#include "nn/RelativePositionAttention.h"

namespace lumbrac {

using ostrel::nn::AttentionMember;

RelPositionMultiHeadAttention::RelPositionMultiHeadAttention(int nHead, int nFeat, bool bias)
    : RelPositionSelfAttention(nHead, nFeat, bias, 1.0f / std::sqrt(static_cast<float>(nFeat / nHead)),
                               {{AttentionMember::linearQ, "linearQ"},
                                {AttentionMember::linearK, "linearK"},
                                {AttentionMember::linearV, "linearV"},
                                {AttentionMember::linearOut, "linearOut"},
                                {AttentionMember::linearPos, "linearPos"},
                                {AttentionMember::posBiasU, "posBiasU"},
                                {AttentionMember::posBiasV, "posBiasV"}}) {}

mlx::core::array RelPositionMultiHeadAttention::relShift(const mlx::core::array& x) {
  return ostrel::nn::relShift(x);
}

}  // namespace lumbrac
