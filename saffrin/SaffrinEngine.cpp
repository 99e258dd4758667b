/*
 * Brings a speech model from a folder into memory, ready for use. load goes from cheap to costly:
 * it finds the files, reads and validates the configuration, checks the tokenizer and prompts
 * against it, and only then reads weights, so a bad folder fails early. The weights pass through a
 * quantization plan and a name mapping before they reach the model. A second constructor takes
 * parts that are already built.
 */
#include "saffrin/SaffrinEngine.h"

#include <mlx/mlx.h>

#include "OstrelCore/DTypeName.h"
#include "OstrelCore/ModelFiles.h"
#include "nn/Checkpoint.h"
#include "nn/QuantizationPlan.h"
#include "saffrin/CohereModelResolver.h"
#include "saffrin/CohereQuantization.h"
#include "saffrin/SaffrinError.h"

namespace saffrin {

namespace fs = std::filesystem;
namespace mx = mlx::core;
namespace nn = ostrel::nn;

mx::Dtype parseCohereInferenceDType(const std::optional<std::string>& value) {
  return ostrel::inferenceDTypeSetting("SAFFRIN_INFERENCE_DTYPE", value, mx::float32,
                                       {mx::float32, mx::float16, mx::bfloat16});
}

std::string cohereDTypeName(mx::Dtype dtype) { return ostrel::dtypeName(dtype); }

std::vector<fs::path> SaffrinEngine::resolveWeightURLs(const fs::path& folder) {
  // A name beginning "model" is never hidden.
  return nn::listCheckpointFiles(folder, [](const std::string& name) {
    // Both tests are needed: "model-00001-of-00002.safetensors" passes, while
    // "model.safetensors.index.json" fails on its extension.
    return name.starts_with("model") && fs::path(name).extension() == ".safetensors";
  });
}

nn::TensorMap SaffrinEngine::loadWeights(const std::vector<fs::path>& files) { return nn::loadSafetensors(files); }

SaffrinEngine::SaffrinEngine(const std::string& modelSpec, const ostrel::Environment& environment) {
  try {
    load(modelSpec, environment);
  } catch (const std::exception& e) {
    // A plain rethrow keeps the original type, so callers can still catch a SaffrinError; only
    // memory failures are reworded to name the model.
    if (!nn::isAllocationFailure(e)) throw;
    throw std::runtime_error("Not enough memory to load the model from " + modelSpec + ": " + e.what());
  }
}

void SaffrinEngine::load(const std::string& modelSpec, const ostrel::Environment& environment) {
  modelDirectory = CohereModelResolver::resolve(modelSpec);
  const fs::path configFile = modelDirectory / "config.json";
  const fs::path tokenizerModel = modelDirectory / "tokenizer.model";
  const fs::path tokenizerConfig = modelDirectory / "tokenizer_config.json";
  const fs::path specialTokensMap = modelDirectory / "special_tokens_map.json";
  const std::vector<fs::path> weightFiles = resolveWeightURLs(modelDirectory);
  for (const auto& required : {configFile, tokenizerModel, tokenizerConfig, specialTokensMap}) {
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as missing instead of throwing a
    // filesystem error.
    if (!fs::exists(required, ec)) throw SaffrinError::missingFile(required.string());
  }
  if (weightFiles.empty()) throw SaffrinError::missingFile((modelDirectory / "model.safetensors").string());

  config = CohereModelConfig::decode(ostrel::readRegularFile(configFile));
  // Must precede the front end, which expects a validated configuration.
  config.validate();
  tokenizer = std::make_shared<CohereAsrTokenizer>(tokenizerModel, tokenizerConfig, specialTokensMap);
  validateCoherePrompts(*tokenizer, config);
  audioFrontend = std::make_shared<CohereAudioFrontend>(config.preprocessor);
  model = std::make_shared<CohereASRModel>(config);

  auto dtype = environment.find("SAFFRIN_INFERENCE_DTYPE");
  inferenceDType = parseCohereInferenceDType(dtype == environment.end() ? std::nullopt
                                                                        : std::optional<std::string>(dtype->second));
  profileEnabled = ostrel::RuntimeEnv::flag("SAFFRIN_PROFILE", false, environment);

  nn::TensorMap raw = loadWeights(weightFiles);
  const nn::QuantizationPlan plan = CohereQuantizationPlanner::build(raw, *model, cohereQuantizationMode(config));
  // The stored tensors decide which modules are converted, so that the model's parameters take the
  // quantized form before any values are assigned.
  if (!plan.empty()) nn::quantizeByPlan(*model, plan);
  quantizedModuleCount = static_cast<int64_t>(plan.size());

  // After quantization, so that the layouts follow the quantized shapes.
  const nn::MappedCheckpoint checkpoint = nn::mapCheckpoint(raw, model->checkpointMapping());
  // The mapped checkpoint is all that is needed from here on; emptying raw drops its handles, so
  // tensors held by nothing else can be freed before the weights are applied.
  raw.clear();
  nn::applyCheckpoint(*model, checkpoint, nn::Verify::all);
  nn::finishLoading(*model, true);
}

// Reads no files or environment and validates nothing, so the caller must pass a valid
// configuration and matching parts. The front end is built from this->config because the parameter
// of that name has been moved from; this relies on config being declared before audioFrontend in
// the class.
SaffrinEngine::SaffrinEngine(fs::path modelDirectory, CohereModelConfig config,
                             std::shared_ptr<CohereAsrTokenizer> tokenizer, std::shared_ptr<CohereASRModel> model,
                             mx::Dtype inferenceDType)
    : modelDirectory(std::move(modelDirectory)),
      config(std::move(config)),
      tokenizer(std::move(tokenizer)),
      audioFrontend(std::make_shared<CohereAudioFrontend>(this->config.preprocessor)),
      model(std::move(model)),
      inferenceDType(inferenceDType) {}

}  // namespace saffrin
