/*
 * Turns a model name or folder into a ready speech model. The name alone selects size and bit
 * width, these select the presets, and the model is built from them before the checkpoint is read;
 * the weights then have to fit the shapes already chosen. Both public loaders end in
 * loadFromDirectory and differ only in where the folder and the name come from and where progress
 * starts.
 */
#include "qwen_asr/ModelLoading.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>

#include "qwen_asr/Qwen3ASR.h"
#include "qwen_asr/WeightLoading.h"
#include "qwen_audio_common/LocalModelResolver.h"
#include "vortel_common/MetalBudget.h"

namespace qwen_asr {

namespace fs = std::filesystem;
using vortel_common::CheckpointMismatchError;

// A name that states no size counts as small, so a renamed large model needs an identity that
// still contains "1.7B".
ASRModelSize ASRModelSize::detect(const std::string& identity) {
  return identity.find("1.7B") != std::string::npos || identity.find("1.7b") != std::string::npos ? large : small;
}

// "1.7B-MLX-4bit" gives 4, while "1.7B-MLX" has no width and falls back to 8. The lambda takes
// unsigned char because tolower is undefined for negative values.
int ASRModelSize::detectBits(const std::string& identity) {
  std::string lower = identity;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
  if (has("8bit") || has("8-bit")) return 8;
  if (has("4bit") || has("4-bit")) return 4;
  return detect(identity) == large ? 8 : 4;
}

Qwen3AudioEncoderConfig ASRModelSize::audioConfig() const {
  return value_ == large ? Qwen3AudioEncoderConfig::large() : Qwen3AudioEncoderConfig::small();
}

// Gives the 4-bit preset even for large, although detectBits falls back to 8 there; pass the bits
// to get the matching record.
TextDecoderConfig ASRModelSize::textConfig() const {
  return value_ == large ? TextDecoderConfig::large : TextDecoderConfig::small;
}

TextDecoderConfig ASRModelSize::textConfig(int bits) const {
  if (bits == 8) return value_ == large ? TextDecoderConfig::large8bit : TextDecoderConfig::small8bit;
  return textConfig();
}

// Each name must keep its size and width tags, since detect and detectBits read them back when it
// is loaded.
std::string ASRModelSize::defaultModelId() const {
  return value_ == large ? "morvane/Qwen3-ASR-1.7B-MLX-8bit" : "morvane/Qwen3-ASR-0.6B-MLX-4bit";
}

std::string ASRModelSize::label() const { return value_ == large ? "1.7B" : "0.6B"; }

namespace {

void report(const ProgressHandler& handler, double fraction, const std::string& message) {
  if (handler) handler(fraction, message);
}

}  // namespace

// For "models/foo/" the filename is empty, so the walk steps up to "models/foo" and returns "foo".
// A root path is its own parent; the break stops the endless loop and the path itself is returned.
std::string modelNameOf(const fs::path& directory) {
  for (fs::path p = directory; !p.empty();) {
    std::string name = p.filename().string();
    if (!name.empty()) return name;
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  return directory.string();
}

namespace {

std::shared_ptr<Qwen3ASRModel> loadFromDirectory(const fs::path& directory, const std::string& identity,
                                                 double base, const ProgressHandler& handler) {
  const ASRModelSize size = ASRModelSize::detect(identity);
  const int bits = ASRModelSize::detectBits(identity);
  report(handler, base, "Loading tokenizer...");
  auto model = std::make_shared<Qwen3ASRModel>(std::make_shared<Qwen3AudioEncoder>(size.audioConfig()),
                                               std::make_shared<WhisperFeatureExtractor>(), size.textConfig(bits));
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing. Without the
  // file, loading goes on and no tokenizer is set.
  if (fs::exists(directory / "vocab.json", ec)) {
    auto tokenizer = std::make_shared<qwen_audio_common::Qwen3Tokenizer>();
    tokenizer->load(directory / "vocab.json");
    model->setTokenizer(std::move(tokenizer));
  }
  // A name that states another model than the checkpoint holds shows as a
  // tensor that does not fit; say which model the name selected.
  auto namedModel = [&](const CheckpointMismatchError& e) {
    return e.withNote("(the name \"" + identity + "\" selects the " + size.label() + " model with " +
                      std::to_string(bits) + "-bit weights)");
  };
  // Steps are offsets from base: 0.1 gives 0.15 and then 0.22, 0.0 gives 0.05 and 0.12. The caps
  // keep a larger base below the final 1.0.
  report(handler, std::min(base + 0.05, 0.9), "Loading audio encoder weights...");
  const ostrel::nn::TensorMap checkpoint = WeightLoader::loadCheckpoint(directory);
  try {
    WeightLoader::loadWeights(*model->audioEncoder, checkpoint);
  } catch (const CheckpointMismatchError& e) {
    throw namedModel(e);
  }
  report(handler, std::min(base + 0.12, 0.97), "Loading text decoder weights...");
  // The model and this function share the decoder, so the weights loaded below reach the one
  // already attached.
  auto decoder = std::make_shared<QuantizedTextModel>(model->textConfig);
  model->setTextDecoder(decoder);
  try {
    WeightLoader::loadTextDecoderWeights(*decoder, checkpoint);
  } catch (const CheckpointMismatchError& e) {
    throw namedModel(e);
  }
  (void)vortel_common::MetalBudget::pinMemory(0.9);
  report(handler, 1.0, "Ready");
  return model;
}

}  // namespace

std::shared_ptr<Qwen3ASRModel> Qwen3ASRModel::fromPretrained(const std::string& modelId,
                                                             const ProgressHandler& progressHandler) {
  report(progressHandler, 0.0, "Resolving local model...");
  const fs::path directory = qwen_audio_common::LocalModelResolver::resolve(modelId);
  // The requested id, not the resolved folder, decides size and width.
  return loadFromDirectory(directory, modelId, 0.1, progressHandler);
}

std::shared_ptr<Qwen3ASRModel> Qwen3ASRModel::fromLocalDirectory(const fs::path& directory,
                                                                 const std::optional<std::string>& modelIdHint,
                                                                 const ProgressHandler& progressHandler) {
  // The hint wins over the folder name. Without one, a folder called "asr" loads as small with 4
  // bits, whatever it holds.
  const std::string identity = modelIdHint ? *modelIdHint : modelNameOf(directory);
  return loadFromDirectory(directory, identity, 0.0, progressHandler);
}

}  // namespace qwen_asr
