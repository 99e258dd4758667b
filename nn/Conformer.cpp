/*
 * Builds and runs the sublayers of a macaron conformer layer: feed-forward, convolution module and
 * relative-position self-attention. Each constructor creates its child layers and registers them
 * under the names given by a key table. At run time ConformerLayer, in the header, calls
 * residual() on the feed-forwards and operator() on the other two, and adds those results to its
 * running value. Where the layer kind allows, the bias is kept apart from the product and handed
 * to the fused element-wise step that comes next, which saves a separate pass over the array.
 */
#include "nn/Conformer.h"

#include <typeinfo>

#include <mlx/ops.h>
#include <ostrel/fused.h>

#include "nn/Activations.h"
#include "nn/Internal.h"

namespace ostrel::nn {

namespace mx = mlx::core;

const KeyTable<FeedForwardMember> kFeedForwardMemberNames = {{FeedForwardMember::linear1, "linear1"},
                                                             {FeedForwardMember::linear2, "linear2"}};

const KeyTable<ConvolutionMember> kConvolutionMemberNames = {{ConvolutionMember::pointwiseConv1, "pointwiseConv1"},
                                                             {ConvolutionMember::depthwiseConv, "depthwiseConv"},
                                                             {ConvolutionMember::batchNorm, "batchNorm"},
                                                             {ConvolutionMember::pointwiseConv2, "pointwiseConv2"}};

const KeyTable<AttentionMember> kAttentionMemberNames = {
    {AttentionMember::linearQ, "linearQ"},     {AttentionMember::linearK, "linearK"},
    {AttentionMember::linearV, "linearV"},     {AttentionMember::linearOut, "linearOut"},
    {AttentionMember::linearPos, "linearPos"}, {AttentionMember::posBiasU, "posBiasU"},
    {AttentionMember::posBiasV, "posBiasV"}};

const KeyTable<LayerMember> kLayerMemberNames = {
    {LayerMember::normFF1, "normFF1"},   {LayerMember::ff1, "ff1"},         {LayerMember::normSelfAtt, "normSelfAtt"},
    {LayerMember::selfAttn, "selfAttn"}, {LayerMember::normConv, "normConv"}, {LayerMember::conv, "conv"},
    {LayerMember::normFF2, "normFF2"},   {LayerMember::ff2, "ff2"},         {LayerMember::normOut, "normOut"}};

ConformerFeedForward::ConformerFeedForward(int dModel, int dFF, bool bias, const KeyTable<FeedForwardMember>& keys)
    : linear1(std::make_shared<Linear>(dModel, dFF, bias)), linear2(std::make_shared<Linear>(dFF, dModel, bias)) {
  for (const auto& [member, key] : keys) {
    // The test treats any member other than linear1 as linear2, so a new enum value needs its own
    // branch here.
    registerModule(key, member == FeedForwardMember::linear1 ? linear1 : linear2);
  }
}

namespace {

// A layer's product and its bias apart, so the bias joins the element-wise
// pass that follows; layers of other kinds (quantized) add their own.
std::pair<array, std::optional<array>> unbiased(Linear& layer, const array& x) {
  // The exact type is compared because QuantizedLinear derives from Linear: a dynamic_cast would
  // accept it too and feed its packed uint32 weight to a plain matrix product.
  if (typeid(layer) == typeid(Linear)) return {detail::linearProduct(x, layer.weight), layer.bias};
  // The layer's own call has already added its bias, so an empty bias is returned to keep the
  // caller from adding it twice.
  return {layer(x), std::nullopt};
}

std::pair<array, std::optional<array>> unbiased(Conv1d& layer, const array& x) {
  if (typeid(layer) == typeid(Conv1d)) {
    return {mx::conv1d(x, layer.weight, layer.stride, layer.padding, layer.dilation, layer.groups), layer.bias};
  }
  return {layer(x), std::nullopt};
}

}  // namespace

// No element-wise pass follows linear2 here, so it is called whole and adds its own bias.
array ConformerFeedForward::operator()(const array& x) {
  auto [h, bias] = unbiased(*linear1, x);
  return (*linear2)(fused::silu(h, bias));
}

// x is the untouched running value and y its normalized copy; ConformerLayer passes scale 0.5.
// Both biases are held back, the first for the SiLU pass and the second for the residual sum.
array ConformerFeedForward::residual(const array& x, const array& y, float scale) {
  auto [h, bias] = unbiased(*linear1, y);
  auto [out, outBias] = unbiased(*linear2, fused::silu(h, bias));
  return fused::residual(x, out, outBias, scale);
}

namespace {

// Declared without a body: only the two specializations below exist, so another Pointwise type
// needs its own.
template <class Pointwise>
std::shared_ptr<Pointwise> pointwise(int in, int out, bool bias);

template <>
std::shared_ptr<Conv1d> pointwise<Conv1d>(int in, int out, bool bias) {
  // Kernel 1, stride 1, padding 0, dilation 1, groups 1: each time step is projected by itself,
  // with a weight of [out, 1, in].
  return std::make_shared<Conv1d>(in, out, 1, 1, 0, 1, 1, bias);
}

template <>
std::shared_ptr<Linear> pointwise<Linear>(int in, int out, bool bias) {
  return std::make_shared<Linear>(in, out, bias);
}

}  // namespace

// The first projection is twice as wide because GLU halves it again. The depthwise layer uses
// dModel groups, so each channel has its own filter. Its padding keeps the length for odd kernels:
// kernel 31 pads 15 on both sides, and T + 30 - 30 = T. Kernel 32 also pads 15 but yields T - 1
// steps, which no longer matches the input that ConformerLayer adds the result to.
template <class Pointwise>
ConformerConvolutionModule<Pointwise>::ConformerConvolutionModule(int dModel, int kernelSize, bool bias,
                                                                  const KeyTable<ConvolutionMember>& keys)
    : pointwiseConv1(pointwise<Pointwise>(dModel, 2 * dModel, bias)),
      depthwiseConv(std::make_shared<Conv1d>(dModel, dModel, kernelSize, 1, (kernelSize - 1) / 2, 1, dModel, bias)),
      batchNorm(std::make_shared<BatchNorm>(dModel, 1e-5f, 0.1f, true, true)),
      pointwiseConv2(pointwise<Pointwise>(dModel, dModel, bias)) {
  for (const auto& [member, key] : keys) {
    switch (member) {
      case ConvolutionMember::pointwiseConv1: registerModule(key, pointwiseConv1); break;
      case ConvolutionMember::depthwiseConv: registerModule(key, depthwiseConv); break;
      case ConvolutionMember::batchNorm: registerModule(key, batchNorm); break;
      case ConvolutionMember::pointwiseConv2: registerModule(key, pointwiseConv2); break;
    }
  }
}

template <class Pointwise>
array ConformerConvolutionModule<Pointwise>::operator()(const array& x) {
  // GLU, and the depthwise convolution's bias, batch norm and SiLU, each
  // in one pass.
  auto [h, bias] = unbiased(*pointwiseConv1, x);
  array y = fused::glu(h, bias);
  // The convolution is run from the layer's fields rather than through its operator(), which would
  // add the bias at once; both branches below apply dw.bias themselves.
  const Conv1d& dw = *depthwiseConv;
  y = mx::conv1d(y, dw.weight, dw.stride, dw.padding, dw.dilation, dw.groups);
  const BatchNorm& bn = *batchNorm;
  // The fused pass works from stored statistics, so it needs evaluation mode and both running
  // arrays. Otherwise the BatchNorm module does the normalizing, and the bias must be added before
  // it is called.
  if (!bn.training() && bn.running_mean && bn.running_var) {
    y = fused::batch_norm_silu(y, dw.bias, *bn.running_mean, *bn.running_var, bn.eps, bn.weight, bn.bias);
  } else {
    y = silu((*batchNorm)(dw.bias ? mx::add(y, *dw.bias) : y));
  }
  return (*pointwiseConv2)(y);
}

// The member definitions live in this source file and the header declares these instantiations
// extern, so another Pointwise type must be instantiated here or it will not link.
template class ConformerConvolutionModule<Conv1d>;
template class ConformerConvolutionModule<Linear>;

// nFeat must be a multiple of nHead, since the division truncates: 512 over 8 heads gives 64, but
// 10 over 4 gives 2, and the reshape in operator() would then find 10 values where 4 * 2 = 8 are
// asked for.
RelPositionSelfAttention::RelPositionSelfAttention(int nHead, int nFeat, bool bias, float scale,
                                                   const KeyTable<AttentionMember>& keys)
    : nHead(nHead),
      headDim(nFeat / nHead),
      scale(scale),
      linearQ(std::make_shared<Linear>(nFeat, nFeat, bias)),
      linearK(std::make_shared<Linear>(nFeat, nFeat, bias)),
      linearV(std::make_shared<Linear>(nFeat, nFeat, bias)),
      linearOut(std::make_shared<Linear>(nFeat, nFeat, bias)),
      linearPos(std::make_shared<Linear>(nFeat, nFeat, false)),
      posBiasU(mx::zeros({nHead, nFeat / nHead}, mx::float32)),
      posBiasV(mx::zeros({nHead, nFeat / nHead}, mx::float32)) {
  for (const auto& [member, key] : keys) {
    switch (member) {
      case AttentionMember::linearQ: registerModule(key, linearQ); break;
      case AttentionMember::linearK: registerModule(key, linearK); break;
      case AttentionMember::linearV: registerModule(key, linearV); break;
      case AttentionMember::linearOut: registerModule(key, linearOut); break;
      case AttentionMember::linearPos: registerModule(key, linearPos); break;
      case AttentionMember::posBiasU: registerParameter(key, posBiasU); break;
      case AttentionMember::posBiasV: registerParameter(key, posBiasV); break;
    }
  }
}

array RelPositionSelfAttention::operator()(const array& q, const array& k, const array& v, const array& posEmb) {
  const int B = q.shape(0);
  const int T = q.shape(1);
  const int Tk = k.shape(1);
  const int P = posEmb.shape(1);
  const int H = nHead;
  const int dk = headDim;

  // Heads stay on axis 2 until the position biases are added: [H, dk] broadcasts against the last
  // two axes of [B, T, H, dk]. After the transpose it would line up heads with time steps.
  array qp = mx::reshape((*linearQ)(q), {B, T, H, dk});
  array kp = mx::transpose(mx::reshape((*linearK)(k), {B, Tk, H, dk}), {0, 2, 1, 3});
  array vp = mx::transpose(mx::reshape((*linearV)(v), {B, Tk, H, dk}), {0, 2, 1, 3});
  // [1, H, P, dk], made contiguous once so each block reads whole rows.
  array pp = mx::copy(mx::transpose(mx::reshape((*linearPos)(posEmb), {B, P, H, dk}), {0, 2, 1, 3}));

  array qu = mx::transpose(qp + posBiasU, {0, 2, 1, 3});
  array qv = mx::transpose(qp + posBiasV, {0, 2, 1, 3});

  // The shifted position scores enter the fused softmax as its additive mask.
  array out = relPositionAttention(qu, qv, kp, vp, pp, scale, scoreBlockElements);
  // Heads move back next to their features before being merged, so each step's row joins its own
  // heads; -1 resolves to H * dk, for example 8 * 64 = 512.
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, T, -1});
  return (*linearOut)(out);
}

}  // namespace ostrel::nn
