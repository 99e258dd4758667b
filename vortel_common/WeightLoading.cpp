/*
 * Moves checkpoint tensors into one leaf module at a time and refuses those that do not fit.
 * CheckpointWeights::select narrows a checkpoint to one key prefix, and the per-layer functions
 * then hand their parameter names to applyWeights, which checks each tensor against the leaf's
 * current parameter and collects it. The leaf is updated only after the whole list has passed, so
 * a mismatch leaves it unchanged, while leaves loaded earlier keep their new values.
 */
#include "vortel_common/WeightLoading.h"

#include <sstream>

#include <mlx/dtype.h>

namespace vortel_common {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using ostrel::nn::Module;

namespace {

// "[3072, 128] uint32"
std::string describe(const mx::array& a) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < a.ndim(); ++i) out << (i ? ", " : "") << a.shape(static_cast<int>(i));
  out << "] " << a.dtype();
  return out.str();
}

// Integer words and floating values never stand in for each other.
bool sameElementKind(mx::Dtype a, mx::Dtype b) {
  // Compares categories, not exact types: float32 may replace bfloat16, but uint32 may not.
  // Quantized layers therefore need the stricter check in requireQuantizedElementTypes as well.
  return mx::issubdtype(a, mx::floating) == mx::issubdtype(b, mx::floating) &&
         mx::issubdtype(a, mx::integer) == mx::issubdtype(b, mx::integer);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The base class is initialized before tensor_, so the message copies the name before the move
// empties it.
CheckpointMismatchError::CheckpointMismatchError(std::string tensor, const mx::array& expected,
                                                 const mx::array& found)
    : std::runtime_error("Checkpoint tensor '" + tensor + "' is " + describe(found) + " but the model expects " +
                         describe(expected)),
      tensor_(std::move(tensor)) {}

CheckpointMismatchError CheckpointMismatchError::withNote(const std::string& note) const {
  // what() already holds the full message, so the private constructor takes it as it is instead of
  // describing the arrays again.
  return CheckpointMismatchError(tensor_, std::string(what()) + " " + note);
}

CheckpointWeights CheckpointWeights::select(const ostrel::nn::TensorMap& all, const std::string& keyPrefix) {
  CheckpointWeights out{keyPrefix, {}};
  for (auto& [key, value] : ostrel::nn::renameCheckpoint(all, ostrel::nn::keepPrefix(keyPrefix)).parameters) {
    out.tensors.emplace(key, value);
  }
  return out;
}

namespace CommonWeightLoader {

std::vector<fs::path> checkpointFiles(const fs::path& directory) {
  auto files = ostrel::nn::listCheckpointFiles(directory, [](const std::string& name) {
    // The suffix is 12 characters long, so a file named just ".safetensors" is left out.
    return name.size() > 12 && endsWith(name, ".safetensors");
  });
  if (files.empty()) throw WeightLoadingError::noWeightsFound(directory);
  return files;
}

namespace {

// Packed words, scales and biases must have the exact element types the
// quantized kernels take, or every request would fail in them.
void requireQuantizedElementTypes(const Module& leaf, const std::string& prefix, const CheckpointWeights& weights,
                                  const ostrel::nn::FlatParameters& update) {
  // Looks only at tensors collected for this update; null means the checkpoint gave no such
  // parameter.
  auto given = [&](const std::string& name) -> const mx::array* {
    for (const auto& [key, value] : update) {
      if (key == name) return &value;
    }
    return nullptr;
  };
  // Puts back the prefix that select removed, so the error names the tensor as the checkpoint
  // does.
  auto keyOf = [&](const std::string& name) { return weights.keyPrefix + prefix + "." + name; };
  if (const auto mismatch = ostrel::nn::quantizedElementTypeMismatch(leaf, given, keyOf)) {
    throw CheckpointMismatchError::elementType(keyOf(mismatch->parameter), mismatch->message);
  }
}

void applyWeights(Module& leaf, const std::string& prefix, const std::vector<std::string>& names,
                  const CheckpointWeights& weights, bool quantized) {
  // The leaf's current parameters, placeholders included, serve as the expected shapes and element
  // kinds.
  std::unordered_map<std::string, mx::array> own;
  for (auto& [name, value] : leaf.parameters()) own.emplace(name, value);
  ostrel::nn::FlatParameters update;
  for (const std::string& name : names) {
    // With keyPrefix "model." and prefix "layers.0", the weight is looked up as "layers.0.weight"
    // and reported in errors as "model.layers.0.weight".
    auto it = weights.tensors.find(prefix + "." + name);
    if (it == weights.tensors.end()) continue;
    auto slot = own.find(name);
    if (slot == own.end()) continue;
    const mx::array& value = it->second;
    if (value.shape() != slot->second.shape() || !sameElementKind(value.dtype(), slot->second.dtype())) {
      throw CheckpointMismatchError(weights.keyPrefix + it->first, slot->second, value);
    }
    update.emplace_back(name, value);
  }
  // Must come before the update, so that a wrong element type also leaves the leaf untouched.
  if (quantized) requireQuantizedElementTypes(leaf, prefix, weights, update);
  if (!update.empty()) leaf.update(update, ostrel::nn::Verify::shapeMismatch);
}

}  // namespace

void applyNamedWeights(Module& leaf, const std::string& prefix, const std::vector<std::string>& names,
                       const CheckpointWeights& weights) {
  applyWeights(leaf, prefix, names, weights, false);
}

void applyQuantizedLinearWeights(Module& leaf, const std::string& prefix, const CheckpointWeights& weights) {
  // Bias-free layers, such as those of QuantizedMLP, have no "bias" parameter, so that name is
  // skipped for them even if the checkpoint holds one.
  applyWeights(leaf, prefix, {"weight", "scales", "biases", "bias"}, weights, true);
}

void applyQuantizedEmbeddingWeights(Module& leaf, const std::string& prefix, const CheckpointWeights& weights) {
  applyWeights(leaf, prefix, {"weight", "scales", "biases"}, weights, true);
}

void applyLinearWeights(Module& leaf, const std::string& prefix, const CheckpointWeights& weights) {
  applyNamedWeights(leaf, prefix, {"weight", "bias"}, weights);
}

void applyLayerNormWeights(Module& leaf, const std::string& prefix, const CheckpointWeights& weights) {
  applyNamedWeights(leaf, prefix, {"weight", "bias"}, weights);
}

void applyRMSNormWeights(Module& leaf, const std::string& prefix, const CheckpointWeights& weights) {
  applyNamedWeights(leaf, prefix, {"weight"}, weights);
}

}  // namespace CommonWeightLoader

}  // namespace vortel_common
