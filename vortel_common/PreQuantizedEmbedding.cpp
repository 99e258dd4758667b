/*
 * Serves one group-wise quantized table both as a token look-up and as an output projection. The
 * constructor registers zero placeholders that fix each parameter's shape until checkpoint values
 * replace them. Look-ups always read the packed parameters, while asLinear switches to a dense
 * copy once prepareDenseLinearWeight has made one. That copy does not follow later parameter
 * changes, so prepare it after loading, or clear it and prepare it again.
 */
#include "vortel_common/PreQuantizedEmbedding.h"

#include <stdexcept>

#include <mlx/ops.h>
#include <mlx/transforms.h>

namespace vortel_common {

namespace mx = mlx::core;

namespace {

int64_t checkedBits(int64_t bits) {
  if (bits < 1 || bits > 32) {
    throw std::invalid_argument("PreQuantizedEmbedding: bits must lie in 1...32, got " +
                                std::to_string(bits));
  }
  return bits;
}

int64_t checkedGroupSize(int64_t groupSize) {
  if (groupSize < 1) {
    throw std::invalid_argument("PreQuantizedEmbedding: group size must be positive, got " +
                                std::to_string(groupSize));
  }
  return groupSize;
}

// Zeros of a shape without storage of their own: the checkpoint replaces them.
array placeholder(int64_t rows, int64_t columns, mx::Dtype dtype) {
  return mx::broadcast_to(mx::array(0.0f, dtype),
                          {static_cast<int>(rows), static_cast<int>(columns)});
}

}  // namespace

// groupSize and bits are declared before the arrays, so their checks run before the divisions
// below, which a zero would break. With 1024 dimensions, 4 bits and groups of 64, a row holds 1024
// / (32 / 4) = 128 words and 1024 / 64 = 16 scales.
PreQuantizedEmbedding::PreQuantizedEmbedding(int64_t embeddingCount, int64_t dimensions,
                                             int64_t groupSize, int64_t bits)
    : groupSize(checkedGroupSize(groupSize)),
      bits(checkedBits(bits)),
      embeddingCount(embeddingCount),
      dimensions(dimensions),
      weight(placeholder(embeddingCount, dimensions / (32 / bits), mx::uint32)),
      scales(placeholder(embeddingCount, dimensions / groupSize, mx::bfloat16)),
      biases(placeholder(embeddingCount, dimensions / groupSize, mx::bfloat16)) {
  registerParameter("weight", weight);
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze();
}

array PreQuantizedEmbedding::operator()(const array& ids) {
  mx::Shape shape = ids.shape();
  array flat = mx::flatten(ids);
  array rows = mx::dequantize(mx::take(weight, flat, 0), mx::take(scales, flat, 0),
                              mx::take(biases, flat, 0), static_cast<int>(groupSize),
                              static_cast<int>(bits), "affine");
  // The -1 lets reshape infer the row width: ids of shape [2, 5] give 10 flat rows, then [2, 5,
  // dimensions].
  shape.push_back(-1);
  return mx::reshape(rows, shape);
}

array PreQuantizedEmbedding::asLinear(const array& x) {
  if (denseLinearWeight_) return mx::matmul(x, mx::transpose(*denseLinearWeight_));
  // The true argument multiplies by the transposed table, matching the explicit transpose of the
  // dense path.
  return mx::quantized_matmul(x, weight, scales, biases, true, static_cast<int>(groupSize),
                              static_cast<int>(bits), "affine");
}

void PreQuantizedEmbedding::prepareDenseLinearWeight() {
  if (denseLinearWeight_) return;
  array dense = mx::dequantize(weight, scales, biases, static_cast<int>(groupSize),
                               static_cast<int>(bits), "affine");
  // MLX arrays are lazy; evaluating here pays for the dequantization now, not at the first
  // asLinear call.
  mx::eval(dense);
  denseLinearWeight_ = dense;
}

void PreQuantizedEmbedding::clearDenseLinearWeight() { denseLinearWeight_.reset(); }

}  // namespace vortel_common
