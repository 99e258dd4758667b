#pragma once

// float32 matrix products. Every product in the engine goes through here:
// `sgemm_tile` runs one tile single-threaded on the kernel chosen for this
// machine; `sgemm` cuts a product into tiles and hands them to the pool.
// Matrices are row-major; `ta`/`tb` read A or B transposed.

#include <cstdint>

namespace ostrel::engine {

// C = alpha * op(A) op(B) + beta * C on the calling thread. beta == 0 never
// reads C.
void sgemm_tile(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// The same product over the pool (inline when called from inside a piece).
void sgemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
           const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// `nbatch` products of one shape: matrix i of A starts at a + a_off[i], of B
// at b + b_off[i], of C at c + i * c_stride. Batches and tiles share the pool.
void sgemm_batched(bool ta, bool tb, int64_t nbatch, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                   const int64_t* a_off, int64_t lda, const float* b, const int64_t* b_off, int64_t ldb, float beta,
                   float* c, int64_t c_stride, int64_t ldc);

}  // namespace ostrel::engine
