#pragma once

// Quantized layers planned from the checkpoint itself: every
// "<module>.scales" tensor marks a module, whose bit width and group size
// follow from the shapes of its packed weight and scales. Only the mode
// comes from the configuration.

#include <string>

#include "nn/Checkpoint.h"
#include "nn/Module.h"
#include "nn/QuantizationPlan.h"
#include "saffrin/CohereModelConfig.h"

namespace saffrin {

// "mode" of "quantization_config", else of "quantization", else "affine";
// exactly "mxfp4" selects mxfp4, anything else affine.
std::string cohereQuantizationMode(const CohereModelConfig& config);

class CohereQuantizationPlanner {
 public:
  // The layout of every module with a "<path>.scales" tensor among the raw
  // checkpoint keys (before any key mapping), keys taken in ascending
  // order; the first that does not fit fails with SaffrinError invalidConfig.
  static ostrel::nn::QuantizationPlan build(const ostrel::nn::TensorMap& rawWeights, ostrel::nn::Module& model,
                                            const std::string& defaultMode);
};

}  // namespace saffrin
