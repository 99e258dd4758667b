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

struct RowPlan {
  QuantSpec q;
  int64_t cols = 0;    // K
  int64_t words = 0;   // packed words per row
  int64_t groups = 0;
  bool fast = false;   // 2/4/8-bit affine or mxfp4, rows of whole 8-word blocks
  bool wide = false;   // fast, with whole 16-word blocks and 16-lane vectors
};


// x rearranged per block of `width` words so that lane k of step j holds the
// element that code j of word k multiplies. Step j reads its code in place
// (masked, not shifted), so its x is pre-scaled by 2^(-bits * j), which is
// exact; the last step shifts instead and keeps x as it is.
void permute_x(const float* x, int64_t cols, int bits, bool prescale, int width, float* xp) {
  const int el = 32 / bits;
  const int64_t block = width * el;
  for (int64_t b = 0; b < cols / block; ++b) {
    const float* xb = x + b * block;
    float* pb = xp + b * block;
    for (int j = 0; j < el; ++j) {
      const float f = (!prescale || j == el - 1) ? 1.0f : std::ldexp(1.0f, -bits * j);
      for (int k = 0; k < width; ++k) {
        pb[j * width + k] = xb[k * el + j] * f;
      }
    }
  }
}

// The few-row kernels take a tile of R packed rows (consecutive in memory)
// times MX rows of x: each x vector is loaded once for the R rows and each
// decoded code vector used for the MX rows of x. Per block of words, the
// codes times x are summed per lane, then scaled by their lane's group scale;
// a row's bias term is the dot of its biases with x's group sums. Scales and
// biases are read in their stored type straight from the rows' own arrays
// (the 8-lane kernels convert a run of scales to float32 first).
// out[m * R + r].
struct TileArgs {
  const uint32_t* w;  // first of the R rows
  int64_t words;      // per row
  const void* scales;
  const void* biases;  // null for mxfp4
  int64_t groups;      // per row
  int wpg_log2;        // log2 of the words per group
  const float* xp;     // permuted x of the first of the MX rows
  const uint16_t* xh;  // the same as bfloat16 (the bfloat16 kernel's order)
  const float* xg;     // x's group sums (affine), zero-padded to a multiple of 16
  int64_t xp_stride, xg_stride;  // between x rows, in elements of xp (or xh) and xg
  float* out;
};
using TileFn = void (*)(const TileArgs&);

// How far ahead each row of a tile is prefetched, in words: each row is its
// own stream, and a line takes long enough to decode that the loads of the
// next lines are otherwise issued late. 8 KB reaches several tiles ahead on
// the short rows of decoding, which memory's latency needs.
constexpr int64_t kPrefetchWords = 2048;
// The 8-lane kernels look further ahead, across the ends of rows into the
// next tile's, so that short rows start their streams already fetched.
constexpr int64_t kPrefetchWords8 = 2048;

// Bits of a float for the E8M0 scale byte s: 2^(s - 127), where s = 0 is the
// subnormal 2^-127.
constexpr int32_t kE8m0Zero = 0x00400000;

// -- 16-lane kernels (AVX-512) --

// Lane k of a block takes group first + lane_group[k]; `n` groups start in
// the block. A bfloat16 lands in the high half of its lane by a word permute
// (lane_group shifted up 16 indexes the words).
template <typename S>
OSTREL_TARGET_AVX512 inline __m512 group_lanes16(const S* s, int n, __m512i lane_group) {
  const __mmask16 m = static_cast<__mmask16>((1u << n) - 1);
  if constexpr (std::is_same_v<S, float>) {
    return _mm512_permutexvar_ps(lane_group, _mm512_maskz_loadu_ps(m, s));
  } else if constexpr (std::is_same_v<S, bfloat16_t>) {
    const __m512i h = _mm512_castsi256_si512(_mm256_maskz_loadu_epi16(m, s));
    return _mm512_castsi512_ps(_mm512_maskz_permutexvar_epi16(0xAAAAAAAAu, _mm512_slli_epi32(lane_group, 16), h));
  } else if constexpr (std::is_same_v<S, float16_t>) {
    return _mm512_permutexvar_ps(lane_group, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, s)));
  } else {
    // Every s >= 1 gives at least 1 << 23, so the maximum only lifts s = 0.
    const __m512i e = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, s));
    const __m512i bits = _mm512_max_epu32(_mm512_slli_epi32(e, 23), _mm512_set1_epi32(kE8m0Zero));
    return _mm512_permutexvar_ps(lane_group, _mm512_castsi512_ps(bits));
  }
}

// Up to 16 values of S (n of them; the rest zero) as floats.
template <typename S>
OSTREL_TARGET_AVX512 inline __m512 load16(const S* s, __mmask16 m) {
  if constexpr (std::is_same_v<S, float>) {
    return _mm512_maskz_loadu_ps(m, s);
  } else if constexpr (std::is_same_v<S, bfloat16_t>) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, s)), 16));
  } else {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, s));
  }
}

