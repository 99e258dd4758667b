// The shared checkpoint loader on small checkpoints written to disk: file
// listing and merging, key mapping with collisions, quantization plans read
// off the stored shapes (mixed per module), the verified update naming both
// keys, and the end of loading.

#include <algorithm>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "OstrelCore/ModelFiles.h"
#include "nn/nn.h"
#include "test_arrays.h"

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace ostrel::nn;
using namespace ostrel::nn::test;

namespace {

// A small model with one layer of each kind the loader treats differently: quantizable linear and
// embedding layers, one of them inside a list, a batch norm with running statistics and a layer
// norm that cannot be quantized. The input widths 64 and 128 divide evenly into groups of 32 and
// 64.
struct Tiny : Module {
  std::shared_ptr<Linear> proj = std::make_shared<Linear>(64, 16);
  std::vector<std::shared_ptr<Linear>> blocks;
  std::shared_ptr<Embedding> embed = std::make_shared<Embedding>(10, 64);
  std::shared_ptr<BatchNorm> norm = std::make_shared<BatchNorm>(16);
  std::shared_ptr<LayerNorm> ln = std::make_shared<LayerNorm>(16);
  Tiny() {
    // Has no bias, so "blocks.0.weight" is its one parameter. The list index becomes part of the
    // key.
    blocks.push_back(std::make_shared<Linear>(128, 16, false));
    // These names form the parameter keys. Quantizing replaces a registered layer, and the tests
    // then find the new one through the member, as with model.blocks[0].
    registerModule("proj", proj);
    registerModule("blocks", blocks);
    registerModule("embed", embed);
    registerModule("norm", norm);
    registerModule("ln", ln);
  }
};

// Dense tensors for every parameter of a fresh Tiny, under its own keys.
TensorMap denseTensors() {
  TensorMap t;
  uint32_t seed = 1;
  // A new seed per tensor keeps the values distinct, so two tensors swapped during loading would
  // not compare equal.
  for (auto& [key, value] : Tiny().parameters()) t.insert_or_assign(key, pseudoRandom(value.shape(), seed++));
  // Replaces the pseudo-random values: a variance goes under a square root and must not be
  // negative.
  t.insert_or_assign("norm.running_var", mx::ones({16}));
  return t;
}

// Stores `path`.weight quantized, with its scales (and biases in affine mode).
void quantizeEntry(TensorMap& t, const std::string& path, int groupSize, int bits, const std::string& mode = "affine") {
  // Reads the dense weight before the next line overwrites it. For proj, 16x64 with group size 32
  // and 4 bits gives a 16x8 packed weight and 16x2 scales.
  auto parts = mx::quantize(t.at(path + ".weight"), groupSize, bits, mode);
  t.insert_or_assign(path + ".weight", parts[0]);
  t.insert_or_assign(path + ".scales", parts[1]);
  if (parts.size() > 2) t.insert_or_assign(path + ".biases", parts[2]);
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A marker instead of an empty string, so a test can also expect success by comparing with it.
  return "<no error>";
}

class CheckpointFolder : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's files.
    dir = fs::temp_directory_path() / ("ostrel_checkpoint_test_" + std::to_string(::getpid()) + "_" +
                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

}  // namespace

TEST_F(CheckpointFolder, FilesAreListedByNameAndLaterFilesWin) {
  // model-2 is written before model-1, so a listing in creation order would not pass for one
  // sorted by name.
  mx::save_safetensors((dir / "model-2.safetensors").string(), {{"a", mx::full({2}, 2.0f)}, {"c", mx::ones({1})}});
  mx::save_safetensors((dir / "model-1.safetensors").string(), {{"a", mx::full({2}, 1.0f)}, {"b", mx::ones({3})}});
  // The two "ignored" files are not valid safetensors. Besides the count of 2 below, reading
  // either one would make the load fail.
  std::ofstream(dir / "model-3.SAFETENSORS") << "ignored";
  std::ofstream(dir / ".hidden.safetensors") << "ignored";
  auto select = [](const std::string& name) { return name[0] != '.' && name.ends_with(".safetensors"); };
  auto files = listCheckpointFiles(dir, select);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "model-1.safetensors");
  TensorMap all = loadSafetensors(files);
  // Keys a, b and c: the "a" found in both files is merged into one entry.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at("a").shape(), (mx::Shape{2}));
  // Two elements of 2 from model-2 sum to 4; had model-1 won, the sum would be 2.
  EXPECT_FLOAT_EQ(mx::sum(all.at("a")).item<float>(), 4.0f);

