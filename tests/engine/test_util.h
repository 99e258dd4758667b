// Helpers shared by the engine tests: reading arrays back, building inputs,
// comparing against double references.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "mlx/mlx.h"

namespace ostrel::test_util {

namespace mx = mlx::core;

// Values in row-major order read straight through shape and strides, so the
// checks do not depend on the engine's own copy routines (complex: real part).
inline std::vector<double> values(const mx::array& a) {
  std::vector<double> out;
  out.reserve(a.size());
  size_t nd = a.ndim();
  std::vector<int> idx(nd, 0);
  for (size_t n = 0; n < a.size(); ++n) {
    int64_t off = 0;
    for (size_t d = 0; d < nd; ++d) {
      off += idx[d] * a.strides()[d];
    }
    switch (a.dtype()) {
      case mx::Dtype::Val::float32: out.push_back(a.data<float>()[off]); break;
      case mx::Dtype::Val::bfloat16: out.push_back(static_cast<float>(a.data<mx::bfloat16_t>()[off])); break;
      case mx::Dtype::Val::float16: out.push_back(static_cast<float>(a.data<mx::float16_t>()[off])); break;
      case mx::Dtype::Val::int32: out.push_back(a.data<int32_t>()[off]); break;
      case mx::Dtype::Val::int64: out.push_back(static_cast<double>(a.data<int64_t>()[off])); break;
      case mx::Dtype::Val::uint32: out.push_back(a.data<uint32_t>()[off]); break;
      case mx::Dtype::Val::uint8: out.push_back(a.data<uint8_t>()[off]); break;
      case mx::Dtype::Val::bool_: out.push_back(a.data<bool>()[off] ? 1.0 : 0.0); break;
      case mx::Dtype::Val::complex64: out.push_back(a.data<mx::complex64_t>()[off].real()); break;
      default: ADD_FAILURE() << "unexpected dtype " << a.dtype(); return out;
    }
    for (int d = static_cast<int>(nd) - 1; d >= 0; --d) {
      if (++idx[d] < a.shape()[d]) {
        break;
      }
      idx[d] = 0;
    }
  }
  return out;
}

// A type's printed name, e.g. "bfloat16".
inline std::string type_name(mx::Dtype t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

inline size_t numel(const mx::Shape& shape) {
  size_t n = 1;
  for (int d : shape) {
    n *= d;
  }
  return n;
}

// Uniform in [lo, hi), reproducible per seed.
inline std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.f, float hi = 1.f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) {
    x = dist(gen);
  }
  return v;
}

inline mx::array random(const mx::Shape& shape, unsigned seed, mx::Dtype dtype = mx::float32) {
  std::vector<float> v = random_values(numel(shape), seed);
  return mx::array(v.data(), shape, dtype);
}

// 0, 1, 2, ... in row-major order.
inline mx::array iota(const mx::Shape& shape, mx::Dtype dtype = mx::float32) {
  std::vector<float> v(numel(shape));
  std::iota(v.begin(), v.end(), 0.0f);
  return mx::array(v.data(), shape, dtype);
}

// Relative tolerance with an absolute floor of `rtol`; a NaN is only matched by
// a NaN.
inline void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double rtol,
                            const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << what << " at " << i;
    } else {
      ASSERT_NEAR(got[i], want[i], rtol * std::max(1.0, std::fabs(want[i]))) << what << " at " << i;
    }
  }
}

// `f` must throw std::invalid_argument whose message starts with "[op]".
inline void expect_throw_op(const std::function<void()>& f, const std::string& op) {
  try {
    f();
    ADD_FAILURE() << "no exception for " << op;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[" + op + "]", 0), 0u) << e.what();
  }
}

}  // namespace ostrel::test_util
