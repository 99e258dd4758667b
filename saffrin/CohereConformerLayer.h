#pragma once

// One macaron conformer layer: half feed-forward, relative self-attention,
// convolution module, half feed-forward, closing norm.

#include <memory>
#include <string>

#include <mlx/array.h>

#include "nn/Conv.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Norm.h"
#include "saffrin/CohereModelConfig.h"
#include "saffrin/CohereRelPositionMultiHeadAttention.h"

namespace saffrin {

class CohereConformerFeedForward : public ostrel::nn::Module {
 public:
  CohereConformerFeedForward(int dModel, int dFF);
  mlx::core::array operator()(const mlx::core::array& x);
  std::string typeName() const override { return "CohereConformerFeedForward"; }

  std::shared_ptr<ostrel::nn::Linear> linear1, linear2;
};

// The pointwise layers are linear layers over the feature axis.
class CohereConformerConvolution : public ostrel::nn::Module {
 public:
  CohereConformerConvolution(int dModel, int kernelSize);
  mlx::core::array operator()(const mlx::core::array& x);
  std::string typeName() const override { return "CohereConformerConvolution"; }

  std::shared_ptr<ostrel::nn::Linear> pointwiseConv1;
  std::shared_ptr<ostrel::nn::Conv1d> depthwiseConv;
  std::shared_ptr<ostrel::nn::BatchNorm> batchNorm;
  std::shared_ptr<ostrel::nn::Linear> pointwiseConv2;
};

class CohereConformerLayer : public ostrel::nn::Module {
 public:
  explicit CohereConformerLayer(const CohereEncoderConfig& config);
  mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array& posEmb);
  // The same, evaluating and timing each step ("layer<i>.ff1" ... ".norm_out").
  mlx::core::array profiled(const mlx::core::array& x, const mlx::core::array& posEmb, int layerIndex);
  std::string typeName() const override { return "CohereConformerLayer"; }

  std::shared_ptr<ostrel::nn::LayerNorm> normFeedForward1;
  std::shared_ptr<CohereConformerFeedForward> feedForward1;
  std::shared_ptr<ostrel::nn::LayerNorm> normSelfAttention;
  std::shared_ptr<CohereRelPositionMultiHeadAttention> selfAttention;
  std::shared_ptr<ostrel::nn::LayerNorm> normConv;
  std::shared_ptr<CohereConformerConvolution> conv;
  std::shared_ptr<ostrel::nn::LayerNorm> normFeedForward2;
  std::shared_ptr<CohereConformerFeedForward> feedForward2;
  std::shared_ptr<ostrel::nn::LayerNorm> normOut;
};

}  // namespace saffrin
