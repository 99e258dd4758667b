/*
 * Implements embedding tables that turn ids into rows and can also serve as an output projection.
 * The quantized variant replaces the weight its base class set up with packed data, adds scales
 * and optional biases, and passes the same group size, bits and mode to each MLX call that reads
 * them.
 */
#include "nn/Embedding.h"

#include <mlx/ops.h>

#include "nn/Internal.h"

namespace ostrel::nn {

namespace mx = mlx::core;

Embedding::Embedding(int embeddingCount, int dimensions)
    : Embedding(detail::placeholder({embeddingCount, dimensions})) {}

// The argument has been moved from by the time the body runs, so the member is the one registered.
Embedding::Embedding(array weight) : weight(std::move(weight)) { registerParameter("weight", this->weight); }

array Embedding::operator()(const array& ids) { return mx::take(weight, ids, 0); }

array Embedding::asLinear(const array& x) { return detail::linearProduct(x, weight); }

QuantizedEmbedding::QuantizedEmbedding(int embeddingCount, int dimensions, int groupSize, int bits,
                                       const std::string& mode)
    : Embedding(detail::placeholder({embeddingCount, dimensions})),
      Quantized(groupSize, bits, mode),
      scales(detail::placeholder({0})) {
  // Quantizing a single row reveals the packed widths and types without working through the full
  // table. At 4 bits and group size 64, 512 dimensions give 64 words and 8 scales per row.
  auto row = mx::quantize(detail::placeholder({1, dimensions}), groupSize, bits, mode);
  weight = detail::placeholder({embeddingCount, row[0].shape(1)}, 0.0f, row[0].dtype());
  scales = detail::placeholder({embeddingCount, row[1].shape(1)}, 0.0f, row[1].dtype());
  if (row.size() > 2) biases = detail::placeholder({embeddingCount, row[2].shape(1)}, 0.0f, row[2].dtype());
  registerQuantized();
}

QuantizedEmbedding::QuantizedEmbedding(const Embedding& embedding, int groupSize, int bits, const std::string& mode)
    : Embedding(embedding.weight), Quantized(groupSize, bits, mode), scales(detail::placeholder({0})) {
  auto parts = mx::quantize(embedding.weight, groupSize, bits, mode);
  weight = parts[0];
  scales = parts[1];
  if (parts.size() > 2) biases = parts[2];
  registerQuantized();
}

// The base constructor has already registered "weight", so only the additions follow. Freezing
// comes last to cover them too.
void QuantizedEmbedding::registerQuantized() {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze();
}

array QuantizedEmbedding::operator()(const array& ids) {
  mx::Shape outShape = ids.shape();
  // Ids are flattened so the lookup yields a plain matrix to dequantize, and only the chosen rows
  // are expanded. Ids of [2, 5] become 10 rows, then [2, 5, dims].
  array flat = mx::reshape(ids, {-1});
  std::optional<array> b;
  if (biases) b = mx::take(*biases, flat, 0);
  array rows = mx::dequantize(mx::take(weight, flat, 0), mx::take(scales, flat, 0), b, groupSize(), bits(), mode());
  outShape.push_back(rows.shape(1));
  return mx::reshape(rows, outShape);
}

array QuantizedEmbedding::asLinear(const array& x) {
  return mx::quantized_matmul(x, weight, scales, biases, true, groupSize(), bits(), mode());
}

}  // namespace ostrel::nn
