#include "gemm.h"

#include <cblas.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <utility>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dnnl.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu.h"
#include "elementwise.h"
#include "internal.h"
#include "thread_pool.h"
#include "transpose16.h"

// GCC 12's AVX-512 headers build their "undefined" vectors from themselves,
// which the uninitialized-use warnings report at every inlined use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace ostrel::engine {

namespace {

// OpenBLAS (the OpenMP build) and oneDNN open an OpenMP team unless the
// calling thread's count is 1; every thread that runs a tile holds it there,
// so they only ever run on the thread the pool gave them.
void hold_openmp_to_one_thread() {
  thread_local const bool held = (omp_set_num_threads(1), true);
  (void)held;
}

void blas_tile(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
               const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  hold_openmp_to_one_thread();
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

// ---- oneDNN's matmul primitive on one tile ----
//
// Primitives are made once per tile geometry and kept; the library runs
// them on the calling thread (its OpenMP team is limited to one thread on
// every thread that calls it) with a scratchpad of that thread's own.

// All 64-bit fields: no padding, so bytes compare and hash as the values.
struct DnnlKey {
  int64_t m, n, k, lda, ldb, ldc, ta, tb, bf16;
  float alpha, beta;
  bool operator==(const DnnlKey& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(DnnlKey) == 9 * sizeof(int64_t) + 2 * sizeof(float));

struct DnnlKeyHash {
  size_t operator()(const DnnlKey& k) const {
    size_t h = 1469598103934665603ull;
    const auto* p = reinterpret_cast<const unsigned char*>(&k);
    for (size_t i = 0; i < sizeof k; ++i) {
      h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
  }
};

struct DnnlMatmul {
  dnnl::matmul prim;
  dnnl::memory::desc a, b, c, scratch;
};

dnnl::engine& dnnl_engine() {
  static dnnl::engine* e = new dnnl::engine(dnnl::engine::kind::cpu, 0);
  return *e;
}

// Tile geometries seen by a long-running service grow with the lengths of
// its inputs: past this many kept primitives the cache starts over (a
// primitive in use lives on with its callers).
constexpr size_t kMaxPrimitives = 512;

std::shared_ptr<const DnnlMatmul> dnnl_matmul(const DnnlKey& key) {
  static std::mutex mu;
  static auto* cache = new std::unordered_map<DnnlKey, std::shared_ptr<const DnnlMatmul>, DnnlKeyHash>();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache->find(key);
    if (it != cache->end()) {
      return it->second;
    }
  }
  using dt = dnnl::memory::data_type;
  using dims = dnnl::memory::dims;
  const dt in = key.bf16 ? dt::bf16 : dt::f32;
  auto d = std::make_shared<DnnlMatmul>();
  d->a = dnnl::memory::desc({key.m, key.k}, in, key.ta ? dims{1, key.lda} : dims{key.lda, 1});
  d->b = dnnl::memory::desc({key.k, key.n}, in, key.tb ? dims{1, key.ldb} : dims{key.ldb, 1});
  d->c = dnnl::memory::desc({key.m, key.n}, dt::f32, dims{key.ldc, 1});
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (key.alpha != 1.0f) {
    attr.set_output_scales(0, {key.alpha});
  }
  if (key.beta != 0.0f) {
    dnnl::post_ops po;
    po.append_sum(key.beta);
    attr.set_post_ops(po);
  }
  dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(d->a, d->b, d->c), attr, dnnl_engine());
  d->scratch = pd.scratchpad_desc();
  d->prim = dnnl::matmul(pd);
  std::lock_guard<std::mutex> lock(mu);
  if (cache->size() >= kMaxPrimitives) {
    cache->clear();
  }
  return cache->emplace(key, std::move(d)).first->second;
}

void dnnl_run(const DnnlKey& key, const void* a, const void* b, float* c) {
  hold_openmp_to_one_thread();
  thread_local std::unique_ptr<dnnl::stream> stream;
  thread_local std::vector<char> scratch;
  if (!stream) {
    stream = std::make_unique<dnnl::stream>(dnnl_engine());
  }
  const std::shared_ptr<const DnnlMatmul> held = dnnl_matmul(key);
  const DnnlMatmul& mm = *held;
  const size_t need = mm.scratch.get_size();
  if (scratch.size() < need + 64) {
    scratch.resize(need + 64);
  }
  dnnl::engine& e = dnnl_engine();
  dnnl::memory am(mm.a, e, const_cast<void*>(a));
  dnnl::memory bm(mm.b, e, const_cast<void*>(b));
  dnnl::memory cm(mm.c, e, c);
  std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, bm}, {DNNL_ARG_DST, cm}};
  if (need > 0) {
    void* sp = scratch.data() + (64 - reinterpret_cast<uintptr_t>(scratch.data()) % 64) % 64;
    args.emplace(DNNL_ARG_SCRATCHPAD, dnnl::memory(mm.scratch, e, sp));
  }
  mm.prim.execute(*stream, args);
  stream->wait();
}

