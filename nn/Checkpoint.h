#pragma once

// Checkpoint loading, step by step: list and read safetensors files, rename
// their keys to the model's parameter paths, set the parameters (verified),
// then switch training off and make the parameters resident. Quantized
// layers are swapped in between renaming and setting (QuantizationPlan.h).
//
// A service composes the steps with its own rules (which files, which key
// mapping, which quantization plan, which verification):
//
//   auto tensors = loadSafetensors(listCheckpointFiles(dir, isModelFile));
//   auto checkpoint = renameCheckpoint(tensors, mapKey);
//   quantizeByPlan(model, uniformQuantizationPlan(scaleModulePaths(checkpoint.parameters), spec));
//   applyCheckpoint(model, checkpoint);
//   finishLoading(model);

#include <filesystem>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/array.h>

#include "nn/Module.h"

namespace ostrel::nn {

// Checkpoint tensors by their names in the file.
using TensorMap = std::unordered_map<std::string, array>;

// A checkpoint that cannot be listed, renamed or applied. The message names
// the directory, the colliding keys, or the model key and checkpoint key.
class CheckpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entries of `directory` (not descending) whose file names `select`
// accepts, sorted by file name. A directory that cannot be listed throws
// CheckpointError "Cannot list <directory>: <reason>".
std::vector<std::filesystem::path> listCheckpointFiles(const std::filesystem::path& directory,
                                                       const std::function<bool(const std::string& fileName)>& select);

// One safetensors file, read lazily on the CPU device. Anything but a regular
// file (missing, dangling link, FIFO, device) throws ostrel::ModelFileError
// naming it; a malformed file throws the reader's error, which names it.
TensorMap loadSafetensors(const std::filesystem::path& file);
// Several files merged in order: a name held by several files takes the
// tensor of the later file. `beforeEach` is told of each file as its turn
// comes, so that a loader can announce it just before it is read.
TensorMap loadSafetensors(const std::vector<std::filesystem::path>& files,
                          const std::function<void(const std::filesystem::path& file)>& beforeEach = {});

// A checkpoint under the model's parameter paths.
struct MappedCheckpoint {
  FlatParameters parameters;                          // ordered by model key
  std::map<std::string, std::string> checkpointKeys;  // model key -> its checkpoint key

  // The checkpoint key a model key came from (the key itself when unknown).
  const std::string& checkpointKey(const std::string& modelKey) const;
};

// What a mapping makes of one checkpoint entry.
struct MappedTensor {
  std::string key;  // model parameter path
  array value;
};
// Nothing drops the entry (a skipping rule).
using TensorMapping = std::function<std::optional<MappedTensor>(const std::string& key, const array& value)>;
using KeyMapping = std::function<std::optional<std::string>(const std::string& key)>;

// Maps every entry. Two entries that land on one model key throw
// CheckpointError "Checkpoint keys 'a' and 'b' both map to the model key 'k'"
// (a < b), whatever the order of the map.
MappedCheckpoint mapCheckpoint(const TensorMap& tensors, const TensorMapping& mapping);
// Renames keys only; tensors are kept as stored.
MappedCheckpoint renameCheckpoint(const TensorMap& tensors, const KeyMapping& rename);
// Keeps the keys that begin with `prefix`, with the prefix removed.
KeyMapping keepPrefix(const std::string& prefix);

// Sets the model's parameters from the checkpoint with `verify`. A failed
// verification throws CheckpointError with the update's message (naming the
// model key) followed by " (checkpoint key '<key>')" when the checkpoint
// named it otherwise. Whatever `verify` says, the tensors of every quantized
// layer must have the element types its kernels take
// (quantizedElementTypeMismatch, named by checkpoint key). Nothing is set
// when it fails.
void applyCheckpoint(Module& model, const MappedCheckpoint& checkpoint, Verify verify = Verify::all);

// The element types the quantized kernels take: the packed "weight" uint32;
// in affine mode "scales" float32, float16 or bfloat16 and "biases" of the
// scales' type; in mxfp4 mode "scales" uint8. The mode is the layer's own
// when it is a Quantized, else affine (a pre-quantized layer of a service).
// `given` gives the tensors about to be set by parameter name (null for
// those the layer keeps). The first that breaks the rule, with a message
// naming it by `keyOf` its name ("Checkpoint tensor '<key>' is int32 but
// packed quantized weights must be uint32"), or nothing.
struct QuantizedTypeMismatch {
  std::string parameter;  // "weight", "scales" or "biases"
  std::string message;
};
std::optional<QuantizedTypeMismatch> quantizedElementTypeMismatch(
    const Module& layer, const std::function<const array*(const std::string& name)>& given,
    const std::function<std::string(const std::string& name)>& keyOf);

// The end of every load: training off, so batch norm uses its running
// statistics instead of overwriting them, and, when asked, every parameter
// evaluated so that all tensors are read before the first request.
void finishLoading(Module& model, bool evaluateParameters = true);

// Whether `e` reports a failed allocation (the engine's "[malloc] Unable to
// allocate N bytes." or std::bad_alloc), so that a loader can say that the
// model does not fit in memory instead of passing on a bare allocator line.
bool isAllocationFailure(const std::exception& e);

}  // namespace ostrel::nn
