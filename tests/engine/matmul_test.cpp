#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "../../engine/src/gemm.h"
#include "engine/test_util.h"
#include "mlx/mlx.h"

namespace mx = mlx::core;
using namespace ostrel::test_util;

namespace {

// NumPy matmul semantics in double: 1-D operands promoted and the added axis
// dropped, batch axes broadcast.
struct Ref {
  mx::Shape shape;
  std::vector<double> v;
};

Ref reference(const mx::array& a_in, const mx::array& b_in) {
  mx::Shape as = a_in.shape(), bs = b_in.shape();
  std::vector<double> av = values(a_in), bv = values(b_in);
  bool a1 = as.size() == 1, b1 = bs.size() == 1;
  if (a1) as.insert(as.begin(), 1);
  if (b1) bs.push_back(1);
  int m = as[as.size() - 2], k = as.back(), n = bs.back();
  size_t nb = std::max(as.size(), bs.size()) - 2;
  mx::Shape batch(nb);
  for (size_t d = 0; d < nb; ++d) {
    int ad = static_cast<int>(d) - static_cast<int>(nb - (as.size() - 2));
    int bd = static_cast<int>(d) - static_cast<int>(nb - (bs.size() - 2));
    int x = ad >= 0 ? as[ad] : 1, y = bd >= 0 ? bs[bd] : 1;
    batch[d] = std::max(x, y);
  }
  auto offset = [&](const mx::Shape& s, std::vector<int>& bi) {
    size_t sn = s.size() - 2;
    int64_t off = 0;
    for (size_t d = 0; d < sn; ++d) {
      int i = bi[nb - sn + d];
      off = off * s[d] + (s[d] == 1 ? 0 : i);
    }
    return off;
  };
  Ref r;
  r.shape = batch;
  if (!a1) r.shape.push_back(m);
  if (!b1) r.shape.push_back(n);
  int64_t total = 1;
  for (int d : batch) total *= d;
  std::vector<int> bi(nb, 0);
  for (int64_t t = 0; t < total; ++t) {
    int64_t rem = t;
    for (int d = static_cast<int>(nb) - 1; d >= 0; --d) {
      bi[d] = rem % batch[d];
      rem /= batch[d];
    }
    int64_t ao = offset(as, bi) * m * k, bo = offset(bs, bi) * k * n;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0;
        for (int p = 0; p < k; ++p) s += av[ao + i * k + p] * bv[bo + p * n + j];
        r.v.push_back(s);
      }
  }
  return r;
}

void expect_close(const mx::array& got, const Ref& want, double tol, const std::string& what) {
  ASSERT_EQ(got.shape(), want.shape) << what;
  auto g = values(got);
  for (size_t i = 0; i < g.size(); ++i) {
    ASSERT_NEAR(g[i], want.v[i], tol * (1 + std::abs(want.v[i]))) << what << " at " << i;
  }
}

std::string shape_text(const mx::Shape& s) {
  std::string t;
  for (int d : s) t += std::to_string(d) + " ";
  return t;
}

}  // namespace

TEST(Matmul, ShapesAndBatchBroadcast) {
  struct Case {
    mx::Shape a, b;
  };
  const Case cases[] = {
      {{3, 4}, {4, 5}},
      {{4}, {4, 5}},
      {{3, 4}, {4}},
      {{4}, {4}},
      {{1, 7}, {7, 9}},
      {{2, 3, 4}, {4, 5}},           // shared right operand
      {{3, 4}, {2, 4, 5}},
      {{2, 1, 3, 4}, {5, 4, 6}},     // both sides broadcast
      {{4}, {2, 3, 4, 2}},
      {{2, 3, 4}, {4}},
      {{6, 8, 16}, {6, 16, 8}},      // many small products
      {{1, 64, 96}, {96, 80}},
      {{3, 128, 128}, {3, 128, 130}},  // large enough for a threaded BLAS call each
      {{3, 0, 4}, {4, 5}},
      {{3, 2, 0}, {0, 5}},           // empty sum gives zeros
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    auto a = random(c.a, seed++);
    auto b = random(c.b, seed++);
    auto r = mx::matmul(a, b);
    EXPECT_EQ(r.dtype(), mx::float32);
    expect_close(r, reference(a, b), 1e-5, shape_text(c.a) + "x " + shape_text(c.b));
  }
}

