#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "cpu.h"
#include "gemm.h"
#include "quantized_kernels.h"
#include "transpose16.h"

// GCC 12's AVX-512 headers build their "undefined" vectors from themselves,
// which the uninitialized-use warnings report at every inlined use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace ostrel::engine {
namespace {

// E2M1 values of the 16 mxfp4 codes.
constexpr float kFp4[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                            -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// 2^(s - 127) for every E8M0 scale byte.
const std::array<float, 256>& e8m0_table() {
  static const std::array<float, 256> t = [] {
    std::array<float, 256> v{};
    for (int s = 0; s < 256; ++s) {
      v[s] = std::ldexp(1.0f, s - 127);
    }
    return v;
  }();
  return t;
}

// Rounds a float32 result to the precision of `t`, as an op producing `t` would.
inline float round_to(float v, Dtype t) {
  if (t == mlx::core::bfloat16) {
    return static_cast<float>(bfloat16_t(v));
  }
  if (t == mlx::core::float16) {
    return half_bits_to_float(float_to_half_bits(v));
  }
  return v;
}

template <typename T>
inline float load_f(T v) {
  return static_cast<float>(v);
}

// Codes of one packed row as floats: q[i] = element i of the bit stream.
// `n` elements; every element lies inside the row's words.
// 32 codes of BITS bits fill exactly BITS words, so with the width fixed
// every shift and word index below is a constant.
template <int BITS>
void unpack_codes_t(const uint32_t* w, int64_t n, float* q) {
  constexpr uint64_t MASK = (uint64_t{1} << BITS) - 1;
  for (int64_t c = 0; c < n / 32; ++c) {
    const uint32_t* wc = w + c * BITS;
    float* qc = q + c * 32;
#pragma GCC unroll 32
    for (int i = 0; i < 32; ++i) {
      const int off = i * BITS;
      const int word = off >> 5;
      const int sh = off & 31;
      uint64_t v = wc[word];
      if (sh + BITS > 32) {
        v |= static_cast<uint64_t>(wc[word + 1]) << 32;
      }
      qc[i] = static_cast<float>((v >> sh) & MASK);
    }
  }
}

void unpack_codes(const uint32_t* w, int bits, int64_t n, float* q) {
  // Rows are whole groups, so n is a multiple of 32.
  switch (bits) {
    case 2: unpack_codes_t<2>(w, n, q); break;
    case 3: unpack_codes_t<3>(w, n, q); break;
    case 4: unpack_codes_t<4>(w, n, q); break;
    case 5: unpack_codes_t<5>(w, n, q); break;
    case 6: unpack_codes_t<6>(w, n, q); break;
    default: unpack_codes_t<8>(w, n, q); break;
  }
}

// Writes `n` codes as a bit stream into `words` (which the caller zeroed).
void pack_codes(const uint32_t* codes, int bits, int64_t n, uint32_t* words) {
  for (int64_t i = 0; i < n; ++i) {
    int64_t off = i * bits;
    int64_t word = off >> 5;
    int sh = static_cast<int>(off & 31);
    words[word] |= codes[i] << sh;
    if (sh + bits > 32) {
      words[word + 1] |= codes[i] >> (32 - sh);
    }
  }
}

// One row of float32 weights: the codes decoded and scaled. Affine values are
// scale * q + bias in float32 from the stored scale and bias.
template <typename S>
void dequantize_row_f32(const uint32_t* w, const S* scales, const S* biases, const QuantSpec& q, int64_t cols,
                        float* out) {
  unpack_codes(w, q.bits, cols, out);
  int64_t groups = cols / q.group;
  if (q.mxfp4) {
    const auto& f = e8m0_table();
    for (int64_t g = 0; g < groups; ++g) {
      float s = f[reinterpret_cast<const uint8_t*>(scales)[g]];
      float* o = out + g * q.group;
      for (int i = 0; i < q.group; ++i) {
        o[i] = kFp4[static_cast<int>(o[i])] * s;
      }
    }
    return;
  }
  for (int64_t g = 0; g < groups; ++g) {
    float s = load_f(scales[g]);
    float b = load_f(biases[g]);
    float* o = out + g * q.group;
    for (int i = 0; i < q.group; ++i) {
      o[i] = s * o[i] + b;
    }
  }
}

template <typename F>
void dispatch_scale_type(Dtype t, F&& f) {
  if (t == mlx::core::float32) {
    f(float{});
  } else if (t == mlx::core::bfloat16) {
    f(bfloat16_t{});
  } else if (t == mlx::core::float16) {
    f(float16_t{});
  } else {
    f(uint8_t{});
  }
}

// ---- one-row path: stream the packed rows once, decode in registers ----

// x rearranged per block of 8 words so that lane k of step j holds the
// element that code j of word k multiplies. Step j reads its code in place
// (masked, not shifted), so its x is pre-scaled by 2^(-bits * j), which is
// exact; the last step shifts instead and keeps x as it is.
void permute_x(const float* x, int64_t cols, int bits, bool prescale, float* xp, int width = 8) {
  const int el = 32 / bits;
  int64_t block = width * el;
  for (int64_t b = 0; b < cols / block; ++b) {
    const float* xb = x + b * block;
    float* pb = xp + b * block;
    for (int j = 0; j < el; ++j) {
      float f = (!prescale || j == el - 1) ? 1.0f : std::ldexp(1.0f, -bits * j);
      for (int k = 0; k < width; ++k) {
        pb[j * width + k] = xb[k * el + j] * f;
      }
    }
  }
}

// Adds the codes of one 8-word block times xp into acc.
template <int BITS>
inline void block_dot(const uint32_t* wb, const float* xb, float* acc) {
  constexpr int EL = 32 / BITS;
  constexpr uint32_t MASK = (1u << BITS) - 1;
  for (int j = 0; j < EL - 1; ++j) {
    for (int k = 0; k < 8; ++k) {
      acc[k] += static_cast<float>(static_cast<int32_t>(wb[k] & (MASK << (BITS * j)))) * xb[j * 8 + k];
    }
  }
  for (int k = 0; k < 8; ++k) {
    acc[k] += static_cast<float>(static_cast<int32_t>(wb[k] >> (32 - BITS))) * xb[(EL - 1) * 8 + k];
  }
}

// sum over groups of scale_g * dot(codes_g, x_g) for 2, 4 and 8 bits when the
// row is a whole number of 8-word blocks.
#if defined(__AVX2__) && defined(__FMA__)
inline float hsum(__m256 v) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}

template <int BITS>
float scaled_dot_fast(const uint32_t* w, const float* xp, int64_t words, int words_per_group, const float* sf) {
  constexpr int EL = 32 / BITS;
  constexpr uint32_t MASK = (1u << BITS) - 1;
  // Four accumulators keep the multiply-add chains short.
  auto block = [&](int64_t blk, __m256& a0, __m256& a1, __m256& a2, __m256& a3) {
    __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + blk * 8));
    const float* xb = xp + blk * 8 * EL;
    __m256* acc[4] = {&a0, &a1, &a2, &a3};
    for (int j = 0; j < EL - 1; ++j) {
      __m256i c = _mm256_and_si256(wv, _mm256_set1_epi32(static_cast<int>(MASK << (BITS * j))));
      *acc[j & 3] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(c), _mm256_loadu_ps(xb + j * 8), *acc[j & 3]);
    }
    __m256i c = _mm256_srli_epi32(wv, 32 - BITS);
    *acc[(EL - 1) & 3] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(c), _mm256_loadu_ps(xb + (EL - 1) * 8), *acc[(EL - 1) & 3]);
  };
  __m256 total = _mm256_setzero_ps();
  if (words_per_group >= 8) {
    int64_t groups = words / words_per_group;
    int blocks_per_group = words_per_group / 8;
    for (int64_t g = 0; g < groups; ++g) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (int b = 0; b < blocks_per_group; ++b) {
        block(g * blocks_per_group + b, a0, a1, a2, a3);
      }
      __m256 acc = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
      total = _mm256_fmadd_ps(_mm256_set1_ps(sf[g]), acc, total);
    }
  } else {
    // Several groups per block: lanes [i * wpg, (i + 1) * wpg) belong to group i.
    int64_t blocks = words / 8;
    int per_block = 8 / words_per_group;
    alignas(32) float lane_scale[8];
    for (int64_t blk = 0; blk < blocks; ++blk) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      block(blk, a0, a1, a2, a3);
      for (int k = 0; k < 8; ++k) {
        lane_scale[k] = sf[blk * per_block + k / words_per_group];
      }
      __m256 acc = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
      total = _mm256_fmadd_ps(_mm256_load_ps(lane_scale), acc, total);
    }
  }
  return hsum(total);
}