  EXPECT_NE(failure([&] { listCheckpointFiles(dir / "absent", select); }).find("Cannot list " + (dir / "absent").string()),
            std::string::npos);
  // A FIFO would block the reader forever; it is refused by name.
  ASSERT_EQ(::mkfifo((dir / "pipe.safetensors").c_str(), 0600), 0);
  EXPECT_EQ(failure([&] { loadSafetensors(dir / "pipe.safetensors"); }),
            "Cannot read " + (dir / "pipe.safetensors").string() + ": not a regular file");
  EXPECT_EQ(failure([&] { loadSafetensors(dir / "none.safetensors"); }),
            "Cannot read " + (dir / "none.safetensors").string() + ": no such file");
}

TEST_F(CheckpointFolder, MixedBitsPerModuleAreReadOffTheShapesAndLoad) {
  TensorMap stored = denseTensors();
  // The copy keeps the dense tensors for the expected result below; quantizeEntry replaces entries
  // in `stored` and leaves this map alone.
  TensorMap dense = stored;
  quantizeEntry(stored, "proj", 32, 4);
  quantizeEntry(stored, "blocks.0", 64, 8);
  quantizeEntry(stored, "embed", 32, 3);
  mx::save_safetensors((dir / "model.safetensors").string(), stored);

  Tiny model;
  TensorMap tensors = loadSafetensors(dir / "model.safetensors");
  // Bits are packed columns * 32 / input width, group size is input width / scale columns. For
  // embed, 6 * 32 / 64 = 3 bits and 64 / 2 = 32; for blocks.0, 32 * 32 / 128 = 8 bits and 128 / 2
  // = 64.
  QuantizationPlan plan = inferQuantizationPlan(tensors, model, "affine");
  EXPECT_EQ(plan, (QuantizationPlan{{"blocks.0", {64, 8, "affine"}}, {"embed", {32, 3, "affine"}}, {"proj", {32, 4, "affine"}}}));
  // Has to come before applyCheckpoint: the packed weights fit the model once its dense layers
  // have been replaced by quantized ones.
  EXPECT_EQ(quantizeByPlan(model, plan), 3u);
  applyCheckpoint(model, renameCheckpoint(tensors, [](const std::string& k) { return k; }));
  finishLoading(model);
  EXPECT_FALSE(model.training());
  // The batch norm is checked separately because the mode has to reach the child modules, not just
  // the root.
  EXPECT_FALSE(model.norm->training());

  auto* q = dynamic_cast<QuantizedLinear*>(model.blocks[0].get());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->bits(), 8);
  EXPECT_EQ(q->groupSize(), 64);
  // shape() gives the dense dimensions, output then input, although the packed weight is stored as
  // 16x32.
  EXPECT_EQ(q->shape(), (std::pair<int, int>{16, 128}));
  // The loaded layer computes with the stored packed weight.
  mx::array x = pseudoRandom({3, 64}, 99);
  // Rebuilds the layer by hand: the dequantized 16x64 weight is transposed to 64x16 and multiplied
  // by the 3x64 input, and then the bias is added, which quantization left as it was.
  mx::array want = mx::add(mx::matmul(x, mx::transpose(mx::dequantize(stored.at("proj.weight"), stored.at("proj.scales"),
                                                                      stored.at("proj.biases"), 32, 4))),
                           dense.at("proj.bias"));
  EXPECT_TRUE(maxDiff((*model.proj)(x), want) < 1e-4);

  // The same checkpoint in mxfp4: no biases, mode carried by the plan.
  TensorMap fp4 = denseTensors();
  quantizeEntry(fp4, "proj", 32, 4, "mxfp4");
  Tiny other;
  // Shapes alone cannot tell mxfp4 from 4-bit affine, since both give 8 packed columns and 2 scale
  // columns here. The mode therefore has to be passed in.
  QuantizationPlan p4 = inferQuantizationPlan(fp4, other, "mxfp4");
  EXPECT_EQ(p4.at("proj"), (QuantizationSpec{32, 4, "mxfp4"}));
  quantizeByPlan(other, p4);
  // There is no check after this call: it passes by not throwing, which shows that the layer
  // expects no biases in this mode.
  applyCheckpoint(other, renameCheckpoint(fp4, [](const std::string& k) { return k; }));
}

