#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "engine/test_util.h"
#include "mlx/mlx.h"

namespace mx = mlx::core;
using namespace ostrel::test_util;

namespace {

mx::array floats(const std::vector<float>& v, mx::Shape shape, mx::Dtype t = mx::float32) {
  return mx::array(v.data(), std::move(shape), t);
}

mx::array words(const std::vector<uint32_t>& v, mx::Shape shape) { return mx::array(v.data(), std::move(shape)); }

// Bit-by-bit packer: code i occupies bits [i * bits, (i + 1) * bits) of the
// row's little-endian stream.
std::vector<uint32_t> pack_bits(const std::vector<uint32_t>& codes, int bits) {
  std::vector<uint32_t> out(codes.size() * bits / 32, 0u);
  for (size_t i = 0; i < codes.size(); ++i) {
    for (int b = 0; b < bits; ++b) {
      size_t pos = i * bits + b;
      out[pos / 32] |= ((codes[i] >> b) & 1u) << (pos % 32);
    }
  }
  return out;
}

std::vector<float> random_normal(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) {
    x = d(rng);
  }
  return v;
}

}  // namespace

TEST(Quantized, FourBitNibblesAreLittleEndianWithinWords) {
  // Word 0 holds codes 0..7 from its low nibble up, word 1 codes 8..15.
  std::vector<uint32_t> w = {0x76543210u, 0xFEDCBA98u, 0, 0, 0, 0, 0, 0xF0000001u};
  std::vector<float> ones(1, 1.0f), zeros(1, 0.0f);
  auto d = mx::dequantize(words(w, {1, 8}), floats(ones, {1, 1}), floats(zeros, {1, 1}), 64, 4);
  ASSERT_EQ(d.shape(), mx::Shape({1, 64}));
  ASSERT_EQ(d.dtype(), mx::float32);
  auto v = values(d);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(v[i], i) << i;
  }
  EXPECT_EQ(v[56], 1);  // low nibble of the last word
  EXPECT_EQ(v[63], 15);  // its high nibble
}

TEST(Quantized, OddWidthCodesStraddleWords) {
  // 3 bits: code 10 occupies bits 30..32, the top two bits of word 0 and bit 0 of word 1.
  std::vector<uint32_t> w = {0xC0000000u, 0x00000001u, 0u};
  std::vector<float> s(1, 1.0f), b(1, 0.0f);
  auto v = values(mx::dequantize(words(w, {1, 3}), floats(s, {1, 1}), floats(b, {1, 1}), 32, 3));
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(v[i], i == 10 ? 7 : 0) << i;
  }

  // Every odd width against a bit-by-bit packer, through both dequantize and
  // quantize (integer values 0..n quantize to code n - value).
  for (int bits : {2, 3, 5, 6, 8}) {
    const int cols = 128;
    const uint32_t n = (1u << bits) - 1;
    std::mt19937 rng(bits);
    std::vector<uint32_t> codes(cols);
    std::vector<float> vals(cols);
    for (int i = 0; i < cols; ++i) {
      codes[i] = rng() % (n + 1);
    }
    codes[0] = 0;
    codes[1] = n;  // each group of 32 needs its range ends
    codes[32] = 0;
    codes[33] = n;
    codes[64] = 0;
    codes[65] = n;
    codes[96] = 0;
    codes[97] = n;
    auto packed = pack_bits(codes, bits);
    std::vector<float> ones(4, 1.0f), zero(4, 0.0f);
    auto d = values(mx::dequantize(words(packed, {1, static_cast<int>(packed.size())}), floats(ones, {1, 4}),
                                   floats(zero, {1, 4}), 32, bits));
    for (int i = 0; i < cols; ++i) {
      ASSERT_EQ(d[i], codes[i]) << "bits " << bits << " element " << i;
      vals[i] = static_cast<float>(n - codes[i]);
    }
    auto q = mx::quantize(floats(vals, {1, cols}), 32, bits);
    ASSERT_EQ(q[0].shape(), mx::Shape({1, static_cast<int>(packed.size())}));
    for (size_t k = 0; k < packed.size(); ++k) {
      EXPECT_EQ(q[0].data<uint32_t>()[k], packed[k]) << "bits " << bits << " word " << k;
    }
  }
}

