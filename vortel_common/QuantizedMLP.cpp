/*
 * Builds three quantized projections and runs the gated feed-forward pass through them. The
 * constructor registers each layer with the module base, and the call operator feeds one input to
 * two of them before projecting their product back to the hidden size.
 */
#include "vortel_common/QuantizedMLP.h"

#include <vector>

#include <mlx/ops.h>

#include "nn/Activations.h"

namespace vortel_common {

namespace mx = mlx::core;
using ostrel::nn::QuantizedLinear;

QuantizedMLP::QuantizedMLP(int64_t hiddenSize, int64_t intermediateSize, int64_t groupSize,
                           int64_t bits) {
  const int h = static_cast<int>(hiddenSize), i = static_cast<int>(intermediateSize);
  const int g = static_cast<int>(groupSize), b = static_cast<int>(bits);
  gateProj = std::make_shared<QuantizedLinear>(h, i, false, g, b, "affine");
  upProj = std::make_shared<QuantizedLinear>(h, i, false, g, b, "affine");
  downProj = std::make_shared<QuantizedLinear>(i, h, false, g, b, "affine");
  registerModule("gateProj", gateProj);
  registerModule("upProj", upProj);
  registerModule("downProj", downProj);
}

mx::array QuantizedMLP::operator()(const mx::array& x) {
  // Results are read in the order of the list: index 0 is the gate that goes through silu, index 1
  // the values it scales.
  std::vector<mx::array> gateUp = ostrel::nn::applyEach({gateProj.get(), upProj.get()}, x);
  return (*downProj)(mx::multiply(ostrel::nn::silu(gateUp[0]), gateUp[1]));
}

}  // namespace vortel_common
