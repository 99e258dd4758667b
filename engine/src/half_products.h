#pragma once

// Products whose right operand is a 2-D bfloat16 or float16 matrix, read in
// place: a few rows against the weights widened in registers, many rows
// against blocks of them widened once, or both operands bfloat16 through the
// bfloat16 dot-product kernels.

#include <cstdint>

#include "internal.h"

namespace ostrel::engine {

constexpr int64_t kFewRows = 8;  // up to this many rows: the direct kernel

// A 2-D 16-bit right operand read in place: either row-major [k, n] or the
// transpose of a row-major [n, k] weight (x @ W^T), with its row stride.
struct Half16Operand {
  bool active = false;
  bool transposed = false;  // columns of B are contiguous rows of W
  bool bf16 = true;
  int64_t ld = 0;
  array a32 = array(0.0f);  // the left operand, float32 row-contiguous
  array b = array(0.0f);
  // Both operands bfloat16 with many rows: the bfloat16 dot-product kernels,
  // on the left operand as it is (row-contiguous bfloat16).
  bool bf16_pair = false;
  // Both bfloat16 with few rows and B = W^T: the dot-product instructions
  // directly on W's rows, A kept in a16.
  bool bf16_few = false;
  array a16 = array(0.0f);
};

// C[rows, n] = alpha * A @ B + beta * C with B the 16-bit operand.
void gemm_half16(const Half16Operand& h, float* c, int64_t rows, int64_t n, int64_t k, float alpha, float beta);
// A bfloat16 pair's product (h.bf16_pair) straight into bfloat16, beta 0.
void gemm_half16(const Half16Operand& h, mlx::core::bfloat16_t* out, int64_t rows, int64_t n, int64_t k, float alpha);

}  // namespace ostrel::engine
