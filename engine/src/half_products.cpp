#include "half_products.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "cpu.h"
#include "gemm.h"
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

using mlx::core::float32;
using mlx::core::ShapeElem;

// n 16-bit floats (bfloat16 when BF, else float16) to float32.
template <bool BF>
inline void widen16(const uint16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
#if defined(__AVX2__) && defined(__F16C__)
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if constexpr (BF) {
      _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16)));
    } else {
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
  }
#endif
  for (; i < n; ++i) {
    if constexpr (BF) {
      uint32_t u = static_cast<uint32_t>(src[i]) << 16;
      std::memcpy(dst + i, &u, sizeof u);
    } else {
      dst[i] = half_bits_to_float(src[i]);
    }
  }
}

constexpr int64_t kStrip = 512;     // elements of B widened at a time (L1)

// One row of a: a decoding step's product, whose rows of W the workers may
// read ahead of its next turn.
void read_ahead_one_row(int64_t m, const uint16_t* w, int64_t ld, int64_t n, int64_t grain) {
  if (m == 1) {
    read_ahead_next_rows(w, ld * 2, n, n, grain);
  }
}

inline void store_c(float* c, float v, float alpha, float beta) {
  *c = beta == 0.0f ? alpha * v : alpha * v + beta * *c;
}

// Calls f(std::integral_constant<int, m>) for a row count m of 1 to kFewRows,
// so the few-row kernels keep their rows' accumulators in registers.
template <typename F>
void with_row_count(int64_t m, F&& f) {
  switch (m) {
    case 1: f(std::integral_constant<int, 1>{}); break;
    case 2: f(std::integral_constant<int, 2>{}); break;
    case 3: f(std::integral_constant<int, 3>{}); break;
    case 4: f(std::integral_constant<int, 4>{}); break;
    case 5: f(std::integral_constant<int, 5>{}); break;
    case 6: f(std::integral_constant<int, 6>{}); break;
    case 7: f(std::integral_constant<int, 7>{}); break;
    default: f(std::integral_constant<int, 8>{}); break;
  }
}

// 16 weights widened in registers.
template <bool BF>
OSTREL_TARGET_AVX512 inline __m512 widen16x16(const uint16_t* src) {
  __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  if constexpr (BF) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  } else {
    return _mm512_cvtph_ps(h);
  }
}

// M rows of a against the columns [jb, je) of W^T, widening in registers.
// U independent accumulators per row keep the multiply-add chains from
// waiting on each other when M is small.
template <bool BF, int M>
OSTREL_TARGET_AVX512 void few_rows_transposed_simd(const float* a, const uint16_t* w, int64_t ld, float* c, int64_t n, int64_t k,
                              float alpha, float beta, int64_t jb, int64_t je) {
  constexpr int U = M == 1 ? 4 : M == 2 ? 2 : 1;
  const int64_t step = 16 * U;
  const int64_t full = k / step * step;
  for (int64_t j = jb; j < je; ++j) {
    const uint16_t* wr = w + j * ld;
    __m512 acc[M][U];
    for (int i = 0; i < M; ++i) {
      for (int u = 0; u < U; ++u) {
        acc[i][u] = _mm512_setzero_ps();
      }
    }
    for (int64_t t = 0; t < full; t += step) {
      for (int u = 0; u < U; ++u) {
        __m512 wv = widen16x16<BF>(wr + t + 16 * u);
        for (int i = 0; i < M; ++i) {
          acc[i][u] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(a + i * k + t + 16 * u), acc[i][u]);
        }
      }
    }
    for (int i = 0; i < M; ++i) {
      __m512 v = acc[i][0];
      for (int u = 1; u < U; ++u) {
        v = _mm512_add_ps(v, acc[i][u]);
      }
      float s = _mm512_reduce_add_ps(v);
      for (int64_t t = full; t < k; ++t) {
        float wt;
        widen16<BF>(wr + t, &wt, 1);
        s += wt * a[i * k + t];
      }
      store_c(c + i * n + j, s, alpha, beta);
    }
  }
}

