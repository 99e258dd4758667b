#include "saffrin/CohereConformerLayer.h"

#include <mlx/ops.h>

#include "nn/Activations.h"
#include "nn/GLU.h"
#include "saffrin/CohereProfiling.h"

namespace saffrin {

namespace mx = mlx::core;
namespace nn = ostrel::nn;

CohereConformerFeedForward::CohereConformerFeedForward(int dModel, int dFF)
    : linear1(std::make_shared<nn::Linear>(dModel, dFF)), linear2(std::make_shared<nn::Linear>(dFF, dModel)) {
  registerModule("linear1", linear1);
  registerModule("linear2", linear2);
}

mx::array CohereConformerFeedForward::operator()(const mx::array& x) {
  return (*linear2)(nn::silu((*linear1)(x)));
}

CohereConformerConvolution::CohereConformerConvolution(int dModel, int kernelSize)
    : pointwiseConv1(std::make_shared<nn::Linear>(dModel, 2 * dModel)),
      depthwiseConv(std::make_shared<nn::Conv1d>(dModel, dModel, kernelSize, 1, (kernelSize - 1) / 2, 1, dModel)),
      batchNorm(std::make_shared<nn::BatchNorm>(dModel, 1e-5f, 0.1f, true, true)),
      pointwiseConv2(std::make_shared<nn::Linear>(dModel, dModel)) {
  registerModule("pointwise_conv1", pointwiseConv1);
  registerModule("depthwise_conv", depthwiseConv);
  registerModule("batch_norm", batchNorm);
  registerModule("pointwise_conv2", pointwiseConv2);
}

mx::array CohereConformerConvolution::operator()(const mx::array& x) {
  mx::array y = (*pointwiseConv1)(x);
  y = nn::glu(y, 2);
  y = (*depthwiseConv)(y);
  y = (*batchNorm)(y);
  return (*pointwiseConv2)(nn::silu(y));
}

CohereConformerLayer::CohereConformerLayer(const CohereEncoderConfig& config) {
  const int D = static_cast<int>(config.dModel);
  const int dFF = static_cast<int>(config.dModel * config.ffExpansionFactor);
  normFeedForward1 = std::make_shared<nn::LayerNorm>(D, 1e-5f);
  feedForward1 = std::make_shared<CohereConformerFeedForward>(D, dFF);
  normSelfAttention = std::make_shared<nn::LayerNorm>(D, 1e-5f);
  selfAttention = std::make_shared<CohereRelPositionMultiHeadAttention>(static_cast<int>(config.nHeads), D);
  normConv = std::make_shared<nn::LayerNorm>(D, 1e-5f);
  conv = std::make_shared<CohereConformerConvolution>(D, static_cast<int>(config.convKernelSize));
  normFeedForward2 = std::make_shared<nn::LayerNorm>(D, 1e-5f);
  feedForward2 = std::make_shared<CohereConformerFeedForward>(D, dFF);
  normOut = std::make_shared<nn::LayerNorm>(D, 1e-5f);
  registerModule("norm_feed_forward1", normFeedForward1);
  registerModule("feed_forward1", feedForward1);
  registerModule("norm_self_att", normSelfAttention);
  registerModule("self_attn", selfAttention);
  registerModule("norm_conv", normConv);
  registerModule("conv", conv);
  registerModule("norm_feed_forward2", normFeedForward2);
  registerModule("feed_forward2", feedForward2);
  registerModule("norm_out", normOut);
}

mx::array CohereConformerLayer::operator()(const mx::array& input, const mx::array& posEmb) {
  mx::array x = input + (*feedForward1)((*normFeedForward1)(input)) * mx::array(0.5f, input.dtype());
  x = x + (*selfAttention)((*normSelfAttention)(x), posEmb);
  x = x + (*conv)((*normConv)(x));
  x = x + (*feedForward2)((*normFeedForward2)(x)) * mx::array(0.5f, x.dtype());
  return (*normOut)(x);
}

mx::array CohereConformerLayer::profiled(const mx::array& input, const mx::array& posEmb, int layerIndex) {
  const std::string prefix = "layer" + std::to_string(layerIndex);
  double started = cohereWallClockSeconds();
  mx::array x = input + (*feedForward1)((*normFeedForward1)(input)) * mx::array(0.5f, input.dtype());
  cohereProfileEval(prefix + ".ff1", x, started);
  started = cohereWallClockSeconds();
  x = x + (*selfAttention)((*normSelfAttention)(x), posEmb);
  cohereProfileEval(prefix + ".attn", x, started);
  started = cohereWallClockSeconds();
  x = x + (*conv)((*normConv)(x));
  cohereProfileEval(prefix + ".conv", x, started);
  started = cohereWallClockSeconds();
  x = x + (*feedForward2)((*normFeedForward2)(x)) * mx::array(0.5f, x.dtype());
  cohereProfileEval(prefix + ".ff2", x, started);
  started = cohereWallClockSeconds();
  x = (*normOut)(x);
  cohereProfileEval(prefix + ".norm_out", x, started);
  return x;
}

}  // namespace saffrin
