// The engine's own kernels for every instruction set the build carries,
// forced in turn on this machine (a target its CPU lacks is skipped), against
// double-precision references: the one-row and many-row quantized products
// and the products with 16-bit weights read in place.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "../../engine/src/gemm.h"
#include "engine/cpu_target_test.h"
#include "engine/test_util.h"

namespace eng = ostrel::engine;
namespace mx = mlx::core;
using namespace ostrel::test_util;

namespace {

// y = x @ w^T in double from w's values as stored.
std::vector<double> product_t(const mx::array& x, const mx::array& w) {
  auto xv = values(x), wv = values(w);
  const int m = x.shape(0), k = x.shape(1), n = w.shape(0);
  std::vector<double> y(static_cast<size_t>(m) * n, 0.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int p = 0; p < k; ++p) s += xv[i * k + p] * wv[j * k + p];
      y[i * n + j] = s;
    }
  return y;
}

using KernelTarget = CpuTargetTest;

TEST_P(KernelTarget, OneRowQuantizedProductMatchesTheReference) {
  struct Case {
    int bits, group, k;
  };
  // k chosen so rows are whole 16-word blocks (the wide kernel) or only 8.
  // Group sizes span several groups per 16-word block, one, and less than one;
  // bfloat16 scales are what checkpoints hold. The last three rows pass 64
  // blocks of 8 words, the run of scales the 8-lane kernels convert at once,
  // with one, two (group 128) and four groups (2 bits, group 32) per block.
  const Case cases[] = {{4, 64, 512},  {4, 32, 256},  {2, 64, 1024},  {8, 128, 256}, {8, 32, 64},
                        {4, 64, 192},  {4, 128, 512}, {8, 64, 1024},  {4, 64, 4416}, {4, 128, 4480},
                        {2, 32, 8832}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    for (mx::Dtype st : {mx::float32, mx::bfloat16}) {
      auto w = mx::astype(random({40, c.k}, seed++), st);
      auto q = mx::quantize(w, c.group, c.bits, "affine");
      auto wdeq = mx::dequantize(q[0], q[1], q[2], c.group, c.bits, "affine", std::nullopt, mx::float32);
      for (int rows : {1, 3}) {
        auto x = random({rows, c.k}, seed++);
        auto y = mx::quantized_matmul(x, q[0], q[1], q[2], true, c.group, c.bits, "affine");
        expect_near_all(values(y), product_t(x, wdeq), 1e-4,
                        std::string(eng::cpu_target_name(GetParam())) + " bits " + std::to_string(c.bits) +
                            " group " + std::to_string(c.group) + " rows " + std::to_string(rows) +
                            (st == mx::float32 ? " float32 scales" : " bfloat16 scales"));
      }
    }
  }
}

TEST_P(KernelTarget, FourBitProductsWithBfloat16ExactXMatchTheReference) {
  // x whose values are all bfloat16 takes the bfloat16 dot products where the
  // CPU has them (with the gate on); one value off bfloat16 must fall back to
  // the float32 kernel, or its product would lose that value's low bits. 41
  // weight rows end in a partial tile; 2 and 5 rows of x reach the paired
  // tiles; k 1152 leaves groups past 16 (2 of group 64, 20 of mxfp4's 32).
  // Groups of different magnitudes, so their scales differ (mxfp4's too).
  struct Case {
    const char* mode;
    int group, k;
  };
  const Case cases[] = {{"affine", 32, 512}, {"affine", 64, 1152}, {"affine", 128, 256},
                        {"mxfp4", 32, 512},  {"mxfp4", 32, 1152}};
  struct Gate {
    ~Gate() { eng::set_bf16_products(true); }
  } restore;
  unsigned seed = 500;
  for (const Case& c : cases) {
    const bool mxfp4 = std::string(c.mode) == "mxfp4";
    std::vector<float> f(c.k);
    for (int i = 0; i < c.k; ++i) f[i] = static_cast<float>(1 << ((i / 32) % 5));
    // mxfp4's scales are its own E8M0 bytes, whatever the weights' type.
    const auto types = mxfp4 ? std::vector<mx::Dtype>{mx::float32}
                             : std::vector<mx::Dtype>{mx::float32, mx::bfloat16, mx::float16};
    for (mx::Dtype st : types) {
      auto w = mx::astype(mx::multiply(random({41, c.k}, seed++), mx::array(f.data(), {c.k}, mx::float32)), st);
      auto q = mx::quantize(w, c.group, 4, c.mode);
      std::optional<mx::array> biases;
      if (!mxfp4) biases = q[2];
      auto wdeq = mx::dequantize(q[0], q[1], biases, c.group, 4, c.mode, std::nullopt, mx::float32);
      for (int rows : {1, 2, 3, 5}) {
        auto xb = values(mx::astype(mx::astype(random({rows, c.k}, seed++), mx::bfloat16), mx::float32));
        for (bool exact : {true, false}) {
          std::vector<float> xv(xb.begin(), xb.end());
          if (!exact) {
            xv.back() = 3.01f;
          }
          auto x = mx::array(xv.data(), {rows, c.k}, mx::float32);
          auto ref = product_t(x, wdeq);
          for (bool on : {true, false}) {
            eng::set_bf16_products(on);
            auto y = mx::quantized_matmul(x, q[0], q[1], biases, true, c.group, 4, c.mode);
            expect_near_all(values(y), ref, 1e-4,
                            std::string(eng::cpu_target_name(GetParam())) + " " + c.mode + " group " +
                                std::to_string(c.group) + " k " + std::to_string(c.k) + " rows " +
                                std::to_string(rows) + " " + (mxfp4 ? "E8M0" : type_name(st)) + " scales" +
                                (exact ? " bfloat16 x" : " x off bfloat16") + (on ? " gate on" : " gate off"));
          }
        }
      }
    }
  }
}

