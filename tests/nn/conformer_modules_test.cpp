// The conformer's modules, configured the two ways the encoders configure
// them: the member names as keys, 1-D convolutions as pointwise layers and
// the output projection before the position projection (with or without
// biases); and snake-case keys, linear pointwise layers and the position
// projection first.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "nn/Activations.h"
#include "nn/Conformer.h"
#include "nn/GLU.h"
#include "nn/Quantized.h"
#include "nn/StageHook.h"
#include "test_arrays.h"

namespace mx = mlx::core;
using namespace ostrel::nn;
using namespace ostrel::nn::test;

namespace {

// D is the width of the last axis of each layer input in the tests, and E multiplies it, so the
// feed-forward modules are built with 8 and 16. H and K go straight to the attention and
// convolution constructors.
constexpr int D = 8, H = 2, E = 2, K = 3;

// One way to configure a layer: the bias switch, the kind of pointwise layer and a key table for
// each module. The tables are ordered lists of (member, key) pairs, and their order matters as
// much as their content, since the tests pick layer entries by index and compare parameter keys in
// sequence.
struct Style {
  std::string name;
  bool bias;
  bool linearPointwise;
  KeyTable<FeedForwardMember> feedForward;
  KeyTable<ConvolutionMember> convolution;
  KeyTable<AttentionMember> attention;
  KeyTable<LayerMember> layer;
};

// Takes the library's own tables unchanged, so this style also supplies the reference names that
// canonical() maps to. The bias flag changes the text and the switch but not the tables.
Style memberNameStyle(bool bias) {
  return {bias ? "member names as keys, Conv1d pointwise, biases" : "member names as keys, Conv1d pointwise, no biases",
          bias,
          false,
          kFeedForwardMemberNames,
          kConvolutionMemberNames,
          kAttentionMemberNames,
          kLayerMemberNames};
}

// The feed-forward table is the same as in the other style, so linear1 and linear2 need no
// translation. linearPos stands before linearOut here, and the key order expected of this style
// depends on that position.
Style snakeStyle() {
  return {"snake case, Linear pointwise, biases",
          true,
          true,
          kFeedForwardMemberNames,
          {{ConvolutionMember::pointwiseConv1, "pointwise_conv1"},
           {ConvolutionMember::depthwiseConv, "depthwise_conv"},
           {ConvolutionMember::batchNorm, "batch_norm"},
           {ConvolutionMember::pointwiseConv2, "pointwise_conv2"}},
          {{AttentionMember::linearQ, "linear_q"},
           {AttentionMember::linearK, "linear_k"},
           {AttentionMember::linearV, "linear_v"},
           {AttentionMember::linearPos, "linear_pos"},
           {AttentionMember::linearOut, "linear_out"},
           {AttentionMember::posBiasU, "pos_bias_u"},
           {AttentionMember::posBiasV, "pos_bias_v"}},
          {{LayerMember::normFF1, "norm_feed_forward1"},
           {LayerMember::ff1, "feed_forward1"},
           {LayerMember::normSelfAtt, "norm_self_att"},
           {LayerMember::selfAttn, "self_attn"},
           {LayerMember::normConv, "norm_conv"},
           {LayerMember::conv, "conv"},
           {LayerMember::normFF2, "norm_feed_forward2"},
           {LayerMember::ff2, "feed_forward2"},
           {LayerMember::normOut, "norm_out"}}};
}

// Builds a whole conformer layer from a Style. The pointwise type is a template parameter, so the
// two kinds of pointwise layer give two unrelated classes, which is why makeLayer and forward have
// to branch.
template <class Pointwise>
class Layer : public ConformerLayer<ConformerFeedForward, RelPositionSelfAttention, ConformerConvolutionModule<Pointwise>> {
 public:
  // The two feed-forward modules are separate objects with the same settings, so ff1 and ff2 hold
  // weights of their own. Both get a hidden width of D * E = 16.
  explicit Layer(const Style& s)
      : ConformerLayer<ConformerFeedForward, RelPositionSelfAttention, ConformerConvolutionModule<Pointwise>>(
            D, s.layer, std::make_shared<ConformerFeedForward>(D, D * E, s.bias, s.feedForward),
            std::make_shared<RelPositionSelfAttention>(H, D, s.bias, 0.5f, s.attention),
            std::make_shared<ConformerConvolutionModule<Pointwise>>(D, K, s.bias, s.convolution),
            std::make_shared<ConformerFeedForward>(D, D * E, s.bias, s.feedForward)) {}
};

// Chooses the template instance at run time and returns it as a plain Module. The call operator is
// not reachable through that type, so callers run the layer through forward().
std::unique_ptr<Module> makeLayer(const Style& s) {
  if (s.linearPointwise) return std::make_unique<Layer<Linear>>(s);
  return std::make_unique<Layer<Conv1d>>(s);
}

// Recovers the concrete layer type that makeLayer hid. The layer must be one of the two instances
// made there, because the second cast is dereferenced directly.
mx::array forward(Module& layer, const mx::array& x, const mx::array& posEmb, StageHook* hook = nullptr) {
  if (auto* l = dynamic_cast<Layer<Linear>*>(&layer)) return (*l)(x, posEmb, hook);
  return (*dynamic_cast<Layer<Conv1d>*>(&layer))(x, posEmb, hook);
}

// Keeps every report: the stage names in order and the outputs.
struct RecordingHook : StageHook {
  // Copies the stage name into a string of its own, since a view need not outlive the call. One
  // entry goes to each vector per report, which keeps stages[i] and outputs[i] paired.
  void stageDone(std::string_view stage, const std::optional<mx::array>& output) override {
    stages.emplace_back(stage);
    outputs.push_back(output);
  }
  std::vector<std::string> stages;
  std::vector<std::optional<mx::array>> outputs;
};

// The member a key names, whatever the style: "feed_forward1.linear1.bias"
// and "ff1.linear1.bias" both give "ff1.linear1.bias".
std::string canonical(std::string key, const Style& s) {
  // Replaces the first whole dotted part of the key that equals the table's key for this member. A
  // member the table lacks, or a key without that part, leaves the string as it is.
  auto replacePart = [&](const auto& table, auto member, const std::string& name) {
    for (const auto& [m, k] : table) {
      if (m != member) continue;
      for (size_t at = 0; (at = key.find(k, at)) != std::string::npos;) {
        // A match counts only between dots or the ends of the key. In "norm_conv.weight" the text
        // "conv" is found at 5, but the character before it is '_', so the part is not mistaken
        // for the convolution module.
        const bool whole = (at == 0 || key[at - 1] == '.') && (at + k.size() == key.size() || key[at + k.size()] == '.');
        if (whole) {
          key.replace(at, k.size(), name);
          // Leaving here also ends the search. The position has not moved, so when key and name
          // are equal, as in the member-name style, another round would find the same part again
          // without end.
          return;
        }
        // Steps past the partial match so that a later whole part can still be found.
        at += k.size();
      }
    }
  };
  // Only the tables are read, so the bias argument makes no difference. The feed-forward table is
  // left out below because both styles share it.
  const Style named = memberNameStyle(true);
  for (const auto& [m, name] : named.layer) replacePart(s.layer, m, name);
  for (const auto& [m, name] : named.attention) replacePart(s.attention, m, name);
  for (const auto& [m, name] : named.convolution) replacePart(s.convolution, m, name);
  return key;
}

// The layer's parameters set from one deterministic draw per member, so that
// two styles hold the same weights (pointwise weights reshaped to fit).
void fill(Module& layer, const Style& s) {
  // Collects the new values under the layer's real keys. The canonical name only picks the seed,
  // which is how the same member gets the same numbers in both styles.
  FlatParameters flat;
  for (const auto& [key, value] : layer.parameters()) {
    const std::string name = canonical(key, s);
    uint32_t seed = 7;
    // Hashes the name into a seed. The arithmetic is unsigned, so overflow wraps in a defined way,
    // and the cast keeps the result independent of whether char is signed.
    for (char c : name) seed = seed * 31 + static_cast<unsigned char>(c);
    mx::Shape shape = value.shape();
    // A Conv1d pointwise weight has a kernel axis of length 1 that a Linear weight lacks. Drawing
    // {16, 1, 8} as {16, 8} makes the request identical for both, and the reshape below puts the
    // axis back.
    if (name.find("pointwiseConv") != std::string::npos && name.ends_with(".weight") && shape.size() == 3) {
      shape = {shape[0], shape[2]};
    }
    mx::array v = pseudoRandom(shape, seed) * 0.3f;
    // Batch norm divides by the square root of the running variance, so the variance is moved up
    // by one, away from zero.
    if (name.ends_with("running_var") || (name.find("norm") != std::string::npos && name.ends_with(".weight"))) {
      v = v + 1.0f;
    }
    flat.emplace_back(key, mx::reshape(v, value.shape()));
  }
  layer.update(flat);
  // Evaluation mode makes batch norm use the running statistics just filled in. In training mode
  // each forward pass would also move them.
  layer.train(false);
}

// Keeps the order in which parameters() yields the keys, which the configuration test compares.
std::vector<std::string> keysOf(Module& m) {
  std::vector<std::string> out;
  for (const auto& [key, value] : m.parameters()) out.push_back(key);
  return out;
}

}  // namespace