TEST(Checkpoint, QuantizedTensorsMustHaveTheElementTypesOfTheKernels) {
  // Shapes fit in every case; only the element types are wrong, which the
  // kernels would refuse at every request.
  const struct {
    const char* name;
    const char* mode;
    std::function<void(TensorMap&)> edit;
    const char* message;  // null: loads
  } cases[] = {
      {"as quantized", "affine", [](TensorMap&) {}, nullptr},
      {"bfloat16 scales and biases", "affine",
       [](TensorMap& t) {
         // Scales and biases change type together, because biases must have the type of the
         // scales; changing one alone is the failing case further down.
         t.insert_or_assign("model.proj.scales", mx::astype(t.at("model.proj.scales"), mx::bfloat16));
         t.insert_or_assign("model.proj.biases", mx::astype(t.at("model.proj.biases"), mx::bfloat16));
       },
       nullptr},
      {"int32 packed weight", "affine",
       [](TensorMap& t) { t.insert_or_assign("model.proj.weight", mx::astype(t.at("model.proj.weight"), mx::int32)); },
       "Checkpoint tensor 'model.proj.weight' is int32 but packed quantized weights must be uint32"},
      {"integer scales", "affine",
       [](TensorMap& t) { t.insert_or_assign("model.proj.scales", mx::astype(t.at("model.proj.scales"), mx::int32)); },
       "Checkpoint tensor 'model.proj.scales' is int32 but quantization scales must be float32, float16 or bfloat16"},
      {"biases of another type than the scales", "affine",
       [](TensorMap& t) { t.insert_or_assign("model.proj.biases", mx::astype(t.at("model.proj.biases"), mx::float16)); },
       "Checkpoint tensor 'model.proj.biases' is float16 but quantization biases must have the scales' type float32"},
      {"mxfp4 scales as floats", "mxfp4",
       [](TensorMap& t) { t.insert_or_assign("model.proj.scales", mx::astype(t.at("model.proj.scales"), mx::float32)); },
       "Checkpoint tensor 'model.proj.scales' is float32 but mxfp4 scales must be uint8"},
  };
  for (const auto& c : cases) {
    TensorMap dense = denseTensors();
    // Quantized under the plain key, before the prefix is added, because quantizeEntry builds its
    // keys from the module path.
    quantizeEntry(dense, "proj", 32, 4, c.mode);
    TensorMap stored;
    // The prefix makes checkpoint keys differ from model keys, so the expected messages prove that
    // the checkpoint's name is the one reported.
    for (auto& [key, value] : dense) stored.insert_or_assign("model." + key, value);
    c.edit(stored);
    const MappedCheckpoint checkpoint = renameCheckpoint(stored, keepPrefix("model."));
    Tiny model;
    // Planning looks at shapes, which the edits leave intact, so it succeeds and the wrong type is
    // left for applyCheckpoint to refuse.
    quantizeByPlan(model, inferQuantizationPlan(checkpoint.parameters, model, c.mode));
    EXPECT_EQ(failure([&] { applyCheckpoint(model, checkpoint); }), c.message ? c.message : "<no error>") << c.name;
    // Whatever verification is asked for.
    if (c.message) {
      // Verify::none must not switch off the element type check, so the same message is expected
      // again.
      EXPECT_EQ(failure([&] { applyCheckpoint(model, checkpoint, Verify::none); }), c.message) << c.name;
    }
  }
}