TEST(Matmul, StridedAndTransposedViewOperands) {
  auto x = random({6, 5}, 11);
  auto y = random({7, 5}, 12);
  auto big = random({4, 9, 12}, 13);
  struct Case {
    const char* name;
    mx::array a, b;
  };
  const Case cases[] = {
      {"a @ b^T", x, mx::transpose(y)},
      {"a^T^T @ b^T", mx::transpose(mx::transpose(x)), mx::transpose(y)},
      {"a^T @ b", mx::transpose(x), random({6, 3}, 14)},
      {"column slice (row stride > cols)", mx::slice(big, {0, 0, 2}, {4, 9, 7}), random({5, 3}, 15)},
      {"step-2 slice (needs a copy)", mx::slice(big, {0, 0, 0}, {4, 9, 12}, {1, 1, 2}), random({6, 2}, 16)},
      {"batched swapaxes", mx::swapaxes(big, 1, 2), random({4, 9, 3}, 17)},
      {"negative steps", mx::slice(x, {5, 4}, {-7, -6}, {-1, -1}), mx::transpose(y)},
      {"one row, transposed b", random({1, 5}, 18), mx::transpose(y)},
      {"vector, transposed b", random({5}, 19), mx::transpose(y)},
      {"broadcast view", mx::as_strided(random({5}, 20), {3, 5}, {0, 1}, 0), mx::transpose(y)},
  };
  for (const auto& c : cases) {
    expect_close(mx::matmul(c.a, c.b), reference(c.a, c.b), 1e-5, c.name);
  }
}

TEST(Matmul, HalfTypesComputeInFloatAndRound) {
  auto a = random({3, 40}, 21, mx::bfloat16);
  auto b = random({40, 5}, 22, mx::bfloat16);
  auto r = mx::matmul(a, b);
  EXPECT_EQ(r.dtype(), mx::bfloat16);
  // Exact inputs and a float32 sum: the result is the exact product rounded
  // to nearest bfloat16, within half a unit in the last place (truncating
  // instead of rounding would miss by up to a whole unit).
  auto want = reference(a, b);
  auto g = values(r);
  for (size_t i = 0; i < g.size(); ++i) {
    EXPECT_LE(std::abs(g[i] - want.v[i]), std::ldexp(std::abs(want.v[i]), -8) * 1.001 + 1e-30)
        << "at " << i << " want " << want.v[i];
  }
  auto h = random({40, 5}, 23, mx::float16);
  EXPECT_EQ(mx::matmul(a, h).dtype(), mx::float32);
  EXPECT_EQ(mx::matmul(h, mx::transpose(h)).dtype(), mx::float16);
  std::vector<int> iv(40, 1);
  EXPECT_EQ(mx::matmul(mx::array(iv.data(), {40}), b).dtype(), mx::bfloat16);
}

