#pragma once

// Small vectorisable pieces shared by the kernels: the core of the
// branch-free float32 e^x (each caller keeps its own range handling) and
// lane-wise row reductions.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ostrel::engine {

// r = x - n ln 2 with ln 2 split in two (Cody-Waite), so r keeps full
// precision for the polynomial.
inline float exp_reduce(float x, float n) {
  float r = x - n * 0.693359375f;
  return r - n * -2.12194440e-4f;
}

// p(r) with e^r ~= 1 + r + p(r) r^2 on |r| <= ln 2 / 2 (degree 6 overall).
inline float exp_poly(float r) {
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  return p;
}

// Reductions over 16 independent lanes: without -ffast-math the compiler may
// not reorder a single float accumulator, so this is what lets them vectorise.
constexpr int kLanes = 16;

template <typename F>
inline float lane_sum(int64_t n, F&& term) {
  float acc[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      acc[l] += term(i + l);
    }
  }
  for (int l = 0; i < n; ++i, ++l) {
    acc[l] += term(i);
  }
  float total = 0.f;
  for (int l = 0; l < kLanes; ++l) {
    total += acc[l];
  }
  return total;
}

// Largest value, NaN ignored; -inf when there is none.
inline float lane_max(const float* x, int64_t n) {
  float acc[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    acc[l] = -std::numeric_limits<float>::infinity();
  }
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      acc[l] = x[i + l] > acc[l] ? x[i + l] : acc[l];
    }
  }
  for (int l = 0; i < n; ++i, ++l) {
    acc[l] = x[i] > acc[l] ? x[i] : acc[l];
  }
  float m = acc[0];
  for (int l = 1; l < kLanes; ++l) {
    m = acc[l] > m ? acc[l] : m;
  }
  return m;
}

// exp(x) for the softmax, vectorisable: relative error ~2e-7, exactly 0 below
// -87.3, NaN kept. Rounding to an integer goes through the 1.5 * 2^23 trick,
// which also leaves the integer in the low mantissa bits.
inline float softmax_exp(float x) {
  float xc = x < -87.3f ? -87.3f : x;
  xc = xc > 88.f ? 88.f : xc;
  const float magic = 12582912.f;
  float t = xc * 1.44269504f + magic;
  float fn = t - magic;
  int32_t ti;
  std::memcpy(&ti, &t, 4);
  int32_t magic_bits;
  std::memcpy(&magic_bits, &magic, 4);
  const float r = ostrel::engine::exp_reduce(xc, fn);
  float p = ostrel::engine::exp_poly(r) * r * r + r + 1.f;
  uint32_t bits = static_cast<uint32_t>(ti - magic_bits + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, 4);
  float y = p * scale;
  y = x < -87.3f ? 0.f : y;
  return x != x ? x : y;
}

}  // namespace ostrel::engine
