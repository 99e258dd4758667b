#include "lumbrac/FeedForward.h"

namespace lumbrac {

// Keys are the members' names.
FeedForward::FeedForward(int dModel, int dFF, bool useBias)
    : ConformerFeedForward(dModel, dFF, useBias, ostrel::nn::kFeedForwardMemberNames) {}

}  // namespace lumbrac
