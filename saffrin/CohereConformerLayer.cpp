/*
 * Fits the shared conformer building blocks to this model: the constructors supply the sizes and
 * the names of the child modules, while the computation stays in the base classes. profiled() runs
 * the same forward call with a stage hook attached.
 */
#include "saffrin/CohereConformerLayer.h"

#include "saffrin/CohereProfiling.h"

namespace saffrin {

namespace mx = mlx::core;
namespace nn = ostrel::nn;

CohereConformerFeedForward::CohereConformerFeedForward(int dModel, int dFF)
    : ConformerFeedForward(dModel, dFF, true, nn::kFeedForwardMemberNames) {}

// Each base-class member is paired with its name in this model, so a changed string changes the
// child's name and not its role.
CohereConformerConvolution::CohereConformerConvolution(int dModel, int kernelSize)
    : ConformerConvolutionModule(dModel, kernelSize, true,
                                 {{nn::ConvolutionMember::pointwiseConv1, "pointwise_conv1"},
                                  {nn::ConvolutionMember::depthwiseConv, "depthwise_conv"},
                                  {nn::ConvolutionMember::batchNorm, "batch_norm"},
                                  {nn::ConvolutionMember::pointwiseConv2, "pointwise_conv2"}}) {}

// The two feed-forward modules are separate instances, so they share no weights. Their inner width
// is multiplied in 64 bits and then narrowed, for example 1280 x 4 = 5120. The casts to int rely
// on CohereModelConfig::validate(), which bounds the width, head count, kernel and product well
// below the int limit.
CohereConformerLayer::CohereConformerLayer(const CohereEncoderConfig& config)
    : ConformerLayer(static_cast<int>(config.dModel),
                     {{nn::LayerMember::normFF1, "norm_feed_forward1"},
                      {nn::LayerMember::ff1, "feed_forward1"},
                      {nn::LayerMember::normSelfAtt, "norm_self_att"},
                      {nn::LayerMember::selfAttn, "self_attn"},
                      {nn::LayerMember::normConv, "norm_conv"},
                      {nn::LayerMember::conv, "conv"},
                      {nn::LayerMember::normFF2, "norm_feed_forward2"},
                      {nn::LayerMember::ff2, "feed_forward2"},
                      {nn::LayerMember::normOut, "norm_out"}},
                     std::make_shared<CohereConformerFeedForward>(static_cast<int>(config.dModel),
                                                                  static_cast<int>(config.dModel * config.ffExpansionFactor)),
                     std::make_shared<CohereRelPositionMultiHeadAttention>(static_cast<int>(config.nHeads),
                                                                           static_cast<int>(config.dModel)),
                     std::make_shared<CohereConformerConvolution>(static_cast<int>(config.dModel),
                                                                  static_cast<int>(config.convKernelSize)),
                     std::make_shared<CohereConformerFeedForward>(static_cast<int>(config.dModel),
                                                                  static_cast<int>(config.dModel * config.ffExpansionFactor))) {}

mx::array CohereConformerLayer::profiled(const mx::array& x, const mx::array& posEmb, int layerIndex) {
  // A new profile for each call makes the first step's time start here and not at the previous
  // layer's last line.
  CohereEncoderProfile profile;
  // The prefix keeps equal step names of different layers apart: index 3 turns "ff1" into
  // "layer3.ff1".
  nn::PrefixedStageHook steps(profile, "layer" + std::to_string(layerIndex) + ".");
  return (*this)(x, posEmb, &steps);
}

}  // namespace saffrin