TEST(Quantized, AffineScaleSignEdgeAndZeroGroup) {
  // Group 0: the minimum dominates (scale positive, bias = minimum).
  // Group 1: the maximum dominates (scale negative, bias = maximum).
  // Group 2: all zero (q0 == 0: bias 0, scale -1e-7).
  std::vector<float> w(96, 0.0f);
  for (int i = 0; i < 32; ++i) {
    w[i] = -1.0f + 1.5f * static_cast<float>(i) / 31.0f;
    w[32 + i] = 1.0f - 1.5f * static_cast<float>(i) / 31.0f;
  }
  auto q = mx::quantize(floats(w, {1, 96}), 32, 4);
  ASSERT_EQ(q.size(), 3u);
  ASSERT_EQ(q[1].dtype(), mx::float32);
  auto s = values(q[1]);
  auto b = values(q[2]);
  EXPECT_GT(s[0], 0.0);
  EXPECT_NEAR(s[0], 0.1, 1e-6);
  EXPECT_EQ(b[0], -1.0);
  EXPECT_LT(s[1], 0.0);
  EXPECT_NEAR(s[1], -0.1, 1e-6);
  EXPECT_EQ(b[1], 1.0);
  EXPECT_EQ(s[2], static_cast<double>(-1e-7f));
  EXPECT_EQ(b[2], 0.0);
  auto d = values(mx::dequantize(q[0], q[1], q[2], 32, 4));
  EXPECT_EQ(d[0], -1.0);  // the edges come back exactly
  EXPECT_EQ(d[32], 1.0);
  for (int i = 64; i < 96; ++i) {
    EXPECT_EQ(d[i], 0.0);
  }
  // Rounding is half to even: 2 bits over [-2.5, 0.5] gives edge / scale = -2.5,
  // so q0 = -2 and the scale becomes 1.25.
  std::vector<float> tie(32, 0.0f);
  tie[0] = -2.5f;
  tie[1] = 0.5f;
  auto qt = mx::quantize(floats(tie, {1, 32}), 32, 2);
  EXPECT_EQ(values(qt[1])[0], 1.25);
  EXPECT_EQ(values(qt[2])[0], -2.5);

  // bfloat16 weights: scales and biases stored as bfloat16, output likewise.
  auto qb = mx::quantize(floats(w, {1, 96}, mx::bfloat16), 32, 4);
  EXPECT_EQ(qb[1].dtype(), mx::bfloat16);
  EXPECT_EQ(qb[2].dtype(), mx::bfloat16);
  EXPECT_EQ(mx::dequantize(qb[0], qb[1], qb[2], 32, 4).dtype(), mx::bfloat16);
  EXPECT_EQ(mx::dequantize(qb[0], qb[1], qb[2], 32, 4, "affine", std::nullopt, mx::float32).dtype(), mx::float32);
}

TEST(Quantized, RoundTripWithinOneStepForEveryWidthAndGroup) {
  const int rows = 3, cols = 256;
  auto w = random_normal(rows * cols, 7);
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    for (int group : {32, 64, 128}) {
      auto q = mx::quantize(floats(w, {rows, cols}), group, bits);
      ASSERT_EQ(q[0].shape(), mx::Shape({rows, cols * bits / 32}));
      ASSERT_EQ(q[1].shape(), mx::Shape({rows, cols / group}));
      auto s = values(q[1]);
      auto d = values(mx::dequantize(q[0], q[1], q[2], group, bits));
      double worst = 0.0;
      for (int i = 0; i < rows * cols; ++i) {
        double step = std::fabs(s[i / group]);
        worst = std::max(worst, std::fabs(d[i] - w[i]) / step);
      }
      // Half a step inside the range; the far end may clamp by up to one step
      // because the scale is adjusted to hit the edge exactly.
      EXPECT_LE(worst, 1.0 + 1e-3) << "bits " << bits << " group " << group;
    }
  }
}

TEST(Quantized, Mxfp4CodesScalesAndTies) {
  // Codes 0..15 in words 0 and 1 with factor 1; the second group has factor 2^-2.
  std::vector<uint32_t> w = {0x76543210u, 0xFEDCBA98u, 0, 0, 0x00000007u, 0, 0, 0};
  std::vector<uint8_t> sc = {127, 125};
  mx::array scales(sc.data(), {1, 2});
  auto d = mx::dequantize(words(w, {1, 8}), scales, std::nullopt, std::nullopt, std::nullopt, "mxfp4");
  EXPECT_EQ(d.dtype(), mx::bfloat16);
  auto v = values(d);
  const double table[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(v[i], table[i]) << i;
  }
  EXPECT_EQ(v[32], 1.5);  // 6 * 2^-2

  // Quantize: amax 14 gives exponent round(log2(14 / 6)) = 1 (scale byte 128);
  // values are halved and go to the nearest code, the first of two equally near.
  std::vector<float> g(64, 0.0f);
  const float halves[] = {12.0f, 0.5f, 1.5f, 5.0f, 10.0f, -0.5f, -1.5f, -12.0f, 14.0f};
  const uint32_t expect[] = {7, 0, 1, 4, 6, 0, 9, 15, 7};
  for (int i = 0; i < 9; ++i) {
    g[i] = halves[i];
  }
  // Second group all zero: exponent 0, all codes 0.
  auto q = mx::quantize(floats(g, {1, 64}), std::nullopt, std::nullopt, "mxfp4");
  ASSERT_EQ(q.size(), 2u);
  ASSERT_EQ(q[1].dtype(), mx::uint8);
  EXPECT_EQ(q[1].data<uint8_t>()[0], 128);
  EXPECT_EQ(q[1].data<uint8_t>()[1], 127);
  const uint32_t* pw = q[0].data<uint32_t>();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ((pw[i / 8] >> (4 * (i % 8))) & 15u, expect[i]) << "element " << i;
  }
  for (int k = 4; k < 8; ++k) {
    EXPECT_EQ(pw[k], 0u);
  }
  // amax 3 gives exponent round(log2(0.5)) = -1.
  std::vector<float> small(32, 0.0f);
  small[5] = -3.0f;
  EXPECT_EQ(mx::quantize(floats(small, {1, 32}), 32, 4, "mxfp4")[1].data<uint8_t>()[0], 126);
}