void dnnl_tile(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
               const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  dnnl_run({m, n, k, lda, ldb, ldc, ta, tb, false, alpha, beta}, a, b, c);
}

// ---- choosing the float32 tile kernel ----

using TileFn = void (*)(bool, bool, int64_t, int64_t, int64_t, float, const float*, int64_t, const float*, int64_t,
                        float, float*, int64_t);

// A kernel forced by set_gemm_kernel, or automatic.
std::atomic<int> g_forced{static_cast<int>(GemmKernel::automatic)};

void panel_tile(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

TileFn tile_fn(GemmKernel k) {
  return k == GemmKernel::onednn ? dnnl_tile : k == GemmKernel::panel ? panel_tile : blas_tile;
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

// C = alpha * op(A) * op(B) + beta * C for each of nbatch products, cut into
// tiles for the pool; each tile runs on `tile`.
template <typename T, typename C, typename Tile>
void tiled_product(Tile&& tile, bool ta, bool tb, int64_t nbatch, int64_t m, int64_t n, int64_t k, float alpha,
                   const T* a, const int64_t* a_off, int64_t lda, const T* b, const int64_t* b_off, int64_t ldb,
                   float beta, C* c, int64_t c_stride, int64_t ldc) {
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
      const T* ap = a + (a_off ? a_off[bi] : 0) + (ta ? i0 : i0 * lda);
      const T* bp = b + (b_off ? b_off[bi] : 0) + (tb ? j0 * ldb : j0);
      tile(ta, tb, rows, cols, k, alpha, ap, lda, bp, ldb, beta, c + bi * c_stride + i0 * ldc + j0, ldc);
    }
  });
  if (m == 1 && nbatch == 1 && tb) {
    // A decoding step's product with weights stored as [out, in]: its tiles
    // are runs of W's rows.
    read_ahead_next_rows(b, ldb * static_cast<int64_t>(sizeof(T)), n, total, grain);
  }
}

