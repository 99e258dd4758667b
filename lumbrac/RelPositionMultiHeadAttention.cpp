#include "lumbrac/RelPositionMultiHeadAttention.h"

#include <cmath>

#include "nn/RelativePositionAttention.h"

namespace lumbrac {

// Keys are the members' names, in the order linearQ, linearK, linearV,
// linearOut, linearPos, posBiasU, posBiasV.
RelPositionMultiHeadAttention::RelPositionMultiHeadAttention(int nHead, int nFeat, bool bias)
    : RelPositionSelfAttention(nHead, nFeat, bias, 1.0f / std::sqrt(static_cast<float>(nFeat / nHead)),
                               ostrel::nn::kAttentionMemberNames) {}

mlx::core::array RelPositionMultiHeadAttention::relShift(const mlx::core::array& x) {
  return ostrel::nn::relShift(x);
}

}  // namespace lumbrac
