/*
 * Implements dense and quantized linear layers, plus a helper that applies several quantized
 * layers to one input. A quantized layer is built on the dense base, then its weight is replaced
 * with packed data and its scales and optional biases are registered. Two similar names differ:
 * "bias" is the layer's output offset, while "biases" belongs to the quantization and goes into
 * the matrix product.
 */
#include "nn/Linear.h"

#include <mlx/ops.h>
#include <ostrel/fused.h>

#include "nn/Internal.h"

namespace ostrel::nn {

namespace mx = mlx::core;

Linear::Linear(int inputDims, int outputDims, bool bias)
    : Linear(detail::placeholder({outputDims, inputDims}),
             bias ? std::optional<array>(detail::placeholder({outputDims})) : std::nullopt) {}

Linear::Linear(array weight, std::optional<array> bias) : weight(std::move(weight)), bias(std::move(bias)) {
  registerParameter("weight", this->weight);
  registerParameter("bias", this->bias);
}

array Linear::operator()(const array& x) {
  array y = detail::linearProduct(x, weight);
  return bias ? mx::add(y, *bias) : y;
}

std::pair<int, int> Linear::shape() const { return {weight.shape(0), weight.shape(1)}; }

namespace {

// Zero placeholders of the quantized shapes and types of a [rows, cols]
// matrix; quantizing one row checks the settings and gives the types.
std::vector<array> quantizedPlaceholders(int rows, int cols, int groupSize, int bits, const std::string& mode) {
  std::vector<array> row = mx::quantize(detail::placeholder({1, cols}), groupSize, bits, mode);
  std::vector<array> out;
  for (const auto& part : row) {
    out.push_back(detail::placeholder({rows, part.shape(1)}, 0.0f, part.dtype()));
  }
  return out;
}

}  // namespace

// The base gets a weight of the packed width, 512 * 4 / 32 = 64 words for 512 inputs at 4 bits;
// the body then swaps in the shapes and types that MLX itself reports.
QuantizedLinear::QuantizedLinear(int inputDims, int outputDims, bool bias, int groupSize, int bits,
                                 const std::string& mode)
    : Linear(detail::placeholder({outputDims, inputDims * bits / 32}, 0.0f, mx::uint32),
             bias ? std::optional<array>(detail::placeholder({outputDims})) : std::nullopt),
      Quantized(groupSize, bits, mode),
      scales(detail::placeholder({0})) {
  auto parts = quantizedPlaceholders(outputDims, inputDims, groupSize, bits, mode);
  weight = parts[0];
  scales = parts[1];
  if (parts.size() > 2) biases = parts[2];
  registerQuantized();
}

QuantizedLinear::QuantizedLinear(const Linear& linear, int groupSize, int bits, const std::string& mode)
    : Linear(linear.weight, linear.bias), Quantized(groupSize, bits, mode), scales(detail::placeholder({0})) {
  auto parts = mx::quantize(linear.weight, groupSize, bits, mode);
  weight = parts[0];
  scales = parts[1];
  if (parts.size() > 2) biases = parts[2];
  registerQuantized();
}

// Called at the end of both constructors, once the arrays are in place; "weight" and "bias" were
// registered by the base.
void QuantizedLinear::registerQuantized() {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze();
}

array QuantizedLinear::operator()(const array& x) {
  array y = mx::quantized_matmul(x, weight, scales, biases, true, groupSize(), bits(), mode());
  return bias ? mx::add(y, *bias) : y;
}

std::pair<int, int> QuantizedLinear::shape() const {
  // Undoes the packing: 64 words * 32 / 4 bits = 512 inputs. The product is taken in 64 bits so
  // that a wide layer cannot overflow int.
  return {weight.shape(0), static_cast<int>(static_cast<int64_t>(weight.shape(1)) * 32 / bits())};
}

std::vector<array> applyEach(const std::vector<QuantizedLinear*>& layers, const array& x) {
  // An empty list starts as false, so layers[0] is not read and an empty result is returned.
  bool together = !layers.empty();
  for (const QuantizedLinear* l : layers) {
    // One differing group size, bit width or mode sends the whole list down the one-by-one path.
    together = together && l->groupSize() == layers[0]->groupSize() && l->bits() == layers[0]->bits() &&
               l->mode() == layers[0]->mode();
  }
  std::vector<array> out;
  if (!together) {
    for (QuantizedLinear* l : layers) out.push_back((*l)(x));
    return out;
  }
  std::vector<array> w, scales;
  std::vector<std::optional<array>> biases;
  for (const QuantizedLinear* l : layers) {
    w.push_back(l->weight);
    scales.push_back(l->scales);
    biases.push_back(l->biases);
  }
  out = ostrel::fused::quantized_matmuls(x, w, scales, biases, layers[0]->groupSize(), layers[0]->bits(),
                                         layers[0]->mode());
  for (size_t i = 0; i < layers.size(); ++i) {
    // The joint product leaves out the output offsets, so they are added per layer, as operator()
    // would.
    if (layers[i]->bias) out[i] = mx::add(out[i], *layers[i]->bias);
  }
  return out;
}

}  // namespace ostrel::nn