// Checks the parameter tree alone and runs no forward pass. The position projection has no bias
// even when biases are on, while the norms keep theirs when biases are off.
TEST(ConformerModules, KeysOrderBiasesAndPointwiseShapesFollowTheConfiguration) {
  struct Case {
    Style style;
    std::vector<std::string> attentionKeys;  // the attention's parameters, in order
    std::vector<std::string> present, absent;
    std::string pointwiseKey;
    // The first pointwise layer puts out 2 * D channels because GLU halves them again. As a
    // convolution its weight is {16, 1, 8}, as a linear layer {16, 8}.
    mx::Shape pointwiseShape;
  };
  const std::vector<Case> cases = {
      {memberNameStyle(true),
       {"linearQ.weight", "linearQ.bias", "linearK.weight", "linearK.bias", "linearV.weight", "linearV.bias",
        "linearOut.weight", "linearOut.bias", "linearPos.weight", "posBiasU", "posBiasV"},
       {"ff1.linear1.bias", "conv.depthwiseConv.bias", "conv.pointwiseConv2.bias", "normOut.bias"},
       {"selfAttn.linearPos.bias"},
       "conv.pointwiseConv1.weight",
       {2 * D, 1, D}},
      {memberNameStyle(false),
       {"linearQ.weight", "linearK.weight", "linearV.weight", "linearOut.weight", "linearPos.weight", "posBiasU",
        "posBiasV"},
       {"normFF1.bias", "conv.batchNorm.bias", "conv.batchNorm.running_var"},
       {"ff1.linear1.bias", "ff2.linear2.bias", "conv.pointwiseConv1.bias", "conv.depthwiseConv.bias",
        "selfAttn.linearQ.bias"},
       "conv.pointwiseConv1.weight",
       {2 * D, 1, D}},
      {snakeStyle(),
       {"linear_q.weight", "linear_q.bias", "linear_k.weight", "linear_k.bias", "linear_v.weight", "linear_v.bias",
        "linear_pos.weight", "linear_out.weight", "linear_out.bias", "pos_bias_u", "pos_bias_v"},
       {"feed_forward1.linear1.bias", "conv.pointwise_conv1.bias", "conv.batch_norm.running_mean",
        "norm_self_att.weight"},
       {"self_attn.linear_pos.bias"},
       "conv.pointwise_conv1.weight",
       {2 * D, D}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style.name);
    auto layer = makeLayer(c.style);
    const auto keys = keysOf(*layer);
    std::vector<std::string> attention;
    // Entry 3 has to be the attention in each layer table. With the prefix "self_attn.", the key
    // "self_attn.linear_q.weight" becomes "linear_q.weight".
    const std::string prefix = c.style.layer[3].second + ".";
    for (const auto& k : keys) {
      if (k.starts_with(prefix)) attention.push_back(k.substr(prefix.size()));
    }
    // Comparing whole vectors checks order as well as content, so swapping the output and position
    // projections fails here.
    EXPECT_EQ(attention, c.attentionKeys);
    // The layer's children come in the table's order.
    EXPECT_TRUE(keys.front().starts_with(c.style.layer[0].second + ".")) << keys.front();
    // Entry 8 is the ninth and last of the table, the output norm.
    EXPECT_TRUE(keys.back().starts_with(c.style.layer[8].second + ".")) << keys.back();
    for (const auto& k : c.present) EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
    for (const auto& k : c.absent) EXPECT_EQ(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
    for (const auto& [k, v] : layer->parameters()) {
      if (k == c.pointwiseKey) {
        EXPECT_EQ(v.shape(), c.pointwiseShape);
      }
    }
  }
}

TEST(ConformerModules, BothStylesComputeTheSameLayerFromTheSameWeights) {
  // Holding the same numbers under other names and layouts changes nothing
  // but rounding: a key table or pointwise layer wired to the wrong member
  // would show here.
  const Style named = memberNameStyle(true), snake = snakeStyle();
  auto a = makeLayer(named);
  auto b = makeLayer(snake);
  fill(*a, named);
  fill(*b, snake);
  // A length of 1 is the edge case with a single relative position. In general there are 2T - 1 of
  // them, so T = 5 needs 9 rows.
  for (int T : {1, 5}) {
    mx::array x = pseudoRandom({1, T, D}, 100 + T);
    mx::array posEmb = pseudoRandom({1, 2 * T - 1, D}, 200 + T);
    mx::array ya = forward(*a, x, posEmb), yb = forward(*b, x, posEmb);
    ASSERT_EQ(ya.shape(), (mx::Shape{1, T, D}));
    EXPECT_LT(maxDiff(ya, yb), 1e-5f) << T;
    // And the weights matter: a layer with other weights differs.
    auto c = makeLayer(snake);
    EXPECT_GT(maxDiff(ya, forward(*c, x, posEmb)), 1e-2f) << T;
  }
}

// The feed-forward and convolution modules run their element-wise steps as
// one pass each: the result keeps the bits of the layers composed op by op,
// in float32 and bfloat16, for each style, with quantized products, and in
// training mode (batch statistics).
template <class Pointwise>
void expectOnePassBits(const Style& style) {
  constexpr int W = 32;  // wide enough to quantize in groups of 32
  // Compares raw bytes, so even 0.0 and -0.0 count as different. Type and shape are tested first
  // because the byte comparison takes its length from the first array alone.
  auto same = [](const mx::array& a, const mx::array& b) {
    const mx::array ca = mx::copy(a), cb = mx::copy(b);
    return a.dtype() == b.dtype() && a.shape() == b.shape() &&
           std::equal(ca.data<uint8_t>(), ca.data<uint8_t>() + ca.nbytes(), cb.data<uint8_t>());
  };
  for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
    for (int variant = 0; variant < 3; ++variant) {  // plain, quantized products, training
      SCOPED_TRACE(style.name + " " + (t == mx::float32 ? "float32" : "bfloat16") + " variant " +
                   std::to_string(variant));
      ConformerFeedForward ff(W, 2 * W, style.bias, style.feedForward);
      ConformerConvolutionModule<Pointwise> conv(W, K, style.bias, style.convolution);
      // Runs on across both modules, so each parameter is drawn from a seed of its own.
      uint32_t seed = 40;
      for (Module* m : {static_cast<Module*>(&ff), static_cast<Module*>(&conv)}) {
        FlatParameters flat;
        for (const auto& [key, value] : m->parameters()) {
          mx::array v = pseudoRandom(value.shape(), ++seed) * 0.3f;
          const bool batchNorm = key.find("batchNorm") != std::string::npos || key.find("batch_norm") != std::string::npos;
          // Both spellings of the batch norm key are accepted because the keys here are not
          // translated by canonical().
          if (key.ends_with("running_var") || (batchNorm && key.ends_with("weight"))) {
            v = v + 1.0f;
          }
          flat.emplace_back(key, mx::astype(v, t));
        }
        m->update(flat);
        // Quantizing comes after the update, so it works on the drawn values. With W = 32 and
        // groups of 32, each row of a linear weight is one group.
        if (variant == 1) quantize(*m, 32, 8, "affine");
        // In training mode the output depends on the batch statistics and not on the running ones.
        // The composed and the one-pass call can therefore agree although batch norm runs twice.
        m->train(variant == 2);
      }
      const mx::array x = mx::astype(pseudoRandom({1, 6, W}, 31), t);
      const mx::array x0 = mx::astype(pseudoRandom({1, 6, W}, 32), t);
      const mx::array ffWant = (*ff.linear2)(silu((*ff.linear1)(x)));
      EXPECT_TRUE(same(ff(x), ffWant)) << "feed-forward";
      // residual(x0, x, 0.5) has to equal the skip input plus half the module's output, again to
      // the bit.
      EXPECT_TRUE(same(ff.residual(x0, x, 0.5f), x0 + 0.5f * ffWant)) << "half-step residual";
      // The reference chain: the pointwise layer widens 32 features to 64, GLU brings them back to
      // 32, then come depthwise convolution, batch norm, SiLU and the second pointwise layer.
      mx::array y = glu((*conv.pointwiseConv1)(x), -1);
      y = (*conv.pointwiseConv2)(silu((*conv.batchNorm)((*conv.depthwiseConv)(y))));
      EXPECT_TRUE(same(conv(x), y)) << "convolution module";
    }
  }
}