// mxfp4: a code's low three bits pick the E2M1 magnitude, its top bit the
// sign. Group 32 is 4 words, so each 8-word block holds two groups; x is
// permuted but not pre-scaled.
constexpr bool kFastMxfp4 = true;
inline float scaled_dot_mxfp4(const uint32_t* w, const float* xp, int64_t words, const float* sf) {
  const __m256 mag = _mm256_setr_ps(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f);
  const __m256i low3 = _mm256_set1_epi32(7);
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  __m256 total = _mm256_setzero_ps();
  for (int64_t blk = 0; blk < words / 8; ++blk) {
    __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + blk * 8));
    const float* xb = xp + blk * 64;
    __m256 a[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int j = 0; j < 8; ++j) {
      __m256 v = _mm256_permutevar8x32_ps(mag, _mm256_and_si256(cur, low3));
      __m256i sg = _mm256_and_si256(_mm256_slli_epi32(cur, 28), sign);
      v = _mm256_xor_ps(v, _mm256_castsi256_ps(sg));
      a[j & 3] = _mm256_fmadd_ps(v, _mm256_loadu_ps(xb + j * 8), a[j & 3]);
      cur = _mm256_srli_epi32(cur, 4);
    }
    __m256 acc = _mm256_add_ps(_mm256_add_ps(a[0], a[1]), _mm256_add_ps(a[2], a[3]));
    __m256 ls = _mm256_set_m128(_mm_set1_ps(sf[blk * 2 + 1]), _mm_set1_ps(sf[blk * 2]));
    total = _mm256_fmadd_ps(ls, acc, total);
  }
  return hsum(total);
}
#else
template <int BITS>
float scaled_dot_fast(const uint32_t* w, const float* xp, int64_t words, int words_per_group, const float* sf) {
  constexpr int EL = 32 / BITS;
  float total[8] = {};
  int64_t blocks = words / 8;
  for (int64_t blk = 0; blk < blocks; ++blk) {
    float acc[8] = {};
    block_dot<BITS>(w + blk * 8, xp + blk * 8 * EL, acc);
    for (int k = 0; k < 8; ++k) {
      total[k] += sf[(blk * 8 + k) / words_per_group] * acc[k];
    }
  }
  return ((total[0] + total[1]) + (total[2] + total[3])) + ((total[4] + total[5]) + (total[6] + total[7]));
}
constexpr bool kFastMxfp4 = false;
inline float scaled_dot_mxfp4(const uint32_t*, const float*, int64_t, const float*) { return 0.0f; }
#endif