// Both candidates on a whole product (the pool's tiles, all threads at
// once) for one layout of B: a short input's product with weights stored as
// [out, in], or a long plain [K, N] one. One library can lead on one layout
// and trail on the other, one that is fastest on a single tile of an idle
// core is not always fastest when every core shares the caches and memory,
// and oneDNN's plain-B tiles slow down on buffers aligned as the engine's
// arrays are: so the operands are engine arrays. Runs alternate so that
// other load on the machine hits both alike; other load only ever slows a
// run down, so each candidate keeps its best.
GemmKernel measure_kernels(bool tb) {
  const int M = tb ? 128 : 768, N = 2048, K = 1024;
  constexpr int kRounds = 4;
  array a = empty({M, K}, mlx::core::float32), b = empty({tb ? N : K, tb ? K : N}, mlx::core::float32);
  array c = empty({M, N}, mlx::core::float32);
  float* pa = a.data<float>();
  float* pb = b.data<float>();
  for (int64_t i = 0; i < int64_t{M} * K; ++i) pa[i] = static_cast<float>(i % 17) * 0.01f;
  for (int64_t i = 0; i < int64_t{N} * K; ++i) pb[i] = static_cast<float>(i % 13) * 0.01f;
  double best[2] = {1e30, 1e30};
  const GemmKernel cand[2] = {GemmKernel::openblas, GemmKernel::onednn};
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const TileFn fn = tile_fn(cand[i]);
      std::atomic<bool> failed{false};
      auto guarded = [&](auto... args) {
        try {
          fn(args...);
        } catch (const std::exception&) {
          failed = true;
        }
      };
      const auto t0 = std::chrono::steady_clock::now();
      tiled_product(guarded, false, tb, 1, M, N, K, 1.0f, pa, nullptr, K, pb, nullptr, tb ? K : N, 0.0f,
                    c.data<float>(), 0, N);
      if (failed) {
        continue;  // a kernel that cannot run here is never chosen
      }
      best[i] = std::min(best[i], std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  return best[1] < best[0] ? GemmKernel::onednn : GemmKernel::openblas;
}

// The kernel for products whose B is transposed (tb) or plain: OSTREL_GEMM,
// else measured once per layout at first use.
GemmKernel measured_kernel(bool tb) {
  static GemmKernel chosen[2];
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string env = std::getenv("OSTREL_GEMM") != nullptr ? std::getenv("OSTREL_GEMM") : "";
    for (int t = 0; t < 2; ++t) {
      chosen[t] = env == "openblas" ? GemmKernel::openblas
                  : env == "onednn"   ? GemmKernel::onednn
                  : env == "panel"    ? GemmKernel::panel
                  : t == 1 && panel_products_available() ? GemmKernel::panel
                                                          : measure_kernels(t == 1);
    }
  });
  return chosen[tb ? 1 : 0];
}

GemmKernel resolve_kernel(bool tb) {
  const int forced = g_forced.load(std::memory_order_acquire);
  return forced != static_cast<int>(GemmKernel::automatic) ? static_cast<GemmKernel>(forced) : measured_kernel(tb);
}

std::atomic<bool> g_bf16_on{true};

// ---- the panel kernel ----

// MR rows of x against one packed panel of 32 columns over all of k: the
// 2 * MR accumulators stay in registers for the whole sum, each column's sum
// runs in order of k, and the panel streams from the core's cache once per
// MR rows.
constexpr int kPanelRows = 12;

// Lane masks of a panel row's two vectors holding `cols` live columns.
inline void panel_masks(int64_t cols, __mmask16& m0, __mmask16& m1) {
  m0 = cols >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << cols) - 1);
  m1 = cols >= 32 ? __mmask16(0xFFFF) : cols > 16 ? static_cast<__mmask16>((1u << (cols - 16)) - 1) : __mmask16(0);
}

