#pragma once

// Shared pieces of the element-wise and reduction kernels: dispatch on the
// element type once per op, 16-bit float loads/stores, broadcasting and the
// strided walk over an output in row-major runs.

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#include "internal.h"
#include "strided_plan.h"
#include "kernel_util.h"

namespace ostrel::engine {

using mlx::core::bfloat16_t;
using mlx::core::complex64_t;
using mlx::core::float16_t;

template <typename S>
inline constexpr bool is_half_v = std::is_same_v<S, float16_t> || std::is_same_v<S, bfloat16_t>;

// The type arithmetic runs in for a storage type: 16-bit floats compute in float.
template <typename S>
using compute_t = std::conditional_t<is_half_v<S>, float, S>;

template <typename S>
inline compute_t<S> load(const S& v) {
  if constexpr (std::is_same_v<S, bfloat16_t>) {
    uint32_t u = static_cast<uint32_t>(v.bits) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  } else if constexpr (std::is_same_v<S, float16_t>) {
#if defined(__F16C__)
    return _cvtsh_ss(v.bits);
#else
    return static_cast<float>(v);
#endif
  } else {
    return v;
  }
}

// Rounds a computed value to storage type S (nearest even for 16-bit floats).
template <typename S, typename C>
inline S store(C v) {
  if constexpr (std::is_same_v<S, bfloat16_t>) {
    return bfloat16_t(static_cast<float>(v));
  } else if constexpr (std::is_same_v<S, float16_t>) {
#if defined(__F16C__)
    return float16_t::from_bits(_cvtss_sh(static_cast<float>(v), 0));
#else
    return float16_t(static_cast<float>(v));
#endif
  } else {
    return static_cast<S>(v);
  }
}

// ---- float32 functions written branch-free so loops over them vectorise ----

// e^x to about 1 ulp (Cody-Waite reduction, degree-6 polynomial); inf, NaN
// and subnormal results are kept.
inline float vexp(float x) {
  float xc = x < -104.0f ? -104.0f : x;
  xc = xc > 88.8f ? 88.8f : xc;
  // n = round(x / ln 2) by the 1.5 * 2^23 trick.
  const float t = xc * 1.44269504088896341f + 12582912.0f;
  const float n = t - 12582912.0f;
  const float r = exp_reduce(xc, n);
  float y = exp_poly(r) * (r * r) + r + 1.0f;
  // 2^n as two factors, so both stay normal at the ends of the range.
  const int32_t ni = static_cast<int32_t>(n);
  const int32_t n1 = ni >> 1;
  const int32_t n2 = ni - n1;
  y = y * std::bit_cast<float>((n1 + 127) << 23) * std::bit_cast<float>((n2 + 127) << 23);
  y = x > 88.72283935546875f ? std::numeric_limits<float>::infinity() : y;
  return x != x ? x : y;
}

inline float vsigmoid(float x) { return 1.0f / (1.0f + vexp(-x)); }

// tanh to about 1.5 ulp: odd polynomial near 0, 1 - 2 / (e^2|x| + 1) beyond.
inline float vtanh(float x) {
  const float ax = x < 0 ? -x : x;
  const float z = x * x;
  float p = -5.70498872745E-3f;
  p = p * z + 2.06390887954E-2f;
  p = p * z - 5.37397155531E-2f;
  p = p * z + 1.33314422036E-1f;
  p = p * z - 3.33332819422E-1f;
  const float small = p * z * x + x;
  const float e = vexp(2.0f * (ax < 9.0f ? ax : 9.0f));
  const float big = 1.0f - 2.0f / (e + 1.0f);
  return (ax < 0.625f || x != x) ? small : (x < 0 ? -big : big);
}

// erf to within 5e-7 absolute: a rational function of x on [-4, 4], where
// float32 erf reaches +-1.
inline float verf(float x) {
  float xc = x < -4.0f ? -4.0f : x;
  xc = xc > 4.0f ? 4.0f : xc;
  const float x2 = xc * xc;
  float p = -2.72614225801306e-10f;
  p = p * x2 + 2.77068142495902e-08f;
  p = p * x2 + -2.10102402082508e-06f;
  p = p * x2 + -5.69250639462346e-05f;
  p = p * x2 + -7.34990630326855e-04f;
  p = p * x2 + -2.95459980854025e-03f;
  p = p * x2 + -1.60960333262415e-02f;
  p = p * xc;
  float q = -1.45660718464996e-05f;
  q = q * x2 + -2.13374055278905e-04f;
  q = q * x2 + -1.68282697438203e-03f;
  q = q * x2 + -7.37332916720468e-03f;
  q = q * x2 + -1.42647390514189e-02f;
  const float y = p / q;
  return x != x ? x : y;
}

// ---- 16-bit float blocks: float16 through the F16C vector instructions ----

inline void load_block(const float16_t* x, float* out, int64_t n) {
  int64_t i = 0;
#if defined(__F16C__) && defined(__AVX__)
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
#endif
  for (; i < n; ++i) {
    out[i] = load(x[i]);
  }
}

inline void store_block(const float* in, float16_t* z, int64_t n) {
  int64_t i = 0;
#if defined(__F16C__) && defined(__AVX__)
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z + i), h);
  }
#endif
  for (; i < n; ++i) {
    z[i] = store<float16_t>(in[i]);
  }
}

// ---- bfloat16 blocks: plain loops the compiler vectorises ----

inline void load_block(const bfloat16_t* x, float* out, int64_t n) {
  const auto* b = reinterpret_cast<const uint16_t*>(x);
  for (int64_t i = 0; i < n; ++i) {
    out[i] = std::bit_cast<float>(static_cast<uint32_t>(b[i]) << 16);
  }
}

// The bfloat16 bits of f (round to nearest even, NaN kept quiet):
// bfloat16_t(float) without a branch.
inline uint16_t bf16_bits(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  const uint32_t rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
  const uint32_t nan = (u >> 16) | 0x40u;
  return static_cast<uint16_t>((u & 0x7fffffffu) > 0x7f800000u ? nan : rounded);
}

inline void store_block(const float* in, bfloat16_t* z, int64_t n) {
  auto* b = reinterpret_cast<uint16_t*>(z);
  for (int64_t i = 0; i < n; ++i) {
    b[i] = bf16_bits(in[i]);
  }
}

// float32 blocks are plain copies, so block-wise code serves every type.
inline void load_block(const float* x, float* out, int64_t n) {
  std::memcpy(out, x, sizeof(float) * static_cast<size_t>(n));
}

inline void store_block(const float* in, float* z, int64_t n) {
  std::memcpy(z, in, sizeof(float) * static_cast<size_t>(n));
}

// NumPy broadcast of two shapes; throws "[op] Shapes ... cannot be broadcast.".
Shape broadcast_shapes(const Shape& a, const Shape& b, const char* op);

// Element strides that read `a` as an array of `shape` (0 on broadcast axes).
// `shape` must be a broadcast of a's shape.
Strides broadcast_strides(const array& a, const Shape& shape);


}  // namespace ostrel::engine