TEST_P(KernelTarget, OneRowMxfp4ProductMatchesTheReference) {
  // k 512 fills whole 16-word blocks (the wide kernel), 256 + 32 only 8-word
  // ones, 96 neither (the plain loop); 4416 passes 64 blocks of 8 words.
  unsigned seed = 200;
  for (int k : {512, 288, 96, 4416}) {
    // Groups of different magnitudes, so their scales differ.
    std::vector<float> f(k);
    for (int c = 0; c < k; ++c) f[c] = static_cast<float>(1 << ((c / 32) % 5));
    auto w = mx::multiply(random({24, k}, seed++), mx::array(f.data(), {k}, mx::float32));
    auto q = mx::quantize(w, 32, 4, "mxfp4");
    auto wdeq = mx::dequantize(q[0], q[1], std::nullopt, 32, 4, "mxfp4", std::nullopt, mx::float32);
    for (int rows : {1, 2}) {
      auto x = random({rows, k}, seed++);
      auto y = mx::quantized_matmul(x, q[0], q[1], std::nullopt, true, 32, 4, "mxfp4");
      expect_near_all(values(y), product_t(x, wdeq), 1e-4,
                      std::string(eng::cpu_target_name(GetParam())) + " mxfp4 k " + std::to_string(k) + " rows " +
                          std::to_string(rows));
    }
  }
}

TEST_P(KernelTarget, FewRowQuantizedTilesMatchTheReference) {
  struct Case {
    int bits, group, k;
  };
  // 41 rows and 2, 5 or 7 rows of x reach every tile shape and the last
  // rows of a product. Group counts past 16 with a remainder (1152 / 64),
  // groups longer than a block (8 bits with group 128 on 16 lanes; 4 bits
  // with 128 and 8 bits with 64 on 8 lanes) and rows of 8-word blocks only
  // (8 bits, k 160); float16 scales besides float32 and bfloat16.
  const Case cases[] = {{4, 64, 1152}, {8, 128, 512}, {4, 128, 256}, {8, 64, 256}, {2, 32, 256}, {8, 32, 160}};
  unsigned seed = 300;
  for (const Case& c : cases) {
    for (mx::Dtype st : {mx::float32, mx::bfloat16, mx::float16}) {
      auto w = mx::astype(random({41, c.k}, seed++), st);
      auto q = mx::quantize(w, c.group, c.bits, "affine");
      auto wdeq = mx::dequantize(q[0], q[1], q[2], c.group, c.bits, "affine", std::nullopt, mx::float32);
      for (int rows : {2, 5, 7}) {
        auto x = random({rows, c.k}, seed++);
        auto y = mx::astype(mx::quantized_matmul(x, q[0], q[1], q[2], true, c.group, c.bits, "affine"), mx::float32);
        expect_near_all(values(y), product_t(x, wdeq), 1e-4,
                        std::string(eng::cpu_target_name(GetParam())) + " bits " + std::to_string(c.bits) +
                            " group " + std::to_string(c.group) + " k " + std::to_string(c.k) + " rows " +
                            std::to_string(rows) + " " + type_name(st) + " scales");
      }
    }
  }
}

TEST_P(KernelTarget, FewRowMxfp4TilesAndTheSmallestScaleMatchTheReference) {
  // k 512 fills 16-word blocks, 320 only 8-word ones.
  unsigned seed = 400;
  for (int k : {512, 320}) {
    auto q = mx::quantize(random({23, k}, seed++), 32, 4, "mxfp4");
    // Scale byte 0 is the subnormal 2^-127 and 1 is 2^-126; x near 2^120
    // brings their products to the size of the others.
    std::vector<uint8_t> s(q[1].data<uint8_t>(), q[1].data<uint8_t>() + q[1].size());
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i % 3);
    mx::array scales(s.data(), q[1].shape(), mx::uint8);
    auto wdeq = mx::dequantize(q[0], scales, std::nullopt, 32, 4, "mxfp4", std::nullopt, mx::float32);
    for (int rows : {1, 3, 5}) {
      auto x = mx::multiply(random({rows, k}, seed++), mx::array(std::ldexp(1.0f, 120)));
      auto y = mx::quantized_matmul(x, q[0], scales, std::nullopt, true, 32, 4, "mxfp4");
      expect_near_all(values(y), product_t(x, wdeq), 1e-4,
                      std::string(eng::cpu_target_name(GetParam())) + " mxfp4 k " + std::to_string(k) + " rows " +
                          std::to_string(rows));
    }
  }
}

