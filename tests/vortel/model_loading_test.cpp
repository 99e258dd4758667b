/*
 * Checks that a model folder's name selects the model size, the weight width and the matching
 * configuration, and that loading follows this choice. The loading tests write a demo checkpoint
 * into a temporary folder, load it through Qwen3ASRModel::fromLocalDirectory while printedBy
 * captures the output, then compare progress, printed lines and the resulting model. Tensor shapes
 * must agree with the configuration the name selects, otherwise the load ends in
 * CheckpointMismatchError.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qwen_asr/ModelLoading.h"
#include "qwen_asr/Qwen3ASR.h"
#include "tests/vortel/fixtures.h"
#include "vortel/DemoModel.h"
#include "vortel_common/WeightLoading.h"

namespace fs = std::filesystem;
using namespace qwen_asr;

using vortel_test::printedBy;
using vortel_test::TempDir;

TEST(ModelLoading, SizeAndWidthFromTheName) {
  struct Case {
    std::string name;
    ASRModelSize size;
    int bits;
  };
  // The cases pin three rules: letter case is ignored, 8 bits win when both widths appear, and a
  // name without a width gets 8 bits for the large model and 4 for the small one. A name without a
  // size counts as small.
  const std::vector<Case> cases = {
      {"Qwen3-ASR-1.7B-MLX-8bit", ASRModelSize::large, 8},
      {"Qwen3-ASR-0.6B-MLX-4bit", ASRModelSize::small, 4},
      {"qwen3-asr-1.7b", ASRModelSize::large, 8},
      {"my-model", ASRModelSize::small, 4},
      {"Qwen3-ASR-1.7B-4BIT", ASRModelSize::large, 4},
      {"QWEN3-ASR-1.7B", ASRModelSize::large, 8},
      {"Qwen3-ASR-1.7b-8-bit", ASRModelSize::large, 8},
      {"both-4bit-and-8bit", ASRModelSize::small, 8},
      {"Qwen3-ASR-0.6B-4-bit", ASRModelSize::small, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ASRModelSize::detect(c.name), c.size) << c.name;
    EXPECT_EQ(ASRModelSize::detectBits(c.name), c.bits) << c.name;
  }
  // Trailing slashes, one or several, are dropped before the last path component is taken;
  // otherwise the name would come out empty.
  EXPECT_EQ(modelNameOf("/models/Qwen3-ASR-1.7B-MLX-8bit/"), "Qwen3-ASR-1.7B-MLX-8bit");
  EXPECT_EQ(modelNameOf("dir//"), "dir");
  EXPECT_EQ(modelNameOf("a/b"), "b");
  // The small size yields its one configuration here even for a width of 6.
  EXPECT_EQ(ASRModelSize(ASRModelSize::small).textConfig(6), TextDecoderConfig::small);
  EXPECT_EQ(ASRModelSize(ASRModelSize::large).textConfig(8), TextDecoderConfig::large8bit);
  EXPECT_EQ(ASRModelSize(ASRModelSize::large).audioConfig().dModel, 1024);
}

// The real shapes of the 0.6B 4-bit model with only the tensors its reply
// needs (the service test transcribes with it through the binary).
TEST(ModelLoading, RealShapeFolderLoadsByItsName) {
  TempDir dir;
  const fs::path folder = dir.path / "Qwen3-ASR-0.6B-crafted-4bit";
  vortel::DemoModel::standard(true).write(folder, TextDecoderConfig::small);

  std::vector<std::pair<int, std::string>> progress;
  std::shared_ptr<Qwen3ASRModel> model;
  const std::string lines = printedBy([&] {
    model = Qwen3ASRModel::fromLocalDirectory(folder, std::nullopt, [&](double f, const std::string& m) {
      // Fractions become whole percents by truncation, so the expected list can be compared
      // exactly as integers.
      progress.emplace_back(static_cast<int>(f * 100), m);
    });
  });
  EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{{0, "Loading tokenizer..."},
                                                                 {5, "Loading audio encoder weights..."},
                                                                 {12, "Loading text decoder weights..."},
                                                                 {100, "Ready"}}));
  // The demo folder holds no audio tensors, and the load still succeeds: absent tensors are no
  // error, and the encoder is built with its full 18 layers.
  EXPECT_NE(lines.find("Found 0 audio_tower weights\nApplied weights to audio encoder (18 layers)\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Found 12 text decoder weights\nApplied weights to text decoder (28 layers)\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(model->audioEncoder->config.dModel, 896);
  EXPECT_EQ(model->textDecoder->layers.size(), 28u);

  EXPECT_TRUE(model->hasTokenizer());
  EXPECT_EQ(model->textDecoder->config, TextDecoderConfig::small);

  // Without vocab.json there is no tokenizer. A folder named "model" is the
  // 0.6B 4-bit model; a hint, when given, names the model instead.
  const fs::path plain = dir.path / "model";
  vortel::DemoModel::standard(false).write(plain, TextDecoderConfig::small);
  std::shared_ptr<Qwen3ASRModel> decimal;
  (void)printedBy([&] { decimal = Qwen3ASRModel::fromLocalDirectory(plain); });
  // The same folder has just loaded under its own name. With the hint it is taken for the 1.7B
  // model at 8 bits, so its small tensors no longer fit.
  EXPECT_THROW(printedBy([&] { Qwen3ASRModel::fromLocalDirectory(plain, std::string("Qwen3-ASR-1.7B-MLX-8bit")); }),
               vortel_common::CheckpointMismatchError);
  EXPECT_FALSE(decimal->hasTokenizer());
  EXPECT_EQ(decimal->textConfig, TextDecoderConfig::small);
}

TEST(ModelLoading, ANameThatContradictsTheCheckpointFailsTheLoad) {
  TempDir dir;
  // The name gives a size but no width, so it selects the large model with its default of 8 bits,
  // while the tensors written below have the small model's shapes.
  const fs::path folder = dir.path / "Qwen3-ASR-1.7B-crafted";
  vortel::DemoModel::standard(false).write(folder, TextDecoderConfig::small);
  try {
    (void)printedBy([&] { Qwen3ASRModel::fromLocalDirectory(folder); });
    FAIL() << "a 0.6B checkpoint loaded as 1.7B";
  } catch (const vortel_common::CheckpointMismatchError& e) {
    // The widths count 32-bit words: 1024 columns at 4 bits take 1024 * 4 / 32 = 128 words, and
    // 2048 columns at 8 bits take 512. The message also quotes the folder name, since that name
    // made the choice.
    EXPECT_STREQ(e.what(),
                 "Checkpoint tensor 'model.embed_tokens.weight' is [151936, 128] uint32 but the model expects "
                 "[151936, 512] uint32 (the name \"Qwen3-ASR-1.7B-crafted\" selects the 1.7B model with 8-bit "
                 "weights)");
  }
}
