#pragma once

// One macaron conformer layer: half feed-forward, relative self-attention,
// convolution module, half feed-forward, closing norm.

#include <memory>
#include <string>

#include <mlx/array.h>

#include "nn/Conformer.h"
#include "nn/Linear.h"
#include "nn/Norm.h"
#include "saffrin/CohereModelConfig.h"
#include "saffrin/CohereRelPositionMultiHeadAttention.h"

namespace saffrin {

class CohereConformerFeedForward : public ostrel::nn::ConformerFeedForward {
 public:
  CohereConformerFeedForward(int dModel, int dFF);
  std::string typeName() const override { return "CohereConformerFeedForward"; }
};

// The pointwise layers are linear layers over the feature axis.
class CohereConformerConvolution : public ostrel::nn::ConformerConvolutionModule<ostrel::nn::Linear> {
 public:
  CohereConformerConvolution(int dModel, int kernelSize);
  std::string typeName() const override { return "CohereConformerConvolution"; }
};

class CohereConformerLayer
    : public ostrel::nn::ConformerLayer<CohereConformerFeedForward, CohereRelPositionMultiHeadAttention,
                                        CohereConformerConvolution> {
 public:
  explicit CohereConformerLayer(const CohereEncoderConfig& config);
  // The layer with its steps profiled: each is evaluated and its line
  // written ("layer<i>.ff1" ... ".norm_out"), timed from the call for the
  // first step and from the previous line for each later one.
  mlx::core::array profiled(const mlx::core::array& x, const mlx::core::array& posEmb, int layerIndex);
  std::string typeName() const override { return "CohereConformerLayer"; }

  // The children under this model's names.
  std::shared_ptr<ostrel::nn::LayerNorm>& normFeedForward1 = normFF1;
  std::shared_ptr<CohereConformerFeedForward>& feedForward1 = ff1;
  std::shared_ptr<ostrel::nn::LayerNorm>& normSelfAttention = normSelfAtt;
  std::shared_ptr<CohereRelPositionMultiHeadAttention>& selfAttention = selfAttn;
  std::shared_ptr<ostrel::nn::LayerNorm>& normFeedForward2 = normFF2;
  std::shared_ptr<CohereConformerFeedForward>& feedForward2 = ff2;
};

}  // namespace saffrin