// Codes 0..EL-1 of every word of a block as floats. Affine: code j masked in
// place (x is pre-scaled to match), the last shifted down. mxfp4: a vector
// permute maps the low four bits of every lane, the whole code with its sign,
// to its E2M1 value.
template <int BITS>
struct Affine16 {
  static constexpr int EL = 32 / BITS;
  static constexpr bool kBias = true;
  OSTREL_TARGET_AVX512 static inline __m512 table() { return _mm512_setzero_ps(); }
  template <int J>
  OSTREL_TARGET_AVX512 static inline __m512 code(__m512i wv, __m512) {
    constexpr uint32_t MASK = (1u << BITS) - 1;
    if constexpr (J < EL - 1) {
      return _mm512_cvtepi32_ps(_mm512_and_si512(wv, _mm512_set1_epi32(static_cast<int>(MASK << (BITS * J)))));
    } else {
      return _mm512_cvtepi32_ps(_mm512_srli_epi32(wv, 32 - BITS));
    }
  }
};

struct Mxfp4x16 {
  static constexpr int EL = 8;
  static constexpr bool kBias = false;
  OSTREL_TARGET_AVX512 static inline __m512 table() { return _mm512_loadu_ps(kFp4); }
  template <int J>
  OSTREL_TARGET_AVX512 static inline __m512 code(__m512i wv, __m512 t) {
    return _mm512_permutexvar_ps(J == 0 ? wv : _mm512_srli_epi32(wv, 4 * J), t);
  }
};


// Steps J.. of one block: code J of every word of the R rows times x row m's
// step J, into accumulator J & 1 (two chains per tile entry).
template <class C, int J, int R, int MX>
OSTREL_TARGET_AVX512 inline void steps16(const __m512i (&wv)[R], const float* xb, int64_t xs, __m512 tab,
                                         __m512 (&a)[R][MX][2]) {
  if constexpr (J < C::EL) {
    __m512 xv[MX];
    for (int m = 0; m < MX; ++m) {
      xv[m] = _mm512_loadu_ps(xb + m * xs + J * 16);
    }
    for (int r = 0; r < R; ++r) {
      const __m512 v = C::template code<J>(wv[r], tab);
      for (int m = 0; m < MX; ++m) {
        a[r][m][J & 1] = _mm512_fmadd_ps(v, xv[m], a[r][m][J & 1]);
      }
    }
    steps16<C, J + 1, R, MX>(wv, xb, xs, tab, a);
  }
}

// Block b of the R rows into a.
template <class C, int R, int MX>
OSTREL_TARGET_AVX512 inline void block16(const TileArgs& t, int64_t b, __m512 tab, __m512 (&a)[R][MX][2]) {
  __m512i wv[R];
  for (int r = 0; r < R; ++r) {
    const uint32_t* wr = t.w + r * t.words + b * 16;
    _mm_prefetch(reinterpret_cast<const char*>(wr + kPrefetchWords), _MM_HINT_T0);
    wv[r] = _mm512_loadu_si512(wr);
  }
  steps16<C, 0, R, MX>(wv, t.xp + b * 16 * C::EL, t.xp_stride, tab, a);
}

// tot += the block sums a, each lane times its group's scale.
template <int R, int MX, typename S>
OSTREL_TARGET_AVX512 inline void scale_lanes16(const S* sc, int64_t groups, int n, __m512i lane_group,
                                               const __m512 (&a)[R][MX][2], __m512 (&tot)[R][MX]) {
  for (int r = 0; r < R; ++r) {
    const __m512 ls = group_lanes16(sc + r * groups, n, lane_group);
    for (int m = 0; m < MX; ++m) {
      tot[r][m] = _mm512_fmadd_ps(ls, _mm512_add_ps(a[r][m][0], a[r][m][1]), tot[r][m]);
    }
  }
}

// tot += the rows' biases times x's group sums.
template <int R, int MX, typename S>
OSTREL_TARGET_AVX512 inline void add_bias16(const TileArgs& t, const S* bi, __m512 (&tot)[R][MX]) {
  for (int64_t g = 0; bi != nullptr && g < t.groups; g += 16) {
    const __mmask16 gm = t.groups - g >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (t.groups - g)) - 1);
    __m512 xg[MX];
    for (int m = 0; m < MX; ++m) {
      xg[m] = _mm512_loadu_ps(t.xg + m * t.xg_stride + g);
    }
    for (int r = 0; r < R; ++r) {
      const __m512 b = load16(bi + r * t.groups + g, gm);
      for (int m = 0; m < MX; ++m) {
        tot[r][m] = _mm512_fmadd_ps(b, xg[m], tot[r][m]);
      }
    }
  }
}

template <int R, int MX>
OSTREL_TARGET_AVX512 inline void store16(const TileArgs& t, const __m512 (&tot)[R][MX]) {
  for (int m = 0; m < MX; ++m) {
    for (int r = 0; r < R; ++r) {
      t.out[m * R + r] = _mm512_reduce_add_ps(tot[r][m]);
    }
  }
}

