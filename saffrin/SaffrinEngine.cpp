#include "saffrin/SaffrinEngine.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <mlx/io.h>
#include <mlx/mlx.h>

#include "OstrelCore/Console.h"
#include "nn/Module.h"
#include "saffrin/CohereModelResolver.h"
#include "saffrin/CohereQuantization.h"
#include "saffrin/SaffrinError.h"

namespace saffrin {

namespace fs = std::filesystem;
namespace mx = mlx::core;
namespace nn = ostrel::nn;

namespace {

std::string readWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read " + file.string());
  return bytes.str();
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Two checkpoint tensors for one parameter would leave the choice to the
// order of the files' tables; refuse instead, naming both.
void refuseKeyCollisions(const CheckpointMap& raw) {
  std::unordered_map<std::string, std::string> sourceOf;
  for (const auto& [key, value] : raw) {
    auto mapped = CohereASRModel::mapCheckpointKey(key);
    if (!mapped) continue;
    auto [it, fresh] = sourceOf.emplace(*mapped, key);
    if (!fresh) {
      throw std::runtime_error("Checkpoint keys '" + it->second + "' and '" + key + "' both map to the model key '" +
                               *mapped + "'");
    }
  }
}

}  // namespace

mx::Dtype parseCohereInferenceDType(const std::optional<std::string>& value) {
  if (!value) return mx::float32;
  const std::string v = lowered(*value);
  if (v == "float32" || v == "fp32") return mx::float32;
  if (v == "float16" || v == "fp16") return mx::float16;
  if (v == "bfloat16" || v == "bf16") return mx::bfloat16;
  ostrel::printErrorLine("Unknown SAFFRIN_INFERENCE_DTYPE='" + *value + "'; using float32");
  return mx::float32;
}

std::string cohereDTypeName(mx::Dtype dtype) {
  if (dtype == mx::float16) return "float16";
  if (dtype == mx::bfloat16) return "bfloat16";
  return "float32";
}

std::vector<fs::path> SaffrinEngine::resolveWeightURLs(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (entry.path().extension() == ".safetensors" && name.rfind("model", 0) == 0) files.push_back(entry.path());
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

CheckpointMap SaffrinEngine::loadWeights(const std::vector<fs::path>& files) {
  CheckpointMap merged;
  for (const auto& file : files) {
    auto [tensors, metadata] = mx::load_safetensors(file.string(), mx::Device(mx::Device::cpu));
    for (auto& [key, value] : tensors) merged.insert_or_assign(key, value);
  }
  return merged;
}

SaffrinEngine::SaffrinEngine(const std::string& modelSpec, const ostrel::Environment& environment) {
  modelDirectory = CohereModelResolver::resolve(modelSpec);
  const fs::path configFile = modelDirectory / "config.json";
  const fs::path tokenizerModel = modelDirectory / "tokenizer.model";
  const fs::path tokenizerConfig = modelDirectory / "tokenizer_config.json";
  const fs::path specialTokensMap = modelDirectory / "special_tokens_map.json";
  const std::vector<fs::path> weightFiles = resolveWeightURLs(modelDirectory);
  for (const auto& required : {configFile, tokenizerModel, tokenizerConfig, specialTokensMap}) {
    std::error_code ec;
    if (!fs::exists(required, ec)) throw SaffrinError::missingFile(required.string());
  }
  if (weightFiles.empty()) throw SaffrinError::missingFile((modelDirectory / "model.safetensors").string());

  config = CohereModelConfig::decode(readWholeFile(configFile));
  config.validate();
  tokenizer = std::make_shared<CohereAsrTokenizer>(tokenizerModel, tokenizerConfig, specialTokensMap);
  validateCoherePrompts(*tokenizer, config);
  audioFrontend = std::make_shared<CohereAudioFrontend>(config.preprocessor);
  model = std::make_shared<CohereASRModel>(config);

  auto dtype = environment.find("SAFFRIN_INFERENCE_DTYPE");
  inferenceDType = parseCohereInferenceDType(dtype == environment.end() ? std::nullopt
                                                                        : std::optional<std::string>(dtype->second));
  profileEnabled = ostrel::RuntimeEnv::flag("SAFFRIN_PROFILE", false, environment);

  CheckpointMap raw = loadWeights(weightFiles);
  const CohereQuantizationPlan plan =
      CohereQuantizationPlanner::build(raw, *model, cohereQuantizationMode(config));
  if (!plan.empty()) cohereQuantize(*model, plan);
  quantizedModuleCount = static_cast<int64_t>(plan.size());

  refuseKeyCollisions(raw);
  CheckpointMap sanitized = model->sanitize(raw);
  raw.clear();
  nn::FlatParameters flat(sanitized.begin(), sanitized.end());
  sanitized.clear();
  model->update(flat, nn::Verify::all);
  model->train(false);
  std::vector<mx::array> all;
  for (auto& [key, value] : model->parameters()) all.push_back(value);
  mx::eval(all);
}

}  // namespace saffrin
