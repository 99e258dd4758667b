// Checkpoint mapping and quantization as key and shape tables: what
// sanitize keeps, renames, squeezes and transposes; what the planner infers
// and each of its refusals; quantized layers against dense ones built from
// the dequantized weights.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Norm.h"
#include "saffrin/CohereASRModel.h"
#include "saffrin/CohereQuantization.h"
#include "saffrin/CohereTransformerDecoder.h"
#include "saffrin/SaffrinError.h"
#include "saffrin_model_test_util.h"

namespace mx = mlx::core;
namespace nn = ostrel::nn;
using namespace saffrin;
using saffrin::test::maxAbsDiff;

namespace {

// A checkpoint of a single tensor. Zeros are enough where only the key and the shape are looked
// at.
CheckpointMap one(const std::string& key, const mx::Shape& shape) {
  CheckpointMap m;
  m.insert_or_assign(key, mx::zeros(shape, mx::float32));
  return m;
}

}  // namespace

TEST(CohereSanitize, KeysAndLayouts) {
  CohereASRModel model(saffrin::test::smallConfig());
  const std::string conv = "encoder.layers.0.conv.";
  // One tensor goes in, and either nothing or one tensor comes out, under the key and with the
  // shape given here.
  struct Case {
    std::string raw;
    mx::Shape shape;
    std::string key;  // empty: dropped
    mx::Shape want;
  };
  // Convolution weights arrive with the input channels second and leave with them last, as MLX
  // expects: {8, 1, 3, 3} becomes {8, 3, 3, 1}. The pointwise weights lose their axis of length 1
  // wherever it stands, since {64, 32, 1} and {64, 1, 32} both end as {64, 32}. A tensor that
  // already fits, fits no rule or has no parameter passes through unchanged, so refusing it is
  // left to a later step.
  const std::vector<Case> cases = {
      {"preprocessor.featurizer.fb", {1, 257, 128}, "", {}},
      {conv + "batch_norm.num_batches_tracked", {}, "", {}},
      {"transf_decoder._embedding.position_embedding.pos_enc", {64, 64}, "", {}},
      {"transf_decoder.embedding.position_embedding.pos_enc", {64, 64}, "", {}},
      {"transf_decoder._embedding.token_embedding.weight", {29, 64}, "transf_decoder.embedding.token_embedding.weight", {29, 64}},
      {"transf_decoder._decoder.layers.0.first_sub_layer.query_net.weight", {64, 64},
       "transf_decoder.decoder.layers.0.first_sub_layer.query_net.weight", {64, 64}},
      {"transf_decoder._decoder.final_layer_norm.bias", {64}, "transf_decoder.decoder.final_layer_norm.bias", {64}},
      {"encoder.pre_encode.conv.0.weight", {8, 1, 3, 3}, "encoder.pre_encode.conv0.weight", {8, 3, 3, 1}},
      {"encoder.pre_encode.conv.2.weight", {8, 1, 3, 3}, "encoder.pre_encode.conv2.weight", {8, 3, 3, 1}},
      {"encoder.pre_encode.conv.3.weight", {8, 8, 1, 1}, "encoder.pre_encode.conv3.weight", {8, 1, 1, 8}},
      {"encoder.pre_encode.conv.6.bias", {8}, "encoder.pre_encode.conv6.bias", {8}},
      {"encoder.pre_encode.out.weight", {32, 128}, "encoder.pre_encode.out.weight", {32, 128}},
      {conv + "pointwise_conv1.weight", {64, 32, 1}, conv + "pointwise_conv1.weight", {64, 32}},
      {conv + "pointwise_conv1.weight", {64, 1, 32}, conv + "pointwise_conv1.weight", {64, 32}},
      {conv + "pointwise_conv2.weight", {32, 32, 2}, conv + "pointwise_conv2.weight", {32, 32, 2}},  // fits no rule
      {conv + "depthwise_conv.weight", {32, 1, 9}, conv + "depthwise_conv.weight", {32, 9, 1}},
      {conv + "depthwise_conv.weight", {32, 9, 1}, conv + "depthwise_conv.weight", {32, 9, 1}},  // already right
      {"encoder.unknown.weight", {3, 4, 5}, "encoder.unknown.weight", {3, 4, 5}},                // no parameter
      {"encoder_decoder_proj.weight", {64, 32}, "encoder_decoder_proj.weight", {64, 32}},
  };
  for (const auto& c : cases) {
    CheckpointMap out = model.sanitize(one(c.raw, c.shape));
    if (c.key.empty()) {
      EXPECT_TRUE(out.empty()) << c.raw;
      continue;
    }
    // This has to be a fatal check, because the next two lines read the first entry and an empty
    // map has none.
    ASSERT_EQ(out.size(), 1u) << c.raw;
    EXPECT_EQ(out.begin()->first, c.key) << c.raw;
    EXPECT_EQ(out.begin()->second.shape(), c.want) << c.raw;
  }

  // A 4-D transpose moves values, not just the shape.
  mx::array w = mx::reshape(mx::astype(mx::arange(0, 72), mx::float32), {8, 1, 3, 3});
  CheckpointMap moved = model.sanitize([&] {
    CheckpointMap m;
    m.insert_or_assign("encoder.pre_encode.conv.0.weight", w);
    return m;
  }());
  // The 72 values are all different. Swapping the two axes of length 3 would give the same shape
  // but other values, and only this comparison would notice.
  EXPECT_EQ(maxAbsDiff(moved.at("encoder.pre_encode.conv0.weight"), mx::transpose(w, {0, 2, 3, 1})), 0.0);
}