// LONG: a group spans several blocks; its blocks are summed, then scaled
// once (a separate instance, so the one-block loop stays simple).
template <class C, int R, int MX, typename S, bool LONG>
OSTREL_TARGET_AVX512 void tile16(const TileArgs& t) {
  const S* sc = static_cast<const S*>(t.scales);
  const S* bi = static_cast<const S*>(t.biases);
  const int n = t.wpg_log2 >= 4 ? 1 : 16 >> t.wpg_log2;
  const __m512i lane_group = _mm512_srlv_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(t.wpg_log2));
  const __m512 tab = C::table();
  __m512 tot[R][MX];
  for (int r = 0; r < R; ++r) {
    for (int m = 0; m < MX; ++m) {
      tot[r][m] = _mm512_setzero_ps();
    }
  }
  const int64_t span = LONG ? int64_t{1} << (t.wpg_log2 - 4) : 1;
  const int64_t blocks = t.words / 16;
  for (int64_t blk = 0; blk < blocks; blk += span) {
    __m512 a[R][MX][2];
    for (int r = 0; r < R; ++r) {
      for (int m = 0; m < MX; ++m) {
        a[r][m][0] = a[r][m][1] = _mm512_setzero_ps();
      }
    }
    if constexpr (LONG) {
      for (int64_t b = blk; b < blk + span; ++b) {
        block16<C, R, MX>(t, b, tab, a);
      }
    } else {
      block16<C, R, MX>(t, blk, tab, a);
    }
    scale_lanes16<R, MX>(sc + ((blk * 16) >> t.wpg_log2), t.groups, n, lane_group, a, tot);
  }
  if constexpr (C::kBias) {
    add_bias16<R, MX>(t, bi, tot);
  }
  store16<R, MX>(t, tot);
}

// -- 4-bit codes by bfloat16 dot products (AVX-512 with avx512_bf16) --
//
// Affine codes 0..15 and the E2M1 values of mxfp4 are all exact in bfloat16,
// so with x exact in bfloat16 every product is exact in float32 and this
// differs from tile16 only in the order of the sums, at about half its
// instructions per word. A block's 16-bit word i holds codes 4i..4i+3;
// shifted down by 4j, its low five bits pick the bfloat16 value of code
// 4i + j from a word permute's table (which repeats for the code above), and
// x is arranged to match (permute_x_bf16). Each float32 lane k then sums the
// eight codes of word k, as in tile16, so scales and biases apply as there.

// bfloat16 bits of i & 15 for i < 32.
constexpr uint16_t kBf16Codes[32] = {
    0x0000, 0x3F80, 0x4000, 0x4040, 0x4080, 0x40A0, 0x40C0, 0x40E0, 0x4100, 0x4110, 0x4120,
    0x4130, 0x4140, 0x4150, 0x4160, 0x4170, 0x0000, 0x3F80, 0x4000, 0x4040, 0x4080, 0x40A0,
    0x40C0, 0x40E0, 0x4100, 0x4110, 0x4120, 0x4130, 0x4140, 0x4150, 0x4160, 0x4170};

// bfloat16 bits of kFp4[i & 15] for i < 32.
constexpr uint16_t kBf16Fp4[32] = {
    0x0000, 0x3F00, 0x3F80, 0x3FC0, 0x4000, 0x4040, 0x4080, 0x40C0, 0x8000, 0xBF00, 0xBF80,
    0xBFC0, 0xC000, 0xC040, 0xC080, 0xC0C0, 0x0000, 0x3F00, 0x3F80, 0x3FC0, 0x4000, 0x4040,
    0x4080, 0x40C0, 0x8000, 0xBF00, 0xBF80, 0xBFC0, 0xC000, 0xC040, 0xC080, 0xC0C0};

// xh[b * 128 + j * 32 + i] = bf16(x[b * 128 + 4 * i + j]): the bfloat16 x
// (exact, so its top half) in the order the codes come out per block.
void permute_x_bf16(const float* x, int64_t cols, uint16_t* xh) {
  for (int64_t b = 0; b < cols / 128; ++b) {
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 32; ++i) {
        uint32_t u;
        std::memcpy(&u, x + b * 128 + 4 * i + j, 4);
        xh[b * 128 + j * 32 + i] = static_cast<uint16_t>(u >> 16);
      }
    }
  }
}

// Whether every value of x is a bfloat16 the dot products take exactly: low
// half zero and, unless zero, at least `min_mag` (float bits of the
// magnitude). The instruction reads subnormals as zero and flushes subnormal
// products, so affine codes (at least 1) need x normal, and E2M1 values (at
// least 0.5) need x at least twice the smallest normal.
bool bf16_exact(const float* x, int64_t n, uint32_t min_mag) {
  uint32_t bad = 0;
  for (int64_t i = 0; i < n; ++i) {
    uint32_t u;
    std::memcpy(&u, x + i, 4);
    const uint32_t mag = u & 0x7FFFFFFFu;
    bad |= (u & 0xFFFFu) | static_cast<uint32_t>(mag != 0 && mag < min_mag);
  }
  return bad == 0;
}

