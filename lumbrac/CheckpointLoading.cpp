#include "lumbrac/CheckpointLoading.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <mlx/mlx.h>

#include "lumbrac/KeyMapping.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Quantized.h"

namespace lumbrac {

namespace fs = std::filesystem;
namespace mx = mlx::core;
namespace nn = ostrel::nn;

namespace {

std::string readConfigBytes(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    throw ModelLoadError("Cannot read " + file.string() + ": no such file");
  }
  if (fs::is_directory(file, ec)) {
    throw ModelLoadError("Cannot read " + file.string() + ": it is a directory");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ModelLoadError("Cannot read " + file.string() + ": the file cannot be opened");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw ModelLoadError("Cannot read " + file.string() + ": read error");
  return bytes.str();
}

}  // namespace

size_t quantizeModules(nn::Module& model, const std::set<std::string>& scaleKeys, int bits, int groupSize,
                       const std::string& mode) {
  // Placeholders of the quantized shapes: the update replaces every value,
  // so quantizing the initial weights would be wasted work.
  return model.replaceLeaves([&](const std::string& path, const nn::ModulePtr& leaf) -> nn::ModulePtr {
    if (!scaleKeys.count(path) || nn::isQuantized(*leaf)) return nullptr;
    if (auto linear = std::dynamic_pointer_cast<nn::Linear>(leaf)) {
      auto [out, in] = linear->shape();
      return std::make_shared<nn::QuantizedLinear>(in, out, linear->bias.has_value(), groupSize, bits, mode);
    }
    if (auto embedding = std::dynamic_pointer_cast<nn::Embedding>(leaf)) {
      return std::make_shared<nn::QuantizedEmbedding>(embedding->weight.shape(0), embedding->weight.shape(1),
                                                      groupSize, bits, mode);
    }
    return nullptr;
  });
}

std::shared_ptr<ParakeetTDT> loadParakeetModel(const std::string& path, const ostrel::Environment& environment) {
  const fs::path dir(path);
  const std::string bytes = readConfigBytes(dir / "config.json");
  ParakeetConfig config = ParakeetConfig::decode(bytes);
  // Refuse a model that cannot run now, not at the warm-up or a request.
  config.validate();

  auto model = std::make_shared<ParakeetTDT>(config, environment);

  std::unordered_map<std::string, mx::array> tensors;
  const fs::path weights = dir / "model.safetensors";
  std::error_code ec;
  if (fs::exists(weights, ec)) {
    tensors = mx::load_safetensors(weights.string(), mx::Device(mx::Device::cpu)).first;
  }

  nn::FlatParameters mapped;
  mapped.reserve(tensors.size());
  std::unordered_map<std::string, std::string> sourceOf;
  for (auto& [key, value] : tensors) {
    std::string target = mapKey(key);
    auto [it, fresh] = sourceOf.emplace(target, key);
    if (!fresh) {
      std::string a = std::min(it->second, key);
      std::string b = std::max(it->second, key);
      throw ModelLoadError("Checkpoint keys '" + a + "' and '" + b + "' both map to the model key '" + target + "'");
    }
    mapped.emplace_back(target, value);
  }

  QuantConfig quant = QuantConfig::decode(bytes);
  if (quant.quantization) {
    std::set<std::string> scaleKeys;
    static const std::string kScales = ".scales";
    for (const auto& [key, value] : mapped) {
      if (key.size() >= kScales.size() && key.ends_with(kScales)) {
        scaleKeys.insert(key.substr(0, key.size() - kScales.size()));
      }
    }
    const auto& q = *quant.quantization;
    if (!scaleKeys.empty()) {
      if (q.bits < 1 || q.bits > 32 || q.group_size < 1 || q.group_size > std::numeric_limits<int>::max()) {
        throw ModelLoadError("Unsupported quantization: bits " + std::to_string(q.bits) + ", group_size " +
                             std::to_string(q.group_size));
      }
      quantizeModules(*model, scaleKeys, static_cast<int>(q.bits), static_cast<int>(q.group_size),
                      q.effectiveMode());
    }
  }

  try {
    model->update(mapped, nn::Verify::all);
  } catch (const nn::UpdateError& e) {
    auto it = sourceOf.find(e.key());
    if (it != sourceOf.end() && it->second != e.key()) {
      throw ModelLoadError(std::string(e.what()) + " (checkpoint key '" + it->second + "')");
    }
    throw ModelLoadError(e.what());
  }
  model->train(false);
  std::vector<mx::array> all;
  for (auto& [key, value] : model->parameters()) all.push_back(value);
  mx::eval(all);
  return model;
}

}  // namespace lumbrac
