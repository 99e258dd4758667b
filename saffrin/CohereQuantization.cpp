/*
 * Reads the quantization mode from the configuration and has the per-module plan inferred from the
 * checkpoint's tensors, reporting a plan that cannot be built as a configuration error.
 */
#include "saffrin/CohereQuantization.h"

#include "saffrin/SaffrinError.h"

namespace saffrin {

namespace nn = ostrel::nn;

std::string cohereQuantizationMode(const CohereModelConfig& config) {
  std::string mode = "affine";
  // A block without "mode" falls through to the next; one with an unknown mode does not, and ends
  // as affine.
  if (config.quantizationConfig && config.quantizationConfig->mode) {
    mode = *config.quantizationConfig->mode;
  } else if (config.quantization && config.quantization->mode) {
    mode = *config.quantization->mode;
  }
  return mode == "mxfp4" ? "mxfp4" : "affine";
}

nn::QuantizationPlan CohereQuantizationPlanner::build(const nn::TensorMap& rawWeights, nn::Module& model,
                                                      const std::string& defaultMode) {
  try {
    return nn::inferQuantizationPlan(rawWeights, model, defaultMode);
  } catch (const nn::QuantizationPlanError& e) {
    throw SaffrinError::invalidConfig(e.what());
  }
}

}  // namespace saffrin