template <int R, int MX, typename S>
OSTREL_TARGET_AVX512_BF16 void tile16_bf16(const TileArgs& t) {
  const S* sc = static_cast<const S*>(t.scales);
  const S* bi = static_cast<const S*>(t.biases);
  const int n = t.wpg_log2 >= 4 ? 1 : 16 >> t.wpg_log2;
  const __m512i lane_group = _mm512_srlv_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                               _mm512_set1_epi32(t.wpg_log2));
  // uint8 scales are mxfp4's.
  constexpr bool kMxfp4 = std::is_same_v<S, uint8_t>;
  const __m512i tab = _mm512_loadu_si512(kMxfp4 ? kBf16Fp4 : kBf16Codes);
  __m512 tot[R][MX];
  for (int r = 0; r < R; ++r) {
    for (int m = 0; m < MX; ++m) {
      tot[r][m] = _mm512_setzero_ps();
    }
  }
  // 4-bit groups (up to 128) never span more than a block.
  const int64_t blocks = t.words / 16;
  for (int64_t blk = 0; blk < blocks; ++blk) {
    __m512 a[R][MX][2];
    for (int r = 0; r < R; ++r) {
      for (int m = 0; m < MX; ++m) {
        a[r][m][0] = a[r][m][1] = _mm512_setzero_ps();
      }
    }
    __m512i wv[R];
    for (int r = 0; r < R; ++r) {
      const uint32_t* wr = t.w + r * t.words + blk * 16;
      _mm_prefetch(reinterpret_cast<const char*>(wr + kPrefetchWords), _MM_HINT_T0);
      wv[r] = _mm512_loadu_si512(wr);
    }
    const uint16_t* xb = t.xh + blk * 128;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      __m512bh xv[MX];
      for (int m = 0; m < MX; ++m) {
        xv[m] = (__m512bh)_mm512_loadu_si512(xb + m * t.xp_stride + j * 32);
      }
      for (int r = 0; r < R; ++r) {
        const __m512bh v = (__m512bh)_mm512_permutexvar_epi16(_mm512_srli_epi16(wv[r], 4 * j), tab);
        for (int m = 0; m < MX; ++m) {
          a[r][m][j & 1] = _mm512_dpbf16_ps(a[r][m][j & 1], v, xv[m]);
        }
      }
    }
    scale_lanes16<R, MX>(sc + ((blk * 16) >> t.wpg_log2), t.groups, n, lane_group, a, tot);
  }
  if constexpr (!kMxfp4) {
    add_bias16<R, MX>(t, bi, tot);
  }
  store16<R, MX>(t, tot);
}

// -- 8-lane kernels (AVX2): the same over blocks of 8 words --

// The first n (at most 8) values of S as floats, the rest zero. E8M0 bytes
// give 2^(s - 127); every s >= 1 gives at least 1 << 23, so the maximum only
// lifts s = 0 to its subnormal.
template <typename S>
inline __m256 load8(const S* s, int64_t n) {
  if (n < 8) {
    S tail[8] = {};
    std::memcpy(tail, s, static_cast<size_t>(n) * sizeof(S));
    return load8(tail, 8);
  }
  if constexpr (std::is_same_v<S, float>) {
    return _mm256_loadu_ps(s);
  } else if constexpr (std::is_same_v<S, bfloat16_t>) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  } else if constexpr (std::is_same_v<S, float16_t>) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  } else {
    const __m256i e = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
    return _mm256_castsi256_ps(_mm256_max_epu32(_mm256_slli_epi32(e, 23), _mm256_set1_epi32(kE8m0Zero)));
  }
}

// A block's words as the steps read them (`Codes`, prepared once per block)
// and, per step J, a vector of its codes as floats.
template <int BITS>
struct Affine8 {
  static constexpr int EL = 32 / BITS;
  static constexpr bool kBias = true;
  using Codes = __m256i;
  static inline Codes prepare(__m256i wv) { return wv; }
  template <int J>
  static inline __m256 code(const Codes& wv) {
    constexpr uint32_t MASK = (1u << BITS) - 1;
    if constexpr (J < EL - 1) {
      return _mm256_cvtepi32_ps(_mm256_and_si256(wv, _mm256_set1_epi32(static_cast<int>(MASK << (BITS * J)))));
    } else {
      return _mm256_cvtepi32_ps(_mm256_srli_epi32(wv, 32 - BITS));
    }
  }
};

