#pragma once

// Checkpoint pieces shared by the vortel loaders: finding and reading the
// safetensors files of a model folder, and moving named tensors into one
// leaf module at a time.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/array.h>

#include "nn/Checkpoint.h"
#include "nn/Module.h"

namespace vortel_common {

// A model folder without checkpoint files.
class WeightLoadingError : public std::runtime_error {
 public:
  static WeightLoadingError noWeightsFound(const std::filesystem::path& directory) {
    return WeightLoadingError("No safetensors files found in: " + directory.string());
  }

 private:
  using std::runtime_error::runtime_error;
};

// A checkpoint tensor that cannot stand in for its parameter: another shape
// or another kind of element (integer words where floats belong, or the
// reverse). Such a model would fail or compute garbage at its first request.
class CheckpointMismatchError : public std::runtime_error {
 public:
  CheckpointMismatchError(std::string tensor, const mlx::core::array& expected, const mlx::core::array& found);
  // A quantized layer's tensor of an element type its kernels do not take.
  static CheckpointMismatchError elementType(std::string tensor, const std::string& message) {
    return CheckpointMismatchError(std::move(tensor), message);
  }
  // The same error with a note appended to its message.
  CheckpointMismatchError withNote(const std::string& note) const;
  const std::string& tensor() const { return tensor_; }

 private:
  CheckpointMismatchError(std::string tensor, const std::string& message)
      : std::runtime_error(message), tensor_(std::move(tensor)) {}
  std::string tensor_;
};

// The tensors of a checkpoint whose names begin with `keyPrefix`, under
// their names with the prefix removed.
struct CheckpointWeights {
  std::string keyPrefix;
  std::unordered_map<std::string, mlx::core::array> tensors;

  static CheckpointWeights select(const ostrel::nn::TensorMap& all, const std::string& keyPrefix);
};

namespace CommonWeightLoader {

// The folder's checkpoint files: entries whose names end in ".safetensors"
// (exact case; hidden ones too), in name order so that a name held by two
// files resolves the same way on every file system. Throws
// WeightLoadingError::noWeightsFound when there is none.
std::vector<std::filesystem::path> checkpointFiles(const std::filesystem::path& directory);

// Each sets the listed parameters of `leaf` that the weights hold under
// prefix + "." + name; absent ones keep their values, names the leaf lacks
// are ignored. A present tensor whose shape or element kind differs from
// the parameter's throws CheckpointMismatchError before anything is set, and
// so does, for the quantized ones, a packed weight, scales or biases of an
// element type the quantized kernels do not take.
void applyQuantizedLinearWeights(ostrel::nn::Module& leaf, const std::string& prefix, const CheckpointWeights& weights);
void applyQuantizedEmbeddingWeights(ostrel::nn::Module& leaf, const std::string& prefix,
                                    const CheckpointWeights& weights);
void applyLinearWeights(ostrel::nn::Module& leaf, const std::string& prefix, const CheckpointWeights& weights);
void applyLayerNormWeights(ostrel::nn::Module& leaf, const std::string& prefix, const CheckpointWeights& weights);
void applyRMSNormWeights(ostrel::nn::Module& leaf, const std::string& prefix, const CheckpointWeights& weights);
// The shared step under all of them.
void applyNamedWeights(ostrel::nn::Module& leaf, const std::string& prefix, const std::vector<std::string>& names,
                       const CheckpointWeights& weights);

}  // namespace CommonWeightLoader

}  // namespace vortel_common
