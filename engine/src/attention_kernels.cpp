#include "attention_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "cpu.h"
#include "gemm.h"
#include "kernel_util.h"

namespace ostrel::engine {

namespace {

using mlx::core::bfloat16;
using mlx::core::complex64;
using mlx::core::float16;
using mlx::core::float32;

char* bytes_of(array& a) { return static_cast<char*>(static_cast<void*>(a.data<uint8_t>())); }

// A float32 view of a rank-4 operand whose rows (last axis) are contiguous:
// the operand itself when it already is float32 with unit last stride (a
// transposed [B, L, H, D] view needs no copy), else a contiguous copy.
struct Rows4 {
  array keep;
  const float* base;
  int64_t sb, sh, sl;
};

Rows4 rows_of(const array& a) {
  if (a.dtype() == float32 && (a.strides()[3] == 1 || a.shape(3) == 1) && a.strides()[2] >= std::max(a.shape(3), 1) &&
      a.strides()[2] <= INT32_MAX) {
    return {a, a.data<float>(), a.strides()[0], a.strides()[1], a.strides()[2]};
  }
  array c = contiguous_as(a, float32);
  const int64_t d = a.shape(3);
  const int64_t l = a.shape(2);
  return {c, c.data<float>(), a.shape(1) * l * d, l * d, std::max<int64_t>(d, 1)};
}

// ---- few queries against 16-bit keys and values, read in place ----
//
// A decoding step asks one query row (or a few) of a long cache of bfloat16
// or float16 keys and values. Converting the whole cache to float32 at every
// step would cost more than the attention itself, so each key and value row
// is widened as it is read, once for all query heads that share it.

constexpr int64_t kFewQueries = 8;

bool few_queries_in_place(const array& k, const array& v, int64_t lq) {
  auto sixteen = [](const array& a) { return a.dtype() == bfloat16 || a.dtype() == float16; };
  auto unit_rows = [](const array& a) { return a.strides()[3] == 1 || a.shape(3) == 1; };
  return lq <= kFewQueries && (sixteen(k) || sixteen(v)) && k.dtype() != complex64 && v.dtype() != complex64 &&
         unit_rows(k) && unit_rows(v);
}

// One row of `a` (strides in elements, last axis contiguous) as float32.
inline void widen_row(const array& a, const char* base, int64_t off, int64_t n, float* dst) {
  const char* p = base + off * static_cast<int64_t>(a.itemsize());
  if (a.dtype() == float32) {
    std::memcpy(dst, p, sizeof(float) * static_cast<size_t>(n));
  } else {
    ostrel::engine::convert(p, a.dtype(), dst, float32, static_cast<size_t>(n));
  }
}

// Eight elements of a key or value row as float32.
template <typename T>
inline __m256 load8(const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm256_loadu_ps(p);
  } else if constexpr (std::is_same_v<T, bfloat16_t>) {
    const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(h, 16));
  } else {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
}

// The few-query kernel's two passes over one (batch, kv head) in vector
// registers, for heads of whole 16-lane (keys) and 64-float (values) blocks.
// Each sum keeps the order of the scalar loops (16 lanes added in order, a
// plain multiply then add), so results are the same to the bit.
// Transposes eight vectors: lane l of out[i] is lane i of in[l].
__attribute__((always_inline)) inline void transpose8(__m256 (&v)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
  const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
  const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Lanes [half * 8, half * 8 + 8) of the 16-lane sums of q with eight keys.
template <typename T>
inline void eight_key_lanes(const T* k, int64_t ks, int64_t dk, const float* qp, int half, __m256 (&a)[8]) {
  for (int u = 0; u < 8; ++u) {
    a[u] = _mm256_setzero_ps();
  }
  for (int64_t i = half * 8; i < dk; i += 16) {
    const __m256 qv = _mm256_loadu_ps(qp + i);
    for (int u = 0; u < 8; ++u) {
      a[u] = _mm256_add_ps(a[u], _mm256_mul_ps(qv, load8(k + u * ks + i)));
    }
  }
  transpose8(a);
}

template <typename T>
void few_query_scores(const T* k, int64_t ks, int64_t lk, int64_t dk, const float* q, int64_t rows,
                      float scale, float* krow, float* scores, int64_t ld) {
  // Eight keys at a time: their 16 lane sums, transposed, add up in lane
  // order for all eight at once.
  const int64_t full = lk / 8 * 8;
  const __m256 sv = _mm256_set1_ps(scale);
  for (int64_t j = 0; j < full; j += 8) {
    for (int64_t r = 0; r < rows; ++r) {
      __m256 lo[8], hi[8];
      eight_key_lanes(k + j * ks, ks, dk, q + r * dk, 0, lo);
      eight_key_lanes(k + j * ks, ks, dk, q + r * dk, 1, hi);
      __m256 total = _mm256_setzero_ps();
      for (int l = 0; l < 8; ++l) {
        total = _mm256_add_ps(total, lo[l]);
      }
      for (int l = 0; l < 8; ++l) {
        total = _mm256_add_ps(total, hi[l]);
      }
      _mm256_storeu_ps(scores + r * ld + j, _mm256_mul_ps(sv, total));
    }
  }
  for (int64_t j = full; j < lk; ++j) {
    const T* kr = k + j * ks;
    for (int64_t i = 0; i < dk; i += 8) {
      _mm256_storeu_ps(krow + i, load8(kr + i));
    }
    for (int64_t r = 0; r < rows; ++r) {
      const float* qp = q + r * dk;
      __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
      for (int64_t i = 0; i < dk; i += 16) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(qp + i), _mm256_loadu_ps(krow + i)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(qp + i + 8), _mm256_loadu_ps(krow + i + 8)));
      }
      alignas(32) float lane[16];
      _mm256_store_ps(lane, a0);
      _mm256_store_ps(lane + 8, a1);
      float total = 0.f;
      for (int l = 0; l < 16; ++l) {
        total += lane[l];
      }
      scores[r * ld + j] = scale * total;
    }
  }
}