// As scaled_dot_fast over blocks of 16 words (x permuted with width 16 and
// pre-scaled the same way): each code is masked in place and converted, so a
// vector of 16 codes costs a mask, a conversion and a multiply-add. AVX-512
// only: used where cpu_target() allows. `wpg_log2` is log2 of the words per
// group.
template <int BITS>
OSTREL_TARGET_AVX512 float scaled_dot_wide(const uint32_t* w, const float* xp, int64_t words, int wpg_log2,
                                           const float* sf) {
  constexpr int EL = 32 / BITS;
  constexpr uint32_t MASK = (1u << BITS) - 1;
  const __m512i lane_group = _mm512_srlv_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(wpg_log2));
  __m512 total0 = _mm512_setzero_ps(), total1 = _mm512_setzero_ps();
  const int64_t blocks = words / 16;
  for (int64_t blk = 0; blk < blocks; ++blk) {
    const __m512i wv = _mm512_loadu_si512(w + blk * 16);
    const float* xb = xp + blk * 16 * EL;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int j = 0; j < EL - 1; ++j) {
      const __m512i c = _mm512_and_si512(wv, _mm512_set1_epi32(static_cast<int>(MASK << (BITS * j))));
      __m512& a = (j & 1) ? a1 : a0;
      a = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c), _mm512_loadu_ps(xb + j * 16), a);
    }
    {
      const __m512i c = _mm512_srli_epi32(wv, 32 - BITS);
      __m512& a = ((EL - 1) & 1) ? a1 : a0;
      a = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c), _mm512_loadu_ps(xb + (EL - 1) * 16), a);
    }
    const __m512 acc = _mm512_add_ps(a0, a1);
    // Lane k holds word k of the block: group (blk * 16 + k) / words_per_group.
    const int64_t first = (blk * 16) >> wpg_log2;
    const __m512 ls = wpg_log2 >= 4 ? _mm512_set1_ps(sf[first])
                                    : _mm512_permutexvar_ps(lane_group, _mm512_loadu_ps(sf + first));
    __m512& t = (blk & 1) ? total1 : total0;
    t = _mm512_fmadd_ps(ls, acc, t);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(total0, total1));
}

