#include "lumbrac/ConformerBlock.h"

#include <memory>

namespace lumbrac {

// Keys are the members' names.
ConformerBlock::ConformerBlock(int dModel, int nHeads, int ffExpansion, int convKernelSize, bool useBias)
    : ConformerLayer(dModel, ostrel::nn::kLayerMemberNames,
                     std::make_shared<FeedForward>(dModel, dModel * ffExpansion, useBias),
                     std::make_shared<RelPositionMultiHeadAttention>(nHeads, dModel, useBias),
                     std::make_shared<ConformerConvolution>(dModel, convKernelSize, useBias),
                     std::make_shared<FeedForward>(dModel, dModel * ffExpansion, useBias)) {}

}  // namespace lumbrac