// 16-bit weights are read in place: one and few rows by a direct kernel,
// many rows through widened tiles. Each result is the float32 sum rounded
// once to the output type.
TEST(Matmul, SixteenBitRightOperandInPlace) {
  struct Case {
    const char* name;
    int m, k, n;
    bool transposed;  // b = transpose(W) with W [n, k] (wider when padded)
    bool padded;      // W or B is a slice of a wider matrix (row stride > width)
    mx::Dtype bt, at;
  };
  const Case cases[] = {
      {"one row, x @ W^T", 1, 640, 37, true, false, mx::bfloat16, mx::bfloat16},
      {"one row, sliced W, f32 x", 1, 45, 33, true, true, mx::bfloat16, mx::float32},
      {"few rows, float16", 5, 70, 19, true, false, mx::float16, mx::float16},
      {"few rows, plain B", 3, 50, 300, false, true, mx::bfloat16, mx::bfloat16},
      {"one row, plain float16 B", 1, 33, 21, false, false, mx::float16, mx::float32},
      {"many rows, narrow", 20, 37, 7, true, false, mx::bfloat16, mx::bfloat16},
      {"many rows, column blocks", 20, 40, 300, true, true, mx::bfloat16, mx::bfloat16},
      {"many rows, plain B blocks", 12, 24, 290, false, false, mx::float16, mx::float32},
      {"long input, sliced W widened whole", 300, 40, 70, true, true, mx::bfloat16, mx::bfloat16},
      {"long input, sliced plain B widened whole", 260, 24, 90, false, true, mx::float16, mx::float32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = random({c.m, c.k}, 51, c.at);
    int wide = c.padded ? 3 : 0;
    mx::array b = mx::array(0.0f);
    if (c.transposed) {
      auto w = random({c.n, c.k + wide}, 52, c.bt);
      b = mx::transpose(mx::slice(w, {0, 0}, {c.n, c.k}));
    } else {
      auto w = random({c.k, c.n + wide}, 53, c.bt);
      b = mx::slice(w, {0, 0}, {c.k, c.n});
    }
    auto r = mx::matmul(a, b);
    ASSERT_EQ(r.dtype(), mx::promote_types(c.at, c.bt));
    auto want = reference(a, b);
    auto g = values(r);
    ASSERT_EQ(g.size(), want.v.size());
    const int frac = r.dtype() == mx::bfloat16 ? 8 : r.dtype() == mx::float16 ? 11 : 24;
    for (size_t i = 0; i < g.size(); ++i) {
      // Half a unit of the output type plus float32 summation error.
      double tol = std::ldexp(std::abs(want.v[i]), -frac) * 1.001 + 1e-6 * c.k;
      ASSERT_LE(std::abs(g[i] - want.v[i]), tol) << "at " << i << " want " << want.v[i];
    }
  }
  // Batched rows against one 16-bit matrix, and addmm's alpha and beta.
  auto a = random({2, 3, 24}, 54, mx::bfloat16);
  auto w = mx::transpose(random({10, 24}, 55, mx::bfloat16));
  expect_close(mx::astype(mx::matmul(a, w), mx::float32), reference(a, w), 1e-2, "batched");
  auto c = random({10}, 56);
  auto af = mx::astype(a, mx::float32);
  auto r = mx::addmm(c, af, w, 0.5f, -2.0f);
  auto ab = reference(af, w);
  auto cv = values(c);
  for (size_t i = 0; i < ab.v.size(); ++i) {
    ab.v[i] = 0.5 * ab.v[i] - 2.0 * cv[i % 10];
  }
  expect_close(r, ab, 1e-5, "addmm 16-bit");
  auto many = random({30, 24}, 57);
  auto rm = mx::addmm(mx::broadcast_to(c, {30, 10}), many, w, 1.5f, 0.25f);
  auto mb = reference(many, w);
  for (size_t i = 0; i < mb.v.size(); ++i) {
    mb.v[i] = 1.5 * mb.v[i] + 0.25 * cv[i % 10];
  }
  expect_close(rm, mb, 1e-5, "addmm 16-bit many rows");
}

TEST(Matmul, RejectsBadInputs) {
  std::vector<int> iv(12, 1);
  auto i = mx::array(iv.data(), {3, 4});
  auto j = mx::array(iv.data(), {4, 3});
  EXPECT_THROW(mx::matmul(i, j), std::invalid_argument);
  EXPECT_THROW(mx::matmul(random({2}, 1, mx::complex64), random({2}, 2)), std::invalid_argument);
  EXPECT_THROW(mx::matmul(mx::array(1.0f), random({1}, 3)), std::invalid_argument);
  try {
    mx::matmul(random({2, 3}, 1), random({4, 5}, 2));
    FAIL() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "[matmul] Last dimension of first input with shape (2,3) must match second to last dimension of "
              "second input with shape (4,5).");
  }
  EXPECT_THROW(mx::matmul(random({2, 3, 4}, 1), random({3, 4, 5}, 2)), std::invalid_argument);
}