TEST(QuantizationPlan, FailuresNameTheFirstFailingModule) {
  const struct {
    const char* name;
    std::function<void(TensorMap&)> edit;
    const char* message;
  } cases[] = {
      {"unknown module", [](TensorMap& t) { t.insert_or_assign("nowhere.scales", mx::ones({16, 2})); },
       "Quantized checkpoint references unknown module 'nowhere'"},
      {"no weight", [](TensorMap& t) { t.erase("proj.weight"); t.insert_or_assign("proj.scales", mx::ones({16, 2})); },
       "Missing quantized weight tensor for 'proj'"},
      {"rank", [](TensorMap& t) {
         // The third dimension of 1 leaves the number of elements as it would be for a 16x8
         // weight, so the rank is what is wrong.
         t.insert_or_assign("proj.weight", mx::zeros({16, 8, 1}, mx::uint32));
         t.insert_or_assign("proj.scales", mx::ones({16, 2}));
       },
       "Unsupported quantized weight rank 3 for 'proj'"},
      {"not quantizable", [](TensorMap& t) {
         // A layer norm's own weight has rank 1. A rank 2 weight with fitting scales is stored
         // here so that the module type is what gets refused.
         t.insert_or_assign("ln.weight", mx::zeros({16, 2}, mx::uint32));
         t.insert_or_assign("ln.scales", mx::ones({16, 1}));
       },
       "Unsupported quantized module type for 'ln': LayerNorm"},
      {"bits", [](TensorMap& t) {
         // 7 columns of 32 bits over 64 inputs would be 3.5 bits per value, which is not a whole
         // number.
         t.insert_or_assign("proj.weight", mx::zeros({16, 7}, mx::uint32));
         t.insert_or_assign("proj.scales", mx::ones({16, 2}));
       },
       "Could not infer quantization bits for 'proj' from input_dims=64 packed_cols=7"},
      {"group size", [](TensorMap& t) { quantizeEntry(t, "proj", 32, 4); t.insert_or_assign("proj.scales", mx::ones({16, 3})); },
       "Could not infer group size for 'proj' from input_dims=64 scale_cols=3"},
      {"zero scale columns", [](TensorMap& t) { quantizeEntry(t, "proj", 32, 4); t.insert_or_assign("proj.scales", mx::ones({16, 0})); },
       "Could not infer group size for 'proj' from input_dims=64 scale_cols=0"},
      {"first key in order", [](TensorMap& t) {
         // Both keys name unknown modules and the later name is inserted first, so reporting "aaa"
         // shows that the order of the keys decides, not that of insertion.
         t.insert_or_assign("zzz.scales", mx::ones({1}));
         t.insert_or_assign("aaa.scales", mx::ones({1}));
       },
       "Quantized checkpoint references unknown module 'aaa'"},
  };
  for (const auto& c : cases) {
    TensorMap t = denseTensors();
    c.edit(t);
    Tiny model;
    // The failure comes from planning alone; the model has not been changed at that point.
    EXPECT_EQ(failure([&] { inferQuantizationPlan(t, model, "affine"); }), c.message) << c.name;
  }
  // No scales: an empty plan that changes nothing.
  Tiny model;
  EXPECT_TRUE(inferQuantizationPlan(denseTensors(), model, "affine").empty());
  // The return value is the number of layers replaced, so an empty plan gives 0.
  EXPECT_EQ(quantizeByPlan(model, {}), 0u);
  // A layout the engine cannot build fails before anything is replaced.
  EXPECT_NE(failure([&] { quantizeByPlan(model, {{"proj", {16, 4, "affine"}}, {"blocks.0", {64, 4, "affine"}}}); }),
            "<no error>");
  // The plan's entry for blocks.0 can be built; the one for proj, with group size 16, cannot.
  // Finding blocks.0 still dense shows that the whole plan is checked before the first layer is
  // replaced.
  EXPECT_FALSE(isQuantized(*model.blocks[0]));
}

