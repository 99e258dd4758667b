#include "saffrin/CohereRelPositionMultiHeadAttention.h"

#include <cmath>

namespace saffrin {

using ostrel::nn::AttentionMember;

// Scale dk^(-1/2) as pow(dk, -0.5), which rounds differently from
// 1 / sqrt(dk) for some widths.
CohereRelPositionMultiHeadAttention::CohereRelPositionMultiHeadAttention(int nHead, int nFeat)
    : RelPositionSelfAttention(nHead, nFeat, true, std::pow(static_cast<float>(nFeat / nHead), -0.5f),
                               {{AttentionMember::linearQ, "linear_q"},
                                {AttentionMember::linearK, "linear_k"},
                                {AttentionMember::linearV, "linear_v"},
                                {AttentionMember::linearPos, "linear_pos"},
                                {AttentionMember::linearOut, "linear_out"},
                                {AttentionMember::posBiasU, "pos_bias_u"},
                                {AttentionMember::posBiasV, "pos_bias_v"}}),
      nFeat(nFeat) {}

}  // namespace saffrin