// scaled_dot_wide for two packed rows at once: each x vector is loaded once
// for both, which halves the loads that bound the single-row loop. Each
// row's sums are formed exactly as scaled_dot_wide forms them.
template <int BITS>
OSTREL_TARGET_AVX512 void scaled_dot_wide2(const uint32_t* w0, const uint32_t* w1, const float* xp, int64_t words,
                                           int wpg_log2, const float* sf0, const float* sf1, float& r0, float& r1) {
  constexpr int EL = 32 / BITS;
  constexpr uint32_t MASK = (1u << BITS) - 1;
  const __m512i lane_group = _mm512_srlv_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(wpg_log2));
  __m512 t00 = _mm512_setzero_ps(), t01 = _mm512_setzero_ps();
  __m512 t10 = _mm512_setzero_ps(), t11 = _mm512_setzero_ps();
  const int64_t blocks = words / 16;
  for (int64_t blk = 0; blk < blocks; ++blk) {
    const __m512i v0 = _mm512_loadu_si512(w0 + blk * 16);
    const __m512i v1 = _mm512_loadu_si512(w1 + blk * 16);
    const float* xb = xp + blk * 16 * EL;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    __m512 b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int j = 0; j < EL; ++j) {
      const __m512 xv = _mm512_loadu_ps(xb + j * 16);
      __m512i c0, c1;
      if (j < EL - 1) {
        const __m512i m = _mm512_set1_epi32(static_cast<int>(MASK << (BITS * j)));
        c0 = _mm512_and_si512(v0, m);
        c1 = _mm512_and_si512(v1, m);
      } else {
        c0 = _mm512_srli_epi32(v0, 32 - BITS);
        c1 = _mm512_srli_epi32(v1, 32 - BITS);
      }
      __m512& a = (j & 1) ? a1 : a0;
      __m512& b = (j & 1) ? b1 : b0;
      a = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c0), xv, a);
      b = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c1), xv, b);
    }
    const int64_t first = (blk * 16) >> wpg_log2;
    __m512 ls0, ls1;
    if (wpg_log2 >= 4) {
      ls0 = _mm512_set1_ps(sf0[first]);
      ls1 = _mm512_set1_ps(sf1[first]);
    } else {
      ls0 = _mm512_permutexvar_ps(lane_group, _mm512_loadu_ps(sf0 + first));
      ls1 = _mm512_permutexvar_ps(lane_group, _mm512_loadu_ps(sf1 + first));
    }
    if (blk & 1) {
      t01 = _mm512_fmadd_ps(ls0, _mm512_add_ps(a0, a1), t01);
      t11 = _mm512_fmadd_ps(ls1, _mm512_add_ps(b0, b1), t11);
    } else {
      t00 = _mm512_fmadd_ps(ls0, _mm512_add_ps(a0, a1), t00);
      t10 = _mm512_fmadd_ps(ls1, _mm512_add_ps(b0, b1), t10);
    }
  }
  r0 = _mm512_reduce_add_ps(_mm512_add_ps(t00, t01));
  r1 = _mm512_reduce_add_ps(_mm512_add_ps(t10, t11));
}

// mxfp4 over blocks of 16 words (x permuted with width 16, not pre-scaled):
// a vector permute maps the low four bits of every lane, the whole code with
// its sign, to its E2M1 value. Group 32 is 4 words, four groups a block.
OSTREL_TARGET_AVX512 float scaled_dot_mxfp4_wide(const uint32_t* w, const float* xp, int64_t words,
                                                 const float* sf) {
  const __m512 values = _mm512_loadu_ps(kFp4);
  const __m512i lane_group = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  __m512 total0 = _mm512_setzero_ps(), total1 = _mm512_setzero_ps();
  for (int64_t blk = 0; blk < words / 16; ++blk) {
    const __m512i wv = _mm512_loadu_si512(w + blk * 16);
    const float* xb = xp + blk * 128;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const __m512 v = _mm512_permutexvar_ps(j == 0 ? wv : _mm512_srli_epi32(wv, 4 * j), values);
      __m512& a = (j & 1) ? a1 : a0;
      a = _mm512_fmadd_ps(v, _mm512_loadu_ps(xb + j * 16), a);
    }
    const __m512 ls = _mm512_permutexvar_ps(lane_group, _mm512_loadu_ps(sf + blk * 4));
    __m512& t = (blk & 1) ? total1 : total0;
    t = _mm512_fmadd_ps(ls, _mm512_add_ps(a0, a1), t);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(total0, total1));
}

// Dot product in eight independent lanes, so the compiler can vectorise it.
inline float dot8(const float* a, const float* b, int64_t n) {
  float lane[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) {
      lane[k] += a[i + k] * b[i + k];
    }
  }
  float s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  for (; i < n; ++i) {
    s += a[i] * b[i];
  }
  return s;
}

// Converts n scales (or biases) to float32.
template <typename S>
inline void load_row(const S* src, int64_t n, float* dst) {
  if constexpr (std::is_same_v<S, uint8_t>) {
    const auto& e8 = e8m0_table();
    for (int64_t i = 0; i < n; ++i) {
      dst[i] = e8[src[i]];
    }
  } else if constexpr (std::is_same_v<S, float16_t>) {
    int64_t i = 0;
#if defined(__F16C__) && defined(__AVX__)
    for (; i + 8 <= n; i += 8) {
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
    }
#endif
    for (; i < n; ++i) {
      dst[i] = half_bits_to_float(src[i].bits);
    }
  } else if constexpr (std::is_same_v<S, bfloat16_t>) {
    int64_t i = 0;
#if defined(__AVX2__)
    for (; i + 8 <= n; i += 8) {
      const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
      _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(_mm256_slli_epi32(h, 16)));
    }
#endif
    for (; i < n; ++i) {
      dst[i] = static_cast<float>(src[i]);
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      dst[i] = static_cast<float>(src[i]);
    }
  }
}

struct RowPlan {
  QuantSpec q;
  int64_t cols = 0;      // K
  int64_t words = 0;     // packed words per row
  int64_t groups = 0;
  bool fast = false;     // 2/4/8-bit affine with whole 8-word blocks
  bool wide = false;     // fast, with whole 16-word blocks and 16-lane vectors
  bool fast_mx = false;  // mxfp4 with whole 8-word blocks
  bool wide_mx = false;  // fast_mx, with whole 16-word blocks and 16-lane vectors
};

