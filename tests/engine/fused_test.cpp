// The one-pass element-wise chains (ostrel/fused.h), for every instruction
// set the build carries: each gives the bits of the chain of ops it stands
// for, whatever the type, the optional operands and the special values, and
// both agree with a double-precision reference of the arithmetic.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/fused.h>

#include "engine/cpu_target_test.h"
#include "engine/test_util.h"

namespace eng = ostrel::engine;
namespace fused = ostrel::fused;
namespace mx = mlx::core;
using namespace ostrel::test_util;

namespace {

using Opt = std::optional<mx::array>;

// Equal bits, except that any NaN matches any NaN (the sign a NaN picks up
// from the operand order of a product is no part of the result).
bool same_bits(const mx::array& a, const mx::array& b) {
  // Type and shape must match before the loop, since it uses one item size and one element count
  // for both arrays. A result with the right values but the wrong promoted type therefore fails
  // here.
  if (a.dtype() != b.dtype() || a.shape() != b.shape()) return false;
  // The byte comparison finds element i at i * isz, which holds only for dense data in row order.
  // Some callers pass results made from strided inputs, so both sides are copied first.
  const mx::array ca = mx::copy(a), cb = mx::copy(b);
  const std::vector<double> va = values(ca), vb = values(cb);
  const size_t isz = a.itemsize();
  for (size_t i = 0; i < va.size(); ++i) {
    if (std::isnan(va[i]) && std::isnan(vb[i])) continue;
    // Comparing bytes tells -0.0 from 0.0, which == would not. A NaN on one side only also ends up
    // here and fails.
    if (std::memcmp(ca.data<uint8_t>() + i * isz, cb.data<uint8_t>() + i * isz, isz) != 0) return false;
  }
  return true;
}

// Must equal the length of the list in input(): expect_near_finite skips this many leading
// elements, so a longer list would let a special value into the double comparison.
constexpr size_t kSpecials = 7;

// Random values with NaN, infinities, a signed zero and values past the
// 16-bit ranges as the first kSpecials elements.
mx::array input(const mx::Shape& shape, unsigned seed, mx::Dtype t, float scale = 3.0f) {
  std::vector<float> v = random_values(numel(shape), seed, -scale, scale);
  // What these become depends on the type: in float16, whose largest finite value is 65504, 7e4
  // turns into infinity and 1e-30 into zero, while float32 keeps both.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 7e4f, -3e38f, 1e-30f};
  for (size_t i = 0; i < std::size(specials) && i < v.size(); ++i) v[i] = specials[i];
  return mx::array(v.data(), shape, t);
}

// Holds no special values, so a NaN or infinity in a test's operands can only come from input().
// Callers narrow the range where the sign matters, as with a variance.
mx::array vec(int c, unsigned seed, mx::Dtype t, float lo = -1.f, float hi = 1.f) {
  std::vector<float> v = random_values(static_cast<size_t>(c), seed, lo, hi);
  return mx::array(v.data(), {c}, t);
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Compares with the double reference past the special values (whose
// float32 intermediates may overflow where doubles do not).
void expect_near_finite(const mx::array& got, const std::vector<double>& want, double tol, const std::string& what) {
  // The bound is absolute near zero and relative for large values: a wanted 0 allows tol, a wanted
  // 9 allows 10 * tol. The size check must be fatal, because the loop indexes want by the size of
  // got.
  const std::vector<double> g = values(got);
  ASSERT_EQ(g.size(), want.size()) << what;
  for (size_t i = kSpecials; i < g.size(); ++i) {
    EXPECT_NEAR(g[i], want[i], tol * (1.0 + std::abs(want[i]))) << what << " at " << i;
  }
}

// The 16-bit bounds leave room for about eight roundings: half a step is about 2^-8 (0.0039)
// relative in bfloat16 and 2^-11 (0.0005) in float16.
double tolerance(mx::Dtype t) { return t == mx::float32 ? 1e-5 : t == mx::bfloat16 ? 3e-2 : 4e-3; }

using Fused = CpuTargetTest;

const mx::Dtype kTypes[] = {mx::float32, mx::bfloat16, mx::float16};
const int kRows = 9, kChannels = 37;  // odd widths reach every loop's tail

// Each result is checked twice: bit for bit against the separate ops, which catches a step rounded
// differently, and loosely against doubles, which catches an error that the chain and the fused
// pass share.
TEST_P(Fused, SiluAndGluEqualTheirChains) {
  for (mx::Dtype t : kTypes) {
    for (bool withBias : {false, true}) {
      const std::string what = type_name(t) + (withBias ? " with bias" : "");
      const mx::array x = input({2, kRows, 2 * kChannels}, 1, t);
      const Opt bias = withBias ? Opt(vec(2 * kChannels, 2, t)) : std::nullopt;
      const mx::array y = bias ? mx::add(x, *bias) : x;

      const mx::array s = fused::silu(x, bias);
      EXPECT_TRUE(same_bits(s, mx::multiply(y, mx::sigmoid(y)))) << "silu " << what;
      const mx::array g = fused::glu(x, bias);
      // The last axis of 74 splits into two halves of 37: the first is the value, the second goes
      // through the sigmoid. The bias spans all 74 columns, so it is added before the split.
      auto halves = mx::split(y, 2, -1);
      EXPECT_TRUE(same_bits(g, halves[0] * mx::sigmoid(halves[1]))) << "glu " << what;

      const std::vector<double> xv = values(x);
      // A missing bias becomes zeros, so one reference formula serves both cases.
      const std::vector<double> bv = bias ? values(*bias) : std::vector<double>(2 * kChannels, 0.0);
      std::vector<double> sref, gref;
      for (size_t i = 0; i < xv.size(); ++i) {
        const double v = xv[i] + bv[i % (2 * kChannels)];
        sref.push_back(v * sig(v));
      }
      for (size_t r = 0; r < xv.size() / (2 * kChannels); ++r) {
        for (int j = 0; j < kChannels; ++j) {
          // Start of row r in the flat values plus column j; its gate lies kChannels further on.
          // For r = 1, j = 0 that is element 74 with gate 111. The specials sit in columns 0 to 6
          // of the first row, so they reach only the first seven outputs.
          const size_t i = r * 2 * kChannels + j;
          gref.push_back((xv[i] + bv[j]) * sig(xv[i + kChannels] + bv[j + kChannels]));
        }
      }
      expect_near_finite(s, sref, tolerance(t), "silu " + what);
      expect_near_finite(g, gref, tolerance(t), "glu " + what);
    }
  }
}

TEST_P(Fused, GeluEqualsItsChain) {
  for (mx::Dtype t : kTypes) {
    // A scale of 5 reaches both flat ends of erf: near 5 the factor 1 + erf is almost 2, and near
    // -5 it cancels to almost 0.
    const mx::array x = input({2, kRows, kChannels}, 3, t, 5.0f);
    const mx::array got = fused::gelu(x);
    EXPECT_TRUE(same_bits(got, x * (1.0f + mx::erf(x / std::sqrt(2.0))) / 2.0f)) << type_name(t);
    std::vector<double> ref;
    for (double v : values(x)) ref.push_back(v * (1.0 + std::erf(v / std::sqrt(2.0))) / 2.0);
    expect_near_finite(got, ref, tolerance(t), "gelu " + type_name(t));
  }
  // A layout the one pass does not take runs the chain.
  const mx::array xt = mx::transpose(input({kChannels, kRows}, 4, mx::float32), {1, 0});
  EXPECT_TRUE(same_bits(fused::gelu(xt), xt * (1.0f + mx::erf(xt / std::sqrt(2.0))) / 2.0f));
}

TEST_P(Fused, ResidualEqualsItsChain) {
  for (mx::Dtype t : kTypes) {
    for (bool withBias : {false, true}) {
      // 1 takes the chain without a multiply, 0.5 scales by a power of two, and 0.3 has no exact
      // binary form, so its product really rounds.
      for (float scale : {1.0f, 0.5f, 0.3f}) {
        const std::string what = type_name(t) + (withBias ? " with bias" : "") + " scale " + std::to_string(scale);
        const mx::array x = input({kRows, kChannels}, 3, t);
        // Specials meet at the same positions in x and h. In float32 at scale 1, -3e38 plus -3e38
        // overflows to -infinity where the double reference stays finite, which is why those
        // elements are compared by bits only.
        const mx::array h = input({kRows, kChannels}, 4, t);
        const Opt bias = withBias ? Opt(vec(kChannels, 5, t)) : std::nullopt;
        const mx::array y = bias ? mx::add(h, *bias) : h;
        const mx::array want = scale == 1.0f ? x + y : x + scale * y;
        const mx::array got = fused::residual(x, h, bias, scale);
        EXPECT_TRUE(same_bits(got, want)) << what;
        const std::vector<double> xv = values(x), hv = values(h);
        const std::vector<double> bv = bias ? values(*bias) : std::vector<double>(kChannels, 0.0);
        std::vector<double> ref;
        for (size_t i = 0; i < xv.size(); ++i) ref.push_back(xv[i] + scale * (hv[i] + bv[i % kChannels]));
        expect_near_finite(got, ref, tolerance(t), what);
      }
    }
  }
}

TEST_P(Fused, BatchNormSiluEqualsItsChain) {
  for (mx::Dtype t : kTypes) {
    // The three low bits of parts switch bias, weight and shift, covering the eight combinations:
    // parts 5 has bias and shift but no weight.
    for (int parts = 0; parts < 8; ++parts) {
      const bool withBias = parts & 1, withWeight = parts & 2, withShift = parts & 4;
      const std::string what = type_name(t) + " parts " + std::to_string(parts);
      const float eps = 1e-5f;
      const mx::array x = input({1, kRows, kChannels}, 6, t);
      const Opt bias = withBias ? Opt(vec(kChannels, 7, t)) : std::nullopt;
      const mx::array mean = vec(kChannels, 8, t);
      const mx::array var = vec(kChannels, 9, t, 0.5f, 2.0f);
      const Opt weight = withWeight ? Opt(vec(kChannels, 10, t, 0.5f, 1.5f)) : std::nullopt;
      const Opt shift = withShift ? Opt(vec(kChannels, 11, t)) : std::nullopt;

      mx::array y = bias ? mx::add(x, *bias) : x;
      // The chain multiplies by a rounded reciprocal root. Dividing by the root could differ in
      // the last bit, so this form must stay for the bit comparison, while the double reference
      // below is free to divide.
      y = mx::multiply(mx::subtract(y, mean), mx::rsqrt(var + eps));
      if (weight) y = mx::multiply(y, *weight);
      if (shift) y = mx::add(y, *shift);
      const mx::array want = mx::multiply(y, mx::sigmoid(y));
      const mx::array got = fused::batch_norm_silu(x, bias, mean, var, eps, weight, shift);
      EXPECT_TRUE(same_bits(got, want)) << what;

      const std::vector<double> xv = values(x), mv = values(mean), vv = values(var);
      const std::vector<double> bv = bias ? values(*bias) : std::vector<double>(kChannels, 0.0);
      const std::vector<double> wv = weight ? values(*weight) : std::vector<double>(kChannels, 1.0);
      const std::vector<double> sv = shift ? values(*shift) : std::vector<double>(kChannels, 0.0);
      std::vector<double> ref;
      for (size_t i = 0; i < xv.size(); ++i) {
        const size_t j = i % kChannels;
        const double v = (xv[i] + bv[j] - mv[j]) / std::sqrt(vv[j] + eps) * wv[j] + sv[j];
        ref.push_back(v * sig(v));
      }
      // Twice the usual tolerance, because up to five more rounded steps come before the SiLU.
      expect_near_finite(got, ref, 2 * tolerance(t), what);
    }
  }
}

// Operands outside the one pass (a strided input, mixed types that promote,
// a broadcast that is not a vector) still give the chain's result and type.
TEST_P(Fused, OtherLayoutsAndTypesRunTheChain) {
  const mx::array x32 = input({2 * kChannels, kRows}, 12, mx::float32);
  const mx::array xt = mx::transpose(x32);  // [kRows, 2 * kChannels], strided
  const mx::array b16 = vec(2 * kChannels, 13, mx::bfloat16);
  const mx::array xb = mx::astype(mx::transpose(x32), mx::bfloat16);
  struct Case {
    std::string name;
    // The lambdas capture the arrays above by reference, so they must run while this test's scope
    // is alive, as the loop below does.
    std::function<mx::array()> got, want;
  };
  const Case cases[] = {
      {"silu strided", [&] { return fused::silu(xt); }, [&] { return mx::multiply(xt, mx::sigmoid(xt)); }},
      {"silu promoting bias", [&] { return fused::silu(xt, b16); },
       [&] {
         // float32 plus bfloat16 promotes to float32, and same_bits also compares the type, so a
         // fused result left in bfloat16 would fail.
         const mx::array y = mx::add(xt, b16);
         return mx::multiply(y, mx::sigmoid(y));
       }},
      {"glu matrix bias", [&] { return fused::glu(xb, mx::astype(xt, mx::bfloat16)); },
       [&] {
         auto h = mx::split(mx::add(xb, mx::astype(xt, mx::bfloat16)), 2, -1);
         return h[0] * mx::sigmoid(h[1]);
       }},
      {"residual mixed types", [&] { return fused::residual(xt, xb, std::nullopt, 0.5f); },
       [&] { return xt + 0.5f * xb; }},
  };
  for (const Case& c : cases) {
    const mx::array got = c.got();
    const mx::array want = c.want();
    EXPECT_TRUE(same_bits(got, want)) << c.name;
  }
}

// Products sharing their input: each output has the bits of its own
// quantized_matmul, whether the matrices run as one pass (a few rows of x)
// or one by one (many rows), with pieces that straddle the matrices.
TEST_P(Fused, QuantizedProductsSharingTheirInputEqualEachProduct) {
  struct Case {
    int bits, group;
    const char* mode;
    mx::Dtype scales;
  };
  const Case cases[] = {{4, 64, "affine", mx::float32}, {4, 128, "affine", mx::bfloat16},
                        {8, 64, "affine", mx::float16}, {2, 32, "affine", mx::float32},
                        {3, 32, "affine", mx::float32}, {4, 32, "mxfp4", mx::float32}};
  const int K = 256;
  // The heights add up to 862, so a cut into equal pieces misses the matrix borders: halves would
  // meet at row 431, inside the second matrix.
  const int heights[] = {300, 517, 45};
  for (const Case& c : cases) {
    std::vector<mx::array> w, scales;
    std::vector<Opt> biases;
    for (int i = 0; i < 3; ++i) {
      // The random vector is a temporary that dies with this statement, so the array has to hold
      // its own copy of the values.
      const mx::array wf = mx::array(random_values(static_cast<size_t>(heights[i]) * K, 20 + i, -1.f, 1.f).data(),
                                     {heights[i], K}, c.scales);
      auto q = mx::quantize(wf, c.group, c.bits, c.mode);
      w.push_back(q[0]);
      scales.push_back(q[1]);
      // Affine quantization returns codes, scales and biases; mxfp4 returns no biases, so the slot
      // stays empty but keeps the three lists equally long.
      biases.push_back(q.size() == 3 ? Opt(q[2]) : std::nullopt);
    }
    for (int M : {1, 2, 3, 7, 9}) {
      for (mx::Dtype xt : {mx::float32, mx::bfloat16}) {
        const std::string what = std::string(c.mode) + " bits " + std::to_string(c.bits) + " group " +
                                 std::to_string(c.group) + " scales " + type_name(c.scales) + " x " +
                                 type_name(xt) + " rows " + std::to_string(M);
        const mx::array x = mx::array(random_values(static_cast<size_t>(M) * K, 30 + M, -3.f, 3.f).data(), {1, M, K}, xt);
        const std::vector<mx::array> got = fused::quantized_matmuls(x, w, scales, biases, c.group, c.bits, c.mode);
        ASSERT_EQ(got.size(), w.size()) << what;
        for (size_t i = 0; i < w.size(); ++i) {
          // The true flag multiplies by the transposed matrix: x of [1, M, 256] against 300 rows
          // of codes gives [1, M, 300].
          const mx::array want = mx::quantized_matmul(x, w[i], scales[i], biases[i], true, c.group, c.bits, c.mode);
          EXPECT_TRUE(same_bits(got[i], want)) << what << " matrix " << i;
        }
      }
    }
  }
  const mx::array x = mx::array(random_values(K, 40).data(), {1, K}, mx::float32);
  auto q = mx::quantize(mx::array(random_values(8 * K, 41).data(), {8, K}, mx::float32), 64, 4);
  // Two matrices with only one scales array must be refused.
  EXPECT_THROW(fused::quantized_matmuls(x, {q[0], q[0]}, {q[1]}, {q[2], q[2]}, 64, 4), std::invalid_argument);
  // This matrix is 128 columns wide while x has 256, so the two matrices cannot share that input.
  auto narrow = mx::quantize(mx::array(random_values(8 * 128, 42).data(), {8, 128}, mx::float32), 64, 4);
  EXPECT_THROW(fused::quantized_matmuls(x, {q[0], narrow[0]}, {q[1], narrow[1]}, {q[2], narrow[2]}, 64, 4),
               std::invalid_argument);
}

// The TEST_P bodies above run only through this line, once for each target in kEveryCpuTarget,
// with cpuTargetName supplying the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Targets, Fused, kEveryCpuTarget, cpuTargetName);

}  // namespace
