#pragma once

// The CPU kernels of group-wise quantization in MLX's storage format: each
// row of the packed matrix is a little-endian bit stream of `bits`-wide
// codes, with one scale (and, in affine mode, one bias) per group of
// `group_size` codes.

#include <cstdint>

#include "internal.h"

namespace ostrel::engine {

struct QuantSpec {
  int group = 64;
  int bits = 4;
  bool mxfp4 = false;
};

// Quantizes `rows` rows of `cols` float32 weights: packed words, and
// float32 scales and biases (affine) or E8M0 scale bytes (mxfp4). `wt` is
// the weights' own type, whose rounding the mxfp4 steps follow.
void quantize_rows(const float* src, int64_t rows, int64_t cols, const QuantSpec& q, Dtype wt, uint32_t* packed,
                   float* scales, float* biases, uint8_t* scales_u8);

// Dequantizes `rows` packed rows (scales and biases of type `st`) into `out`
// of type `out_t`, computed in float32 and rounded once.
void dequantize_rows(const uint32_t* w, const void* scales, const void* biases, Dtype st, const QuantSpec& q,
                     int64_t rows, int64_t cols, void* out, Dtype out_t);

// y[M, N] = x[M, K] times the dequantized matrix: transposed (the packed
// matrix has `n_or_k` = N rows of K = cols codes) or not (K = n_or_k rows of
// N = cols codes). `words` packed words per row.
void quantized_product(const float* x, int64_t M, const uint32_t* w, const void* scales, const void* biases, Dtype st,
                       const QuantSpec& q, int64_t cols, int64_t words, bool transpose, int64_t n_or_k, float* y);

// Below this many rows of x a transposed product streams the packed rows once
// for all of them.
inline constexpr int64_t kStreamedRowLimit = 8;

// One packed matrix (transposed, n rows) of quantized_products and its output.
struct PackedRows {
  const uint32_t* w;
  const void* scales;
  const void* biases;
  int64_t n;
  float* y;
};
inline constexpr size_t kMaxPackedSets = 8;

// quantized_product(x, M, set.w, ..., transpose = true, set.n, set.y) for each
// matrix, all of `cols` codes in `words` words per row with scales of type st.
// With few rows of x they run as one parallel pass.
void quantized_products(const float* x, int64_t M, const PackedRows* sets, size_t n_sets, Dtype st,
                        const QuantSpec& q, int64_t cols, int64_t words);

}  // namespace ostrel::engine