TEST_P(KernelTarget, FewRowProductsWithSixteenBitWeightsMatchTheReference) {
  unsigned seed = 50;
  for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
    for (int rows : {1, 2, 5, 8}) {
      for (int k : {64, 100, 256}) {
        auto w = mx::astype(random({37, k}, seed++), t);
        auto x = random({rows, k}, seed++);
        auto y = mx::matmul(x, mx::transpose(w));
        expect_near_all(values(y), product_t(x, w), 1e-4,
                        std::string(eng::cpu_target_name(GetParam())) + " rows " + std::to_string(rows) + " k " +
                            std::to_string(k));
      }
    }
  }
}

// y = x @ w in double, w [k, n] as stored.
std::vector<double> product(const mx::array& x, const mx::array& w) { return product_t(x, mx::transpose(w)); }

TEST_P(KernelTarget, ManyRowQuantizedProductMatchesTheReference) {
  struct Case {
    int bits, group, k, n;
  };
  // Widths whose codes fill words (decoded into the product's panels) and
  // ones whose codes straddle them; rows of whole 16-word blocks, of fewer
  // words, and of both; n leaves a part-filled last panel and a half-empty
  // one; one row past a block of twelve and a ragged tall block.
  const Case cases[] = {{4, 64, 256, 70}, {2, 32, 128, 33}, {8, 128, 256, 40}, {4, 32, 160, 16},
                        {8, 64, 64, 64},  {3, 64, 128, 40}, {6, 32, 64, 20}};
  unsigned seed = 300;
  for (const Case& c : cases) {
    for (mx::Dtype st : {mx::float32, mx::bfloat16, mx::float16}) {
      auto w = mx::astype(random({c.n, c.k}, seed++), st);
      auto q = mx::quantize(w, c.group, c.bits, "affine");
      auto wdeq = mx::dequantize(q[0], q[1], q[2], c.group, c.bits, "affine", std::nullopt, mx::float32);
      for (int rows : {9, 13, 41}) {
        auto x = random({rows, c.k}, seed++);
        auto y = mx::quantized_matmul(x, q[0], q[1], q[2], true, c.group, c.bits, "affine");
        expect_near_all(values(y), product_t(x, wdeq), 1e-4,
                        std::string(eng::cpu_target_name(GetParam())) + " bits " + std::to_string(c.bits) +
                            " n " + std::to_string(c.n) + " rows " + std::to_string(rows) + " scales " +
                            std::to_string(static_cast<int>(st.size)));
      }
    }
  }
}

TEST_P(KernelTarget, ManyRowProductsWithSixteenBitWeightsMatchTheReference) {
  unsigned seed = 400;
  for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
    for (int rows : {9, 30}) {
      // k below, at and past one 32-value block, odd; n past one panel.
      for (int k : {7, 32, 77, 130}) {
        auto w = mx::astype(random({37, k}, seed++), t);
        auto x = random({rows, k}, seed++);
        const std::string what = std::string(eng::cpu_target_name(GetParam())) + " rows " + std::to_string(rows) +
                                  " k " + std::to_string(k);
        expect_near_all(values(mx::matmul(x, mx::transpose(w))), product_t(x, w), 1e-4, what + " W^T");
        auto b = mx::astype(random({k, 37}, seed++), t);
        expect_near_all(values(mx::matmul(x, b)), product(x, b), 1e-4, what + " plain");
        // A strided view of a wider weight: rows of W further apart than k.
        auto wide = mx::astype(random({37, k + 5}, seed++), t);
        auto view = mx::slice(wide, {0, 2}, {37, k + 2});
        expect_near_all(values(mx::matmul(x, mx::transpose(view))), product_t(x, view), 1e-4, what + " strided");
      }
    }
  }
}

TEST_P(KernelTarget, ManyRowScaledProductsAddToTheirInput) {
  // alpha * x @ W^T + beta * c with 16-bit W, through addmm.
  unsigned seed = 500;
  auto w = mx::astype(random({45, 64}, seed++), mx::bfloat16);
  auto x = random({20, 64}, seed++);
  auto c = random({20, 45}, seed++);
  auto y = mx::addmm(c, x, mx::transpose(w), 0.5f, -2.0f);
  std::vector<double> want = product_t(x, w);
  const auto cv = values(c);
  for (size_t i = 0; i < want.size(); ++i) want[i] = 0.5 * want[i] - 2.0 * cv[i];
  expect_near_all(values(y), want, 1e-4, eng::cpu_target_name(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Targets, KernelTarget, kEveryCpuTarget, cpuTargetName);

}  // namespace