// Few rows, B = W^T with W [n, ld] row-major: each output column is a dot
// product with one contiguous row of W, read once for all rows of a.
template <bool BF>
void few_rows_transposed(const float* a, int64_t m, const uint16_t* w, int64_t ld, float* c, int64_t n, int64_t k,
                         float alpha, float beta) {
  const int64_t grain = std::max<int64_t>(4, 32768 / k);
  if (cpu_target() == CpuTarget::avx512) {
  parallel_for(n, grain, [&](int64_t jb, int64_t je) {
    with_row_count(m, [&](auto rows) {
      few_rows_transposed_simd<BF, decltype(rows)::value>(a, w, ld, c, n, k, alpha, beta, jb, je);
    });
  });
  read_ahead_one_row(m, w, ld, n, grain);
  return;
  }
  parallel_for(n, grain, [&](int64_t jb, int64_t je) {
    alignas(64) float buf[kStrip];
    for (int64_t j = jb; j < je; ++j) {
      alignas(64) float lane[kFewRows][16] = {};
      float tail[kFewRows] = {};
      const uint16_t* wr = w + j * ld;
      for (int64_t k0 = 0; k0 < k; k0 += kStrip) {
        const int64_t len = std::min(kStrip, k - k0);
        widen16<BF>(wr + k0, buf, len);
        const int64_t full = len & ~int64_t{15};
        for (int64_t i = 0; i < m; ++i) {
          const float* x = a + i * k + k0;
          float* l = lane[i];
          for (int64_t t = 0; t < full; t += 16) {
            for (int q = 0; q < 16; ++q) {
              l[q] += buf[t + q] * x[t + q];
            }
          }
          for (int64_t t = full; t < len; ++t) {
            tail[i] += buf[t] * x[t];
          }
        }
      }
      for (int64_t i = 0; i < m; ++i) {
        float s = tail[i];
        for (int q = 0; q < 16; ++q) {
          s += lane[i][q];
        }
        store_c(c + i * n + j, s, alpha, beta);
      }
    }
  });
  read_ahead_one_row(m, w, ld, n, grain);
}

// Few bfloat16 rows of a against the columns of W^T (W [n, ld] bfloat16), by
// the bfloat16 dot-product instructions on W's rows as stored: each pair of
// products is exact and added in float32. Two accumulators per row keep the
// dot-product chains from waiting on each other.
template <int M>
OSTREL_TARGET_AVX512_BF16 void few_rows_bf16_dot_cols(const uint16_t* a, const uint16_t* w, int64_t ld, float* c,
                                                      int64_t n, int64_t k, float alpha, float beta, int64_t jb,
                                                      int64_t je) {
  const int64_t full = k / 64 * 64;
  const int64_t rest = k - full;
  const __mmask32 lo = rest >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((uint64_t{1} << rest) - 1);
  const __mmask32 hi = rest > 32 ? static_cast<__mmask32>((uint64_t{1} << (rest - 32)) - 1) : __mmask32{0};
  for (int64_t j = jb; j < je; ++j) {
    const uint16_t* wr = w + j * ld;
    __m512 acc[M][2];
    for (int i = 0; i < M; ++i) {
      acc[i][0] = _mm512_setzero_ps();
      acc[i][1] = _mm512_setzero_ps();
    }
    for (int64_t t = 0; t < full; t += 64) {
      const __m512bh w0 = (__m512bh)_mm512_loadu_si512(wr + t);
      const __m512bh w1 = (__m512bh)_mm512_loadu_si512(wr + t + 32);
      for (int i = 0; i < M; ++i) {
        acc[i][0] = _mm512_dpbf16_ps(acc[i][0], (__m512bh)_mm512_loadu_si512(a + i * k + t), w0);
        acc[i][1] = _mm512_dpbf16_ps(acc[i][1], (__m512bh)_mm512_loadu_si512(a + i * k + t + 32), w1);
      }
    }
    if (rest > 0) {
      // Masked loads read nothing past the row; their zeros add nothing.
      const __m512bh w0 = (__m512bh)_mm512_maskz_loadu_epi16(lo, wr + full);
      const __m512bh w1 = (__m512bh)_mm512_maskz_loadu_epi16(hi, wr + full + 32);
      for (int i = 0; i < M; ++i) {
        acc[i][0] = _mm512_dpbf16_ps(acc[i][0], (__m512bh)_mm512_maskz_loadu_epi16(lo, a + i * k + full), w0);
        acc[i][1] = _mm512_dpbf16_ps(acc[i][1], (__m512bh)_mm512_maskz_loadu_epi16(hi, a + i * k + full + 32), w1);
      }
    }
    for (int i = 0; i < M; ++i) {
      store_c(c + i * n + j, _mm512_reduce_add_ps(_mm512_add_ps(acc[i][0], acc[i][1])), alpha, beta);
    }
  }
}

void few_rows_bf16_dot(const uint16_t* a, int64_t m, const uint16_t* w, int64_t ld, float* c, int64_t n, int64_t k,
                       float alpha, float beta) {
  const int64_t grain = std::max<int64_t>(4, 32768 / k);
  parallel_for(n, grain, [&](int64_t jb, int64_t je) {
    with_row_count(m, [&](auto rows) {
      few_rows_bf16_dot_cols<decltype(rows)::value>(a, w, ld, c, n, k, alpha, beta, jb, je);
    });
  });
  read_ahead_one_row(m, w, ld, n, grain);
}

