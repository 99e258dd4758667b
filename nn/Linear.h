#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mlx/array.h>

#include "nn/Module.h"
#include "nn/Quantized.h"

namespace ostrel::nn {

// y = x · weightᵀ + bias. "weight" [out, in], optional "bias" [out].
// Built with zero placeholders: a checkpoint update replaces them.
class Linear : public UnaryLayer {
 public:
  Linear(int inputDims, int outputDims, bool bias = true);

  array operator()(const array& x) override;
  std::string typeName() const override { return "Linear"; }
  // (output dimensions, input dimensions).
  virtual std::pair<int, int> shape() const;

  array weight;
  std::optional<array> bias;

 protected:
  // For subclasses that bring their own weight.
  Linear(array weight, std::optional<array> bias);
};

// A Linear whose "weight" is the packed uint32 form [out, in * bits / 32],
// with "scales" [out, in / groupSize] and, in affine mode only, "biases".
class QuantizedLinear : public Linear, public Quantized {
 public:
  // Zero placeholders of the quantized shapes (validates the settings).
  QuantizedLinear(int inputDims, int outputDims, bool bias = true, int groupSize = 64,
                  int bits = 4, const std::string& mode = "affine");
  // Quantizes `linear`'s current weight and keeps its bias. All parameters
  // are frozen.
  QuantizedLinear(const Linear& linear, int groupSize = 64, int bits = 4,
                  const std::string& mode = "affine");

  array operator()(const array& x) override;
  std::string typeName() const override { return "QuantizedLinear"; }
  std::pair<int, int> shape() const override;

  array scales;
  std::optional<array> biases;

 private:
  void registerQuantized();
};

// Each layer applied to the same x. Layers of one setting go through the
// engine as one pass over their weights, which saves the threads' joins
// between small products; the results are each layer's own.
std::vector<array> applyEach(const std::vector<QuantizedLinear*>& layers, const array& x);

}  // namespace ostrel::nn