template <int MR>
OSTREL_TARGET_AVX512 void panel_rows(const float* x, int64_t ldx, const float* p, int64_t k, float alpha,
                                     float beta, float* y, int64_t ldy, int64_t cols) {
  __m512 acc[MR][2];
  for (int i = 0; i < MR; ++i) {
    acc[i][0] = _mm512_setzero_ps();
    acc[i][1] = _mm512_setzero_ps();
  }
#pragma GCC unroll 2
  for (int64_t t = 0; t < k; ++t) {
    const __m512 b0 = _mm512_load_ps(p + t * kPanelWidth);
    const __m512 b1 = _mm512_load_ps(p + t * kPanelWidth + 16);
    for (int i = 0; i < MR; ++i) {
      const __m512 a = _mm512_set1_ps(x[i * ldx + t]);
      acc[i][0] = _mm512_fmadd_ps(a, b0, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(a, b1, acc[i][1]);
    }
  }
  __mmask16 m0, m1;
  panel_masks(cols, m0, m1);
  const __m512 va = _mm512_set1_ps(alpha), vb = _mm512_set1_ps(beta);
  for (int i = 0; i < MR; ++i) {
    float* r = y + i * ldy;
    __m512 v0 = _mm512_mul_ps(va, acc[i][0]);
    __m512 v1 = _mm512_mul_ps(va, acc[i][1]);
    if (beta != 0.0f) {
      v0 = _mm512_add_ps(v0, _mm512_mul_ps(vb, _mm512_maskz_loadu_ps(m0, r)));
      v1 = _mm512_add_ps(v1, _mm512_mul_ps(vb, _mm512_maskz_loadu_ps(m1, r + 16)));
    }
    _mm512_mask_storeu_ps(r, m0, v0);
    _mm512_mask_storeu_ps(r + 16, m1, v1);
  }
}

using PanelRowsFn = void (*)(const float*, int64_t, const float*, int64_t, float, float, float*, int64_t, int64_t);

template <int... R>
constexpr std::array<PanelRowsFn, sizeof...(R)> panel_row_kernels(std::integer_sequence<int, R...>) {
  return {&panel_rows<R + 1>...};
}

// Rows [r0, r1) against one packed panel, in blocks of at most kPanelRows
// rows of near-equal size (a sliver of one or two rows would leave the
// multiply-add units waiting on their own results).
void panel_row_range(const float* x, int64_t ldx, const float* p, int64_t k, float alpha, float beta, float* y,
                     int64_t ldy, int64_t cols, int64_t r0, int64_t r1) {
  static constexpr auto kernels = panel_row_kernels(std::make_integer_sequence<int, kPanelRows>{});
  const int64_t rows = r1 - r0;
  const int64_t blocks = (rows + kPanelRows - 1) / kPanelRows;
  int64_t i = r0;
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t mr = (rows - (i - r0) + (blocks - b) - 1) / (blocks - b);
    kernels[mr - 1](x + i * ldx, ldx, p, k, alpha, beta, y + i * ldy, ldy, cols);
    i += mr;
  }
}

}  // namespace

bool panel_products_available() { return cpu_target() == CpuTarget::avx512; }

namespace {

struct F32Panel {
  const float* b;
  int64_t ldb, k;
  bool transposed;
};

// Columns [j0, j0 + cols) of a float32 B into the panel: B = W^T is read as
// 16 x 16 blocks of W transposed in registers; plain B row by row.
OSTREL_TARGET_AVX512 void pack_f32_panel(const void* ctx, int64_t j0, int64_t cols, float* dst) {
  const auto& fp = *static_cast<const F32Panel*>(ctx);
  const int64_t k = fp.k;
  if (!fp.transposed) {
    __mmask16 m0, m1;
    panel_masks(cols, m0, m1);
    for (int64_t t = 0; t < k; ++t) {
      const float* r = fp.b + t * fp.ldb + j0;
      _mm512_store_ps(dst + t * kPanelWidth, _mm512_maskz_loadu_ps(m0, r));
      _mm512_store_ps(dst + t * kPanelWidth + 16, _mm512_maskz_loadu_ps(m1, r + 16));
    }
    return;
  }
  const int64_t full = k / 16 * 16;
  for (int64_t h = 0; h * 16 < cols; ++h) {
    const int64_t live = std::min<int64_t>(16, cols - h * 16);
    const float* base = fp.b + (j0 + h * 16) * fp.ldb;
    float* out = dst + h * 16;
    for (int64_t t0 = 0; t0 < full; t0 += 16) {
      __m512i r[16];
      load_transposed16(base + t0, fp.ldb * 4, live, r);
      for (int i = 0; i < 16; ++i) {
        _mm512_store_si512(out + (t0 + i) * kPanelWidth, r[i]);
      }
    }
    for (int64_t c = 0; c < live; ++c) {
      for (int64_t t = full; t < k; ++t) {
        out[t * kPanelWidth + c] = base[c * fp.ldb + t];
      }
    }
  }
}

void panel_tile(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (ta || !panel_products_available()) {
    GemmKernel lib = measured_kernel(tb);
    tile_fn(lib == GemmKernel::panel ? GemmKernel::onednn : lib)(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c,
                                                                  ldc);
    return;
  }
  const F32Panel ctx{b, ldb, k, tb};
  panel_gemm(m, n, k, alpha, a, lda, pack_f32_panel, &ctx, beta, c, ldc);
}

}  // namespace

