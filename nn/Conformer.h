#pragma once

// The modules of a macaron conformer layer, written once for every encoder
// that stacks them. What differs between checkpoints is data: the names of
// the members (a key table), whether the layers carry biases, and whether
// the pointwise convolutions are stored as 1-D convolutions or as linear
// layers. The models' own classes are thin subclasses that fix those.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <mlx/array.h>

#include "nn/Conv.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Norm.h"
#include "nn/RelativePositionAttention.h"
#include "nn/StageHook.h"

namespace ostrel::nn {

// Rows (member, checkpoint name). Members are registered in row order, so
// parameters() lists them in the order the table gives; every member needs
// a row.
template <typename Member>
using KeyTable = std::vector<std::pair<Member, std::string>>;

enum class FeedForwardMember { linear1, linear2 };
enum class ConvolutionMember { pointwiseConv1, depthwiseConv, batchNorm, pointwiseConv2 };
enum class AttentionMember { linearQ, linearK, linearV, linearOut, linearPos, posBiasU, posBiasV };
enum class LayerMember { normFF1, ff1, normSelfAtt, selfAttn, normConv, conv, normFF2, ff2, normOut };

// Tables that key every member by its own name, in the order above.
extern const KeyTable<FeedForwardMember> kFeedForwardMemberNames;
extern const KeyTable<ConvolutionMember> kConvolutionMemberNames;
extern const KeyTable<AttentionMember> kAttentionMemberNames;
extern const KeyTable<LayerMember> kLayerMemberNames;

// linear2(SiLU(linear1(x))): D -> dFF -> D.
class ConformerFeedForward : public Module {
 public:
  ConformerFeedForward(int dModel, int dFF, bool bias, const KeyTable<FeedForwardMember>& keys);
  array operator()(const array& x);
  // x + scale * (*this)(y), the output bias joining the residual's pass.
  array residual(const array& x, const array& y, float scale);

  std::shared_ptr<Linear> linear1;
  std::shared_ptr<Linear> linear2;
};

// The convolution module on [B, T, D]: pointwise to 2D, GLU, depthwise over
// time (kernel K, "same" padding for odd K), batch norm, SiLU, pointwise back
// to D. `Pointwise` is Conv1d (weights [out, 1, in]) or Linear ([out, in]);
// both compute the same product.
template <class Pointwise>
class ConformerConvolutionModule : public Module {
 public:
  ConformerConvolutionModule(int dModel, int kernelSize, bool bias, const KeyTable<ConvolutionMember>& keys);
  array operator()(const array& x);

  std::shared_ptr<Pointwise> pointwiseConv1;
  std::shared_ptr<Conv1d> depthwiseConv;
  std::shared_ptr<BatchNorm> batchNorm;
  std::shared_ptr<Pointwise> pointwiseConv2;
};

extern template class ConformerConvolutionModule<Conv1d>;
extern template class ConformerConvolutionModule<Linear>;

// Multi-head self-attention with relative positions (relPositionAttention):
// content scores with bias u, position scores with bias v against the
// projected position table. The position projection never has a bias.
class RelPositionSelfAttention : public Module {
 public:
  // `scale` multiplies the scores: the inverse square root of the head
  // width, rounded as the model's own arithmetic rounds it.
  RelPositionSelfAttention(int nHead, int nFeat, bool bias, float scale, const KeyTable<AttentionMember>& keys);

  // q, k, v [B, T, D] (B = 1); posEmb [1, 2Tk - 1, D], positions Tk - 1
  // down to -(Tk - 1). Returns [B, T, D].
  array operator()(const array& q, const array& k, const array& v, const array& posEmb);

  int nHead;
  int headDim;
  float scale;

  std::shared_ptr<Linear> linearQ;
  std::shared_ptr<Linear> linearK;
  std::shared_ptr<Linear> linearV;
  std::shared_ptr<Linear> linearOut;
  std::shared_ptr<Linear> linearPos;
  array posBiasU;
  array posBiasV;

  // Bound on the position-score elements held at once (see
  // relPositionAttention): memory stays bounded for any length.
  size_t scoreBlockElements = kDefaultScoreBlockElements;
};

// Macaron conformer layer: half feed-forward, relative-position
// self-attention, convolution module, half feed-forward, closing norm; each
// with a pre-norm and a residual. The model's subclass builds the children
// (its own classes over the modules above) and hands them in.
template <class FeedForward, class Attention, class Convolution>
class ConformerLayer : public Module {
 public:
  // Reports the steps to `hook` as "ff1", "attn", "conv", "ff2", "norm_out".
  array operator()(const array& input, const array& posEmb, StageHook* hook = nullptr) {
    array x = ff1->residual(input, (*normFF1)(input), 0.5f);
    reportStage(hook, "ff1", x);
    const array y = (*normSelfAtt)(x);
    x = x + (*selfAttn)(y, y, y, posEmb);
    reportStage(hook, "attn", x);
    x = x + (*conv)((*normConv)(x));
    reportStage(hook, "conv", x);
    x = ff2->residual(x, (*normFF2)(x), 0.5f);
    reportStage(hook, "ff2", x);
    x = (*normOut)(x);
    reportStage(hook, "norm_out", x);
    return x;
  }

  std::shared_ptr<LayerNorm> normFF1;
  std::shared_ptr<FeedForward> ff1;
  std::shared_ptr<LayerNorm> normSelfAtt;
  std::shared_ptr<Attention> selfAttn;
  std::shared_ptr<LayerNorm> normConv;
  std::shared_ptr<Convolution> conv;
  std::shared_ptr<LayerNorm> normFF2;
  std::shared_ptr<FeedForward> ff2;
  std::shared_ptr<LayerNorm> normOut;

 protected:
  // Layer norms over D with epsilon 1e-5, weight and bias.
  ConformerLayer(int dModel, const KeyTable<LayerMember>& keys, std::shared_ptr<FeedForward> feedForward1,
                 std::shared_ptr<Attention> attention, std::shared_ptr<Convolution> convolution,
                 std::shared_ptr<FeedForward> feedForward2)
      : normFF1(std::make_shared<LayerNorm>(dModel, 1e-5f)),
        ff1(std::move(feedForward1)),
        normSelfAtt(std::make_shared<LayerNorm>(dModel, 1e-5f)),
        selfAttn(std::move(attention)),
        normConv(std::make_shared<LayerNorm>(dModel, 1e-5f)),
        conv(std::move(convolution)),
        normFF2(std::make_shared<LayerNorm>(dModel, 1e-5f)),
        ff2(std::move(feedForward2)),
        normOut(std::make_shared<LayerNorm>(dModel, 1e-5f)) {
    for (const auto& [member, key] : keys) {
      switch (member) {
        case LayerMember::normFF1: registerModule(key, normFF1); break;
        case LayerMember::ff1: registerModule(key, ff1); break;
        case LayerMember::normSelfAtt: registerModule(key, normSelfAtt); break;
        case LayerMember::selfAttn: registerModule(key, selfAttn); break;
        case LayerMember::normConv: registerModule(key, normConv); break;
        case LayerMember::conv: registerModule(key, conv); break;
        case LayerMember::normFF2: registerModule(key, normFF2); break;
        case LayerMember::ff2: registerModule(key, ff2); break;
        case LayerMember::normOut: registerModule(key, normOut); break;
      }
    }
  }
};

}  // namespace ostrel::nn
