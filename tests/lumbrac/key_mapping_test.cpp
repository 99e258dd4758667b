/*
 * Pins the renaming of checkpoint keys to model parameter names from two sides. A fixed table
 * feeds hand-written checkpoint spellings to mapKey and compares the exact output, which covers
 * names the demo model may not have. The second test starts from the parameters of a model built
 * from the demo configuration, turns each name into its checkpoint spelling with checkpointKeyFor
 * and expects mapKey to bring it back. A change to either function therefore has to keep the pair
 * in step.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lumbrac/DemoModel.h"
#include "lumbrac/KeyMapping.h"
#include "lumbrac/ParakeetConfig.h"
#include "lumbrac/ParakeetTDT.h"

using lumbrac::mapKey;

// The trailing numbers tie a row to the rule it exercises, and one row can need several:
// "layers.0.conv.depthwise_conv.bias" has its last part respelled and also gains the "encoder."
// prefix. The "encProjProj" row records that mapKey is not idempotent, so a key must go through it
// exactly once.
TEST(KeyMapping, EachRuleRenamesItsSource) {
  // One checkpoint key per rule, as a NeMo checkpoint spells it.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"decoder.prediction.embed.weight", "decoder.embed.weight"},                          // 1
      {"decoder.prediction.dec_rnn.lstm.1.Wx", "decoder.decRNN.lstm.1.Wx"},                 // 2
      {"encoder.pre_encode.conv.3.weight", "encoder.preEncode.conv.3.weight"},              // 3
      {"encoder.pre_encode.out.bias", "encoder.preEncode.outLinear.bias"},                  // 4
      {"encoder.pos_enc.pe", "encoder.posEnc.pe"},                                          // 5
      {"joint.enc.weight", "joint.encProj.weight"},                                         // 6
      {"joint.pred.bias", "joint.predProj.bias"},                                           // 7
      {"joint.joint_net.2.scales", "joint.outProj.scales"},                                 // 8
      {"layers.0.conv.depthwise_conv.bias", "encoder.layers.0.conv.depthwiseConv.bias"},    // 9
      {"encoder.layers.1.norm_feed_forward1.weight", "encoder.layers.1.normFF1.weight"},    // 10
      {"encoder.layers.1.feed_forward1.linear1.weight", "encoder.layers.1.ff1.linear1.weight"},  // 11
      {"encoder.layers.2.norm_self_att.bias", "encoder.layers.2.normSelfAtt.bias"},         // 12
      {"encoder.layers.2.self_attn.pos_bias_u", "encoder.layers.2.selfAttn.posBiasU"},      // 13, 23
      {"encoder.layers.3.norm_conv.weight", "encoder.layers.3.normConv.weight"},            // 14
      {"encoder.layers.3.norm_feed_forward2.bias", "encoder.layers.3.normFF2.bias"},        // 15
      {"encoder.layers.3.feed_forward2.linear2.bias", "encoder.layers.3.ff2.linear2.bias"},  // 16
      {"encoder.layers.4.norm_out.weight", "encoder.layers.4.normOut.weight"},              // 17
      {"encoder.layers.0.self_attn.linear_q.weight", "encoder.layers.0.selfAttn.linearQ.weight"},  // 18
      {"encoder.layers.0.self_attn.linear_k.bias", "encoder.layers.0.selfAttn.linearK.bias"},      // 19
      {"encoder.layers.0.self_attn.linear_v.scales", "encoder.layers.0.selfAttn.linearV.scales"},  // 20
      {"encoder.layers.0.self_attn.linear_out.weight", "encoder.layers.0.selfAttn.linearOut.weight"},  // 21
      {"encoder.layers.0.self_attn.linear_pos.weight", "encoder.layers.0.selfAttn.linearPos.weight"},  // 22
      {"encoder.layers.0.self_attn.pos_bias_v", "encoder.layers.0.selfAttn.posBiasV"},      // 24
      {"encoder.layers.0.conv.pointwise_conv1.weight", "encoder.layers.0.conv.pointwiseConv1.weight"},  // 25
      {"encoder.layers.0.conv.depthwise_conv.weight", "encoder.layers.0.conv.depthwiseConv.weight"},    // 26
      {"encoder.layers.0.conv.batch_norm.running_var", "encoder.layers.0.conv.batchNorm.running_var"},  // 27
      {"encoder.layers.0.conv.pointwise_conv2.bias", "encoder.layers.0.conv.pointwiseConv2.bias"},      // 28
      {"encoder.out_proj.weight", "encoder.outLinear.weight"},                              // 29
      // The prefix rule only applies to keys that do not begin with "encoder.".
      {"encoder.layers.5.feed_forward1.linear1.bias", "encoder.layers.5.ff1.linear1.bias"},
      {"layers.7.norm_feed_forward1.weight", "encoder.layers.7.normFF1.weight"},
      // Untouched keys pass through.
      {"something.else", "something.else"},
      // Model names are not fixed points: rule 6 adds a second "Proj".
      {"joint.encProj.weight", "joint.encProjProj.weight"},
  };
  for (const auto& [from, to] : table) EXPECT_EQ(mapKey(from), to) << from;
}

// The round trip also rules out collisions: if two parameters shared one checkpoint name, mapKey
// could return only one of them and the other would fail. Names come from the model itself, so a
// parameter added to it is covered without editing this test.
TEST(KeyMapping, EveryParameterOfTheModelHasACheckpointName) {
  lumbrac::ParakeetConfig config = lumbrac::ParakeetConfig::fromJSON(lumbrac::demoConfigJSON());
  lumbrac::ParakeetTDT model(config, ostrel::Environment{});
  size_t count = 0;
  for (const auto& [key, value] : model.parameters()) {
    std::string nemo = lumbrac::checkpointKeyFor(key);
    EXPECT_EQ(mapKey(nemo), key) << nemo;
    ++count;
  }
  // Without a lower bound the loop would pass on a model that reports no parameters; 41 is the
  // smallest count accepted.
  EXPECT_GT(count, 40u);
}