// y[m, n] = sum_k x[m, k] * Wdeq[n, k] for the few rows of x, parallel over n.
template <typename S>
void qmv_rows(const float* x, int64_t m_rows, const uint32_t* w, const S* scales, const S* biases,
              const RowPlan& p, int64_t n_rows, float* y) {
  const int64_t K = p.cols;
  const int64_t G = p.groups;
  // Per x row: the permuted copy (fast path) and the group sums (bias term).
  std::vector<float> xp;
  std::vector<float> xsum(static_cast<size_t>(m_rows * G), 0.0f);
  const std::vector<float> ones(static_cast<size_t>(p.q.group), 1.0f);
  if (p.fast || p.fast_mx) {
    xp.resize(static_cast<size_t>(m_rows * K));
    for (int64_t m = 0; m < m_rows; ++m) {
      permute_x(x + m * K, K, p.q.bits, p.fast, xp.data() + m * K, p.wide || p.wide_mx ? 16 : 8);
    }
  }
  for (int64_t m = 0; m < m_rows; ++m) {
    for (int64_t g = 0; g < G; ++g) {
      xsum[m * G + g] = dot8(x + m * K + g * p.q.group, ones.data(), p.q.group);
    }
  }
  const int words_per_group = p.q.group * p.q.bits / 32;
  const int wpg_log2 = __builtin_ctz(static_cast<unsigned>(words_per_group));
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(p.words * 4, 1));
  parallel_for(n_rows, grain, [&](int64_t nb, int64_t ne) {
    std::vector<float> sf(static_cast<size_t>(G) + 16, 0.0f);  // padded for 16-lane scale loads
    std::vector<float> bf(static_cast<size_t>(G), 0.0f);
    std::vector<float> dots(static_cast<size_t>(G));
    const bool generic = !p.fast && !p.fast_mx;
    std::vector<float> codes(generic ? static_cast<size_t>(K) : 0);
    int64_t n = nb;
    if (p.wide && m_rows == 1) {
      // Pairs of rows share their x loads.
      std::vector<float> sf1(static_cast<size_t>(G) + 16, 0.0f), bf1(static_cast<size_t>(G), 0.0f);
      for (; n + 2 <= ne; n += 2) {
        const uint32_t* w0 = w + n * p.words;
        load_row(scales + n * G, G, sf.data());
        load_row(scales + (n + 1) * G, G, sf1.data());
        if (biases) {
          load_row(biases + n * G, G, bf.data());
          load_row(biases + (n + 1) * G, G, bf1.data());
        }
        float r0 = 0.0f, r1 = 0.0f;
        switch (p.q.bits) {
          case 2: scaled_dot_wide2<2>(w0, w0 + p.words, xp.data(), p.words, wpg_log2, sf.data(), sf1.data(), r0, r1); break;
          case 4: scaled_dot_wide2<4>(w0, w0 + p.words, xp.data(), p.words, wpg_log2, sf.data(), sf1.data(), r0, r1); break;
          default: scaled_dot_wide2<8>(w0, w0 + p.words, xp.data(), p.words, wpg_log2, sf.data(), sf1.data(), r0, r1); break;
        }
        y[n] = r0 + dot8(bf.data(), xsum.data(), G);
        y[n + 1] = r1 + dot8(bf1.data(), xsum.data(), G);
      }
    }
    for (; n < ne; ++n) {
      const uint32_t* wr = w + n * p.words;
      load_row(scales + n * G, G, sf.data());
      if (biases) {
        load_row(biases + n * G, G, bf.data());
      }
      if (generic) {
        unpack_codes(wr, p.q.bits, K, codes.data());
        if (p.q.mxfp4) {
          for (int64_t i = 0; i < K; ++i) {
            codes[i] = kFp4[static_cast<int>(codes[i])];
          }
        }
      }
      for (int64_t m = 0; m < m_rows; ++m) {
        float acc = 0.0f;
        if (p.fast) {
          const float* xpm = xp.data() + m * K;
          if (p.wide) {
            switch (p.q.bits) {
              case 2: acc = scaled_dot_wide<2>(wr, xpm, p.words, wpg_log2, sf.data()); break;
              case 4: acc = scaled_dot_wide<4>(wr, xpm, p.words, wpg_log2, sf.data()); break;
              default: acc = scaled_dot_wide<8>(wr, xpm, p.words, wpg_log2, sf.data()); break;
            }
          } else switch (p.q.bits) {
            case 2: acc = scaled_dot_fast<2>(wr, xpm, p.words, words_per_group, sf.data()); break;
            case 4: acc = scaled_dot_fast<4>(wr, xpm, p.words, words_per_group, sf.data()); break;
            default: acc = scaled_dot_fast<8>(wr, xpm, p.words, words_per_group, sf.data()); break;
          }
        } else if (p.wide_mx) {
          acc = scaled_dot_mxfp4_wide(wr, xp.data() + m * K, p.words, sf.data());
        } else if (p.fast_mx) {
          acc = scaled_dot_mxfp4(wr, xp.data() + m * K, p.words, sf.data());
        } else {
          const float* xm = x + m * K;
          for (int64_t g = 0; g < G; ++g) {
            dots[g] = dot8(xm + g * p.q.group, codes.data() + g * p.q.group, p.q.group);
          }
          acc = dot8(sf.data(), dots.data(), G);
        }
        y[m * n_rows + n] = acc + dot8(bf.data(), xsum.data() + m * G, G);
      }
    }
  });
}

