/*
 * Swaps linear and embedding leaves for quantized copies built from their current weights; the
 * model-wide walk screens each leaf and passes the chosen ones to the single-layer conversion.
 */
#include "nn/Quantized.h"

#include "nn/Embedding.h"
#include "nn/Linear.h"

namespace ostrel::nn {

ModulePtr quantizeSingle(const Module& layer, int groupSize, int bits, const std::string& mode) {
  // Tested ahead of the casts, so a quantized layer yields null whatever else its class derives
  // from.
  if (isQuantized(layer)) return nullptr;
  if (auto* linear = dynamic_cast<const Linear*>(&layer)) {
    return std::make_shared<QuantizedLinear>(*linear, groupSize, bits, mode);
  }
  if (auto* embedding = dynamic_cast<const Embedding*>(&layer)) {
    return std::make_shared<QuantizedEmbedding>(*embedding, groupSize, bits, mode);
  }
  return nullptr;
}

size_t quantize(Module& model, int groupSize, int bits, const std::string& mode, const QuantizeFilter& filter) {
  return model.replaceLeaves([&](const std::string& path, const ModulePtr& leaf) -> ModulePtr {
    bool quantizable = dynamic_cast<const Linear*>(leaf.get()) || dynamic_cast<const Embedding*>(leaf.get());
    if (!quantizable || isQuantized(*leaf)) return nullptr;
    // An empty std::function tests false and is skipped; calling it would throw.
    if (filter && !filter(path, *leaf)) return nullptr;
    return quantizeSingle(*leaf, groupSize, bits, mode);
  });
}

}  // namespace ostrel::nn
