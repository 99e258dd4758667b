#pragma once

// Arrays for the nn tests: deterministic inputs and the readings they check.

#include <cstdint>
#include <vector>

#include <mlx/mlx.h>

namespace ostrel::nn::test {

// Deterministic float32 values in [-1, 1), a different run for each seed.
inline mlx::core::array pseudoRandom(const mlx::core::Shape& shape, uint32_t seed) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  uint32_t s = seed * 2654435761u + 1;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return mlx::core::array(v.begin(), shape, mlx::core::float32);
}

inline float maxDiff(const mlx::core::array& a, const mlx::core::array& b) {
  namespace mx = mlx::core;
  return mx::max(mx::abs(mx::astype(a, mx::float32) - mx::astype(b, mx::float32))).item<float>();
}

// The elements in row-major order, as float32.
inline std::vector<float> values(const mlx::core::array& a) {
  namespace mx = mlx::core;
  mx::array c = mx::copy(mx::astype(mx::reshape(a, {-1}), mx::float32));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

}  // namespace ostrel::nn::test
