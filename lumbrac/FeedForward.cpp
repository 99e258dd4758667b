#include "lumbrac/FeedForward.h"

namespace lumbrac {

using ostrel::nn::FeedForwardMember;

FeedForward::FeedForward(int dModel, int dFF, bool useBias)
    : ConformerFeedForward(dModel, dFF, useBias,
                           {{FeedForwardMember::linear1, "linear1"}, {FeedForwardMember::linear2, "linear2"}}) {}

}  // namespace lumbrac
