#pragma once

#include <string>

#include "lumbrac/ConformerConvolution.h"
#include "lumbrac/FeedForward.h"
#include "lumbrac/RelPositionMultiHeadAttention.h"
#include "nn/Conformer.h"

namespace lumbrac {

// Macaron conformer block: half feed-forward, relative-position
// self-attention, convolution module, half feed-forward, closing norm; each
// with a pre-norm and a residual. Members normFF1, ff1, normSelfAtt,
// selfAttn, normConv, conv, normFF2, ff2, normOut, under their own names.
class ConformerBlock
    : public ostrel::nn::ConformerLayer<FeedForward, RelPositionMultiHeadAttention, ConformerConvolution> {
 public:
  ConformerBlock(int dModel, int nHeads, int ffExpansion, int convKernelSize, bool useBias);
  std::string typeName() const override { return "ConformerBlock"; }
};

}  // namespace lumbrac