TEST(Matmul, AddmmAndOuter) {
  auto a = random({2, 3, 4}, 31);
  auto b = mx::transpose(random({5, 4}, 32));
  auto c = random({5}, 33);
  auto r = mx::addmm(c, a, b, 0.5f, -2.0f);
  auto ab = reference(a, b);
  auto cv = values(c);
  for (size_t i = 0; i < ab.v.size(); ++i) {
    ab.v[i] = 0.5 * ab.v[i] - 2.0 * cv[i % 5];
  }
  expect_close(r, ab, 1e-5, "addmm");
  EXPECT_THROW(mx::addmm(random({3}, 1), a, b), std::invalid_argument);
  EXPECT_EQ(mx::addmm(c, random({4}, 3), random({4, 5}, 4)).shape(), mx::Shape({5}));

  auto x = mx::reshape(random({2, 3}, 41), {6});
  auto y = mx::transpose(random({2, 2}, 42));
  auto o = mx::outer(x, y);
  ASSERT_EQ(o.shape(), mx::Shape({6, 4}));
  auto xv = values(x), yv = values(y), ov = values(o);
  for (int p = 0; p < 6; ++p)
    for (int q = 0; q < 4; ++q) EXPECT_FLOAT_EQ(ov[p * 4 + q], static_cast<float>(xv[p] * yv[q]));
  std::vector<int> iv = {2, -3};
  auto oi = mx::outer(mx::array(iv.data(), {2}), mx::array(iv.data(), {2}));
  EXPECT_EQ(oi.dtype(), mx::int32);
  EXPECT_EQ(values(oi), std::vector<double>({4, -6, -6, 9}));
}

// Every float32 tile kernel the build carries, forced in turn, on products
// that cut into many tiles, with transposed operands, batches and addmm's
// alpha and beta, against double references.
TEST(MatmulKernels, EveryTileKernelMatchesTheDoubleReference) {
  namespace eng = ostrel::engine;
  for (eng::GemmKernel k : {eng::GemmKernel::openblas, eng::GemmKernel::onednn, eng::GemmKernel::panel}) {
    eng::set_gemm_kernel(k);
    const std::string name = eng::gemm_kernel_name(k);
    unsigned seed = 100;
    struct Case {
      mx::Shape a, b;
      bool transpose_b;
    };
    const Case cases[] = {
        {{300, 96}, {96, 700}, false},
        {{1, 200}, {200, 333}, false},
        {{257, 64}, {130, 64}, true},
        {{3, 70, 40}, {3, 40, 90}, false},
        {{2, 1, 33, 20}, {5, 20, 17}, false},
    };
    for (const Case& c : cases) {
      auto a = random(c.a, seed++);
      auto b = random(c.b, seed++);
      auto bb = c.transpose_b ? mx::transpose(b) : b;
      expect_close(mx::matmul(a, bb), reference(a, bb), 1e-5,
                   name + " " + shape_text(c.a) + "x " + shape_text(c.b));
    }
    // addmm: alpha * a @ b + beta * c.
    auto a = random({150, 80}, seed++), b = random({80, 260}, seed++), cc = random({150, 260}, seed++);
    Ref r = reference(a, b);
    auto cv = values(cc);
    for (size_t i = 0; i < r.v.size(); ++i) {
      r.v[i] = 0.5 * r.v[i] + -2.0 * cv[i];
    }
    expect_close(mx::addmm(cc, a, b, 0.5f, -2.0f), r, 1e-5, name + " addmm");
  }
  eng::set_gemm_kernel(eng::GemmKernel::automatic);
}