TEST(CohereQuantizationPlanner, InfersLayoutsFromShapes) {
  CohereASRModel model(saffrin::test::smallConfig());
  const std::string q = "transf_decoder.decoder.layers.0.first_sub_layer.query_net";  // in 64
  const std::string emb = "transf_decoder.embedding.token_embedding";                  // dims 64
  // Stored shapes on the left, the expected layout on the right. Packed weights are 32-bit words,
  // so bits = columns * 32 / 64 input dims: 8 columns give 4 bits and 6 give 3. The group size is
  // 64 divided by the columns of the scales: 2 columns give 32, and 64 columns give 1.
  struct Case {
    mx::Shape weight, scales;
    int bits;
    int64_t group;
  };
  const std::vector<Case> cases = {{{64, 8}, {64, 2}, 4, 32},  {{64, 4}, {64, 1}, 2, 64},
                                   {{64, 6}, {64, 2}, 3, 32},  {{64, 12}, {64, 4}, 6, 16},
                                   {{64, 16}, {64, 2}, 8, 32}, {{64, 8}, {64, 64}, 4, 1}};
  for (const auto& c : cases) {
    nn::TensorMap raw;
    raw.insert_or_assign(q + ".weight", mx::zeros(c.weight, mx::uint32));
    raw.insert_or_assign(q + ".scales", mx::zeros(c.scales, mx::float32));
    // The same formula turned round: 3 bits for 64 dims need 64 * 3 / 32 = 6 words a row. The
    // scales below keep 64 rows although the table has 29, which shows that the layout is inferred
    // from the columns.
    raw.insert_or_assign(emb + ".weight", mx::zeros({29, 64 * c.bits / 32}, mx::uint32));
    raw.insert_or_assign(emb + ".scales", mx::zeros(c.scales, mx::float32));
    // A dense tensor without scales, which must not get an entry; the plan therefore holds exactly
    // two modules.
    raw.insert_or_assign("encoder.pre_encode.out.weight", mx::zeros({32, 128}, mx::float32));
    auto plan = CohereQuantizationPlanner::build(raw, model, "affine");
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan.at(q), (nn::QuantizationSpec{static_cast<int>(c.group), c.bits, "affine"}));
    EXPECT_EQ(plan.at(emb), (nn::QuantizationSpec{static_cast<int>(c.group), c.bits, "affine"}));
  }
  // The scales mark a module as quantized. Without them the plan is empty, whatever mode is
  // passed.
  nn::TensorMap dense = {{q + ".weight", mx::zeros({64, 64}, mx::float32)}};
  EXPECT_TRUE(CohereQuantizationPlanner::build(dense, model, "mxfp4").empty());
}

