#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <mlx/array.h>

#include "nn/Module.h"

namespace vortel_common {

using mlx::core::array;

// A token-embedding table kept group-wise quantized exactly as the
// checkpoint stores it (affine mode: packed uint32 words, per-group scales
// and biases). Look-ups dequantize only the requested rows; the same table
// is the tied output head. A dense copy can be made once for a faster head.
class PreQuantizedEmbedding : public ostrel::nn::UnaryLayer {
 public:
  // All-zero placeholders (weight uint32, scales and biases bfloat16) that
  // the checkpoint replaces; every parameter frozen. Throws
  // std::invalid_argument for bits outside 1...32 or a group size below 1.
  PreQuantizedEmbedding(int64_t embeddingCount, int64_t dimensions, int64_t groupSize, int64_t bits);

  // Integer ids of shape S -> S + [dimensions], in the element type of scales.
  array operator()(const array& ids) override;
  // x [..., dimensions] -> one score per row, [..., embeddingCount].
  array asLinear(const array& x);

  // Dequantizes and evaluates the whole table once; later calls do nothing.
  void prepareDenseLinearWeight();
  void clearDenseLinearWeight();
  bool hasDenseLinearWeight() const { return denseLinearWeight_.has_value(); }

  std::string typeName() const override { return "PreQuantizedEmbedding"; }

  const int64_t groupSize;
  const int64_t bits;
  const int64_t embeddingCount;
  const int64_t dimensions;

  array weight;
  array scales;
  array biases;

 private:
  // Derived from the three parameters, so never listed or loaded as one.
  std::optional<array> denseLinearWeight_;
};

}  // namespace vortel_common