// A bfloat16 pair's product, which rounds each tile's sums into bfloat16
// itself, equals the same sums taken in float32 (addmm into a float32 zero)
// and rounded afterwards, bit for bit.
void expect_same_rounding(const mx::array& a, const mx::array& b, const std::string& what) {
  const mx::Shape shape = mx::matmul(a, b).shape();
  auto whole = mx::astype(mx::addmm(mx::zeros(shape, mx::float32), a, b, 1.0f, 0.0f), mx::bfloat16);
  auto got = values(mx::matmul(a, b)), want = values(whole);
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "bf16 rounding " << what << " at " << i;
  }
}

// bfloat16 x bfloat16 through the dot-product instructions equals the
// float32 computation on the same (exactly representable) values up to
// summation order.
TEST(MatmulKernels, Bfloat16DotProductsMatchFloat32) {
  namespace eng = ostrel::engine;
  if (!eng::bf16_products_available()) {
    GTEST_SKIP() << "this CPU has no bfloat16 dot-product instructions";
  }
  // Many rows go through oneDNN, 8 or fewer against W^T through the engine's
  // own kernel, whose depth 200 leaves a masked tail.
  for (auto [rows, depth] : {std::pair{200, 192}, std::pair{1, 200}, std::pair{3, 192}, std::pair{8, 200}}) {
    auto a = mx::astype(random({rows, depth}, 1), mx::bfloat16);
    auto w = mx::astype(random({300, depth}, 2), mx::bfloat16);
    for (bool transposed : {true, false}) {
      const std::string what = "rows " + std::to_string(rows) + (transposed ? " W^T" : " plain");
      auto b = transposed ? mx::transpose(w) : mx::reshape(w, {depth, 300});
      eng::set_bf16_products(true);
      auto fast = mx::astype(mx::matmul(a, b), mx::float32);
      expect_same_rounding(a, b, what);
      auto f32 = mx::matmul(mx::astype(a, mx::float32), mx::astype(b, mx::float32));
      expect_near_all(values(fast), values(mx::astype(f32, mx::bfloat16)), 1e-2, "bf16 pair " + what);
      eng::set_bf16_products(false);
      auto plain = mx::astype(mx::matmul(a, b), mx::float32);
      expect_near_all(values(fast), values(plain), 1e-2, "bf16 pair against the widening path " + what);
      eng::set_bf16_products(true);
    }
  }
  // Batches of bfloat16 pairs: heads of a sliced query block against a
  // transposed view of their keys (per-batch offsets, strided rows), a batch
  // broadcast against a 3-D B, and one that stacks into a single tall product.
  struct Batched {
    const char* what;
    mx::array a, b;
  };
  auto keys = mx::astype(random({1, 4, 150, 64}, 3), mx::bfloat16);
  const Batched batched[] = {
      {"heads", mx::slice(mx::astype(random({1, 4, 90, 64}, 4), mx::bfloat16), {0, 0, 10, 0}, {1, 4, 80, 64}),
       mx::swapaxes(mx::slice(keys, {0, 0, 7, 0}, {1, 4, 140, 64}), 2, 3)},
      {"broadcast", mx::astype(random({2, 1, 33, 20}, 5), mx::bfloat16), mx::astype(random({5, 20, 17}, 6), mx::bfloat16)},
      {"stacked", mx::astype(random({3, 40, 24}, 7), mx::bfloat16),
       mx::broadcast_to(mx::astype(random({24, 31}, 8), mx::bfloat16), {3, 24, 31})},
  };
  struct Gate {
    ~Gate() { eng::set_bf16_products(true); }
  } restore;
  for (const Batched& c : batched) {
    eng::set_bf16_products(true);
    auto fast = mx::astype(mx::matmul(c.a, c.b), mx::float32);
    expect_same_rounding(c.a, c.b, std::string("batched ") + c.what);
    auto ref = reference(mx::astype(c.a, mx::float32), mx::astype(c.b, mx::float32));
    expect_close(fast, ref, 1e-2, std::string("bf16 batched pair ") + c.what);
    eng::set_bf16_products(false);
    auto plain = mx::astype(mx::matmul(c.a, c.b), mx::float32);
    expect_near_all(values(fast), values(plain), 1e-2, std::string("bf16 batched pair against widening ") + c.what);
  }
}