// Byte shuffles give the high and the low byte of every code's E2M1 value
// as a bfloat16, sign included; interleaving them (and then zeros below)
// gives the floats. Step J = 4 p + i takes, in lane 4 h + l, code 2 l + p of
// word 4 h + i: lanes 0-3 and 4-7 keep the block's two groups of 4 words.
struct Mxfp4x8 {
  static constexpr int EL = 8;
  static constexpr bool kBias = false;
  struct Codes {
    __m256i pairs[4];  // bfloat16 of codes: [p][half of the words], as unpacked
  };
  static inline Codes prepare(__m256i wv) {
    const __m256i hi = _mm256_setr_epi8(0, 0x3F, 0x3F, 0x3F, 0x40, 0x40, 0x40, 0x40, -0x80, -0x41, -0x41, -0x41,
                                        -0x40, -0x40, -0x40, -0x40, 0, 0x3F, 0x3F, 0x3F, 0x40, 0x40, 0x40, 0x40,
                                        -0x80, -0x41, -0x41, -0x41, -0x40, -0x40, -0x40, -0x40);
    const __m256i lo = _mm256_setr_epi8(0, 0, -0x80, -0x40, 0, 0x40, -0x80, -0x40, 0, 0, -0x80, -0x40, 0, 0x40,
                                        -0x80, -0x40, 0, 0, -0x80, -0x40, 0, 0x40, -0x80, -0x40, 0, 0, -0x80, -0x40,
                                        0, 0x40, -0x80, -0x40);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i even = _mm256_and_si256(wv, nibble);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(wv, 4), nibble);
    const __m256i el = _mm256_shuffle_epi8(lo, even), eh = _mm256_shuffle_epi8(hi, even);
    const __m256i ol = _mm256_shuffle_epi8(lo, odd), oh = _mm256_shuffle_epi8(hi, odd);
    return {{_mm256_unpacklo_epi8(el, eh), _mm256_unpackhi_epi8(el, eh), _mm256_unpacklo_epi8(ol, oh),
             _mm256_unpackhi_epi8(ol, oh)}};
  }
  template <int J>
  static inline __m256 code(const Codes& c) {
    const __m256i p = c.pairs[(J / 4) * 2 + (J % 4) / 2];
    const __m256i z = _mm256_setzero_si256();
    return _mm256_castsi256_ps(J % 2 == 0 ? _mm256_unpacklo_epi16(z, p) : _mm256_unpackhi_epi16(z, p));
  }
};

// x in the order of Mxfp4x8's steps, per block of 8 words (64 elements).
void permute_x_mxfp4_8(const float* x, int64_t cols, float* xp) {
  for (int64_t b = 0; b < cols / 64; ++b) {
    for (int j = 0; j < 8; ++j) {
      for (int k = 0; k < 8; ++k) {
        xp[b * 64 + j * 8 + k] = x[b * 64 + (4 * (k / 4) + j % 4) * 8 + 2 * (k % 4) + j / 4];
      }
    }
  }
}

// As steps16.
template <class C, int J, int R, int MX>
inline void steps8(const typename C::Codes (&c)[R], const float* xb, int64_t xs, __m256 (&a)[R][MX][2]) {
  if constexpr (J < C::EL) {
    __m256 xv[MX];
    for (int m = 0; m < MX; ++m) {
      xv[m] = _mm256_loadu_ps(xb + m * xs + J * 8);
    }
    for (int r = 0; r < R; ++r) {
      const __m256 v = C::template code<J>(c[r]);
      for (int m = 0; m < MX; ++m) {
        a[r][m][J & 1] = _mm256_fmadd_ps(v, xv[m], a[r][m][J & 1]);
      }
    }
    steps8<C, J + 1, R, MX>(c, xb, xs, a);
  }
}

// Where a tile's rows are prefetched: `ahead` words on in each row, and past
// its end in the same row of the next tile (tiles are consecutive rows).
struct RowPrefetch {
  const uint32_t* p;  // for the tile's first row
  int64_t left;       // words until p passes the end of its row
  int64_t words, jump;
  RowPrefetch(const TileArgs& t, int rows, int64_t ahead)
      : p(t.w + ahead), left(t.words - ahead), words(t.words), jump((rows - 1) * t.words) {
    while (left <= 0) {
      p += jump;
      left += words;
    }
  }
  void advance(int64_t n) {
    p += n;
    left -= n;
    if (left <= 0) {
      p += jump;
      left += words;
    }
  }
};

template <class C, int R, int MX>
inline void block8(const TileArgs& t, int64_t b, RowPrefetch& pf, __m256 (&a)[R][MX][2]) {
  typename C::Codes c[R];
  for (int r = 0; r < R; ++r) {
    const uint32_t* wr = t.w + r * t.words + b * 8;
    _mm_prefetch(reinterpret_cast<const char*>(pf.p + r * t.words), _MM_HINT_T0);
    c[r] = C::prepare(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wr)));
  }
  pf.advance(8);
  steps8<C, 0, R, MX>(c, t.xp + b * 8 * C::EL, t.xp_stride, a);
}

inline float hsum(__m256 v) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}

// Blocks whose scales a tile converts to float32 at a time.
constexpr int64_t kStagedBlocks = 64;

