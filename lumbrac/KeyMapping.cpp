/*
 * Translates checkpoint tensor names into model parameter paths by plain substring replacement.
 * The outer rules run first, then a prefix step places bare layer keys under the encoder, and the
 * block rules finish the inner names.
 */
#include "lumbrac/KeyMapping.h"

#include <array>
#include <string_view>
#include <utility>

namespace lumbrac {

namespace {

// Every occurrence, left to right, without overlap.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Builds the result separately, so replaced text is never searched again within one rule.
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // A non-empty `from` moves pos past zero on any hit, so zero means no match and the string stays
  // untouched.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

using Rule = std::pair<std::string_view, std::string_view>;

// Decoder, joint and pre-encoder renames: before the block prefix rule.
constexpr std::array<Rule, 8> kOuterRules{{
    {"decoder.prediction.embed", "decoder.embed"},
    {"decoder.prediction.dec_rnn.lstm", "decoder.decRNN.lstm"},
    {"encoder.pre_encode.conv", "encoder.preEncode.conv"},
    {"encoder.pre_encode.out", "encoder.preEncode.outLinear"},
    {"encoder.pos_enc", "encoder.posEnc"},
    {"joint.enc", "joint.encProj"},
    {"joint.pred", "joint.predProj"},
    {"joint.joint_net.2", "joint.outProj"},
}};

// Block-level renames. A "norm_" name comes before its bare name, which
// would otherwise rewrite the inside of the longer one.
constexpr std::array<Rule, 20> kBlockRules{{
    {"norm_feed_forward1", "normFF1"},
    {"feed_forward1", "ff1"},
    {"norm_self_att", "normSelfAtt"},
    {"self_attn", "selfAttn"},
    {"norm_conv", "normConv"},
    {"norm_feed_forward2", "normFF2"},
    {"feed_forward2", "ff2"},
    {"norm_out", "normOut"},
    {"linear_q", "linearQ"},
    {"linear_k", "linearK"},
    {"linear_v", "linearV"},
    {"linear_out", "linearOut"},
    {"linear_pos", "linearPos"},
    {"pos_bias_u", "posBiasU"},
    {"pos_bias_v", "posBiasV"},
    {"pointwise_conv1", "pointwiseConv1"},
    {"depthwise_conv", "depthwiseConv"},
    {"batch_norm", "batchNorm"},
    {"pointwise_conv2", "pointwiseConv2"},
    {"out_proj", "outLinear"},
}};

}  // namespace

// "layers.0.norm_feed_forward1.weight" becomes "encoder.layers.0.normFF1.weight". Meant for raw
// checkpoint names, once: a second pass would turn "joint.encProj" into "joint.encProjProj".
std::string mapKey(const std::string& key) {
  std::string k = key;
  for (const auto& [from, to] : kOuterRules) replaceAll(k, from, to);
  // Keys that already begin with "encoder." skip this, which avoids a doubled prefix.
  if (k.find("layers.") != std::string::npos && !k.starts_with("encoder.")) {
    k = "encoder." + k;
  }
  for (const auto& [from, to] : kBlockRules) replaceAll(k, from, to);
  return k;
}

}  // namespace lumbrac
