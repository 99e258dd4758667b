#pragma once

// Quantized layers planned from the checkpoint itself: every
// "<module>.scales" tensor marks a module, whose bit width and group size
// follow from the shapes of its packed weight and scales. Only the mode
// comes from the configuration.

#include <cstdint>
#include <map>
#include <string>

#include "nn/Module.h"
#include "saffrin/CohereASRModel.h"
#include "saffrin/CohereModelConfig.h"

namespace saffrin {

struct CohereQuantizedModuleSpec {
  int64_t groupSize = 0;
  int bits = 0;
  std::string mode;  // "affine" or "mxfp4"

  bool operator==(const CohereQuantizedModuleSpec&) const = default;
};

// Module path -> layout.
using CohereQuantizationPlan = std::map<std::string, CohereQuantizedModuleSpec>;

// "mode" of "quantization_config", else of "quantization", else "affine";
// exactly "mxfp4" selects mxfp4, anything else affine.
std::string cohereQuantizationMode(const CohereModelConfig& config);

class CohereQuantizationPlanner {
 public:
  // Raw checkpoint keys (before any key mapping) in ascending order; the
  // first key that does not fit fails with SaffrinError invalidConfig.
  static CohereQuantizationPlan build(const CheckpointMap& rawWeights, ostrel::nn::Module& model,
                                      const std::string& defaultMode);

  static int64_t inputDimensions(const ostrel::nn::Module& module, const std::string& path);
  static int inferBits(int64_t inputDimensions, int64_t packedColumns, const std::string& path);
  static int64_t inferGroupSize(int64_t inputDimensions, int64_t scaleColumns, const std::string& path);
};

// The replacement of one leaf: a quantized linear or embedding layer of
// the given layout (placeholder values, to be overwritten by the
// checkpoint); null for any other module and for one already quantized.
// An unsupported layout throws the array library's error.
ostrel::nn::ModulePtr cohereQuantizeSingle(const ostrel::nn::Module& layer, int64_t groupSize, int bits,
                                           const std::string& mode);

// Replaces the plan's modules in place; returns how many were replaced.
size_t cohereQuantize(ostrel::nn::Module& model, const CohereQuantizationPlan& plan);

}  // namespace saffrin