template <class C, int R, int MX, typename S, bool LONG>
void tile8(const TileArgs& t) {
  const S* sc = static_cast<const S*>(t.scales);
  const S* bi = static_cast<const S*>(t.biases);
  const int n = t.wpg_log2 >= 3 ? 1 : 8 >> t.wpg_log2;
  const __m256i lane_group = _mm256_srlv_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(t.wpg_log2));
  __m256 tot[R][MX];
  for (int r = 0; r < R; ++r) {
    for (int m = 0; m < MX; ++m) {
      tot[r][m] = _mm256_setzero_ps();
    }
  }
  const int64_t span = LONG ? int64_t{1} << (t.wpg_log2 - 3) : 1;
  const int64_t blocks = t.words / 8;
  RowPrefetch pf(t, R, kPrefetchWords8);
  // The rows' scales of kStagedBlocks blocks (at most 4 groups each) as
  // floats, so that a block's lanes take theirs in one load and a permute
  // (zeros past the last: whole vectors are loaded).
  float sf[R][kStagedBlocks * 4 + 8];
  for (int64_t c0 = 0; c0 < blocks; c0 += kStagedBlocks) {
    const int64_t c1 = std::min(blocks, c0 + kStagedBlocks);
    const int64_t g0 = (c0 * 8) >> t.wpg_log2, ng = ((c1 * 8 - 1) >> t.wpg_log2) + 1 - g0;
    for (int r = 0; r < R; ++r) {
      for (int64_t g = 0; g < ng; g += 8) {
        _mm256_storeu_ps(sf[r] + g, load8(sc + r * t.groups + g0 + g, std::min<int64_t>(8, ng - g)));
      }
      _mm256_storeu_ps(sf[r] + ng, _mm256_setzero_ps());
    }
    for (int64_t blk = c0; blk < c1; blk += span) {
      __m256 a[R][MX][2];
      for (int r = 0; r < R; ++r) {
        for (int m = 0; m < MX; ++m) {
          a[r][m][0] = a[r][m][1] = _mm256_setzero_ps();
        }
      }
      if constexpr (LONG) {
        for (int64_t b = blk; b < blk + span; ++b) {
          block8<C, R, MX>(t, b, pf, a);
        }
      } else {
        block8<C, R, MX>(t, blk, pf, a);
      }
      const int64_t g = ((blk * 8) >> t.wpg_log2) - g0;
      for (int r = 0; r < R; ++r) {
        const __m256 ls = n == 1 ? _mm256_broadcast_ss(sf[r] + g)
                                 : _mm256_permutevar8x32_ps(_mm256_loadu_ps(sf[r] + g), lane_group);
        for (int m = 0; m < MX; ++m) {
          tot[r][m] = _mm256_fmadd_ps(ls, _mm256_add_ps(a[r][m][0], a[r][m][1]), tot[r][m]);
        }
      }
    }
  }
  if constexpr (C::kBias) {
    for (int64_t g = 0; bi != nullptr && g < t.groups; g += 8) {
      __m256 xg[MX];
      for (int m = 0; m < MX; ++m) {
        xg[m] = _mm256_loadu_ps(t.xg + m * t.xg_stride + g);
      }
      for (int r = 0; r < R; ++r) {
        const __m256 b = load8(bi + r * t.groups + g, std::min<int64_t>(8, t.groups - g));
        for (int m = 0; m < MX; ++m) {
          tot[r][m] = _mm256_fmadd_ps(b, xg[m], tot[r][m]);
        }
      }
    }
  }
  for (int m = 0; m < MX; ++m) {
    for (int r = 0; r < R; ++r) {
      t.out[m * R + r] = hsum(tot[r][m]);
    }
  }
}

// The tiles one kernel family offers: `main` is rm rows by one x row,
// `pair` rp rows by two x rows; the others cover the last rows of a piece.
struct TileSet {
  TileFn main, pair, one, one_pair;
  int rm, rp;
};

template <class C, typename S, bool LONG>
TileSet tiles16() {
  return {tile16<C, 4, 1, S, LONG>, tile16<C, 2, 2, S, LONG>, tile16<C, 1, 1, S, LONG>, tile16<C, 1, 2, S, LONG>, 4, 2};
}

template <typename S>
TileSet tiles16_bf16() {
  return {tile16_bf16<4, 1, S>, tile16_bf16<2, 2, S>, tile16_bf16<1, 1, S>, tile16_bf16<1, 2, S>, 4, 2};
}

template <class C, typename S, bool LONG>
TileSet tiles8() {
  return {tile8<C, 2, 1, S, LONG>, tile8<C, 1, 2, S, LONG>, tile8<C, 1, 1, S, LONG>, tile8<C, 1, 2, S, LONG>, 2, 1};
}

// Groups longer than a block occur for 8 bits (16 lanes: group 128) and for 4
// and 8 bits (8 lanes: 4 bits with group 128, 8 bits with 64 or 128).
template <typename S>
TileSet choose_tiles(const RowPlan& p) {
  const bool long16 = p.q.group * p.q.bits > 512, long8 = p.q.group * p.q.bits > 256;
  if constexpr (std::is_same_v<S, uint8_t>) {
    return p.wide ? tiles16<Mxfp4x16, S, false>() : tiles8<Mxfp4x8, S, false>();
  } else {
    switch (p.q.bits) {
      case 2: return p.wide ? tiles16<Affine16<2>, S, false>() : tiles8<Affine8<2>, S, false>();
      case 4:
        return p.wide ? tiles16<Affine16<4>, S, false>()
                      : long8 ? tiles8<Affine8<4>, S, true>() : tiles8<Affine8<4>, S, false>();
      default:
        if (p.wide) {
          return long16 ? tiles16<Affine16<8>, S, true>() : tiles16<Affine16<8>, S, false>();
        }
        return long8 ? tiles8<Affine8<8>, S, true>() : tiles8<Affine8<8>, S, false>();
    }
  }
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

// Sum in eight lanes, as dot8 with ones forms it.
inline float sum8(const float* a, int64_t n) {
  float lane[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) {
      lane[k] += a[i + k];
    }
  }
  float s = ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
  for (; i < n; ++i) {
    s += a[i];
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
    for (int64_t i = 0; i < n; ++i) {
      dst[i] = half_bits_to_float(src[i].bits);
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      dst[i] = static_cast<float>(src[i]);
    }
  }
}