template <typename T>
void few_query_values(const T* v, int64_t vs, int64_t lk, int64_t dv, const float* scores, int64_t rows, float* acc) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* p = scores + r * lk;
    for (int64_t c = 0; c < dv; c += 64) {
      __m256 a[8];
      for (int u = 0; u < 8; ++u) {
        a[u] = _mm256_setzero_ps();
      }
      for (int64_t j = 0; j < lk; ++j) {
        const __m256 pj = _mm256_set1_ps(p[j]);
        const T* vr = v + j * vs + c;
        for (int u = 0; u < 8; ++u) {
          a[u] = _mm256_add_ps(a[u], _mm256_mul_ps(pj, load8(vr + 8 * u)));
        }
      }
      for (int u = 0; u < 8; ++u) {
        _mm256_storeu_ps(acc + r * dv + c + 8 * u, a[u]);
      }
    }
  }
}

// ---- The same two passes on AVX-512 ----
//
// Sixteen lanes hold what the AVX2 passes keep in two eight-lane halves, and
// each key or value row is widened once for a pair of query rows, so the sums
// (and the results) are the same to the bit.

template <typename T>
OSTREL_TARGET_AVX512 inline __m512 load16(const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm512_loadu_ps(p);
  } else if constexpr (std::is_same_v<T, bfloat16_t>) {
    const __m512i h = _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xFFFF, h, 16));
  } else {
    return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
}

// Eight keys' scores from their 16-lane sums: lanes added in order, as the
// AVX2 pass adds its transposed halves.
OSTREL_TARGET_AVX512 __attribute__((always_inline)) inline __m256 ordered_lane_sums(const __m512 (&acc)[8]) {
  __m256 lo[8], hi[8];
  for (int u = 0; u < 8; ++u) {
    lo[u] = _mm512_maskz_extractf32x8_ps(0xFF, acc[u], 0);
    hi[u] = _mm512_maskz_extractf32x8_ps(0xFF, acc[u], 1);
  }
  transpose8(lo);
  transpose8(hi);
  __m256 total = _mm256_setzero_ps();
  for (int l = 0; l < 8; ++l) {
    total = _mm256_add_ps(total, lo[l]);
  }
  for (int l = 0; l < 8; ++l) {
    total = _mm256_add_ps(total, hi[l]);
  }
  return total;
}