TEST(CohereQuantizationPlanner, RefusalsNameTheModule) {
  CohereASRModel model(saffrin::test::smallConfig());
  const std::string q = "transf_decoder.decoder.layers.0.first_sub_layer.query_net";
  // Everything is float32 here, packed weights included, as these refusals depend on names and
  // shapes alone.
  auto with = [](std::vector<std::pair<std::string, mx::Shape>> entries) {
    nn::TensorMap m;
    for (auto& [k, s] : entries) m.insert_or_assign(k, mx::zeros(s, mx::float32));
    return m;
  };
  const std::string norm = "transf_decoder.decoder.final_layer_norm";
  const std::string conv = "encoder.pre_encode.conv0";
  // The planner wants mapped names, so the underscore spelling is unknown to it, and so is
  // "encoder.layers.0.conv", which is only the start of longer keys. With 100 packed columns, 100
  // * 32 / 64 would be 50 bits, which is no supported width. Three scale columns do not divide 64,
  // and scales without any axis are reported as zero columns.
  const std::vector<std::pair<nn::TensorMap, std::string>> cases = {
      {with({{"transf_decoder._decoder.layers.0.first_sub_layer.query_net.scales", {64, 2}}}),
       "Quantized checkpoint references unknown module 'transf_decoder._decoder.layers.0.first_sub_layer.query_net'"},
      {with({{"encoder.layers.0.conv.scales", {1}}}), "Quantized checkpoint references unknown module 'encoder.layers.0.conv'"},
      {with({{q + ".scales", {64, 2}}}), "Missing quantized weight tensor for '" + q + "'"},
      {with({{q + ".scales", {64, 2}}, {q + ".weight", {64, 2, 4}}}), "Unsupported quantized weight rank 3 for '" + q + "'"},
      {with({{norm + ".scales", {64, 2}}, {norm + ".weight", {64, 8}}}),
       "Unsupported quantized module type for '" + norm + "': LayerNorm"},
      {with({{conv + ".scales", {8, 1}}, {conv + ".weight", {8, 1}}}),
       "Unsupported quantized module type for '" + conv + "': Conv2d"},
      {with({{q + ".scales", {64, 2}}, {q + ".weight", {64, 100}}}),
       "Could not infer quantization bits for '" + q + "' from input_dims=64 packed_cols=100"},
      {with({{q + ".scales", {64, 0}}, {q + ".weight", {64, 8}}}),
       "Could not infer group size for '" + q + "' from input_dims=64 scale_cols=0"},
      {with({{q + ".scales", {64, 3}}, {q + ".weight", {64, 8}}}),
       "Could not infer group size for '" + q + "' from input_dims=64 scale_cols=3"},
      {with({{q + ".scales", {}}, {q + ".weight", {64, 8}}}),
       "Could not infer group size for '" + q + "' from input_dims=64 scale_cols=0"},
      // Of two failing keys the one that sorts first is reported.
      {with({{"z.scales", {1}}, {"a.scales", {1}}}), "Quantized checkpoint references unknown module 'a'"},
  };
  // The message is compared in full, with the prefix that the invalidConfig kind puts before it.
  for (const auto& [raw, message] : cases) {
    try {
      CohereQuantizationPlanner::build(raw, model, "affine");
      ADD_FAILURE() << "no failure for " << message;
    } catch (const SaffrinError& e) {
      EXPECT_EQ(e.kind(), SaffrinError::Kind::invalidConfig);
      EXPECT_EQ(std::string(e.what()), "Invalid Cohere config: " + message);
    }
  }
}

TEST(CohereQuantizationPlanner, ModeFromTheConfiguration) {
  // The patch is merged into the small configuration, and mode is what must be read back from it.
  struct Case {
    nlohmann::json patch;
    std::string mode;
  };
  // "quantization_config" is asked first and "quantization" only when the first gives no mode, as
  // with the empty object. The comparison respects case, so "MXFP4" is not recognised, and an
  // unknown or absent mode ends as affine.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), "affine"},
      {{{"quantization_config", {{"mode", "mxfp4"}}}, {"quantization", {{"mode", "affine"}}}}, "mxfp4"},
      {{{"quantization_config", nlohmann::json::object()}, {"quantization", {{"mode", "mxfp4"}}}}, "mxfp4"},
      {{{"quantization_config", {{"mode", "affine"}}}, {"quantization", {{"mode", "mxfp4"}}}}, "affine"},
      {{{"quantization", {{"mode", "MXFP4"}}}}, "affine"},
      {{{"quantization", {{"mode", "anything"}}}}, "affine"},
  };
  for (const auto& c : cases) EXPECT_EQ(cohereQuantizationMode(saffrin::test::smallConfig(c.patch)), c.mode) << c.patch;
}