TEST(Checkpoint, RenamingFailuresAndTheVerifiedUpdateNameBothKeys) {
  // Checkpoint names with a "model." prefix and underscores; the mapping
  // strips the prefix and drops "extra." entries.
  TensorMap stored;
  for (auto& [key, value] : denseTensors()) stored.insert_or_assign("model." + key, value);
  // This entry fits no parameter of the model, so loading works only if the mapping drops it.
  stored.insert_or_assign("extra.step", mx::ones({1}));
  auto rename = keepPrefix("model.");

  {
    Tiny model;
    MappedCheckpoint c = renameCheckpoint(stored, rename);
    EXPECT_EQ(c.checkpointKey("proj.weight"), "model.proj.weight");
    // A key that came from no checkpoint entry is returned unchanged, so a message can still name
    // it.
    EXPECT_EQ(c.checkpointKey("unknown"), "unknown");
    // Passes by not throwing, which confirms that the unedited checkpoint fits before the cases
    // below break it.
    applyCheckpoint(model, c);
  }

  const struct {
    const char* name;
    std::function<void(TensorMap&)> edit;
    const char* message;
  } cases[] = {
      {"wrong shape", [](TensorMap& t) { t.insert_or_assign("model.ln.bias", mx::zeros({17})); },
       "Shape mismatch for parameter 'ln.bias': the model has [16], the update gives [17]. (checkpoint key "
       "'model.ln.bias')"},
      {"unused key", [](TensorMap& t) { t.insert_or_assign("model.ln.extra", mx::zeros({1})); },
       "Unused key 'ln.extra' in the update: the model has no such parameter. (checkpoint key 'model.ln.extra')"},
      {"unset parameter", [](TensorMap& t) { t.erase("model.norm.running_mean"); },
       "Parameter 'norm.running_mean' of the model is not set by the update."},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so the failures do not add up.
    TensorMap t = stored;
    c.edit(t);
    Tiny model;
    EXPECT_EQ(failure([&] { applyCheckpoint(model, renameCheckpoint(t, rename)); }), c.message) << c.name;
    // Nothing was set: the placeholders are still zeros.
    EXPECT_EQ(mx::sum(mx::abs(model.proj->weight)).item<float>(), 0.0f) << c.name;
  }

  // Two checkpoint keys that land on one model key, whatever the map order.
  TensorMap t = stored;
  // Has the right shape for proj.weight, so the collision of names is the one thing to object to.
  t.insert_or_assign("alias.proj.weight", mx::ones({16, 64}));
  // The return type is spelled out because the branches return a string and std::nullopt, from
  // which no common type can be deduced.
  auto both = [](const std::string& k) -> std::optional<std::string> {
    // Both prefixes are six characters long, hence the same substr(6) in both branches.
    if (k.starts_with("model.")) return k.substr(6);
    if (k.starts_with("alias.")) return k.substr(6);
    return std::nullopt;
  };
  EXPECT_EQ(failure([&] { renameCheckpoint(t, both); }),
            "Checkpoint keys 'alias.proj.weight' and 'model.proj.weight' both map to the model key 'proj.weight'");

  // A mapping may also change the tensor (a layout fix) or drop it.
  MappedCheckpoint reshaped = mapCheckpoint(stored, [](const std::string& k, const mx::array& v) -> std::optional<MappedTensor> {
    if (!k.starts_with("model.")) return std::nullopt;
    // The key and the tensor are returned together, so a mapping can change either. Just
    // proj.weight is transposed here; the other tensors pass through as stored.
    return MappedTensor{k.substr(6), k == "model.proj.weight" ? mx::transpose(v) : v};
  });
  // Equal counts show that "extra.step" was dropped and nothing else was lost.
  EXPECT_EQ(reshaped.parameters.size(), Tiny().parameters().size());
  const auto proj = std::find_if(reshaped.parameters.begin(), reshaped.parameters.end(),
                                 [](const auto& p) { return p.first == "proj.weight"; });
  ASSERT_NE(proj, reshaped.parameters.end());
  const mx::array& original = stored.at("model.proj.weight");
  // The stored 16x64 weight comes out as 64x16. It would no longer fit Tiny, so this result is
  // inspected and not applied.
  EXPECT_EQ(proj->second.shape(), (mx::Shape{original.shape(1), original.shape(0)}));
  // The shape alone would also accept a plain reshape; comparing the values shows that the
  // elements were really transposed.
  EXPECT_EQ(mx::sum(mx::abs(proj->second - mx::transpose(original))).item<float>(), 0.0f);
}

TEST(Checkpoint, FinishingLoadingStopsBatchNormFromLearning) {
  // In training mode batch norm normalises by the batch and updates its
  // running statistics; after finishLoading it uses the loaded ones.
  Tiny model;
  TensorMap t = denseTensors();
  t.insert_or_assign("norm.running_mean", mx::full({16}, 5.0f));
  t.insert_or_assign("norm.running_var", mx::full({16}, 4.0f));
  // Weight 1 and bias 0 make the scale and shift after normalisation do nothing, so the output is
  // the normalised value itself.
  t.insert_or_assign("norm.weight", mx::ones({16}));
  t.insert_or_assign("norm.bias", mx::zeros({16}));
  applyCheckpoint(model, renameCheckpoint(t, [](const std::string& k) { return k; }));
  // Must come before the forward pass below, because that pass behaves differently in training
  // mode.
  finishLoading(model);
  // A constant input separates the two modes: normalised by its own batch, whose mean is 7, it
  // would give 0 instead of 1.
  mx::array x = mx::full({1, 3, 16}, 7.0f);
  mx::array y = (*model.norm)(x);
  // The tolerance leaves room for the small epsilon that batch norm adds to the variance.
  EXPECT_NEAR(mx::max(y).item<float>(), 1.0f, 1e-3);  // (7 - 5) / sqrt(4)
  // 16 entries of 5 sum to 80. An update from the batch would have pulled the mean towards 7 and
  // raised the sum.
  EXPECT_NEAR(mx::sum(*model.norm->running_mean).item<float>(), 80.0f, 1e-4);
}