// Scores of `pair` (1 or 2) query rows against keys j ..< j + 8.
template <typename T, int kPair>
OSTREL_TARGET_AVX512 inline void eight_keys_wide(const T* k, int64_t ks, int64_t dk, const float* q, float scale,
                                                 float* s0, float* s1) {
  __m512 a0[8], a1[8];
  for (int u = 0; u < 8; ++u) {
    a0[u] = _mm512_setzero_ps();
    a1[u] = _mm512_setzero_ps();
  }
  // dk >= 16; written so the compiler sees it, or it keeps the zeroed sums
  // in memory for a loop that never runs.
  int64_t i = 0;
  do {
    const __m512 q0 = _mm512_loadu_ps(q + i);
    const __m512 q1 = kPair == 2 ? _mm512_loadu_ps(q + dk + i) : q0;
    for (int u = 0; u < 8; ++u) {
      const __m512 kv = load16(k + u * ks + i);
      a0[u] = _mm512_add_ps(a0[u], _mm512_mul_ps(q0, kv));
      if constexpr (kPair == 2) {
        a1[u] = _mm512_add_ps(a1[u], _mm512_mul_ps(q1, kv));
      }
    }
    i += 16;
  } while (i < dk);
  const __m256 sv = _mm256_set1_ps(scale);
  _mm256_storeu_ps(s0, _mm256_mul_ps(sv, ordered_lane_sums(a0)));
  if constexpr (kPair == 2) {
    _mm256_storeu_ps(s1, _mm256_mul_ps(sv, ordered_lane_sums(a1)));
  }
}

template <typename T>
OSTREL_TARGET_AVX512 void few_query_scores_wide(const T* k, int64_t ks, int64_t lk, int64_t dk, const float* q,
                                                int64_t rows, float scale, float* krow, float* scores) {
  const int64_t full = lk / 8 * 8;
  for (int64_t j = 0; j < full; j += 8) {
    int64_t r = 0;
    for (; r + 2 <= rows; r += 2) {
      eight_keys_wide<T, 2>(k + j * ks, ks, dk, q + r * dk, scale, scores + r * lk + j, scores + (r + 1) * lk + j);
    }
    if (r < rows) {
      eight_keys_wide<T, 1>(k + j * ks, ks, dk, q + r * dk, scale, scores + r * lk + j, nullptr);
    }
  }
  if (full < lk) {
    few_query_scores(k + full * ks, ks, lk - full, dk, q, rows, scale, krow, scores + full, lk);
  }
}

// p @ V for `pair` query rows over value columns c ..< c + 16 * kBlocks.
template <typename T, int kPair, int kBlocks>
OSTREL_TARGET_AVX512 inline void value_columns_wide(const T* v, int64_t vs, int64_t lk, const float* p0,
                                                    const float* p1, float* o0, float* o1) {
  __m512 a0[kBlocks], a1[kBlocks];
  for (int u = 0; u < kBlocks; ++u) {
    a0[u] = _mm512_setzero_ps();
    a1[u] = _mm512_setzero_ps();
  }
  for (int64_t j = 0; j < lk; ++j) {
    const __m512 w0 = _mm512_set1_ps(p0[j]);
    const __m512 w1 = kPair == 2 ? _mm512_set1_ps(p1[j]) : w0;
    const T* vr = v + j * vs;
    for (int u = 0; u < kBlocks; ++u) {
      const __m512 x = load16(vr + 16 * u);
      a0[u] = _mm512_add_ps(a0[u], _mm512_mul_ps(w0, x));
      if constexpr (kPair == 2) {
        a1[u] = _mm512_add_ps(a1[u], _mm512_mul_ps(w1, x));
      }
    }
  }
  for (int u = 0; u < kBlocks; ++u) {
    _mm512_storeu_ps(o0 + 16 * u, a0[u]);
    if constexpr (kPair == 2) {
      _mm512_storeu_ps(o1 + 16 * u, a1[u]);
    }
  }
}

