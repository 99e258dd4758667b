#pragma once

// A Parakeet model folder ("config.json", "model.safetensors") to a ready
// model: configuration checks, key mapping, quantized layers where the
// checkpoint holds scales, strictly verified parameters.

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "OstrelCore/RuntimeConfig.h"
#include "lumbrac/ParakeetTDT.h"
#include "nn/Module.h"

namespace lumbrac {

// Reading the folder failed: a missing, unreadable or irregular file (a
// FIFO, a device), a checkpoint whose keys collide after mapping, tensors
// that do not fit the model, or too little memory to hold it.
class ModelLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads the folder at `path` (relative to the working directory). Throws
// ModelLoadError, ConfigDecodingError or ConfigConsistencyError.
std::shared_ptr<ParakeetTDT> loadParakeetModel(
    const std::string& path, const ostrel::Environment& environment = ostrel::RuntimeEnv::processEnvironment());

// Replaces every linear and embedding leaf whose path is in `scaleKeys` by
// its quantized form with these settings (the one-setting quantization
// plan); other leaves stay. Returns how many were replaced.
size_t quantizeModules(ostrel::nn::Module& model, const std::set<std::string>& scaleKeys, int bits, int groupSize,
                       const std::string& mode);

}  // namespace lumbrac