// Few rows, B [k, n] row-major: parallel over strips of output columns, each
// strip accumulating over k with its slice of B widened row by row.
template <bool BF>
void few_rows_plain(const float* a, int64_t m, const uint16_t* b, int64_t ld, float* c, int64_t n, int64_t k,
                    float alpha, float beta) {
  constexpr int64_t JB = 256;
  const int64_t strips = (n + JB - 1) / JB;
  const int64_t grain = std::max<int64_t>(1, 32768 / (k * JB));
  parallel_for(strips, grain, [&](int64_t sb, int64_t se) {
    alignas(64) float buf[JB];
    alignas(64) float acc[kFewRows][JB];
    for (int64_t s = sb; s < se; ++s) {
      const int64_t j0 = s * JB, len = std::min(JB, n - j0);
      for (int64_t i = 0; i < m; ++i) {
        std::fill(acc[i], acc[i] + len, 0.0f);
      }
      for (int64_t kk = 0; kk < k; ++kk) {
        widen16<BF>(b + kk * ld + j0, buf, len);
        for (int64_t i = 0; i < m; ++i) {
          const float xv = a[i * k + kk];
          float* r = acc[i];
          for (int64_t t = 0; t < len; ++t) {
            r[t] += xv * buf[t];
          }
        }
      }
      for (int64_t i = 0; i < m; ++i) {
        for (int64_t t = 0; t < len; ++t) {
          store_c(c + i * n + j0 + t, acc[i][t], alpha, beta);
        }
      }
    }
  });
}

// Widens columns [j0, j0 + nb) of B into `dst`: [nb, k] rows (transposed) or
// [k, nb] rows (plain).
template <bool BF>
void widen_block(const Half16Operand& h, const uint16_t* b, int64_t j0, int64_t nb, int64_t k, float* dst) {
  if (h.transposed) {
    for (int64_t j = 0; j < nb; ++j) {
      widen16<BF>(b + (j0 + j) * h.ld, dst + j * k, k);
    }
  } else {
    for (int64_t kk = 0; kk < k; ++kk) {
      widen16<BF>(b + kk * h.ld + j0, dst + kk * nb, nb);
    }
  }
}

// ---- many rows on the panel kernel: B widened straight into its layout ----

struct HalfPanel {
  const uint16_t* b;
  int64_t ld, k;
  bool transposed;
};

// 16 lanes of 32-bit words holding two 16-bit values each: the low halves
// (first) and the high halves (second) widened to float32.
template <bool BF>
OSTREL_TARGET_AVX512 inline void widen_pairs(__m512i v, __m512& lo, __m512& hi) {
  if constexpr (BF) {
    lo = _mm512_castsi512_ps(_mm512_slli_epi32(v, 16));
    hi = _mm512_castsi512_ps(_mm512_and_si512(v, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
  } else {
    lo = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(v));
    hi = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(_mm512_srli_epi32(v, 16)));
  }
}

// Columns [j0, j0 + cols) of B into dst[t * 32 + c]. B = W^T: 16 rows of W by
// 32 values are loaded as 16 x 16 words of two values each and transposed,
// so word j of the result holds values 2j and 2j + 1 of all 16 rows: two rows
// of the panel. Plain B: its rows are the panel's rows.
template <bool BF>
OSTREL_TARGET_AVX512 void pack_half_panel(const void* ctx, int64_t j0, int64_t cols, float* dst) {
  const auto& hp = *static_cast<const HalfPanel*>(ctx);
  const int64_t k = hp.k;
  if (!hp.transposed) {
    for (int64_t t = 0; t < k; ++t) {
      const uint16_t* r = hp.b + t * hp.ld + j0;
      float* o = dst + t * kPanelWidth;
      if (cols == kPanelWidth) {
        _mm512_store_ps(o, widen16x16<BF>(r));
        _mm512_store_ps(o + 16, widen16x16<BF>(r + 16));
      } else {
        widen16<BF>(r, o, cols);
      }
    }
    return;
  }
  const int64_t full = k / 32 * 32;
  for (int64_t h = 0; h * 16 < cols; ++h) {
    const int64_t live = std::min<int64_t>(16, cols - h * 16);
    const uint16_t* base = hp.b + (j0 + h * 16) * hp.ld;
    float* out = dst + h * 16;
    for (int64_t t0 = 0; t0 < full; t0 += 32) {
      __m512i r[16];
      load_transposed16(base + t0, hp.ld * 2, live, r);
      for (int j = 0; j < 16; ++j) {
        __m512 lo, hi;
        widen_pairs<BF>(r[j], lo, hi);
        _mm512_store_ps(out + (t0 + 2 * j) * kPanelWidth, lo);
        _mm512_store_ps(out + (t0 + 2 * j + 1) * kPanelWidth, hi);
      }
    }
    for (int64_t c = 0; c < live; ++c) {
      for (int64_t t = full; t < k; ++t) {
        widen16<BF>(base + c * hp.ld + t, out + t * kPanelWidth + c, 1);
      }
    }
  }
}

