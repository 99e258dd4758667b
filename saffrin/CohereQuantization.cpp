#include "saffrin/CohereQuantization.h"

#include <limits>

#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Quantized.h"
#include "saffrin/SaffrinError.h"

namespace saffrin {

namespace nn = ostrel::nn;

std::string cohereQuantizationMode(const CohereModelConfig& config) {
  std::string mode = "affine";
  if (config.quantizationConfig && config.quantizationConfig->mode) {
    mode = *config.quantizationConfig->mode;
  } else if (config.quantization && config.quantization->mode) {
    mode = *config.quantization->mode;
  }
  return mode == "mxfp4" ? "mxfp4" : "affine";
}

int64_t CohereQuantizationPlanner::inputDimensions(const nn::Module& module, const std::string& path) {
  if (auto* linear = dynamic_cast<const nn::Linear*>(&module)) return linear->shape().second;
  if (auto* embedding = dynamic_cast<const nn::Embedding*>(&module)) {
    if (auto* q = dynamic_cast<const nn::QuantizedEmbedding*>(embedding)) {
      return static_cast<int64_t>(q->weight.shape(1)) * 32 / q->bits();
    }
    return embedding->weight.shape(1);
  }
  throw SaffrinError::invalidConfig("Unsupported quantized module type for '" + path + "': " + module.typeName());
}

int CohereQuantizationPlanner::inferBits(int64_t inputDimensions, int64_t packedColumns, const std::string& path) {
  int found = 0;
  int matches = 0;
  for (int b : {2, 3, 4, 6, 8}) {
    if (inputDimensions * b == packedColumns * 32) {
      found = b;
      ++matches;
    }
  }
  if (matches != 1) {
    throw SaffrinError::invalidConfig("Could not infer quantization bits for '" + path + "' from input_dims=" +
                                      std::to_string(inputDimensions) +
                                      " packed_cols=" + std::to_string(packedColumns));
  }
  return found;
}

int64_t CohereQuantizationPlanner::inferGroupSize(int64_t inputDimensions, int64_t scaleColumns,
                                                  const std::string& path) {
  if (scaleColumns > 0 && inputDimensions % scaleColumns == 0) return inputDimensions / scaleColumns;
  throw SaffrinError::invalidConfig("Could not infer group size for '" + path + "' from input_dims=" +
                                    std::to_string(inputDimensions) + " scale_cols=" + std::to_string(scaleColumns));
}

CohereQuantizationPlan CohereQuantizationPlanner::build(const CheckpointMap& rawWeights, nn::Module& model,
                                                        const std::string& defaultMode) {
  std::map<std::string, nn::ModulePtr> leaves;
  for (auto& [path, module] : model.leafModules()) leaves.emplace(path, module);

  static const std::string kScales = ".scales";
  CohereQuantizationPlan plan;
  for (const auto& [key, scales] : rawWeights) {  // ascending key order
    if (key.size() < kScales.size() || key.compare(key.size() - kScales.size(), kScales.size(), kScales) != 0) {
      continue;
    }
    const std::string base = key.substr(0, key.size() - kScales.size());
    auto leaf = leaves.find(base);
    if (leaf == leaves.end()) {
      throw SaffrinError::invalidConfig("Quantized checkpoint references unknown module '" + base + "'");
    }
    auto weight = rawWeights.find(base + ".weight");
    if (weight == rawWeights.end()) {
      throw SaffrinError::invalidConfig("Missing quantized weight tensor for '" + base + "'");
    }
    if (weight->second.ndim() != 2) {
      throw SaffrinError::invalidConfig("Unsupported quantized weight rank " + std::to_string(weight->second.ndim()) +
                                        " for '" + base + "'");
    }
    const int64_t inputDims = inputDimensions(*leaf->second, base);
    const int bits = inferBits(inputDims, weight->second.shape(1), base);
    const int64_t scaleColumns = scales.ndim() == 0 ? 0 : scales.shape(-1);
    const int64_t groupSize = inferGroupSize(inputDims, scaleColumns, base);
    plan.insert_or_assign(base, CohereQuantizedModuleSpec{groupSize, bits, defaultMode});
  }
  return plan;
}

nn::ModulePtr cohereQuantizeSingle(const nn::Module& layer, int64_t groupSize, int bits, const std::string& mode) {
  if (nn::isQuantized(layer)) return nullptr;
  // Beyond any layout the array library accepts; its own check names the
  // accepted group sizes.
  const int group = groupSize > std::numeric_limits<int>::max() ? 0 : static_cast<int>(groupSize);
  if (auto* linear = dynamic_cast<const nn::Linear*>(&layer)) {
    auto [out, in] = linear->shape();
    return std::make_shared<nn::QuantizedLinear>(in, out, linear->bias.has_value(), group, bits, mode);
  }
  if (auto* embedding = dynamic_cast<const nn::Embedding*>(&layer)) {
    return std::make_shared<nn::QuantizedEmbedding>(embedding->weight.shape(0), embedding->weight.shape(1), group,
                                                    bits, mode);
  }
  return nullptr;
}

size_t cohereQuantize(nn::Module& model, const CohereQuantizationPlan& plan) {
  return model.replaceLeaves([&](const std::string& path, const nn::ModulePtr& leaf) -> nn::ModulePtr {
    auto it = plan.find(path);
    if (it == plan.end()) return nullptr;
    return cohereQuantizeSingle(*leaf, it->second.groupSize, it->second.bits, it->second.mode);
  });
}

}  // namespace saffrin