// Each style is paired with the pointwise type that makeLayer would choose for it.
TEST(ConformerModules, OnePassStepsKeepTheBitsOfTheLayersComposed) {
  expectOnePassBits<Conv1d>(memberNameStyle(true));
  expectOnePassBits<Conv1d>(memberNameStyle(false));
  expectOnePassBits<Linear>(snakeStyle());
}

TEST(ConformerModules, LayerReportsEachStepToTheHookWithoutChangingItsResult) {
  for (const Style& style : {memberNameStyle(true), snakeStyle()}) {
    SCOPED_TRACE(style.name);
    auto layer = makeLayer(style);
    fill(*layer, style);
    mx::array x = pseudoRandom({1, 4, D}, 5);
    mx::array posEmb = pseudoRandom({1, 7, D}, 6);
    const mx::array plain = forward(*layer, x, posEmb);

    RecordingHook record;
    // Puts "layer3." before each stage name and passes the report on to the recorder.
    PrefixedStageHook named(record, "layer3.");
    const mx::array hooked = forward(*layer, x, posEmb, &named);
    // The stage names are the same for both styles, so they do not follow the key tables. Of the
    // norms, only the output norm has a report of its own.
    EXPECT_EQ(record.stages,
              (std::vector<std::string>{"layer3.ff1", "layer3.attn", "layer3.conv", "layer3.ff2", "layer3.norm_out"}));
    // Each report carries that step's running result; the last is the output.
    ASSERT_EQ(record.outputs.size(), 5u);
    for (const auto& o : record.outputs) {
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(o->shape(), (mx::Shape{1, 4, D}));
    }
    EXPECT_EQ(values(*record.outputs.back()), values(plain));
    // The first two reports must differ, which rules out handing the same array to both steps.
    EXPECT_GT(maxDiff(*record.outputs[0], *record.outputs[1]), 0.0f);
    EXPECT_EQ(values(hooked), values(plain));
  }
}

TEST(StageHook, ReportStageSkipsAnAbsentHookAndPassesAbsentOutputs) {
  // With a null hook the call must simply return.
  reportStage(nullptr, "nothing", mx::array(1.0f));
  RecordingHook record;
  // Without an output argument the recorder must receive an empty optional, not a default array.
  reportStage(&record, "decode");
  reportStage(&record, "mel", mx::array(2.0f));
  EXPECT_EQ(record.stages, (std::vector<std::string>{"decode", "mel"}));
  EXPECT_FALSE(record.outputs[0].has_value());
  EXPECT_EQ(record.outputs[1]->item<float>(), 2.0f);
}
