#pragma once

#include <memory>

#include <mlx/mlx.h>

#include "lumbrac/ConformerConvolution.h"
#include "lumbrac/FeedForward.h"
#include "lumbrac/RelPositionMultiHeadAttention.h"
#include "nn/Module.h"
#include "nn/Norm.h"

namespace lumbrac {

// Macaron conformer block: half feed-forward, relative-position
// self-attention, convolution module, half feed-forward, closing norm; each
// with a pre-norm and a residual.
class ConformerBlock : public ostrel::nn::Module {
 public:
  ConformerBlock(int dModel, int nHeads, int ffExpansion, int convKernelSize, bool useBias);

  mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array& posEmb);
  std::string typeName() const override { return "ConformerBlock"; }

  std::shared_ptr<ostrel::nn::LayerNorm> normFF1;
  std::shared_ptr<FeedForward> ff1;
  std::shared_ptr<ostrel::nn::LayerNorm> normSelfAtt;
  std::shared_ptr<RelPositionMultiHeadAttention> selfAttn;
  std::shared_ptr<ostrel::nn::LayerNorm> normConv;
  std::shared_ptr<ConformerConvolution> conv;
  std::shared_ptr<ostrel::nn::LayerNorm> normFF2;
  std::shared_ptr<FeedForward> ff2;
  std::shared_ptr<ostrel::nn::LayerNorm> normOut;
};

}  // namespace lumbrac
