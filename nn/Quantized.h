#pragma once

#include <functional>
#include <memory>
#include <string>

#include "nn/Module.h"

namespace ostrel::nn {

// Marker and settings of a group-wise quantized layer.
class Quantized {
 public:
  virtual ~Quantized() = default;
  int groupSize() const { return groupSize_; }
  int bits() const { return bits_; }
  const std::string& mode() const { return mode_; }

 protected:
  Quantized(int groupSize, int bits, std::string mode)
      : groupSize_(groupSize), bits_(bits), mode_(std::move(mode)) {}

 private:
  int groupSize_;
  int bits_;
  std::string mode_;
};

inline bool isQuantized(const Module& m) { return dynamic_cast<const Quantized*>(&m) != nullptr; }

// The quantized form of one layer: a QuantizedLinear for a Linear, a
// QuantizedEmbedding for an Embedding, quantized from its current weights;
// null for any other module and for one already quantized.
ModulePtr quantizeSingle(const Module& layer, int groupSize, int bits, const std::string& mode);

// Picks the leaves to quantize from their dotted path and module.
using QuantizeFilter = std::function<bool(const std::string& path, const Module& module)>;

// Replaces every Linear and Embedding leaf of `model` that `filter` selects
// (all of them when it is empty) by its quantized form; other leaves are
// never handed to the filter. Returns the number replaced. Invalid settings
// throw the engine's quantize error before anything is replaced.
size_t quantize(Module& model, int groupSize = 64, int bits = 4, const std::string& mode = "affine",
                const QuantizeFilter& filter = {});

}  // namespace ostrel::nn