namespace {

struct MatmulCase {
  int bits;
  int group;
  const char* mode;
  int n;  // weight rows
  int k;  // columns
};

// sum_k x[m, k] * (s * q + b) in double from the stored codes, scales and biases.
std::vector<double> reference(const std::vector<float>& x, int m_rows, const mx::array& wdeq, bool transpose) {
  auto d = values(wdeq);
  int r = wdeq.shape(0), c = wdeq.shape(1);
  int K = transpose ? c : r, N = transpose ? r : c;
  std::vector<double> y(static_cast<size_t>(m_rows) * N, 0.0);
  for (int m = 0; m < m_rows; ++m) {
    for (int n = 0; n < N; ++n) {
      double acc = 0.0;
      for (int k = 0; k < K; ++k) {
        acc += static_cast<double>(x[m * K + k]) * (transpose ? d[n * c + k] : d[k * c + n]);
      }
      y[m * N + n] = acc;
    }
  }
  return y;
}

}  // namespace

TEST(Quantized, MatmulOneRowAndManyRowPathsMatchDoubleReference) {
  const MatmulCase cases[] = {
      {4, 64, "affine", 40, 256}, {4, 32, "affine", 24, 96},  {8, 32, "affine", 16, 256},
      {8, 128, "affine", 8, 256}, {2, 32, "affine", 8, 128},  {3, 32, "affine", 16, 96},
      {5, 64, "affine", 8, 128},  {6, 128, "affine", 8, 256}, {4, 32, "mxfp4", 24, 128},
      {4, 32, "affine", 16, 128}, {4, 128, "affine", 8, 256}, {4, 32, "mxfp4", 8, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " bits " + std::to_string(c.bits) + " group " + std::to_string(c.group) +
                 " k " + std::to_string(c.k));
    auto wv = random_normal(static_cast<size_t>(c.n) * c.k, c.bits * 100 + c.group);
    auto q = mx::quantize(floats(wv, {c.n, c.k}), c.group, c.bits, c.mode);
    std::optional<mx::array> biases;
    if (q.size() == 3) {
      biases = q[2];
    }
    auto wdeq = mx::dequantize(q[0], q[1], biases, c.group, c.bits, c.mode, std::nullopt, mx::float32);
    const int M = 9;
    auto xv = random_normal(static_cast<size_t>(M) * c.k, 99);
    auto ref = reference(xv, M, wdeq, true);
    double mag = 0.0;
    for (double v : ref) {
      mag = std::max(mag, std::fabs(v));
    }
    const double tol = 2e-6 * (mag + c.k);

    // Many rows (9) and one row (the first row alone, and as shape [1, 1, K]).
    auto many = values(mx::quantized_matmul(floats(xv, {M, c.k}), q[0], q[1], biases, true, c.group, c.bits, c.mode));
    std::vector<float> x0(xv.begin(), xv.begin() + c.k);
    auto one_arr = mx::quantized_matmul(floats(x0, {1, 1, c.k}), q[0], q[1], biases, true, c.group, c.bits, c.mode);
    ASSERT_EQ(one_arr.shape(), mx::Shape({1, 1, c.n}));
    auto one = values(one_arr);
    for (int i = 0; i < M * c.n; ++i) {
      ASSERT_NEAR(many[i], ref[i], tol) << i;
    }
    for (int i = 0; i < c.n; ++i) {
      ASSERT_NEAR(one[i], ref[i], tol) << i;
      ASSERT_NEAR(one[i], many[i], tol) << i;
    }
    // A few rows still take the one-row path.
    auto few = values(mx::quantized_matmul(floats(xv, {3, c.k}), q[0], q[1], biases, true, c.group, c.bits, c.mode));
    for (int i = 0; i < 3 * c.n; ++i) {
      ASSERT_NEAR(few[i], ref[i], tol) << i;
    }
  }
}

