#include "lumbrac/ConformerBlock.h"

#include <memory>

namespace lumbrac {

using ostrel::nn::LayerMember;

ConformerBlock::ConformerBlock(int dModel, int nHeads, int ffExpansion, int convKernelSize, bool useBias)
    : ConformerLayer(dModel,
                     {{LayerMember::normFF1, "normFF1"},
                      {LayerMember::ff1, "ff1"},
                      {LayerMember::normSelfAtt, "normSelfAtt"},
                      {LayerMember::selfAttn, "selfAttn"},
                      {LayerMember::normConv, "normConv"},
                      {LayerMember::conv, "conv"},
                      {LayerMember::normFF2, "normFF2"},
                      {LayerMember::ff2, "ff2"},
                      {LayerMember::normOut, "normOut"}},
                     std::make_shared<FeedForward>(dModel, dModel * ffExpansion, useBias),
                     std::make_shared<RelPositionMultiHeadAttention>(nHeads, dModel, useBias),
                     std::make_shared<ConformerConvolution>(dModel, convKernelSize, useBias),
                     std::make_shared<FeedForward>(dModel, dModel * ffExpansion, useBias)) {}

}  // namespace lumbrac