template <typename T>
OSTREL_TARGET_AVX512 void few_query_values_wide(const T* v, int64_t vs, int64_t lk, int64_t dv, const float* scores,
                                                int64_t rows, float* acc) {
  for (int64_t c = 0; c < dv; c += 64) {
    int64_t r = 0;
    for (; r + 2 <= rows; r += 2) {
      value_columns_wide<T, 2, 4>(v + c, vs, lk, scores + r * lk, scores + (r + 1) * lk, acc + r * dv + c,
                                  acc + (r + 1) * dv + c);
    }
    if (r < rows) {
      value_columns_wide<T, 1, 4>(v + c, vs, lk, scores + r * lk, nullptr, acc + r * dv + c, nullptr);
    }
  }
}

// Calls f(T{}) for a key or value type the vector passes read.
template <typename F>
bool visit_row_type(Dtype t, F&& f) {
  if (t == float32) {
    f(float{});
  } else if (t == bfloat16) {
    f(bfloat16_t{});
  } else if (t == float16) {
    f(float16_t{});
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Work is split into (batch, query head, block of query rows) tiles handed
// out dynamically; each tile computes its [rows, Lk] scores with one product
// into the thread's own buffer, a plain softmax and a second product with V.
// Masked positions (false in a bool mask, or past the causal edge) take the
// lowest float as their score, like MLX, so a row masked entirely by a bool
// mask averages V; an additive mask of -inf over a whole row gives NaN, as a
// plain softmax does.
void attention(const AttentionProblem& p, array& out) {
  const array& queries = p.queries;
  const array& keys = p.keys;
  const array& values = p.values;
  const float scale = p.scale;
  const MaskKind kind = p.kind;
  const array& mask_data = p.mask;
  const int64_t* ms = p.ms;
  const int64_t batch = p.batch, hq = p.hq, lq = p.lq, dk = p.dk, hkv = p.hkv, lk = p.lk, dv = p.dv;
  const Dtype out_type = out.dtype();
  const int64_t group = hq / hkv;
  const int64_t q_off = std::max<int64_t>(0, lk - lq);  // causal: query i sees keys <= i + q_off
  const float lowest = std::numeric_limits<float>::lowest();
  const float* madd = kind == MaskKind::additive ? mask_data.data<float>() : nullptr;
  const uint8_t* mkeep = kind == MaskKind::keep ? mask_data.data<uint8_t>() : nullptr;
  char* out_bytes = bytes_of(out);
  const size_t osz = out_type.size;

  if (few_queries_in_place(keys, values, lq)) {
    // Query rows are widened by the task that reads them; a view whose rows
    // are not contiguous is copied first.
    const array qsrc = queries.strides()[3] == 1 || dk == 1 ? queries : contiguous(queries);
    const char* qbase = static_cast<const char*>(qsrc.data<void>());
    const char* kbase = static_cast<const char*>(keys.data<void>());
    const char* vbase = static_cast<const char*>(values.data<void>());
    const int64_t rows = group * lq;  // query rows that share one kv head
    // Heads of whole vector blocks take the vector passes.
    const bool vector_rows = dk % 16 == 0 && dv % 64 == 0;
    const bool wide = vector_rows && cpu_target() == CpuTarget::avx512;
    // One task per (batch, kv head): its keys and values are read once.
    parallel_for(batch * hkv, 1, [&](int64_t tb, int64_t te) {
      float* scores = thread_scratch(rows * lk + rows * dv + dk + dv + rows + rows * dk, 1);
      float* acc = scores + rows * lk;
      float* krow = acc + rows * dv;
      float* vrow = krow + dk;
      float* sums = vrow + dv;
      float* qrows = sums + rows;  // this task's query rows, rows x dk
      for (int64_t t = tb; t < te; ++t) {
        const int64_t b = t / hkv, kh = t % hkv;
        for (int64_t r = 0; r < rows; ++r) {
          const int64_t h = kh * group + r / lq, qi = r % lq;
          const auto& qs = qsrc.strides();
          widen_row(qsrc, qbase, b * qs[0] + h * qs[1] + qi * qs[2], dk, qrows + r * dk);
        }
        const int64_t koff = b * keys.strides()[0] + kh * keys.strides()[1];
        const bool vector_keys =
            vector_rows && visit_row_type(keys.dtype(), [&](auto tag) {
              using T = decltype(tag);
              const T* kp = reinterpret_cast<const T*>(kbase) + koff;
              if (wide) {
                few_query_scores_wide(kp, keys.strides()[2], lk, dk, qrows, rows, scale, krow, scores);
              } else {
                few_query_scores(kp, keys.strides()[2], lk, dk, qrows, rows, scale, krow, scores, lk);
              }
            });
        for (int64_t j = 0; j < lk && !vector_keys; ++j) {
          widen_row(keys, kbase, koff + j * keys.strides()[2], dk, krow);
          for (int64_t r = 0; r < rows; ++r) {
            const float* qp = qrows + r * dk;
            scores[r * lk + j] = scale * lane_sum(dk, [qp, krow](int64_t i) { return qp[i] * krow[i]; });
          }
        }
        for (int64_t r = 0; r < rows; ++r) {
          const int64_t h = kh * group + r / lq, qi = r % lq;
          float* s = scores + r * lk;
          if (madd != nullptr) {
            const float* mrow = madd + b * ms[0] + h * ms[1] + qi * ms[2];
            for (int64_t j = 0; j < lk; ++j) {
              s[j] += mrow[j * ms[3]];
            }
          } else if (mkeep != nullptr) {
            const uint8_t* mrow = mkeep + b * ms[0] + h * ms[1] + qi * ms[2];
            for (int64_t j = 0; j < lk; ++j) {
              s[j] = mrow[j * ms[3]] != 0 ? s[j] : lowest;
            }
          } else if (kind == MaskKind::causal) {
            for (int64_t j = qi + q_off + 1; j < lk; ++j) {
              s[j] = lowest;
            }
          }
          const float mx = lane_max(s, lk);
          for (int64_t j = 0; j < lk; ++j) {
            s[j] = std::isfinite(mx) ? softmax_exp(s[j] - mx) : std::exp(s[j] - mx);
          }
          sums[r] = 1.f / lane_sum(lk, [s](int64_t j) { return s[j]; });
        }
        const int64_t voff = b * values.strides()[0] + kh * values.strides()[1];
        const bool vector_values =
            vector_rows && visit_row_type(values.dtype(), [&](auto tag) {
              using T = decltype(tag);
              const T* vp = reinterpret_cast<const T*>(vbase) + voff;
              if (wide) {
                few_query_values_wide(vp, values.strides()[2], lk, dv, scores, rows, acc);
              } else {
                few_query_values(vp, values.strides()[2], lk, dv, scores, rows, acc);
              }
            });
        if (!vector_values) {
          std::fill(acc, acc + rows * dv, 0.f);
        }
        for (int64_t j = 0; j < lk && !vector_values; ++j) {
          widen_row(values, vbase, b * values.strides()[0] + kh * values.strides()[1] + j * values.strides()[2], dv,
                    vrow);
          for (int64_t r = 0; r < rows; ++r) {
            const float p = scores[r * lk + j];
            float* o = acc + r * dv;
            for (int64_t i = 0; i < dv; ++i) {
              o[i] += p * vrow[i];
            }
          }
        }
        for (int64_t r = 0; r < rows; ++r) {
          const int64_t h = kh * group + r / lq, qi = r % lq;
          float* o = acc + r * dv;
          for (int64_t i = 0; i < dv; ++i) {
            o[i] *= sums[r];
          }
          convert(o, float32, out_bytes + ((b * hq + h) * lq + qi) * dv * osz, out_type,
                                  static_cast<size_t>(dv));
        }
      }
    });
    return;
  }

  Rows4 q = rows_of(queries);
  Rows4 k = rows_of(keys);
  Rows4 v = rows_of(values);

  // Query rows per tile: enough to keep sgemm efficient, few enough that the
  // score block stays small for long key sequences.
  int64_t block = std::clamp<int64_t>((int64_t{1} << 20) / lk, 8, 128);
  block = std::min(block, lq);
  const int64_t qblocks = (lq + block - 1) / block;
  const int64_t tasks = batch * hq * qblocks;
  const bool direct = out_type == float32;

  const int64_t per_worker = block * lk + (direct ? 0 : block * dv) + block;
  parallel_for(tasks, 1, [&](int64_t tb, int64_t te) {
    {
      float* scores = thread_scratch(per_worker, 1);
      float* otile = direct ? nullptr : scores + block * lk;
      float* sums = scores + block * lk + (direct ? 0 : block * dv);
      for (int64_t t = tb; t < te; ++t) {
        const int64_t qb = t % qblocks;
        const int64_t h = (t / qblocks) % hq;
        const int64_t b = t / (qblocks * hq);
        const int64_t kh = h / group;
        const int64_t r0 = qb * block;
        const int64_t rows = std::min(block, lq - r0);
        // Keys any row of this tile can see.
        const int64_t ncols = kind == MaskKind::causal ? std::min(lk, r0 + rows - 1 + q_off + 1) : lk;
        const float* qp = q.base + b * q.sb + h * q.sh + r0 * q.sl;
        const float* kp = k.base + b * k.sb + kh * k.sh;
        const float* vp = v.base + b * v.sb + kh * v.sh;
        sgemm_tile(false, true, rows, ncols, dk, scale, qp, q.sl, kp, k.sl, 0.f, scores, ncols);
        for (int64_t i = 0; i < rows; ++i) {
          float* s = scores + i * ncols;
          const int64_t qi = r0 + i;
          if (madd != nullptr) {
            const float* mrow = madd + b * ms[0] + h * ms[1] + qi * ms[2];
            const int64_t mj = ms[3];
            for (int64_t j = 0; j < ncols; ++j) {
              s[j] += mrow[j * mj];
            }
          } else if (mkeep != nullptr) {
            const uint8_t* mrow = mkeep + b * ms[0] + h * ms[1] + qi * ms[2];
            const int64_t mj = ms[3];
            for (int64_t j = 0; j < ncols; ++j) {
              s[j] = mrow[j * mj] != 0 ? s[j] : lowest;
            }
          } else if (kind == MaskKind::causal) {
            for (int64_t j = qi + q_off + 1; j < ncols; ++j) {
              s[j] = lowest;
            }
          }
          const float mx = lane_max(s, ncols);
          if (std::isfinite(mx)) {
            for (int64_t j = 0; j < ncols; ++j) {
              s[j] = softmax_exp(s[j] - mx);
            }
          } else {
            for (int64_t j = 0; j < ncols; ++j) {
              s[j] = std::exp(s[j] - mx);
            }
          }
          sums[i] = 1.f / lane_sum(ncols, [s](int64_t j) { return s[j]; });
        }
        float* op_rows = direct ? reinterpret_cast<float*>(out_bytes) + ((b * hq + h) * lq + r0) * dv : otile;
        sgemm_tile(false, false, rows, dv, ncols, 1.f, scores, ncols, vp, v.sl, 0.f, op_rows, dv);
        for (int64_t i = 0; i < rows; ++i) {
          float inv = sums[i];
          float* o = op_rows + i * dv;
          for (int64_t j = 0; j < dv; ++j) {
            o[j] *= inv;
          }
        }
        if (!direct) {
          convert(otile, float32, out_bytes + ((b * hq + h) * lq + r0) * dv * osz, out_type,
                                  static_cast<size_t>(rows * dv));
        }
      }
    }
  });
}

}  // namespace ostrel::engine