// Many rows: each thread widens its own blocks of B's columns into a reused
// buffer and runs a single-threaded sgemm on them, so the conversion is a
// small share of the product and nothing is converted twice.
template <bool BF>
void many_rows(const Half16Operand& h, const float* a, int64_t m, const uint16_t* b, float* c, int64_t n, int64_t k,
               float alpha, float beta) {
  if (panel_products_available()) {
    const HalfPanel ctx{b, h.ld, k, h.transposed};
    panel_gemm(m, n, k, alpha, a, k, pack_half_panel<BF>, &ctx, beta, c, n);
    return;
  }
  const int64_t nt = num_threads();
  constexpr int64_t kCap = int64_t{1} << 20;  // floats per widened block
  // Many rows: B widened once as a whole, then the float32 product's own
  // tiles, which keep every thread busy with tiles of a good shape (a block
  // per thread would be narrow and few). Up to 64 MB of widened B.
  constexpr int64_t kWholeRows = 256;
  constexpr int64_t kWholeCap = int64_t{1} << 24;
  if (k * 16 > kCap || (m >= kWholeRows && n * k <= kWholeCap)) {
    // Too deep to widen in blocks: widen all of B, then one product.
    array wide = empty({static_cast<ShapeElem>(n), static_cast<ShapeElem>(k)}, float32);
    float* dst = wide.data<float>();
    if (h.transposed) {
      parallel_for(n, std::max<int64_t>(1, 16384 / k), [&](int64_t jb, int64_t je) {
        for (int64_t j = jb; j < je; ++j) {
          widen16<BF>(b + j * h.ld, dst + j * k, k);
        }
      });
    } else {
      parallel_for(k, std::max<int64_t>(1, 16384 / n), [&](int64_t kb, int64_t ke) {
        for (int64_t kk = kb; kk < ke; ++kk) {
          widen16<BF>(b + kk * h.ld, dst + kk * n, n);
        }
      });
    }
    sgemm(false, h.transposed, m, n, k, alpha, a, k, dst, h.transposed ? k : n, beta, c, n);
    return;
  }
  // Blocks of B's columns, several per thread, each widened into the
  // thread's own buffer and multiplied there: nothing is converted twice.
  int64_t nb = std::max<int64_t>(16, (n + kPiecesPerThread * nt - 1) /
                                         (kPiecesPerThread * nt));
  nb = std::min<int64_t>((nb + 15) / 16 * 16, std::max<int64_t>(16, kCap / k / 16 * 16));
  nb = std::min(nb, n);
  const int64_t blocks = (n + nb - 1) / nb;
  parallel_for(blocks, 1, [&](int64_t bb, int64_t be) {
    float* buf = thread_scratch(nb * k, 1);
    for (int64_t blk = bb; blk < be; ++blk) {
      const int64_t j0 = blk * nb, len = std::min(nb, n - j0);
      widen_block<BF>(h, b, j0, len, k, buf);
      sgemm_tile(false, h.transposed, m, len, k, alpha, a, k, buf, h.transposed ? k : len, beta,
                                 c + j0, n);
    }
  });
}

}  // namespace

void gemm_half16(const Half16Operand& h, mlx::core::bfloat16_t* out, int64_t rows, int64_t n, int64_t k, float alpha) {
  bf16gemm_batched(false, h.transposed, 1, rows, n, k, alpha, h.a16.data<uint16_t>(), nullptr, k,
                   h.b.data<uint16_t>(), nullptr, h.ld, out, 0, n);
}

void gemm_half16(const Half16Operand& h, float* c, int64_t rows, int64_t n, int64_t k, float alpha, float beta) {
  const uint16_t* b = h.b.data<uint16_t>();
  if (h.bf16_pair) {
    bf16gemm(false, h.transposed, rows, n, k, alpha, h.a16.data<uint16_t>(), k, b, h.ld, beta, c, n);
    return;
  }
  if (h.bf16_few) {
    few_rows_bf16_dot(h.a16.data<uint16_t>(), rows, b, h.ld, c, n, k, alpha, beta);
    return;
  }
  const float* a = h.a32.data<float>();
  auto run = [&](auto bf) {
    constexpr bool BF = decltype(bf)::value;
    if (rows <= kFewRows) {
      if (h.transposed) {
        few_rows_transposed<BF>(a, rows, b, h.ld, c, n, k, alpha, beta);
      } else {
        few_rows_plain<BF>(a, rows, b, h.ld, c, n, k, alpha, beta);
      }
    } else {
      many_rows<BF>(h, a, rows, b, c, n, k, alpha, beta);
    }
  };
  if (h.bf16) {
    run(std::true_type{});
  } else {
    run(std::false_type{});
  }
}

}  // namespace ostrel::engine
