/*
 * Tests the elementwise operations and array creation against references computed in double or
 * against literal results. The binary tests mostly draw inputs from grid, run an entry of
 * binary_ops on them and compare with ref_binary, which broadcasts by itself from the shapes and
 * row-major values of the operands. Unary functions are checked on random ranges and on special
 * values. Further tests fix result types, integer wrapping, rounding, NaN handling and strided
 * views. A tolerance of 0 marks results that are expected to be exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "engine/test_util.h"
#include "mlx/mlx.h"

namespace mx = mlx::core;
using namespace ostrel::test_util;

namespace {

// Values on a 1/64 grid in [-4, 4], so sums and products of 16-bit inputs are
// exact in float32 and only the final rounding differs from the reference.
mx::array grid(const mx::Shape& shape, mx::Dtype dtype, unsigned seed) {
  std::mt19937 rng(seed);
  // Numerators up to 256 need at most 8 significant bits, so these values are exact in float16 and
  // bfloat16 too, and the cast on return loses nothing.
  std::uniform_int_distribution<int> d(-256, 256);
  std::vector<float> v(numel(shape));
  for (auto& x : v) {
    x = d(rng) / 64.0f;
  }
  return mx::astype(mx::array(v.data(), shape, mx::float32), dtype);
}

// Row-major broadcast reference for a binary function.
std::vector<double> ref_binary(const mx::Shape& sa,
                               const std::vector<double>& a,
                               const mx::Shape& sb,
                               const std::vector<double>& b,
                               const mx::Shape& out,
                               const std::function<double(double, double)>& f) {
  size_t n = numel(out);
  // Turns a flat index in the output into a flat index in one operand, taking coordinates from the
  // last axis backwards. For output {2, 3, 4}, operand {3, 1} and flat 17 the coordinates are (1,
  // 1, 1): the last axis has size 1 and adds 0, the middle one adds 1, and the first does not
  // exist in the operand, so the result is 1.
  auto index = [&](const mx::Shape& s, size_t flat) {
    size_t idx = 0;
    size_t mul = 1;
    size_t rem = flat;
    for (int d = static_cast<int>(out.size()) - 1; d >= 0; --d) {
      size_t i = rem % out[d];
      rem /= out[d];
      // Shapes line up at their last axes, so sd turns negative for leading axes the operand
      // lacks. The size difference is unsigned and is cast to int first to keep the subtraction
      // signed.
      int sd = d - static_cast<int>(out.size() - s.size());
      if (sd >= 0) {
        // An axis of size 1 repeats its single element, so its coordinate counts as 0.
        idx += (s[sd] == 1 ? 0 : i) * mul;
        mul *= s[sd];
      }
    }
    return idx;
  };
  std::vector<double> r(n);
  // With an empty output this loop does not run, so the index lambda never divides by a zero-sized
  // axis.
  for (size_t i = 0; i < n; ++i) {
    r[i] = f(a[index(sa, i)], b[index(sb, i)]);
  }
  return r;
}

// Pairs an engine operation with its scalar reference. Both sides must apply the same change to
// their inputs, as power does by taking the absolute value of the base: a negative base with a
// fractional exponent would give NaN.
struct BinaryOp {
  const char* name;
  std::function<mx::array(const mx::array&, const mx::array&)> op;
  std::function<double(double, double)> ref;
};

const std::vector<BinaryOp>& binary_ops() {
  // Built on the first call and shared by the tests that loop over it, so an entry added here has
  // to suit the inputs of all of them.
  static const std::vector<BinaryOp> ops = {
      {"add", [](auto& a, auto& b) { return mx::add(a, b); }, [](double x, double y) { return x + y; }},
      {"subtract", [](auto& a, auto& b) { return mx::subtract(a, b); }, [](double x, double y) { return x - y; }},
      {"multiply", [](auto& a, auto& b) { return mx::multiply(a, b); }, [](double x, double y) { return x * y; }},
      {"divide", [](auto& a, auto& b) { return mx::divide(a, b); }, [](double x, double y) { return x / y; }},
      {"maximum", [](auto& a, auto& b) { return mx::maximum(a, b); },
       [](double x, double y) { return std::max(x, y); }},
      {"minimum", [](auto& a, auto& b) { return mx::minimum(a, b); },
       [](double x, double y) { return std::min(x, y); }},
      {"power", [](auto& a, auto& b) { return mx::power(mx::abs(a), b); },
       [](double x, double y) { return std::pow(std::fabs(x), y); }},
  };
  return ops;
}

}  // namespace

TEST(Elementwise, BinaryOpsBroadcastLikeNumPy) {
  // Covers equal shapes, a missing leading axis, both operands stretching, a scalar, an empty
  // array and larger outputs. {4, 1, 5} with {1, 6, 1} gives {4, 6, 5}.
  const std::pair<mx::Shape, mx::Shape> shapes[] = {
      {{3, 4}, {3, 4}},     {{3, 4}, {4}},       {{3, 1}, {1, 4}},  {{2, 3, 4}, {3, 1}},
      {{}, {5}},            {{1}, {2, 1, 3}},    {{0, 3}, {3}},     {{4, 1, 5}, {1, 6, 1}},
      {{300, 257}, {257}},  {{257, 1}, {257, 300}},
  };
  for (const auto& [sa, sb] : shapes) {
    mx::array a = grid(sa, mx::float32, 1);
    mx::array b = grid(sb, mx::float32, 2);
    // Keep divisors and the power base away from zero.
    b = mx::add(mx::abs(b), mx::array(0.5f));
    // By now b lies in [0.5, 4.5], while a still has negative values and zeros.
    for (const auto& op : binary_ops()) {
      mx::array r = op.op(a, b);
      // In the reversed call a becomes the divisor, so it needs the same shift away from zero that
      // b had.
      mx::array ra = mx::add(mx::abs(a), mx::array(0.5f));
      std::string what = std::string(op.name) + " " + ::testing::PrintToString(sa) + " " +
                         ::testing::PrintToString(sb);
      mx::Shape out = r.shape();
      EXPECT_EQ(r.dtype(), mx::float32) << what;
      // Passing values(b), not the unshifted grid, gives the reference the very float32 operands
      // that the operation received.
      expect_near_all(values(r), ref_binary(sa, values(a), sb, values(b), out, op.ref), 2e-6, what);
      // The reversed operand order broadcasts the same way.
      mx::array r2 = op.op(b, ra);
      EXPECT_EQ(r2.shape(), out) << what;
      expect_near_all(values(r2), ref_binary(sb, values(b), sa, values(ra), out, op.ref), 2e-6, what + " reversed");
    }
  }
}

TEST(Elementwise, IncompatibleShapesThrowNamingTheOp) {
  mx::array a = mx::zeros({2, 3});
  mx::array b = mx::zeros({4});
  // rfind with start position 0 can match only at the beginning, so this tests that the message
  // starts with the prefix. Another exception type is not caught here and fails the test as an
  // uncaught exception.
  auto expect_op = [](const std::function<void()>& f, const std::string& prefix) {
    try {
      f();
      ADD_FAILURE() << "no throw for " << prefix;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  };
  expect_op([&] { mx::add(a, b); }, "[add]");
  expect_op([&] { mx::multiply(a, b); }, "[multiply]");
  expect_op([&] { mx::greater(a, b); }, "[greater]");
  // The two value arrays agree, so the condition's shape {5} is what cannot broadcast.
  expect_op([&] { mx::where(mx::zeros({5}, mx::bool_), a, a); }, "[where]");
  // An axis of 2 cannot become 3, as only size 1 stretches; the next call fails because
  // broadcasting cannot drop an axis.
  expect_op([&] { mx::broadcast_to(a, {3, 3}); }, "[broadcast_to]");
  expect_op([&] { mx::broadcast_to(a, {3}); }, "[broadcast_to]");
  expect_op([&] { mx::broadcast_arrays({a, b}); }, "[broadcast_arrays]");
  // This one is a type error, not a shape error, but the message keeps the same form.
  expect_op([&] { mx::negative(mx::zeros({2}, mx::bool_)); }, "[negative]");
}

TEST(Elementwise, PromotionPairs) {
  struct Case {
    mx::Dtype a, b, out;
  };
  const Case cases[] = {
      {mx::bfloat16, mx::float32, mx::float32}, {mx::float32, mx::bfloat16, mx::float32},
      {mx::float16, mx::bfloat16, mx::float32}, {mx::float16, mx::float32, mx::float32},
      {mx::bfloat16, mx::bfloat16, mx::bfloat16}, {mx::float16, mx::float16, mx::float16},
      {mx::int32, mx::float32, mx::float32},    {mx::int32, mx::bfloat16, mx::bfloat16},
      {mx::uint32, mx::int32, mx::int64},       {mx::bool_, mx::int32, mx::int32},
      {mx::bool_, mx::float16, mx::float16},    {mx::int64, mx::int32, mx::int64},
      {mx::uint8, mx::uint32, mx::uint32},      {mx::complex64, mx::float32, mx::complex64},
  };
  for (const auto& c : cases) {
    // Small whole numbers survive the cast to the numeric types here, while bool turns the first
    // list into 1, 1, 1 and the second into 1, 0, 1. The reference reads the arrays after the
    // cast, so it follows that change.
    mx::array a = mx::astype(mx::array({1.0f, 2.0f, 3.0f}), c.a);
    mx::array b = mx::astype(mx::array({1.0f, 0.0f, 2.0f}), c.b);
    mx::array s = mx::add(a, b);
    EXPECT_EQ(s.dtype(), c.out) << c.a << " + " << c.b;
    EXPECT_EQ(mx::multiply(b, a).dtype(), c.out) << c.a << " * " << c.b;
    std::vector<double> want = ref_binary({3}, values(a), {3}, values(b), {3}, std::plus<double>());
    expect_near_all(values(s), want, 0, "sum values");
    // Complex numbers have no order, so less is tried only for the other result types.
    if (c.out != mx::complex64) {
      EXPECT_EQ(mx::less(a, b).dtype(), mx::bool_);
    }
  }
  // Integer division gives float32, as MLX.
  mx::array q = mx::divide(mx::array({7, -7}), mx::array({2, 2}));
  EXPECT_EQ(q.dtype(), mx::float32);
  expect_near_all(values(q), {3.5, -3.5}, 0, "int divide");
  // uint32 with int32 widens to int64 and keeps both ranges.
  mx::array big = mx::subtract(mx::array({4000000000u}), mx::array({-5}));
  EXPECT_EQ(big.dtype(), mx::int64);
  EXPECT_EQ(big.data<int64_t>()[0], 4000000005LL);
}

TEST(Elementwise, WeakScalarsTakeTheArraysType) {
  // A C++ number does not widen an array of its own kind: bfloat16 times 0.5f stays bfloat16. The
  // array's type gives way only to a higher kind, so int32 times 0.5f becomes float32 and bool
  // plus 1 becomes int32.
  mx::array bf = mx::astype(mx::array({1.0f, -3.0f}), mx::bfloat16);
  mx::array hf = mx::astype(mx::array({1.0f, -3.0f}), mx::float16);
  mx::array i32 = mx::array({3, -4});
  mx::array u32 = mx::astype(mx::array({3, 4}), mx::uint32);
  mx::array b = mx::astype(mx::array({1, 0}), mx::bool_);
  mx::array c = mx::astype(mx::array({1.0f, 2.0f}), mx::complex64);
  struct Case {
    mx::array got;
    mx::Dtype dtype;
    std::vector<double> want;
  };
  // The results are exactly representable in their types, which is why they are compared with
  // tolerance 0.
  const Case cases[] = {
      {bf * 0.5f, mx::bfloat16, {0.5, -1.5}},
      {0.5f * bf, mx::bfloat16, {0.5, -1.5}},
      {bf / 2.0, mx::bfloat16, {0.5, -1.5}},
      {bf - 1.5, mx::bfloat16, {-0.5, -4.5}},
      {bf + 1, mx::bfloat16, {2, -2}},
      {hf * 0.25f, mx::float16, {0.25, -0.75}},
      {2.0f - hf, mx::float16, {1, 5}},
      {i32 * 0.5f, mx::float32, {1.5, -2}},
      {i32 + 1, mx::int32, {4, -3}},
      {u32 * 2, mx::uint32, {6, 8}},
      {b + 1, mx::int32, {2, 1}},
      {b * 0.5f, mx::float32, {0.5, 0}},
      {c * 2.0, mx::complex64, {2, 4}},
      {mx::astype(mx::array({1.0f}), mx::float32) * 3, mx::float32, {3}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.got.dtype(), k.dtype) << k.dtype;
    expect_near_all(values(k.got), k.want, 0, "weak scalar");
  }
  // Comparisons with scalars keep the array's type for the comparison.
  mx::array g = bf > 0;
  // The elements are 1 and -3, so the comparison with 0 gives true, then false.
  EXPECT_EQ(g.dtype(), mx::bool_);
  EXPECT_TRUE(g.data<bool>()[0]);
  EXPECT_FALSE(g.data<bool>()[1]);
  // An explicit array(0.5f) is a strong float32 and promotes normally.
  EXPECT_EQ((bf * mx::array(0.5f)).dtype(), mx::float32);
}

TEST(Elementwise, HalfResultsRoundToNearestEven) {
  for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
    mx::array a = grid({64, 33}, t, 3);
    mx::array b = grid({33}, t, 4);
    // The double result is exact in float32 for the operations kept below, so the first cast
    // changes nothing and only the cast to 16 bits rounds. For example 255/64 * 3/64 is 765/4096;
    // 765 needs 10 bits, so float16 keeps it while bfloat16, with 8, rounds it to 764/4096.
    auto round_to = [t](double v) {
      float f = static_cast<float>(v);
      return t == mx::bfloat16 ? static_cast<double>(static_cast<float>(mx::bfloat16_t(f)))
                               : static_cast<double>(static_cast<float>(mx::float16_t(f)));
    };
    for (const auto& op : binary_ops()) {
      // Their float32 result is already rounded, and rounding again to 16 bits can differ from
      // rounding the double once, so an exact match can't be demanded.
      if (std::string(op.name) == "divide" || std::string(op.name) == "power") {
        continue;  // inexact in float32 before the final rounding
      }
      mx::array r = op.op(a, b);
      ASSERT_EQ(r.dtype(), t);
      std::vector<double> want = ref_binary({64, 33}, values(a), {33}, values(b), {64, 33}, op.ref);
      for (auto& w : want) {
        w = round_to(w);
      }
      expect_near_all(values(r), want, 0, std::string(op.name) + " " + type_name(t));
    }
  }
  // Ties: 1 + 2^-8 is halfway between bfloat16 1 and 1 + 2^-7.
  mx::array one = mx::astype(mx::array({1.0f, 1.0078125f}), mx::bfloat16);
  mx::array eps = mx::astype(mx::array({0.00390625f, 0.00390625f}), mx::bfloat16);
  expect_near_all(values(one + eps), {1.0, 1.015625}, 0, "bf16 ties");
}

TEST(Elementwise, NaNPropagatesThroughMaximumAndMinimum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The four positions hold NaN in the first operand only, the second only, neither, and both.
  mx::array a = mx::array({nan, 1.0f, 2.0f, nan});
  mx::array b = mx::array({1.0f, nan, 1.0f, nan});
  // Both operand orders matter: a plain x > y ? x : y yields y whenever either is NaN, and so
  // loses a NaN that is only in x.
  for (auto r : {mx::maximum(a, b), mx::minimum(a, b), mx::maximum(b, a), mx::minimum(b, a)}) {
    std::vector<double> v = values(r);
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]) && std::isnan(v[3]));
    EXPECT_FALSE(std::isnan(v[2]));
  }
  mx::array hb = mx::astype(a, mx::bfloat16);
  EXPECT_TRUE(std::isnan(values(mx::maximum(hb, mx::astype(b, mx::bfloat16)))[0]));
}

TEST(Elementwise, NonContiguousInputs) {
  mx::array base = grid({6, 8}, mx::float32, 5);
  std::vector<double> bv = values(base);
  // Transpose, stepped slice and a stride-0 view, each against its own values.
  mx::array t = mx::transpose(base);                       // [8, 6]
  // Takes rows 1, 3, 5 and columns 0, 3, 6, so its first row is base elements 8, 11 and 14.
  mx::array s = mx::slice(base, {1, 0}, {6, 8}, {2, 3});  // [3, 3]
  // Row stride 0 makes the 8 rows share one run of memory, starting at element 2.
  mx::array z = mx::as_strided(base, {8, 6}, {0, 1}, 2);  // every row is base[0, 2:8]
  std::vector<double> tv(48), zv(48), sv;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The views' expected values come from the base's flat values by index arithmetic, not by
      // reading the views, so a fault in reading strided data can't hide on both sides. Element
      // (i, j) of the transpose is base (j, i).
      tv[i * 6 + j] = bv[j * 8 + i];
      zv[i * 6 + j] = bv[2 + j];
    }
  }
  // Rows in the outer loop and columns in the inner one give the row-major order that ref_binary
  // expects.
  for (int i = 1; i < 6; i += 2) {
    for (int j = 0; j < 8; j += 3) {
      sv.push_back(bv[i * 8 + j]);
    }
  }
  mx::array pos = mx::add(mx::abs(grid({8, 6}, mx::float32, 6)), mx::array(0.5f));
  mx::array ps = mx::add(mx::abs(grid({3}, mx::float32, 7)), mx::array(0.5f));
  // The view is tried as first and as second operand, since either side can be the one with
  // unusual strides. The slice is also broadcast against a vector of 3.
  for (const auto& op : binary_ops()) {
    expect_near_all(values(op.op(t, pos)), ref_binary({8, 6}, tv, {8, 6}, values(pos), {8, 6}, op.ref), 2e-6,
                    std::string(op.name) + " transposed");
    expect_near_all(values(op.op(pos, t)), ref_binary({8, 6}, values(pos), {8, 6}, tv, {8, 6}, op.ref), 2e-6,
                    std::string(op.name) + " transposed second");
    expect_near_all(values(op.op(z, pos)), ref_binary({8, 6}, zv, {8, 6}, values(pos), {8, 6}, op.ref), 2e-6,
                    std::string(op.name) + " stride 0");
    expect_near_all(values(op.op(s, ps)), ref_binary({3, 3}, sv, {3}, values(ps), {3, 3}, op.ref), 2e-6,
                    std::string(op.name) + " sliced");
  }
  // Unary ops and where read strided views too.
  std::vector<double> want(48);
  for (int i = 0; i < 48; ++i) {
    want[i] = std::exp(tv[i]);
  }
  expect_near_all(values(mx::exp(t)), want, 1e-6, "exp transposed");
  // Casting the view and casting a copy of it must agree exactly, whatever the rounding.
  expect_near_all(values(mx::astype(t, mx::bfloat16)), values(mx::astype(mx::copy(t), mx::bfloat16)), 0,
                  "astype transposed");
  // Mixes a transposed view and a stride-0 view in one call; the condition is itself computed from
  // the transposed one.
  mx::array w = mx::where(mx::greater(t, mx::array(0.0f)), t, z);
  for (int i = 0; i < 48; ++i) {
    want[i] = tv[i] > 0 ? tv[i] : zv[i];
  }
  expect_near_all(values(w), want, 0, "where strided");
}

TEST(Elementwise, UnaryFunctions) {
  // lo and hi bound the random inputs and must stay inside the function's domain: rsqrt starts at
  // 0.01 to avoid dividing by zero and log at 0.001.
  struct Case {
    const char* name;
    std::function<mx::array(const mx::array&)> op;
    std::function<double(double)> ref;
    double lo, hi;
  };
  const Case cases[] = {
      {"negative", [](auto& a) { return mx::negative(a); }, [](double x) { return -x; }, -5, 5},
      {"abs", [](auto& a) { return mx::abs(a); }, [](double x) { return std::fabs(x); }, -5, 5},
      {"square", [](auto& a) { return mx::square(a); }, [](double x) { return x * x; }, -5, 5},
      {"sqrt", [](auto& a) { return mx::sqrt(a); }, [](double x) { return std::sqrt(x); }, 0, 9},
      {"rsqrt", [](auto& a) { return mx::rsqrt(a); }, [](double x) { return 1 / std::sqrt(x); }, 0.01, 9},
      {"exp", [](auto& a) { return mx::exp(a); }, [](double x) { return std::exp(x); }, -20, 20},
      {"log", [](auto& a) { return mx::log(a); }, [](double x) { return std::log(x); }, 0.001, 100},
      {"sin", [](auto& a) { return mx::sin(a); }, [](double x) { return std::sin(x); }, -10, 10},
      {"cos", [](auto& a) { return mx::cos(a); }, [](double x) { return std::cos(x); }, -10, 10},
      {"tanh", [](auto& a) { return mx::tanh(a); }, [](double x) { return std::tanh(x); }, -10, 10},
      {"sigmoid", [](auto& a) { return mx::sigmoid(a); }, [](double x) { return 1 / (1 + std::exp(-x)); }, -30, 30},
      {"erf", [](auto& a) { return mx::erf(a); }, [](double x) { return std::erf(x); }, -4, 4},
      {"floor", [](auto& a) { return mx::floor(a); }, [](double x) { return std::floor(x); }, -5, 5},
      {"round", [](auto& a) { return mx::round(a); }, [](double x) { return std::nearbyint(x); }, -5, 5},
  };
  // One generator serves the whole table, so adding, removing or moving a row changes the inputs
  // of the rows after it.
  std::mt19937 rng(9);
  for (const auto& c : cases) {
    std::uniform_real_distribution<float> d(static_cast<float>(c.lo), static_cast<float>(c.hi));
    // 70001 is one more than a multiple of 16, so processing in whole vectors of 8 or 16 leaves a
    // single element at the end.
    std::vector<float> v(70001);
    for (auto& x : v) {
      x = d(rng);
    }
    mx::array a(v.data(), {70001}, mx::float32);
    std::vector<double> want(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      // The reference starts from the float already stored, widened to double, so the drawn
      // value's own rounding plays no part.
      want[i] = c.ref(v[i]);
    }
    mx::array r = c.op(a);
    EXPECT_EQ(r.dtype(), mx::float32) << c.name;
    expect_near_all(values(r), want, 2e-6, c.name);
    // 16-bit input: computed in float32, rounded once to the input type.
    mx::array h = mx::astype(a, mx::bfloat16);
    mx::array rh = c.op(h);
    EXPECT_EQ(rh.dtype(), mx::bfloat16) << c.name;
    // The reference must use the inputs after rounding to bfloat16. For exp near 20 that rounding
    // moves the argument enough to change the result visibly.
    std::vector<double> hv = values(h);
    std::vector<double> hr = values(rh);
    // A step of 97 checks 722 of the 70001 elements.
    for (size_t i = 0; i < hv.size(); i += 97) {
      float exact = static_cast<float>(c.ref(hv[i]));
      double w = static_cast<float>(mx::bfloat16_t(exact));
      // The relative bound is slightly above 2^-7, which leaves room for a neighbouring bfloat16
      // value; the tiny constant handles an expected zero.
      ASSERT_NEAR(hr[i], w, std::fabs(w) * 8e-3 + 1e-30) << c.name << " bf16 " << hv[i];
    }
  }
}

TEST(Elementwise, UnarySpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<mx::array(const mx::array&)> op;
    std::vector<float> in;
    std::vector<double> want;
  };
  // The finite inputs sit near the limits of float32. exp(89) is about 4.5e38 and overflows to
  // infinity, while exp(-88) and exp(-100) are below the smallest normal value and must come out
  // as subnormals, not zero. sigmoid(-120) is about 1e-52, less than any subnormal, so zero is
  // accepted. The last two tanh inputs lie on either side of 0.625.
  const Case cases[] = {
      {"exp", [](auto& a) { return mx::exp(a); }, {inf, -inf, nan, 89.0f, -88.0f, -100.0f, 0.0f},
       {INFINITY, 0, NAN, INFINITY, std::exp(-88.0), std::exp(-100.0), 1}},
      {"sigmoid", [](auto& a) { return mx::sigmoid(a); }, {inf, -inf, nan, -120.0f, 120.0f},
       {1, 0, NAN, 1 / (1 + std::exp(120.0)), 1}},
      {"tanh", [](auto& a) { return mx::tanh(a); }, {inf, -inf, nan, -0.0f, 20.0f, -0.6249f, 0.6251f},
       {1, -1, NAN, 0, 1, std::tanh(-0.6249f), std::tanh(0.6251f)}},
      {"erf", [](auto& a) { return mx::erf(a); }, {inf, -inf, nan, 5.0f, -1e-30f},
       {1, -1, NAN, 1, std::erf(-1e-30)}},
  };
  for (const auto& c : cases) {
    mx::array a(c.in.data(), {static_cast<int>(c.in.size())}, mx::float32);
    std::vector<double> got = values(c.op(a));
    for (size_t i = 0; i < got.size(); ++i) {
      // NaN and infinity need their own branches: NaN fails every comparison, and the difference
      // of two equal infinities is NaN, so a tolerance check could not pass for them.
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << c.name << "(" << c.in[i] << ")";
      } else if (std::isinf(c.want[i])) {
        EXPECT_EQ(got[i], c.want[i]) << c.name << "(" << c.in[i] << ")";
      } else {
        // Relative, down to one subnormal step.
        EXPECT_NEAR(got[i], c.want[i], std::fabs(c.want[i]) * 2e-6 + 1.5e-45) << c.name << "(" << c.in[i] << ")";
      }
    }
  }
}

TEST(Elementwise, UnaryTypeRules) {
  mx::array i = mx::array({-4, 9});
  // Functions with fractional results turn integers into float32; abs, square, negative and floor,
  // checked further down, keep int32.
  for (auto r : {mx::sqrt(mx::abs(i)), mx::exp(i), mx::sigmoid(i), mx::erf(i), mx::log(mx::abs(i))}) {
    EXPECT_EQ(r.dtype(), mx::float32);
  }
  expect_near_all(values(mx::sqrt(mx::abs(i))), {2, 3}, 1e-7, "int sqrt");
  EXPECT_EQ(mx::exp(mx::astype(i, mx::bool_)).dtype(), mx::float32);
  EXPECT_EQ(mx::abs(i).dtype(), mx::int32);
  EXPECT_EQ(mx::square(i).dtype(), mx::int32);
  EXPECT_EQ(mx::negative(i).dtype(), mx::int32);
  EXPECT_EQ(mx::floor(i).dtype(), mx::int32);
  expect_near_all(values(mx::square(i)), {16, 81}, 0, "int square");
  expect_near_all(values(-i), {4, -9}, 0, "int negative");
  // complex64 magnitude is float32.
  std::vector<mx::complex64_t> cv = {{3, 4}, {-1, 0}};
  mx::array c(cv.begin(), {2}, mx::complex64);
  mx::array m = mx::abs(c);
  EXPECT_EQ(m.dtype(), mx::float32);
  expect_near_all(values(m), {5, 1}, 1e-7, "complex abs");
  // erf is refused for complex input, and so is maximum, which needs an order between its
  // operands.
  EXPECT_THROW(mx::erf(c), std::invalid_argument);
  EXPECT_THROW(mx::maximum(c, c), std::invalid_argument);
}

TEST(Elementwise, IntegerArithmeticStaysInteger) {
  mx::array a = mx::array({7, -3, 0, 5}, {4});
  mx::array b = mx::array({2, 3, 4, -1}, {4});
  struct Case {
    mx::array got;
    std::vector<double> want;
  };
  // A negative exponent has no float fallback: 2^-1 is 0.5 and truncates to 0, while bases 1 and
  // -1 still have whole results, so 1^-5 is 1 and (-1)^-3 is -1. The other power row takes
  // absolute exponents, so (-3)^3 gives -27.
  const Case cases[] = {
      {a + b, {9, 0, 4, 4}},
      {a - b, {5, -6, -4, 6}},
      {a * b, {14, -9, 0, -5}},
      {mx::maximum(a, b), {7, 3, 4, 5}},
      {mx::minimum(a, b), {2, -3, 0, -1}},
      {mx::power(a, mx::abs(b)), {49, -27, 0, 5}},
      {mx::power(mx::array({2, 1, -1, 3}, {4}), mx::array({-1, -5, -3, 0}, {4})), {0, 1, -1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.dtype(), mx::int32);
    expect_near_all(values(c.got), c.want, 0, "int op");
  }
  // Overflow wraps rather than being undefined.
  mx::array big = mx::array({2147483647}, {1}) + 1;
  EXPECT_EQ(big.data<int32_t>()[0], std::numeric_limits<int32_t>::min());
  // The unsigned counterpart: 1 - 2 wraps modulo 2^32 to the largest uint32.
  mx::array u = mx::astype(mx::array({1}, {1}), mx::uint32) - 2;
  EXPECT_EQ(u.dtype(), mx::uint32);
  EXPECT_EQ(u.data<uint32_t>()[0], 0xffffffffu);
  // The scalar itself exceeds int32, so this also shows that it isn't narrowed to 32 bits before
  // the multiplication.
  mx::array l = mx::astype(mx::array({1}, {1}), mx::int64) * 3000000000LL;
  EXPECT_EQ(l.dtype(), mx::int64);
  EXPECT_EQ(l.data<int64_t>()[0], 3000000000LL);
}

TEST(Elementwise, RoundHalfToEvenAndDecimals) {
  mx::array a = mx::array({0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 2.4f, 2.6f});
  // Ties go to the even neighbour: 0.5 becomes 0, while 1.5 and 2.5 both become 2.
  expect_near_all(values(mx::round(a)), {0, 2, 2, -0.0, -2, -2, 2, 3}, 0, "round");
  mx::array b = mx::array({1.2345f, 0.25f, 0.35f, -1.255f, 123.456f});
  mx::array r2 = mx::round(b, 2);
  EXPECT_EQ(r2.dtype(), mx::float32);
  // Rounding to decimals scales by a power of ten, rounds half to even and scales back. 0.25
  // becomes 2.5, then 2, then 0.2. 0.35f is a little under 0.35, yet its float32 product with 10
  // is 3.5, which goes to 4 and gives 0.4.
  expect_near_all(values(mx::round(b, 1)), {1.2, 0.2, 0.4, -1.3, 123.5}, 1e-6, "round 1");
  // Negative decimals round to the left of the point: 123.456 becomes 12.3456, then 12, then 120.
  expect_near_all(values(mx::round(b, -1)), {0, 0, 0, -0.0, 120}, 1e-6, "round -1");
  mx::array h = mx::round(mx::astype(b, mx::bfloat16), 1);
  EXPECT_EQ(h.dtype(), mx::bfloat16);
  // Integers are whole already.
  EXPECT_EQ(mx::round(mx::array({3, -3}), 1).dtype(), mx::int32);
}

TEST(Elementwise, ComparisonsGiveBool) {
  mx::array a = grid({5, 7}, mx::float32, 11);
  mx::array b = grid({7}, mx::float32, 12);
  struct Case {
    const char* name;
    std::function<mx::array(const mx::array&, const mx::array&)> op;
    std::function<double(double, double)> ref;
  };
  const Case cases[] = {
      {"equal", [](auto& x, auto& y) { return mx::equal(x, y); }, [](double x, double y) { return double(x == y); }},
      {"not_equal", [](auto& x, auto& y) { return x != y; }, [](double x, double y) { return double(x != y); }},
      {"greater", [](auto& x, auto& y) { return x > y; }, [](double x, double y) { return double(x > y); }},
      {"greater_equal", [](auto& x, auto& y) { return x >= y; }, [](double x, double y) { return double(x >= y); }},
      {"less", [](auto& x, auto& y) { return x < y; }, [](double x, double y) { return double(x < y); }},
      {"less_equal", [](auto& x, auto& y) { return x <= y; }, [](double x, double y) { return double(x <= y); }},
  };
  // Make some elements equal so equality is exercised.
  mx::array a2 = mx::where(mx::greater(a, mx::array(1.0f)), mx::broadcast_to(b, {5, 7}), a);
  for (const auto& c : cases) {
    mx::array r = c.op(a2, b);
    EXPECT_EQ(r.dtype(), mx::bool_) << c.name;
    expect_near_all(values(r), ref_binary({5, 7}, values(a2), {7}, values(b), {5, 7}, c.ref), 0, c.name);
    // Grid values are exact in both 16-bit types, so the cast can't change the outcome of a
    // comparison and the answers must match those for float32.
    for (mx::Dtype t : {mx::float16, mx::bfloat16}) {
      mx::array h = c.op(mx::astype(a2, t), mx::astype(b, t));
      expect_near_all(values(h), values(r), 0, std::string(c.name) + " " + type_name(t));
    }
    // Mixed types compare after promotion.
    mx::array ri = c.op(mx::array({1, 2, 3}), mx::array({2.5f, 2.0f, 0.5f}));
    expect_near_all(values(ri), ref_binary({3}, {1, 2, 3}, {3}, {2.5, 2, 0.5}, {3}, c.ref), 0, c.name);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  expect_near_all(values(mx::equal(mx::array({nan}), mx::array({nan}))), {0}, 0, "nan == nan");
  expect_near_all(values(mx::not_equal(mx::array({nan}), mx::array({nan}))), {1}, 0, "nan != nan");
}

TEST(Elementwise, WhereCastsConditionAndPromotes) {
  mx::array cond = mx::array({0, 2, -1});       // int32: non-zero is true
  mx::array x = mx::array({1, 2, 3});           // int32
  mx::array y = mx::array({0.5f});              // float32, broadcast
  // The result type comes from x and y alone. Condition 0 picks the broadcast 0.5, while 2 and -1
  // both pick from x.
  mx::array r = mx::where(cond, x, y);
  EXPECT_EQ(r.dtype(), mx::float32);
  expect_near_all(values(r), {0.5, 2, 3}, 0, "where");
  mx::array r2 = mx::where(mx::astype(mx::array({1, 0}), mx::bool_), mx::astype(mx::array({1.0f, 2.0f}), mx::bfloat16),
                           mx::astype(mx::array({7.0f, 8.0f}), mx::bfloat16));
  EXPECT_EQ(r2.dtype(), mx::bfloat16);
  expect_near_all(values(r2), {1, 8}, 0, "where bf16");
  // All three inputs differ in shape: the {2, 1} condition stretches across columns, the {3} zeros
  // across rows and the scalar across both. Row 0 is therefore all ones and row 1 all zeros.
  mx::array r3 = mx::where(mx::reshape(mx::astype(mx::array({1, 0}), mx::bool_), {2, 1}), mx::array(1.0f), mx::zeros({3}));
  EXPECT_EQ(r3.shape(), mx::Shape({2, 3}));
  expect_near_all(values(r3), {1, 1, 1, 0, 0, 0}, 0, "where broadcast");
}

TEST(Elementwise, BroadcastViewsShareStorage) {
  mx::array a = mx::array({1.0f, 2.0f, 3.0f});
  mx::array b = mx::broadcast_to(a, {4, 3});
  EXPECT_EQ(b.shape(), mx::Shape({4, 3}));
  // Stride 0 on the new axis means the four rows read the same three stored elements, with no data
  // copied per row.
  EXPECT_EQ(b.strides(), mx::Strides({0, 1}));
  expect_near_all(values(b), {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, 0, "broadcast_to");
  auto both = mx::broadcast_arrays({mx::zeros({2, 1}), mx::zeros({3})});
  EXPECT_EQ(both[0].shape(), mx::Shape({2, 3}));
  EXPECT_EQ(both[1].shape(), mx::Shape({2, 3}));
}

TEST(Creation, RangesAndFills) {
  mx::array r = mx::arange(5);
  EXPECT_EQ(r.dtype(), mx::int32);
  expect_near_all(values(r), {0, 1, 2, 3, 4}, 0, "arange int");
  // The stop is excluded in either direction: after 4 the next value would be 1, which is past 2.
  expect_near_all(values(mx::arange(10, 2, -3)), {10, 7, 4}, 0, "arange negative step");
  EXPECT_EQ(mx::arange(3, 3).size(), 0u);
  // With the default step of 1 the stop can't be reached from 5, which gives an empty array, not
  // an error.
  EXPECT_EQ(mx::arange(5, 0).size(), 0u);
  mx::array f = mx::arange(0.0, 1.0, 0.25);
  EXPECT_EQ(f.dtype(), mx::float32);
  expect_near_all(values(f), {0, 0.25, 0.5, 0.75}, 0, "arange float");
  // 0.1 is inexact in binary. Adding it ten times in double gives slightly less than 1.0, so a
  // loop that accumulates until the stop would yield an eleventh element; the count has to come
  // from the division.
  EXPECT_EQ(mx::arange(0.0, 1.0, 0.1).size(), 10u);
  // Long float ranges stay on the grid.
  EXPECT_FLOAT_EQ(values(mx::arange(0.0, 100000.0, 0.5)).back(), 99999.5);
  EXPECT_EQ(mx::arange(0.0, 4.0, mx::int64).dtype(), mx::int64);
  EXPECT_EQ(mx::arange(4.0, mx::bfloat16).dtype(), mx::bfloat16);
  EXPECT_THROW(mx::arange(0.0, 1.0, 0.0), std::invalid_argument);
  EXPECT_THROW(mx::arange(0, 1, 0), std::invalid_argument);

  mx::array l = mx::linspace(0.0, 1.0, 5);
  EXPECT_EQ(l.dtype(), mx::float32);
  expect_near_all(values(l), {0, 0.25, 0.5, 0.75, 1}, 0, "linspace");
  // The last element must be the stop value rounded to float32, not a start plus 256 steps that
  // carries rounding error.
  std::vector<double> lv = values(mx::linspace(-3.7, 8000.3, 257));
  EXPECT_EQ(lv.front(), static_cast<double>(-3.7f));
  EXPECT_EQ(lv.back(), static_cast<double>(8000.3f));
  // One point yields the start. The usual step, range / (count - 1), would divide by zero here.
  expect_near_all(values(mx::linspace(2.0, 3.0, 1)), {2}, 0, "linspace one");
  EXPECT_THROW(mx::linspace(0.0, 1.0, -1), std::invalid_argument);

  mx::array z = mx::zeros({2, 3}, mx::bfloat16);
  EXPECT_EQ(z.dtype(), mx::bfloat16);
  expect_near_all(values(z), std::vector<double>(6, 0.0), 0, "zeros");
  expect_near_all(values(mx::ones({2}, mx::int32)), {1, 1}, 0, "ones");
  expect_near_all(values(mx::ones_like(z)), std::vector<double>(6, 1.0), 0, "ones_like");
  EXPECT_EQ(mx::zeros_like(mx::array({1, 2})).dtype(), mx::int32);
  // The fill value may be an array and follows the broadcast rules, so {3} repeats over both rows;
  // further down, {3} into {2, 2} throws.
  mx::array full = mx::full({2, 3}, mx::array({1.0f, 2.0f, 3.0f}));
  expect_near_all(values(full), {1, 2, 3, 1, 2, 3}, 0, "full broadcast");
  mx::array full2 = mx::full({2, 2}, 2.5f, mx::float16);
  EXPECT_EQ(full2.dtype(), mx::float16);
  expect_near_all(values(full2), {2.5, 2.5, 2.5, 2.5}, 0, "full scalar");
  EXPECT_THROW(mx::full({2, 2}, mx::array({1.0f, 2.0f, 3.0f})), std::invalid_argument);
  EXPECT_THROW(mx::zeros({-1}), std::invalid_argument);

  // copy owns new storage; astype rounds to nearest even.
  mx::array src = mx::array({1.00390625f, 3.0f});
  mx::array cp = mx::copy(src);
  EXPECT_NE(cp.data<float>(), src.data<float>());
  expect_near_all(values(mx::astype(src, mx::bfloat16)), {1.0, 3.0}, 0, "astype bf16");
  // Conversion to an integer truncates toward zero: -2.7 gives -2, where rounding down would give
  // -3.
  EXPECT_EQ(mx::astype(mx::array({2.7f, -2.7f}), mx::int32).data<int32_t>()[1], -2);
}