// The widths the kernels have no fast form for (3, 5 and 6 bits, rows that
// are not whole 8-word blocks): codes unpacked per row, then plain dots.
template <typename S>
void qmv_rows_generic(const float* x, int64_t m_rows, const uint32_t* w, const S* scales, const S* biases,
                      const RowPlan& p, int64_t n_rows, float* y) {
  const int64_t K = p.cols;
  const int64_t G = p.groups;
  std::vector<float> xsum(static_cast<size_t>(m_rows * G), 0.0f);
  for (int64_t m = 0; m < m_rows; ++m) {
    for (int64_t g = 0; g < G; ++g) {
      xsum[m * G + g] = sum8(x + m * K + g * p.q.group, p.q.group);
    }
  }
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(p.words * 4, 1));
  parallel_for(n_rows, grain, [&](int64_t nb, int64_t ne) {
    std::vector<float> sf(static_cast<size_t>(G)), bf(static_cast<size_t>(G), 0.0f), dots(static_cast<size_t>(G));
    std::vector<float> codes(static_cast<size_t>(K));
    for (int64_t n = nb; n < ne; ++n) {
      load_row(scales + n * G, G, sf.data());
      if (biases) {
        load_row(biases + n * G, G, bf.data());
      }
      unpack_codes(w + n * p.words, p.q.bits, K, codes.data());
      if (p.q.mxfp4) {
        for (int64_t i = 0; i < K; ++i) {
          codes[i] = kFp4[static_cast<int>(codes[i])];
        }
      }
      for (int64_t m = 0; m < m_rows; ++m) {
        const float* xm = x + m * K;
        for (int64_t g = 0; g < G; ++g) {
          dots[g] = dot8(xm + g * p.q.group, codes.data() + g * p.q.group, p.q.group);
        }
        y[m * n_rows + n] = dot8(sf.data(), dots.data(), G) + dot8(bf.data(), xsum.data() + m * G, G);
      }
    }
  });
}