TEST(CohereQuantizedLayers, PlannedLayersMatchDenseLayersOfTheDequantizedWeights) {
  // The fixed seed gives the same weights and inputs on each run, so the tolerances below are not
  // met by luck.
  std::mt19937 rng(21);
  struct Layout {
    std::string mode;
    int bits, group;
  };
  // The weights are 128 wide, a multiple of each group size used here (32, 64 and 128), so every
  // row splits into whole groups.
  for (const auto& l : std::vector<Layout>{{"affine", 4, 32}, {"affine", 8, 64}, {"affine", 3, 32},
                                           {"affine", 2, 128}, {"affine", 6, 64}, {"mxfp4", 4, 32}}) {
    mx::array w = saffrin::test::randomArray({24, 128}, rng, 1.0f);
    mx::array b = saffrin::test::randomArray({24}, rng, 1.0f);
    // Affine quantization returns three arrays: packed weights, scales and biases. The mxfp4 mode
    // has no biases and returns two, hence the optional below.
    auto parts = mx::quantize(w, l.group, l.bits, l.mode);
    std::optional<mx::array> biases = parts.size() > 2 ? std::optional<mx::array>(parts[2]) : std::nullopt;
    // The reference uses the dequantized weights and not w itself. The loss from rounding is then
    // the same on both sides, and what remains is the difference between the quantized and the
    // dense computation.
    mx::array deq = mx::dequantize(parts[0], parts[1], biases, l.group, l.bits, l.mode);

    // The head's layer and the token table, planned from the stored shapes.
    CohereClassifierMLP head(128, 24), denseHead(128, 24);
    CohereTransformerDecoderEmbedding table(24, 128, 4), denseTable(24, 128, 4);
    // "layer0.bias" is the layer's own additive bias, one value for each of the 24 outputs.
    // "layer0.biases", added below for affine, holds the offsets of the quantization groups. The
    // similar names must not be mixed up.
    nn::TensorMap stored = {{"layer0.weight", parts[0]}, {"layer0.scales", parts[1]}, {"layer0.bias", b}};
    nn::TensorMap rows = {{"token_embedding.weight", parts[0]}, {"token_embedding.scales", parts[1]}};
    if (biases) {
      stored.insert_or_assign("layer0.biases", *biases);
      rows.insert_or_assign("token_embedding.biases", *biases);
    }
    auto headPlan = CohereQuantizationPlanner::build(stored, head, l.mode);
    // The layout is inferred again from the stored shapes. For 4 bits and group 32, 128 inputs
    // take 16 words and 4 scales a row, which gives 16 * 32 / 128 = 4 and 128 / 4 = 32.
    EXPECT_EQ(headPlan.at("layer0"), (nn::QuantizationSpec{l.group, l.bits, l.mode}));
    // The returned count is the number of modules replaced. This has to come before update,
    // because the packed tensors fit the quantized layer and not the dense one it takes the place
    // of.
    EXPECT_EQ(nn::quantizeByPlan(head, headPlan), 1u);
    head.update(nn::FlatParameters(stored.begin(), stored.end()));
    denseHead.update(nn::FlatParameters{{"layer0.weight", deq}, {"layer0.bias", b}});
    mx::array x = saffrin::test::randomArray({1, 5, 128}, rng, 1.0f);
    // layer0 is called directly, so the raw outputs are compared without anything else the head
    // may do to them.
    EXPECT_LT(maxAbsDiff((*head.layer0)(x), (*denseHead.layer0)(x)), 1e-3) << l.mode << l.bits;

    EXPECT_EQ(nn::quantizeByPlan(table, CohereQuantizationPlanner::build(rows, table, l.mode)), 1u);
    nn::FlatParameters tableParams(rows.begin(), rows.end());
    // The stored rows cover only the token table. The layer norm's current values are added, so
    // that update receives them along with the packed tensors; the dense table below gets ones and
    // zeros spelled out for the same reason.
    for (auto& [key, value] : table.parameters())
      if (key.rfind("layer_norm", 0) == 0) tableParams.emplace_back(key, value);
    table.update(tableParams);
    denseTable.update(nn::FlatParameters{{"token_embedding.weight", deq},
                                         {"layer_norm.weight", mx::ones({128}, mx::float32)},
                                         {"layer_norm.bias", mx::zeros({128}, mx::float32)}});
    // The ids include 0 and 23, the first and the last of the 24 rows, and are out of order, so a
    // lookup that ignored them would show.
    std::vector<int32_t> rowIds = {3, 0, 23};
    mx::array ids = mx::array(rowIds.begin(), {1, 3}, mx::int32);
    // Only the token lookup is compared, without positions or the norm. The cast brings the
    // quantized result to float32 like the dense one, and mxfp4 is allowed a wider tolerance than
    // the affine layouts.
    EXPECT_LT(maxAbsDiff(mx::astype((*table.tokenEmbedding)(ids), mx::float32), (*denseTable.tokenEmbedding)(ids)),
              l.mode == "mxfp4" ? 5e-2 : 1e-4)
        << l.mode << l.bits;
  }
}