void panel_gemm(int64_t m, int64_t n, int64_t k, float alpha, const float* x, int64_t ldx, PanelPack pack,
                const void* ctx, float beta, float* y, int64_t ldy) {
  if (m <= 0 || n <= 0) {
    return;
  }
  if (k <= 0) {
    sgemm_tile(false, false, m, n, 0, alpha, nullptr, 1, nullptr, 1, beta, y, ldy);
    return;
  }
  const int64_t panels = (n + kPanelWidth - 1) / kPanelWidth;
  // Too few panels for the pool: the rows are cut too, each piece packing
  // its own copy of its panel (cheap next to the rows it serves).
  const int64_t want = kPiecesPerThread * num_threads();
  const int64_t row_cuts =
      std::clamp<int64_t>((want + panels - 1) / panels, 1, std::max<int64_t>(1, m / (4 * kPanelRows)));
  const int64_t cut_rows = (m + row_cuts - 1) / row_cuts;
  const int64_t pieces = panels * row_cuts;
  const int64_t piece_flops = 2 * cut_rows * kPanelWidth * k;
  const int64_t grain = std::max<int64_t>(1, kMinTileFlops / std::max<int64_t>(piece_flops, 1));
  parallel_for(pieces, grain, [&](int64_t pb, int64_t pe) {
    float* raw = thread_scratch(k * kPanelWidth + 16, 0);
    float* panel = raw + (16 - (reinterpret_cast<uintptr_t>(raw) / sizeof(float)) % 16) % 16;
    int64_t packed = -1;
    for (int64_t w = pb; w < pe; ++w) {
      const int64_t pi = w / row_cuts, rc = w % row_cuts;
      const int64_t j0 = pi * kPanelWidth, cols = std::min(kPanelWidth, n - j0);
      if (pi != packed) {
        if (cols < kPanelWidth) {
          std::memset(panel, 0, sizeof(float) * static_cast<size_t>(k * kPanelWidth));
        }
        pack(ctx, j0, cols, panel);
        packed = pi;
      }
      const int64_t r0 = rc * cut_rows, r1 = std::min(m, r0 + cut_rows);
      if (r0 < r1) {
        panel_row_range(x, ldx, panel, k, alpha, beta, y + j0, ldy, cols, r0, r1);
      }
    }
  });
}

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
  tile_fn(resolve_kernel(tb))(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void set_gemm_kernel(GemmKernel k) { g_forced.store(static_cast<int>(k), std::memory_order_release); }

GemmKernel gemm_kernel(bool transposed_b) { return resolve_kernel(transposed_b); }

const char* gemm_kernel_name(GemmKernel k) {
  switch (k) {
    case GemmKernel::openblas: return "openblas";
    case GemmKernel::onednn: return "onednn";
    case GemmKernel::panel: return "panel";
    default: return "automatic";
  }
}

bool bf16_products_available() {
  static const bool ok = [] {
    // ISA values are nested bit sets: a CPU with bfloat16 dot products has
    // all of avx512_core_bf16's bits.
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
    if ((isa & bf16) != bf16) {
      return false;
    }
    try {
      using dt = dnnl::memory::data_type;
      dnnl::memory::desc a({64, 64}, dt::bf16, dnnl::memory::dims{64, 1});
      dnnl::memory::desc b({64, 64}, dt::bf16, dnnl::memory::dims{1, 64});
      dnnl::memory::desc c({64, 64}, dt::f32, dnnl::memory::dims{64, 1});
      dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), dnnl_engine());
      // A reference implementation would be slower than widening to float32.
      return std::string(pd.impl_info_str()).rfind("ref", 0) != 0;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return ok;
}

void set_bf16_products(bool on) { g_bf16_on.store(on, std::memory_order_relaxed); }

bool bf16_products_enabled() { return g_bf16_on.load(std::memory_order_relaxed) && bf16_products_available(); }

void bf16gemm_batched(bool ta, bool tb, int64_t nbatch, int64_t m, int64_t n, int64_t k, float alpha,
                      const uint16_t* a, const int64_t* a_off, int64_t lda, const uint16_t* b, const int64_t* b_off,
                      int64_t ldb, float beta, float* c, int64_t c_stride, int64_t ldc) {
  if (nbatch <= 0 || m <= 0 || n <= 0) {
    return;
  }
  if (k <= 0) {
    for (int64_t i = 0; i < nbatch; ++i) {
      sgemm_tile(false, false, m, n, 0, alpha, nullptr, 1, nullptr, 1, beta, c + i * c_stride, ldc);
    }
    return;
  }
  auto bf16_tile = [](bool tta, bool ttb, int64_t rows, int64_t cols, int64_t depth, float al, const uint16_t* ap,
                      int64_t la, const uint16_t* bp, int64_t lb, float be, float* cp, int64_t lc) {
    dnnl_run({rows, cols, depth, la, lb, lc, tta, ttb, true, al, be}, ap, bp, cp);
  };
  tiled_product(bf16_tile, ta, tb, nbatch, m, n, k, alpha, a, a_off, lda, b, b_off, ldb, beta, c, c_stride, ldc);
}

void bf16gemm_batched(bool ta, bool tb, int64_t nbatch, int64_t m, int64_t n, int64_t k, float alpha,
                      const uint16_t* a, const int64_t* a_off, int64_t lda, const uint16_t* b, const int64_t* b_off,
                      int64_t ldb, mlx::core::bfloat16_t* out, int64_t out_stride, int64_t ldo) {
  using mlx::core::bfloat16_t;
  if (nbatch <= 0 || m <= 0 || n <= 0) {
    return;
  }
  if (k <= 0) {
    for (int64_t i = 0; i < nbatch; ++i) {
      for (int64_t r = 0; r < m; ++r) {
        std::fill_n(out + i * out_stride + r * ldo, n, bfloat16_t(0.0f));
      }
    }
    return;
  }
  // Each tile's float32 sums stay in the core's cache and are rounded into
  // the output there, instead of a pass over a float32 copy of the whole.
  auto bf16_tile = [](bool tta, bool ttb, int64_t rows, int64_t cols, int64_t depth, float al, const uint16_t* ap,
                      int64_t la, const uint16_t* bp, int64_t lb, float, mlx::core::bfloat16_t* op, int64_t lo) {
    float* sums = thread_scratch(rows * cols, 0);
    dnnl_run({rows, cols, depth, la, lb, cols, tta, ttb, true, al, 0.0f}, ap, bp, sums);
    for (int64_t r = 0; r < rows; ++r) {
      store_block(sums + r * cols, op + r * lo, cols);
    }
  };
  tiled_product(bf16_tile, ta, tb, nbatch, m, n, k, alpha, a, a_off, lda, b, b_off, ldb, 0.0f, out, out_stride, ldo);
}

void bf16gemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const uint16_t* a, int64_t lda,
              const uint16_t* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  bf16gemm_batched(ta, tb, 1, m, n, k, alpha, a, nullptr, lda, b, nullptr, ldb, beta, c, 0, ldc);
}

void sgemm_batched(bool ta, bool tb, int64_t nbatch, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                   const int64_t* a_off, int64_t lda, const float* b, const int64_t* b_off, int64_t ldb, float beta,
                   float* c, int64_t c_stride, int64_t ldc) {
  if (nbatch <= 0 || m <= 0 || n <= 0) {
    return;
  }
  tiled_product(sgemm_tile, ta, tb, nbatch, m, n, k, alpha, a, a_off, lda, b, b_off, ldb, beta, c, c_stride, ldc);
}

void sgemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
           const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  sgemm_batched(ta, tb, 1, m, n, k, alpha, a, nullptr, lda, b, nullptr, ldb, beta, c, 0, ldc);
}

}  // namespace ostrel::engine
