/*
 * Writes small safetensors shards into a temporary folder, merges them with
 * WeightLoader::loadCheckpoint into one tensor map, and applies that map to a tiny audio encoder
 * and a tiny text decoder. Each loader picks its own tensors from the map by name, so a single
 * checkpoint can serve both models. The tests compare the values that arrive in the modules, the
 * printed counts, and the exact error text for a folder without checkpoints or a tensor of the
 * wrong shape or type.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>

#include <mlx/mlx.h>

#include "qwen_asr/WeightLoading.h"
#include "tests/vortel/fixtures.h"
#include "tests/vortel/model_helpers.h"

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace qwen_asr;
using vortel_test::hostValues;

namespace {

using vortel_test::printedBy;
using vortel_test::TempDir;

// Two encoder layers, so that layer indices are told apart.
Qwen3AudioEncoderConfig tinyEncoder() { return vortel_test::narrowEncoder(4, 2); }

// The sizes depend on each other: 2 heads of 32 make up the hidden size of 64, and 64 columns are
// exactly one quantization group of 64. At 4 bits a row then packs into 8 words with a single
// scale and bias, the shapes that the tests below write and expect.
TextDecoderConfig tinyDecoder() {
  TextDecoderConfig c;
  c.vocabSize = 16;
  c.hiddenSize = 64;
  c.numLayers = 1;
  c.numHeads = 2;
  c.numKVHeads = 1;
  c.headDim = 32;
  c.intermediateSize = 64;
  return c;
}

using Tensors = std::unordered_map<std::string, mx::array>;

// Under any file name (the writer adds ".safetensors" to other names).
void save(const fs::path& file, const Tensors& tensors) {
  // The temporary name already ends in the extension the writer wants, so the writer leaves it
  // alone. The rename then gives the exact name asked for, replaces an earlier file of that name,
  // and leaves no extra shard for loadCheckpoint to count.
  const fs::path written = file.string() + ".tmp.safetensors";
  mx::save_safetensors(written.string(), tensors);
  fs::rename(written, file);
}

mx::array filled(const mx::Shape& shape, float value) { return mx::full(shape, value, mx::float32); }

}  // namespace

TEST(WeightLoading, ShardsMergeInNameOrderAndReportTheirCounts) {
  TempDir dir;
  // Written b first: the name order, not the creation order, decides.
  save(dir.path / "b.safetensors", {{"audio_tower.ln_post.weight", filled({8}, 2.0f)},
                                    {"audio_tower.layers.1.fc1.bias", filled({8}, 3.0f)},
                                    {"model.norm.weight", filled({64}, 5.0f)}});
  // This shard repeats ln_post.weight with 1.0. Shard b is read after it and overwrites the value,
  // so 2.0 must remain. Two shards of three tensors with one name in common give the 5 merged
  // tensors reported below.
  save(dir.path / "a.safetensors", {{"audio_tower.ln_post.weight", filled({8}, 1.0f)},
                                    {"audio_tower.unused.weight", filled({3}, 1.0f)},
                                    {"lm_head.weight", filled({3}, 1.0f)}});
  // Not a checkpoint: the extension differs in case.
  save(dir.path / "c.SAFETENSORS", {{"audio_tower.ln_post.weight", filled({8}, 9.0f)}});

  // The three audio_tower tensors counted include the unused one: the count is taken by prefix,
  // and a tensor without a matching parameter is passed over without an error.
  Qwen3AudioEncoder encoder(tinyEncoder());
  ostrel::nn::TensorMap checkpoint;
  EXPECT_EQ(printedBy([&] {
              checkpoint = WeightLoader::loadCheckpoint(dir.path);
              WeightLoader::loadWeights(encoder, checkpoint);
            }),
            "Found 2 safetensor files\nLoading: a.safetensors\nLoading: b.safetensors\n"
            "Loaded 5 weight tensors from files\nFound 3 audio_tower weights\n"
            "Applied weights to audio encoder (2 layers)\n");
  EXPECT_EQ(hostValues(*encoder.lnPost->weight), std::vector<float>(8, 2.0f));
  EXPECT_EQ(hostValues(*encoder.layers[1]->fc1->bias), std::vector<float>(8, 3.0f));
  // Absent tensors keep their construction values.
  EXPECT_EQ(hostValues(*encoder.lnPost->bias), std::vector<float>(8, 0.0f));
  // A loaded encoder must be out of training mode.
  EXPECT_FALSE(encoder.training());

  // The same merged map now feeds the decoder. Only model.norm.weight counts as a decoder tensor;
  // lm_head.weight is among the 5 merged tensors but in neither model's count.
  QuantizedTextModel decoder(tinyDecoder());
  EXPECT_EQ(printedBy([&] { WeightLoader::loadTextDecoderWeights(decoder, checkpoint); }),
            "Found 1 text decoder weights\nApplied weights to text decoder (1 layers)\n");
  EXPECT_EQ(hostValues(decoder.norm->weight), std::vector<float>(64, 5.0f));
}

TEST(WeightLoading, QuantizedTensorsLandByTheirCheckpointNames) {
  TempDir dir;
  const TextDecoderConfig config = tinyDecoder();
  // The 64 by 64 matrix fits o_proj, and the 16 by 64 one has a row for each entry of the
  // vocabulary. Different seeds keep the two apart, so a mix-up would show in the values.
  auto q = mx::quantize(vortel_test::randomArray({64, 64}, 1), 64, 4, "affine");
  auto e = mx::quantize(vortel_test::randomArray({16, 64}, 2), 64, 4, "affine");
  // A hidden shard counts; projection biases have no parameter and are ignored.
  save(dir.path / ".shard.safetensors",
       {{"model.layers.0.self_attn.o_proj.weight", q[0]},
        {"model.layers.0.self_attn.o_proj.scales", q[1]},
        {"model.layers.0.self_attn.o_proj.biases", q[2]},
        {"model.layers.0.self_attn.o_proj.bias", filled({64}, 1.0f)},
        {"model.layers.0.self_attn.k_norm.weight", filled({32}, 4.0f)},
        {"model.layers.0.post_attention_layernorm.weight", filled({64}, 6.0f)},
        {"model.embed_tokens.weight", e[0]},
        {"model.embed_tokens.scales", e[1]},
        {"model.embed_tokens.biases", e[2]}});
  QuantizedTextModel decoder(config);
  (void)printedBy([&] { WeightLoader::loadTextDecoderWeights(decoder, WeightLoader::loadCheckpoint(dir.path)); });
  auto& layer = *decoder.layers[0];
  // Checkpoint names with underscores have to end up in differently spelled members, such as
  // self_attn.o_proj in selfAttn->oProj.
  EXPECT_EQ(hostValues(layer.selfAttn->oProj->scales), hostValues(q[1]));
  EXPECT_EQ(hostValues(layer.selfAttn->kNorm->weight), std::vector<float>(32, 4.0f));
  EXPECT_EQ(hostValues(layer.postAttentionLayerNorm->weight), std::vector<float>(64, 6.0f));
  EXPECT_EQ(hostValues(decoder.embedTokens->biases), hostValues(e[2]));
  // The plural biases are the offsets of the quantization groups, while the singular bias would be
  // added to the layer's output. The tensor in the file must not create the latter.
  EXPECT_FALSE(layer.selfAttn->oProj->bias.has_value());
}

TEST(WeightLoading, FailuresNameTheFolderOrTheTensor) {
  TempDir dir;
  Qwen3AudioEncoder encoder(tinyEncoder());
  // The folder is not empty, but its only file does not match the extension exactly, so the load
  // must fail as if no checkpoint were there.
  save(dir.path / "model.SafeTensors", {{"audio_tower.ln_post.weight", filled({8}, 1.0f)}});
  try {
    (void)printedBy([&] { (void)WeightLoader::loadCheckpoint(dir.path); });
    FAIL() << "loaded without checkpoint files";
  } catch (const vortel_common::WeightLoadingError& e) {
    EXPECT_EQ(std::string(e.what()), "No safetensors files found in: " + dir.path.string());
  }

  struct Case {
    Tensors tensors;
    std::string message;
  };
  // Each case breaks one thing only. In the second, [64, 8] is the right packed shape for 64
  // columns at 4 bits, so the message can only be about float32. In the last, both shapes agree
  // and just the types of scales and biases differ.
  const std::vector<Case> cases = {
      {{{"audio_tower.conv_out.weight", filled({8, 16}, 1.0f)}},
       "Checkpoint tensor 'audio_tower.conv_out.weight' is [8, 16] float32 but the model expects [8, 32] float32"},
      {{{"model.layers.0.mlp.up_proj.weight", filled({64, 8}, 1.0f)}},
       "Checkpoint tensor 'model.layers.0.mlp.up_proj.weight' is [64, 8] float32 but the model expects [64, 8] "
       "uint32"},
      // Integer words of another type, or scales and biases the kernels
      // cannot pair, would fail every request.
      {{{"model.layers.0.mlp.up_proj.weight", mx::zeros({64, 8}, mx::int32)}},
       "Checkpoint tensor 'model.layers.0.mlp.up_proj.weight' is int32 but packed quantized weights must be uint32"},
      {{{"model.embed_tokens.weight", mx::zeros({16, 8}, mx::int32)}},
       "Checkpoint tensor 'model.embed_tokens.weight' is int32 but packed quantized weights must be uint32"},
      {{{"model.embed_tokens.scales", mx::ones({16, 1}, mx::float16)},
        {"model.embed_tokens.biases", mx::ones({16, 1}, mx::float32)}},
       "Checkpoint tensor 'model.embed_tokens.biases' is float32 but quantization biases must have the scales' type "
       "float16"},
  };
  for (const Case& c : cases) {
    // Each case replaces the shard of the case before, so the folder holds a single set of tensors
    // at a time.
    save(dir.path / "model.safetensors", c.tensors);
    // Both models are built anew for each case, so nothing set by an earlier load that failed
    // midway can affect the next.
    QuantizedTextModel decoder(tinyDecoder());
    Qwen3AudioEncoder fresh(tinyEncoder());
    try {
      (void)printedBy([&] {
        const ostrel::nn::TensorMap checkpoint = WeightLoader::loadCheckpoint(dir.path);
        // Only the conv_out case is meant to throw here. The others contain no audio_tower
        // tensors, pass through this call unchanged and throw in the decoder call below.
        WeightLoader::loadWeights(fresh, checkpoint);
        WeightLoader::loadTextDecoderWeights(decoder, checkpoint);
      });
      // This records the failure and goes on, where FAIL() would return from the test and skip the
      // remaining cases.
      ADD_FAILURE() << "loaded " << c.message;
    } catch (const vortel_common::CheckpointMismatchError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
