#pragma once

// float32 matrix products. Every product in the engine goes through here:
// `sgemm_tile` runs one tile single-threaded on the kernel chosen for this
// machine; `sgemm` cuts a product into tiles and hands them to the pool.
// Matrices are row-major; `ta`/`tb` read A or B transposed.

#include <cstdint>

#include "mlx/dtype.h"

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

// bfloat16 x bfloat16 products with float32 accumulation through the CPU's
// bfloat16 dot-product instructions (oneDNN's kernels). The products of two
// bfloat16 values are exact, so the result equals the float32 computation
// up to summation order. Only where bf16_products_available().
bool bf16_products_available();
void bf16gemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const uint16_t* a, int64_t lda,
              const uint16_t* b, int64_t ldb, float beta, float* c, int64_t ldc);
// Batches of them, laid out as for sgemm_batched.
void bf16gemm_batched(bool ta, bool tb, int64_t nbatch, int64_t m, int64_t n, int64_t k, float alpha,
                      const uint16_t* a, const int64_t* a_off, int64_t lda, const uint16_t* b, const int64_t* b_off,
                      int64_t ldb, float beta, float* c, int64_t c_stride, int64_t ldc);
// The same with beta 0 into bfloat16: each sum rounded once, as a float32
// result converted to bfloat16 afterwards is.
void bf16gemm_batched(bool ta, bool tb, int64_t nbatch, int64_t m, int64_t n, int64_t k, float alpha,
                      const uint16_t* a, const int64_t* a_off, int64_t lda, const uint16_t* b, const int64_t* b_off,
                      int64_t ldb, mlx::core::bfloat16_t* out, int64_t out_stride, int64_t ldo);

// Products whose B is produced on the fly, 32 columns at a time, into the
// layout the engine's own AVX-512 kernel reads: quantized or 16-bit weights
// are decoded once per panel and the panel is reused by every row of x, so
// no library repacks them again. `pack(ctx, j0, cols, dst)` writes
// dst[t * 32 + c] = B[t][j0 + c] for t < k and c < cols (cols <= 32; the
// rest of each row is zero already). Only where panel_products_available().
using PanelPack = void (*)(const void* ctx, int64_t j0, int64_t cols, float* dst);
constexpr int64_t kPanelWidth = 32;
bool panel_products_available();
// y = alpha * x[m, k] B[k, n] + beta * y (beta == 0 never reads y).
void panel_gemm(int64_t m, int64_t n, int64_t k, float alpha, const float* x, int64_t ldx, PanelPack pack,
                const void* ctx, float beta, float* y, int64_t ldy);

// The float32 tile kernels this build carries. By default both are measured
// at first use, for each layout of B (transposed, as weights are stored, or
// plain), and the faster is kept per layout; OSTREL_GEMM=openblas|onednn|panel
// picks one for both. Tests force each in turn; forcing `automatic` returns
// to the measured choice.
// `panel` (AVX-512 CPUs only) is the engine's own kernel above, taken without
// measuring for B transposed (weights as stored), whose panels it packs from
// W's rows; elsewhere, or with A transposed, it hands the tile on to the
// measured library.
enum class GemmKernel { automatic, openblas, onednn, panel };
void set_gemm_kernel(GemmKernel k);
GemmKernel gemm_kernel(bool transposed_b);  // the one in use (never automatic)
const char* gemm_kernel_name(GemmKernel k);
// Whether bfloat16 operand pairs use bf16gemm (on by default where available).
void set_bf16_products(bool on);
bool bf16_products_enabled();

}  // namespace ostrel::engine