// ---- many-row path: dequantize tiles into float32 and use the BLAS ----

constexpr int64_t kTileFloats = int64_t{1} << 22;  // 16 MB of float32 per tile

// ---- many-row path on the panel kernel: decode straight into its layout ----

template <typename S>
struct QuantPanel {
  const uint32_t* w;
  const S* scales;
  const S* biases;
  const RowPlan* p;
};

// Word wi of 16 rows (one per lane), its codes peeled off into the panel's
// rows; sb holds the panel's scales [group][column] and then its biases.
template <int BITS>
OSTREL_TARGET_AVX512 inline void emit_codes(__m512i v, int64_t wi, int64_t words_per_group, const float* sb,
                                            int64_t G, float* out) {
  constexpr int EL = 32 / BITS;
  const __m512i mask = _mm512_set1_epi32(static_cast<int>((1u << BITS) - 1));
  const int64_t g = wi / words_per_group;
  const __m512 sv = _mm512_loadu_ps(sb + g * kPanelWidth);
  const __m512 bv = _mm512_loadu_ps(sb + (G + g) * kPanelWidth);
  float* o = out + wi * EL * kPanelWidth;
#pragma GCC unroll 16
  for (int e = 0; e < EL; ++e) {
    const __m512 q = _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(v, e * BITS), mask));
    _mm512_store_ps(o + e * kPanelWidth, _mm512_fmadd_ps(sv, q, bv));
  }
}

// Columns [j0, j0 + cols) of Wdeq^T into dst[t * 32 + c]: for 16 rows of W at
// once, 16 x 16 blocks of words are transposed so that one vector holds word
// i of each row, and its codes are peeled off in place: every code becomes
// its 16 neighbours' column of the panel in a few instructions. Values are fma(scale, q, bias) as the float32
// dequantization computes them. Codes must not straddle words (2, 4, 8 bits).
template <typename S, int BITS>
OSTREL_TARGET_AVX512 void pack_quant_panel(const void* ctx, int64_t j0, int64_t cols, float* dst) {
  const auto& qp = *static_cast<const QuantPanel<S>*>(ctx);
  const RowPlan& p = *qp.p;
  constexpr int EL = 32 / BITS;
  const int64_t G = p.groups, words = p.words, words_per_group = p.q.group / EL;
  // The panel's scales and biases, transposed: [group][column].
  thread_local std::vector<float> sb;
  sb.assign(static_cast<size_t>(2 * G * kPanelWidth), 0.0f);
  thread_local std::vector<float> row;
  row.resize(static_cast<size_t>(G));
  for (int64_t c = 0; c < cols; ++c) {
    load_row(qp.scales + (j0 + c) * G, G, row.data());
    for (int64_t g = 0; g < G; ++g) sb[g * kPanelWidth + c] = row[g];
    if (qp.biases) {
      load_row(qp.biases + (j0 + c) * G, G, row.data());
      for (int64_t g = 0; g < G; ++g) sb[(G + g) * kPanelWidth + c] = row[g];
    }
  }
  const __m512i lane_rows = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(static_cast<int>(words)));
  for (int64_t h = 0; h * 16 < cols; ++h) {
    const int64_t live = std::min<int64_t>(16, cols - h * 16);
    const __mmask16 lanes = static_cast<__mmask16>((1u << live) - 1);
    const uint32_t* base = qp.w + (j0 + h * 16) * words;
    float* out = dst + h * 16;
    // Blocks of 16 words of the 16 rows, transposed in registers; the words
    // past the last whole block are gathered.
    const int64_t full = words / 16 * 16;
    for (int64_t w0 = 0; w0 < full; w0 += 16) {
      __m512i r[16];
      load_transposed16(base + w0, words * 4, live, r);
      for (int i = 0; i < 16; ++i) emit_codes<BITS>(r[i], w0 + i, words_per_group, sb.data() + h * 16, G, out);
    }
    for (int64_t wi = full; wi < words; ++wi) {
      emit_codes<BITS>(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, lane_rows, base + wi, 4), wi,
                       words_per_group, sb.data() + h * 16, G, out);
    }
  }
}

template <typename S>
PanelPack quant_panel_packer(int bits) {
  switch (bits) {
    case 2: return pack_quant_panel<S, 2>;
    case 4: return pack_quant_panel<S, 4>;
    case 8: return pack_quant_panel<S, 8>;
    default: return nullptr;
  }
}