// y[m, n] = sum_k x[m, k] * Wdeq[n, k] for the few rows of x, parallel over
// n, for each of the matrices in turn (all of one plan).
template <typename S>
void qmv_rows(const float* x, int64_t m_rows, const RowPlan& p, const PackedRows* sets, size_t n_sets) {
  if (!p.fast || std::is_same_v<S, uint8_t> != p.q.mxfp4) {
    for (size_t s = 0; s < n_sets; ++s) {
      qmv_rows_generic(x, m_rows, sets[s].w, static_cast<const S*>(sets[s].scales),
                       static_cast<const S*>(sets[s].biases), p, sets[s].n, sets[s].y);
    }
    return;
  }
  const int64_t K = p.cols;
  const bool affine = !p.q.mxfp4;
  // 4-bit codes by bfloat16 dot products where x allows it exactly.
  const bool bf16 = p.wide && p.q.bits == 4 && bf16_products_enabled() &&
                    bf16_exact(x, m_rows * K, affine ? 0x00800000u : 0x01000000u);
  const TileSet ts = bf16 ? tiles16_bf16<S>() : choose_tiles<S>(p);
  // The permuted x and its group sums, in the calling thread's scratch
  // (workers only read them).
  const int64_t gs = (p.groups + 15) / 16 * 16;
  float* xp = thread_scratch(m_rows * (K + gs), 0);
  float* xg = xp + m_rows * K;
  uint16_t* xh = reinterpret_cast<uint16_t*>(xp);
  for (int64_t m = 0; m < m_rows; ++m) {
    if (bf16) {
      permute_x_bf16(x + m * K, K, xh + m * K);
    } else if (affine || p.wide) {
      permute_x(x + m * K, K, p.q.bits, affine, p.wide ? 16 : 8, xp + m * K);
    } else {
      permute_x_mxfp4_8(x + m * K, K, xp + m * K);
    }
    float* xgm = xg + m * gs;
    for (int64_t g = 0; g < gs; ++g) {
      xgm[g] = g < p.groups ? sum8(x + m * K + g * p.q.group, p.q.group) : 0.0f;
    }
  }
  TileArgs base;
  base.words = p.words;
  base.groups = p.groups;
  base.wpg_log2 = __builtin_ctz(static_cast<unsigned>(p.q.group * p.q.bits / 32));
  base.xp_stride = K;
  base.xg_stride = gs;
  // Units are whole main tiles of one matrix, counted across the matrices in
  // order: one pass covers them all (the threads join once), and each row
  // gets the tile it gets in a product of its own.
  const int64_t rm = ts.rm;
  std::array<int64_t, kMaxPackedSets + 1> first{};
  for (size_t s = 0; s < n_sets; ++s) {
    first[s + 1] = first[s] + (sets[s].n + rm - 1) / rm;
  }
  // Pieces of at least 32 KB of packed rows.
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(p.words * 4 * rm, 1));
  parallel_for(first[n_sets], grain, [&](int64_t ub, int64_t ue) {
    float out[8];
    TileArgs t = base;
    t.out = out;
    size_t s = 0;
    while (first[s + 1] <= ub) {
      ++s;
    }
    for (; ub < ue; ++s) {
      const PackedRows& set = sets[s];
      const S* scales = static_cast<const S*>(set.scales);
      const S* biases = static_cast<const S*>(set.biases);
      const int64_t n_rows = set.n;
      float* y = set.y;
      const int64_t ne = std::min((std::min(ue, first[s + 1]) - first[s]) * rm, n_rows);
      for (int64_t n = (ub - first[s]) * rm; n < ne;) {
        const bool full = ne - n >= rm;
        const int rows = full ? ts.rm : 1;
        const int step = full ? ts.rp : 1;
        auto at = [&](int64_t row, int64_t m) {
          t.w = set.w + row * p.words;
          t.scales = scales + row * p.groups;
          t.biases = biases ? biases + row * p.groups : nullptr;
          t.xp = xp + m * K;
          t.xh = xh + m * K;
          t.xg = xg + m * gs;
        };
        int64_t m = 0;
        for (; m + 2 <= m_rows; m += 2) {
          for (int r = 0; r < rows; r += step) {
            at(n + r, m);
            (full ? ts.pair : ts.one_pair)(t);
            for (int i = 0; i < step; ++i) {
              y[m * n_rows + n + r + i] = out[i];
              y[(m + 1) * n_rows + n + r + i] = out[step + i];
            }
          }
        }
        if (m < m_rows) {
          at(n, m);
          (full ? ts.main : ts.one)(t);
          for (int i = 0; i < rows; ++i) {
            y[m * n_rows + n + i] = out[i];
          }
        }
        n += rows;
      }
      ub = std::min(ue, first[s + 1]);
    }
  });
  if (m_rows == 1 && n_sets <= ThreadPool::ReadAhead::kMaxSets) {
    ThreadPool::ReadAhead done;
    done.sets = static_cast<int>(n_sets);
    done.lanes = ThreadPool::global().lanes_for(first[n_sets], grain);
    for (size_t s = 0; s < n_sets; ++s) {
      ThreadPool::ReadAhead::Set& d = done.set[s];
      d.rows = sets[s].n;
      d.base[0] = sets[s].w;
      d.row_bytes[0] = p.words * 4;
      d.base[1] = sets[s].scales;
      d.row_bytes[1] = p.groups * static_cast<int64_t>(sizeof(S));
      d.base[2] = sets[s].biases;
      d.row_bytes[2] = d.row_bytes[1];
    }
    read_ahead_next(done);
  }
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

namespace {

RowPlan row_plan(const QuantSpec& q, int64_t cols, int64_t words) {
  RowPlan p;
  p.q = q;
  p.cols = cols;
  p.words = words;
  p.groups = cols / q.group;
  p.fast = (q.mxfp4 || q.bits == 2 || q.bits == 4 || q.bits == 8) && p.words % 8 == 0;
  p.wide = cpu_target() == CpuTarget::avx512 && p.fast && p.words % 16 == 0;
  return p;
}

}  // namespace

void quantized_product(const float* xp, int64_t M, const uint32_t* wp, const void* scales, const void* biases,
                       Dtype st, const QuantSpec& q, int64_t cols, int64_t words, bool transpose, int64_t n_or_k,
                       float* yp) {
  const RowPlan p = row_plan(q, cols, words);
  dispatch_scale_type(st, [&](auto tag) {
    using S = decltype(tag);
    const S* sp = static_cast<const S*>(scales);
    const S* bp = static_cast<const S*>(biases);
    if (!transpose) {
      qmm_plain(xp, M, wp, sp, bp, p, n_or_k, yp);
    } else if (M < kStreamedRowLimit) {
      const PackedRows one{wp, scales, biases, n_or_k, yp};
      qmv_rows<S>(xp, M, p, &one, 1);
    } else {
      qmm_transposed(xp, M, wp, sp, bp, p, n_or_k, yp);
    }
  });
}

void quantized_products(const float* x, int64_t M, const PackedRows* sets, size_t n_sets, Dtype st,
                        const QuantSpec& q, int64_t cols, int64_t words) {
  if (M >= kStreamedRowLimit || n_sets > kMaxPackedSets) {
    for (size_t s = 0; s < n_sets; ++s) {
      quantized_product(x, M, sets[s].w, sets[s].scales, sets[s].biases, st, q, cols, words, true, sets[s].n,
                        sets[s].y);
    }
    return;
  }
  const RowPlan p = row_plan(q, cols, words);
  dispatch_scale_type(st, [&](auto tag) { qmv_rows<decltype(tag)>(x, M, p, sets, n_sets); });
}

}  // namespace ostrel::engine