TEST(Quantized, MatmulWithoutTransposeAndSixteenBitTypes) {
  // transpose = false: x [M, K] times the dequantized [K, N].
  const int K = 32, N = 128;
  auto wv = random_normal(K * N, 3);
  auto q = mx::quantize(floats(wv, {K, N}), 64, 4);
  auto wdeq = mx::dequantize(q[0], q[1], q[2], 64, 4);
  for (int M : {1, 10}) {
    auto xv = random_normal(static_cast<size_t>(M) * K, 5);
    auto ref = reference(xv, M, wdeq, false);
    auto y = mx::quantized_matmul(floats(xv, {M, K}), q[0], q[1], q[2], false, 64, 4);
    ASSERT_EQ(y.shape(), mx::Shape({M, N}));
    auto v = values(y);
    for (int i = 0; i < M * N; ++i) {
      ASSERT_NEAR(v[i], ref[i], 1e-4) << i;
    }
  }

  // bfloat16 x with bfloat16 scales stays bfloat16; float32 x promotes.
  auto wb = random_normal(16 * 128, 4);
  auto qb = mx::quantize(floats(wb, {16, 128}, mx::bfloat16), 64, 4);
  auto xv = random_normal(128, 6);
  auto yb = mx::quantized_matmul(floats(xv, {1, 128}, mx::bfloat16), qb[0], qb[1], qb[2]);
  EXPECT_EQ(yb.dtype(), mx::bfloat16);
  auto yf = mx::quantized_matmul(floats(xv, {1, 128}), qb[0], qb[1], qb[2]);
  EXPECT_EQ(yf.dtype(), mx::float32);
  auto xr = values(floats(xv, {128}, mx::bfloat16));
  std::vector<float> xrf(xr.begin(), xr.end());
  auto ref = reference(xrf, 1, mx::dequantize(qb[0], qb[1], qb[2], 64, 4, "affine", std::nullopt, mx::float32), true);
  auto vb = values(yb);
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(vb[i], ref[i], 0.02 * (std::fabs(ref[i]) + 1.0)) << i;
  }
}

TEST(Quantized, InvalidCombinationsThrow) {
  auto w = floats(random_normal(4 * 64, 1), {4, 64});
  auto q = mx::quantize(w, 64, 4);
  auto x = floats(random_normal(64, 2), {1, 64});
  std::vector<uint8_t> sc(8, 127);
  mx::array s8(sc.data(), {4, 2});
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"group 16", [&] { mx::quantize(w, 16, 4); }},
      {"bits 7", [&] { mx::quantize(w, 64, 7); }},
      {"mxfp4 with 8 bits", [&] { mx::quantize(w, 32, 8, "mxfp4"); }},
      {"mxfp4 with group 64", [&] { mx::quantize(w, 64, 4, "mxfp4"); }},
      {"unknown mode", [&] { mx::quantize(w, 64, 4, "nf4"); }},
      {"columns not divisible", [&] { mx::quantize(floats(random_normal(96, 1), {2, 48}), 32, 4); }},
      {"one-dimensional", [&] { mx::quantize(floats(random_normal(64, 1), {64}), 64, 4); }},
      {"integer input", [&] { mx::quantize(mx::array(sc.data(), {1, 8}), 32, 4); }},
      {"scales of the wrong shape", [&] { mx::dequantize(q[0], q[1], q[2], 32, 4); }},
      {"wrong bits for the packing", [&] { mx::dequantize(q[0], q[1], q[2], 64, 8); }},
      {"affine without biases", [&] { mx::dequantize(q[0], q[1], std::nullopt, 64, 4); }},
      {"global scale", [&] { mx::dequantize(q[0], q[1], q[2], 64, 4, "affine", mx::array(1.0f)); }},
      {"mxfp4 with biases", [&] { mx::dequantize(q[0], s8, q[2], 32, 4, "mxfp4"); }},
      {"mxfp4 with float scales", [&] { mx::dequantize(q[0], q[1], std::nullopt, 32, 4, "mxfp4"); }},
      {"float packed matrix", [&] { mx::dequantize(w, q[1], q[2], 64, 4); }},
      {"matmul inner mismatch", [&] { mx::quantized_matmul(floats(random_normal(32, 1), {1, 32}), q[0], q[1], q[2]); }},
      {"matmul not transposed mismatch", [&] { mx::quantized_matmul(x, q[0], q[1], q[2], false); }},
      {"matmul bits 7", [&] { mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, 7); }},
  };
  for (const auto& [name, fn] : cases) {
    EXPECT_THROW(fn(), std::invalid_argument) << name;
  }
  try {
    mx::quantize(w, 16, 4);
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[quantize] ", 0), 0u) << e.what();
  }
}