// y[M, N] = x[M, K] * Wdeq[N, K]^T. Blocks of W's rows, several per thread:
// each is dequantized into the thread's own cache-sized tile and multiplied
// there, so the tiles never leave the core's cache.
template <typename S>
void qmm_transposed(const float* x, int64_t M, const uint32_t* w, const S* scales, const S* biases,
                    const RowPlan& p, int64_t N, float* y) {
  const int64_t K = p.cols;
  if (!p.q.mxfp4 && panel_products_available() && p.words * 32 == K * p.q.bits) {
    if (const PanelPack pack = quant_panel_packer<S>(p.q.bits)) {
      const QuantPanel<S> ctx{w, scales, biases, &p};
      panel_gemm(M, N, K, 1.0f, x, K, pack, &ctx, 0.0f, y, N);
      return;
    }
  }
  const int64_t nt = num_threads();
  constexpr int64_t kBlockFloats = int64_t{1} << 18;  // 1 MB tile per thread
  int64_t nb = std::max<int64_t>(16, kBlockFloats / std::max<int64_t>(K, 1) / 16 * 16);
  // Several blocks per thread, of a size the product kernels like.
  const int64_t want = kPiecesPerThread * nt;
  nb = std::min(nb, std::max<int64_t>(16, ((N + want - 1) / want + 15) / 16 * 16));
  const int64_t blocks = (N + nb - 1) / nb;
  parallel_for(blocks, 1, [&](int64_t bb, int64_t be) {
    float* tile = thread_scratch(nb * K, 1);
    for (int64_t blk = bb; blk < be; ++blk) {
      const int64_t n0 = blk * nb, rows = std::min(nb, N - n0);
      for (int64_t r = 0; r < rows; ++r) {
        const int64_t n = n0 + r;
        dequantize_row_f32(w + n * p.words, scales + n * p.groups, biases ? biases + n * p.groups : nullptr, p.q,
                           K, tile + r * K);
      }
      sgemm_tile(false, true, M, rows, K, 1.0f, x, K, tile, K, 0.0f, y + n0, N);
    }
  });
}

// y[M, N] = x[M, K] * Wdeq[K, N] where the packed matrix has K rows of N codes.
template <typename S>
void qmm_plain(const float* x, int64_t M, const uint32_t* w, const S* scales, const S* biases, const RowPlan& p,
               int64_t K, float* y) {
  const int64_t N = p.cols;
  int64_t kb = std::clamp<int64_t>(kTileFloats / std::max<int64_t>(N, 1), 64, std::max<int64_t>(K, 1));
  float* tile = thread_scratch(std::min(kb, K) * N, 1);
  for (int64_t k0 = 0; k0 < K; k0 += kb) {
    int64_t rows = std::min(kb, K - k0);
    parallel_for(rows, 4, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) {
        int64_t k = k0 + r;
        dequantize_row_f32(w + k * p.words, scales + k * p.groups, biases ? biases + k * p.groups : nullptr, p.q,
                           N, tile + r * N);
      }
    });
    sgemm(false, false, M, N, rows, 1.0f, x + k0, K, tile, N, k0 == 0 ? 0.0f : 1.0f, y, N);
  }
}

}  // namespace

void quantize_rows(const float* src, int64_t rows, int64_t cols, const QuantSpec& q, Dtype wt, uint32_t* pw,
                   float* sf, float* bf, uint8_t* su) {
  const int64_t groups = cols / q.group;
  const int64_t words = cols * q.bits / 32;
  const int64_t grain = std::max<int64_t>(1, 4096 / std::max<int64_t>(cols, 1));
  parallel_for(rows, grain, [&](int64_t rb, int64_t re) {
    std::vector<uint32_t> codes(static_cast<size_t>(q.group));
    for (int64_t r = rb; r < re; ++r) {
      uint32_t* prow = pw + r * words;
      std::fill(prow, prow + words, 0u);
      for (int64_t g = 0; g < groups; ++g) {
        const float* x = src + r * cols + g * q.group;
        if (q.mxfp4) {
          float amax = 0.0f;
          for (int i = 0; i < q.group; ++i) {
            amax = std::max(amax, std::fabs(x[i]));
          }
          // Each step rounds to w's type, as the op-by-op computation in
          // that type does for 16-bit weights.
          float sc = round_to(amax / 6.0f, wt);
          int e = 0;
          if (sc != 0.0f) {
            float r2 = std::nearbyint(round_to(std::log2(sc), wt));
            // Keeps the exponent inside E8M0's finite range for any input.
            r2 = r2 >= -127.0f ? r2 : -127.0f;
            r2 = r2 <= 127.0f ? r2 : 127.0f;
            e = static_cast<int>(r2);
          }
          float p2 = std::ldexp(1.0f, e);
          for (int i = 0; i < q.group; ++i) {
            float v = round_to(x[i] / p2, wt);
            int best = 0;
            float bd = std::numeric_limits<float>::infinity();
            for (int c = 0; c < 16; ++c) {
              float d = std::fabs(round_to(v - kFp4[c], wt));
              if (d < bd) {
                bd = d;
                best = c;
              }
            }
            codes[i] = static_cast<uint32_t>(best);
          }
          su[r * groups + g] = static_cast<uint8_t>(e + 127);
        } else {
          const float n_bins = static_cast<float>((1 << q.bits) - 1);
          const float eps = 1e-7f;
          float w_min = std::numeric_limits<float>::infinity();
          float w_max = -w_min;
          for (int i = 0; i < q.group; ++i) {
            w_max = std::max(w_max, x[i]);
            w_min = std::min(w_min, x[i]);
          }
          bool mask = std::fabs(w_min) > std::fabs(w_max);
          float scale = std::max((w_max - w_min) / n_bins, eps);
          scale = mask ? scale : -scale;
          float edge = mask ? w_min : w_max;
          float q0 = std::nearbyint(edge / scale);
          float bias = 0.0f;
          if (q0 != 0.0f) {
            scale = edge / q0;
            bias = edge;
          }
          for (int i = 0; i < q.group; ++i) {
            float v = std::nearbyint((x[i] - bias) / scale);
            v = std::min(std::max(v, 0.0f), n_bins);
            codes[i] = v > 0.0f ? static_cast<uint32_t>(v) : 0u;  // NaN and -0 give code 0
          }
          sf[r * groups + g] = scale;
          bf[r * groups + g] = bias;
        }
        // A group starts on a word boundary: group * bits is a multiple of 32.
        pack_codes(codes.data(), q.bits, q.group, prow + g * q.group * q.bits / 32);
      }
    }
  });
}

