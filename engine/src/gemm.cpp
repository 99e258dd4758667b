#include "gemm.h"

#include <cblas.h>

#include <algorithm>

#include "thread_pool.h"

namespace ostrel::engine {

namespace {

// OpenBLAS runs on the caller's thread only; its own threads never start work.
const bool kBlasSingleThreaded = [] {
  openblas_set_num_threads(1);
  return true;
}();

void blas_tile(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
               const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (m == 1) {
    // One row: a matrix-vector product reads B once.
    const int incx = ta ? static_cast<int>(lda) : 1;
    if (tb) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(k), alpha, b,
                  static_cast<int>(ldb), a, incx, beta, c, 1);
    } else {
      cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(k), static_cast<int>(n), alpha, b,
                  static_cast<int>(ldb), a, incx, beta, c, 1);
    }
    return;
  }
  cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, static_cast<int>(m),
              static_cast<int>(n), static_cast<int>(k), alpha, a, static_cast<int>(lda), b, static_cast<int>(ldb),
              beta, c, static_cast<int>(ldc));
}

// Tiles of C: whole rows up to kRowTile, columns cut so that a product has
// several tiles per thread, in multiples of 16 and at least 64 wide.
constexpr int64_t kRowTile = 192;
constexpr int64_t kMinTileFlops = int64_t{1} << 18;

struct Tiling {
  int64_t mb, nb, row_blocks, col_blocks;
  int64_t tiles() const { return row_blocks * col_blocks; }
};

Tiling plan_tiles(int64_t nbatch, int64_t m, int64_t n, int64_t k) {
  Tiling t;
  t.mb = m <= kRowTile ? m : (m <= 2 * kRowTile ? (m + 1) / 2 : 128);
  t.row_blocks = (m + t.mb - 1) / t.mb;
  const int64_t want = kPiecesPerThread * num_threads();
  int64_t cols_wanted = std::max<int64_t>(1, (want + nbatch * t.row_blocks - 1) / (nbatch * t.row_blocks));
  int64_t nb = (n + cols_wanted - 1) / cols_wanted;
  nb = (nb + 15) / 16 * 16;
  nb = std::clamp<int64_t>(nb, 64, 512);
  // Tiles too small to pay for their call stay whole.
  while (nb < n && 2 * t.mb * nb * k < kMinTileFlops) {
    nb *= 2;
  }
  t.nb = std::min(nb, std::max<int64_t>(n, 1));
  t.col_blocks = (n + t.nb - 1) / t.nb;
  return t;
}

}  // namespace

void sgemm_tile(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (m <= 0 || n <= 0) {
    return;
  }
  if (k <= 0) {
    // An empty sum: only the beta term remains.
    for (int64_t i = 0; i < m; ++i) {
      float* r = c + i * ldc;
      for (int64_t j = 0; j < n; ++j) {
        r[j] = beta == 0.0f ? 0.0f : beta * r[j];
      }
    }
    return;
  }
  blas_tile(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void sgemm_batched(bool ta, bool tb, int64_t nbatch, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                   const int64_t* a_off, int64_t lda, const float* b, const int64_t* b_off, int64_t ldb, float beta,
                   float* c, int64_t c_stride, int64_t ldc) {
  if (nbatch <= 0 || m <= 0 || n <= 0) {
    return;
  }
  const Tiling t = plan_tiles(nbatch, m, n, k);
  const int64_t per_batch = t.tiles();
  const int64_t total = nbatch * per_batch;
  const int64_t tile_flops = 2 * t.mb * t.nb * std::max<int64_t>(k, 1);
  const int64_t grain = std::max<int64_t>(1, kMinTileFlops / std::max<int64_t>(tile_flops, 1));
  parallel_for(total, grain, [&](int64_t tb0, int64_t te) {
    for (int64_t w = tb0; w < te; ++w) {
      // Neighbouring tiles share a column block of B.
      const int64_t bi = w / per_batch;
      const int64_t r = w % per_batch;
      const int64_t rb = r % t.row_blocks, cb = r / t.row_blocks;
      const int64_t i0 = rb * t.mb, j0 = cb * t.nb;
      const int64_t rows = std::min(t.mb, m - i0), cols = std::min(t.nb, n - j0);
      const float* ap = a + (a_off ? a_off[bi] : 0) + (ta ? i0 : i0 * lda);
      const float* bp = b + (b_off ? b_off[bi] : 0) + (tb ? j0 * ldb : j0);
      sgemm_tile(ta, tb, rows, cols, k, alpha, ap, lda, bp, ldb, beta, c + bi * c_stride + i0 * ldc + j0, ldc);
    }
  });
}

void sgemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
           const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  sgemm_batched(ta, tb, 1, m, n, k, alpha, a, nullptr, lda, b, nullptr, ldb, beta, c, 0, ldc);
}

}  // namespace ostrel::engine
