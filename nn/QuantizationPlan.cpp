/*
 * Works out from a checkpoint's tensors which modules are quantized and how, and swaps the
 * matching leaves of a model for quantized ones. A key ending in ".scales" marks a quantized
 * module, and the shapes of its weight and scales, set against the model's own input width, give
 * the bits and group size. The resulting plan maps module paths to specs, and quantizeByPlan
 * applies it through Module::replaceLeaves. Inference has to see the model's leaves under the same
 * paths as the checkpoint uses.
 */
#include "nn/QuantizationPlan.h"

#include <memory>

#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Quantized.h"

namespace ostrel::nn {

namespace {

const std::string kScalesSuffix = ".scales";

// Keys in ascending order with their tensors.
using SortedTensors = std::map<std::string, const array*>;

// Strips the suffix to get the module path: "enc.fc.scales" gives "enc.fc".
std::set<std::string> scalePaths(const SortedTensors& tensors) {
  std::set<std::string> paths;
  for (const auto& [key, value] : tensors) {
    if (key.ends_with(kScalesSuffix)) paths.insert(key.substr(0, key.size() - kScalesSuffix.size()));
  }
  return paths;
}

// Holds pointers to the caller's arrays, so the result must not outlive the tensors passed in.
SortedTensors sorted(const TensorMap& tensors) {
  SortedTensors out;
  for (const auto& [key, value] : tensors) out.emplace(key, &value);
  return out;
}

// Of two equal keys the later wins, the same rule as in Module::update.
SortedTensors sorted(const FlatParameters& parameters) {
  SortedTensors out;
  for (const auto& [key, value] : parameters) out.insert_or_assign(key, &value);
  return out;
}

QuantizationPlan inferPlan(const SortedTensors& tensors, Module& model, const std::string& mode) {
  std::map<std::string, ModulePtr> leaves;
  for (auto& [path, leaf] : model.leafModules()) leaves.emplace(path, leaf);

  QuantizationPlan plan;
  // Keys come in ascending order, so with several bad modules the same one is reported each time.
  for (const auto& [key, scales] : tensors) {
    if (!key.ends_with(kScalesSuffix)) continue;
    const std::string base = key.substr(0, key.size() - kScalesSuffix.size());
    auto leaf = leaves.find(base);
    // A container's path fails here as well as an unknown one, since only leaves are in the map.
    if (leaf == leaves.end()) {
      throw QuantizationPlanError("Quantized checkpoint references unknown module '" + base + "'");
    }
    auto weight = tensors.find(base + ".weight");
    if (weight == tensors.end()) throw QuantizationPlanError("Missing quantized weight tensor for '" + base + "'");
    const array& w = *weight->second;
    if (w.ndim() != 2) {
      throw QuantizationPlanError("Unsupported quantized weight rank " + std::to_string(w.ndim()) + " for '" + base +
                                  "'");
    }
    const std::int64_t inputDims = quantizationInputDimensions(*leaf->second, base);
    const int bits = inferQuantizationBits(inputDims, w.shape(1), base);
    // Scalar scales have no last axis; 0 columns makes the group size check below reject them with
    // its usual message.
    const std::int64_t scaleColumns = scales->ndim() == 0 ? 0 : scales->shape(-1);
    const int groupSize = inferQuantizationGroupSize(inputDims, scaleColumns, base);
    plan.emplace(base, QuantizationSpec{groupSize, bits, mode});
  }
  return plan;
}

}  // namespace

std::set<std::string> scaleModulePaths(const TensorMap& tensors) { return scalePaths(sorted(tensors)); }
std::set<std::string> scaleModulePaths(const FlatParameters& parameters) { return scalePaths(sorted(parameters)); }

// Paths are not checked against a model here, and quantizeByPlan ignores those that match no leaf.
QuantizationPlan uniformQuantizationPlan(const std::set<std::string>& modulePaths, const QuantizationSpec& spec) {
  QuantizationPlan plan;
  for (const auto& path : modulePaths) plan.emplace(path, spec);
  return plan;
}

// Packed weights are rows of 32-bit words, so inputDims * bits must equal packedColumns * 32. With
// 512 inputs and 64 columns, 512 * 4 = 64 * 32 gives 4 bits.
int inferQuantizationBits(std::int64_t inputDims, std::int64_t packedColumns, const std::string& path) {
  int found = 0;
  int fits = 0;
  for (int b : {2, 3, 4, 6, 8}) {
    if (inputDims * b == packedColumns * 32) {
      found = b;
      ++fits;
    }
  }
  // No match means the shapes disagree. More than one happens when both sizes are 0, where every
  // width fits and none can be chosen.
  if (fits != 1) {
    throw QuantizationPlanError("Could not infer quantization bits for '" + path + "' from input_dims=" +
                                std::to_string(inputDims) + " packed_cols=" + std::to_string(packedColumns));
  }
  return found;
}

int inferQuantizationGroupSize(std::int64_t inputDims, std::int64_t scaleColumns, const std::string& path) {
  // The zero test comes first to guard the modulo. With 512 inputs, 8 scale columns give groups of
  // 64, while 7 columns do not divide evenly and throw.
  if (scaleColumns <= 0 || inputDims % scaleColumns != 0) {
    throw QuantizationPlanError("Could not infer group size for '" + path + "' from input_dims=" +
                                std::to_string(inputDims) + " scale_cols=" + std::to_string(scaleColumns));
  }
  return static_cast<int>(inputDims / scaleColumns);
}

// Gives the unpacked width, also for modules that are already quantized, so a plan can be inferred
// against either kind of model.
std::int64_t quantizationInputDimensions(const Module& module, const std::string& path) {
  if (auto* linear = dynamic_cast<const Linear*>(&module)) return linear->shape().second;
  if (auto* embedding = dynamic_cast<const Embedding*>(&module)) {
    if (auto* q = dynamic_cast<const QuantizedEmbedding*>(embedding)) {
      // The weight of a quantized embedding is packed, so its columns are converted back: 64
      // columns at 4 bits give 64 * 32 / 4 = 512. The cast widens the product to 64 bits.
      return static_cast<std::int64_t>(q->weight.shape(1)) * 32 / q->bits();
    }
    return embedding->weight.shape(1);
  }
  throw QuantizationPlanError("Unsupported quantized module type for '" + path + "': " + module.typeName());
}

QuantizationPlan inferQuantizationPlan(const TensorMap& tensors, Module& model, const std::string& mode) {
  return inferPlan(sorted(tensors), model, mode);
}

QuantizationPlan inferQuantizationPlan(const FlatParameters& parameters, Module& model, const std::string& mode) {
  return inferPlan(sorted(parameters), model, mode);
}

// Returns the number of leaves replaced. Leaves that are already quantized are kept, so applying
// the same plan again replaces nothing.
size_t quantizeByPlan(Module& model, const QuantizationPlan& plan) {
  if (plan.empty()) return 0;
  return model.replaceLeaves([&](const std::string& path, const ModulePtr& leaf) -> ModulePtr {
    auto entry = plan.find(path);
    if (entry == plan.end() || isQuantized(*leaf)) return nullptr;
    const QuantizationSpec& q = entry->second;
    // Only the sizes, the presence of a bias and the spec are passed on, not the leaf's arrays, so
    // the quantized tensors have to be set afterwards, for example with Module::update.
    if (auto linear = std::dynamic_pointer_cast<Linear>(leaf)) {
      auto [out, in] = linear->shape();
      return std::make_shared<QuantizedLinear>(in, out, linear->bias.has_value(), q.groupSize, q.bits, q.mode);
    }
    if (auto embedding = std::dynamic_pointer_cast<Embedding>(leaf)) {
      return std::make_shared<QuantizedEmbedding>(embedding->weight.shape(0), embedding->weight.shape(1),
                                                  q.groupSize, q.bits, q.mode);
    }
    // A planned path whose leaf is neither a Linear nor an Embedding is left as it is, without an
    // error.
    return nullptr;
  });
}

}  // namespace ostrel::nn