void dequantize_rows(const uint32_t* pw, const void* scales, const void* biases, Dtype st, const QuantSpec& q,
                     int64_t rows, int64_t cols, void* out, Dtype out_t) {
  const int64_t words = cols * q.bits / 32;
  char* po = static_cast<char*>(out);
  const int64_t groups = cols / q.group;
  const size_t osz = out_t.size;

  dispatch_scale_type(st, [&](auto tag) {
    using S = decltype(tag);
    const S* sp = static_cast<const S*>(scales);
    const S* bp = static_cast<const S*>(biases);
    parallel_for(rows, std::max<int64_t>(1, 4096 / std::max<int64_t>(cols, 1)), [&](int64_t rb, int64_t re) {
      std::vector<float> vals(static_cast<size_t>(cols));
      const auto& e8 = e8m0_table();
      for (int64_t r = rb; r < re; ++r) {
        unpack_codes(pw + r * words, q.bits, cols, vals.data());
        for (int64_t g = 0; g < groups; ++g) {
          float* v = vals.data() + g * q.group;
          if (q.mxfp4) {
            float f = e8[reinterpret_cast<const uint8_t*>(sp)[r * groups + g]];
            for (int i = 0; i < q.group; ++i) {
              v[i] = kFp4[static_cast<int>(v[i])] * f;
            }
          } else {
            // Computed in float32 and rounded once to the output type, so a
            // float32 output holds exactly the weights quantized_matmul uses.
            float s = load_f(sp[r * groups + g]);
            float b = load_f(bp[r * groups + g]);
            for (int i = 0; i < q.group; ++i) {
              v[i] = s * v[i] + b;
            }
          }
        }
        convert(vals.data(), mlx::core::float32, po + r * cols * static_cast<int64_t>(osz), out_t, static_cast<size_t>(cols));
      }
    });
  });
}

void quantized_product(const float* xp, int64_t M, const uint32_t* wp, const void* scales, const void* biases,
                       Dtype st, const QuantSpec& q, int64_t cols, int64_t words, bool transpose, int64_t n_or_k,
                       float* yp) {
  RowPlan p;
  p.q = q;
  p.cols = cols;
  p.words = words;
  p.groups = cols / q.group;
  p.fast = !q.mxfp4 && (q.bits == 2 || q.bits == 4 || q.bits == 8) && p.words % 8 == 0;
  p.wide = cpu_target() == CpuTarget::avx512 && p.fast && p.words % 16 == 0;
  p.fast_mx = q.mxfp4 && kFastMxfp4 && p.words % 8 == 0;
  p.wide_mx = cpu_target() == CpuTarget::avx512 && p.fast_mx && p.words % 16 == 0;

  dispatch_scale_type(st, [&](auto tag) {
    using S = decltype(tag);
    const S* sp = static_cast<const S*>(scales);
    const S* bp = static_cast<const S*>(biases);
    if (!transpose) {
      qmm_plain(xp, M, wp, sp, bp, p, n_or_k, yp);
    } else if (M < 8) {
      qmv_rows(xp, M, wp, sp, bp, p, n_or_k, yp);
    } else {
      qmm_transposed(xp, M, wp, sp, bp, p, n_or_k, yp);
    }
  });
}

}  // namespace ostrel::engine
