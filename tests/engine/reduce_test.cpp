/*
 * Compares sum, mean, max and min with a plain double-precision reduction, and checks argmax,
 * result types, empty input and errors against hand-written answers. The comparing tests read an
 * input back as doubles, run the library call and the reference on the same data, and hand both
 * results to expect_near_all. A number from 0 to 3 selects the operation in the reference and in
 * the reducer table alike, so the two orders must stay in step. The shapes cover short and very
 * long axes, strided views and lengths of zero.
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

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reference reduction over `axes` (non-negative, any order) in double.
// kind: 0 sum, 1 mean, 2 max, 3 min. Returns the kept-axes row-major result.
std::vector<double> ref_reduce(const mx::Shape& shape, const std::vector<double>& x, std::vector<int> axes, int kind) {
  int nd = static_cast<int>(shape.size());
  std::vector<bool> red(nd, false);
  for (int a : axes) {
    // Negative axes wrap as well: with three axes, -1 gives (-1 + 3) % 3 = 2, which the {-1} case
    // relies on. An axis below -nd would still give a negative index.
    red[(a + nd) % nd] = true;
  }
  size_t out_n = 1;
  for (int d = 0; d < nd; ++d) {
    if (!red[d]) {
      out_n *= shape[d];
    }
  }
  std::vector<double> acc(out_n, kind == 2 ? -INFINITY : kind == 3 ? INFINITY : 0.0);
  std::vector<bool> nan(out_n, false);
  // Number of inputs folded into one output slot, the divisor for the mean. The lower bound of 1
  // avoids a division by zero when a kept axis has length 0.
  size_t count = x.size() / std::max<size_t>(out_n, 1);
  for (size_t i = 0; i < x.size(); ++i) {
    size_t rem = i;
    size_t o = 0;
    size_t mul = 1;
    // Peels off coordinates from the last axis to the first, and only kept axes advance the output
    // stride. For shape {2, 3, 4} and axes {0, 2}, i = 17 has coordinates (1, 1, 1) and lands in
    // slot 1.
    for (int d = nd - 1; d >= 0; --d) {
      size_t idx = rem % shape[d];
      rem /= shape[d];
      if (!red[d]) {
        o += idx * mul;
        mul *= shape[d];
      }
    }
    double v = x[i];
    nan[o] = nan[o] || std::isnan(v);
    if (kind <= 1) {
      acc[o] += v;
    } else if (kind == 2) {
      acc[o] = std::max(acc[o], v);
    } else {
      acc[o] = std::min(acc[o], v);
    }
  }
  for (size_t o = 0; o < out_n; ++o) {
    if (kind == 1) {
      acc[o] /= static_cast<double>(count);
    }
    if (nan[o]) {
      acc[o] = kNaN;
    }
  }
  return acc;
}

using ReduceFn = std::function<mx::array(const mx::array&, const std::vector<int>&, bool)>;

// The position in this table is the kind number of ref_reduce, so entries can't be reordered on
// one side alone. The table is built on the first call and lives until the program ends, which
// keeps the returned reference valid.
const std::vector<std::pair<const char*, ReduceFn>>& reducers() {
  static const std::vector<std::pair<const char*, ReduceFn>> r = {
      {"sum", [](auto& a, auto& ax, bool k) { return mx::sum(a, ax, k); }},
      {"mean", [](auto& a, auto& ax, bool k) { return mx::mean(a, ax, k); }},
      {"max", [](auto& a, auto& ax, bool k) { return mx::max(a, ax, k); }},
      {"min", [](auto& a, auto& ax, bool k) { return mx::min(a, ax, k); }},
  };
  return r;
}

// A reduced axis becomes 1 with keepdims and vanishes without it: {2, 3, 4} over {0, 2} gives {1,
// 3, 1} or {3}.
mx::Shape expected_shape(const mx::Shape& shape, const std::vector<int>& axes, bool keepdims) {
  mx::Shape out;
  int nd = static_cast<int>(shape.size());
  for (int d = 0; d < nd; ++d) {
    bool r = false;
    for (int a : axes) {
      r = r || (a + nd) % nd == d;
    }
    if (!r) {
      out.push_back(shape[d]);
    } else if (keepdims) {
      out.push_back(1);
    }
  }
  return out;
}

}  // namespace

TEST(Reduce, AxesKeepdimsAndLayouts) {
  struct Case {
    mx::Shape shape;
    std::vector<int> axes;
  };
  const Case cases[] = {
      {{2, 3, 4}, {0}},     {{2, 3, 4}, {1}},       {{2, 3, 4}, {2}},  {{2, 3, 4}, {-1}},
      {{2, 3, 4}, {0, 2}},  {{2, 3, 4}, {2, 0}},    {{2, 3, 4}, {1, 2}}, {{2, 3, 4}, {0, 1, 2}},
      {{2, 1, 4}, {1}},     {{5, 1, 3, 1}, {0, 2}}, {{7}, {0}},
      // Few long rows (split rows), a long column, a long middle axis.
      {{3, 70001}, {1}},    {{70001, 3}, {0}},      {{5, 9000, 3}, {1}}, {{40, 300, 2}, {0, 2}},
      {{1000, 100}, {1}},
  };
  for (const auto& c : cases) {
    mx::array a = random(c.shape, 3);
    std::vector<double> av = values(a);
    for (bool keep : {false, true}) {
      for (int k = 0; k < 4; ++k) {
        const auto& [name, fn] = reducers()[k];
        std::string what = std::string(name) + " " + ::testing::PrintToString(c.shape) + " axes " +
                           ::testing::PrintToString(c.axes) + (keep ? " keepdims" : "");
        mx::array r = fn(a, c.axes, keep);
        EXPECT_EQ(r.shape(), expected_shape(c.shape, c.axes, keep)) << what;
        EXPECT_EQ(r.dtype(), mx::float32) << what;
        expect_near_all(values(r), ref_reduce(c.shape, av, c.axes, k), 2e-5, what);
      }
    }
  }
  // Whole-array forms and the single-axis overload.
  mx::array a = random({4, 5}, 4);
  EXPECT_EQ(mx::sum(a).shape(), mx::Shape{});
  EXPECT_EQ(mx::max(a, true).shape(), mx::Shape({1, 1}));
  expect_near_all(values(mx::mean(a)), ref_reduce({4, 5}, values(a), {0, 1}, 1), 1e-6, "mean all");
  // Axis -2 of a 2-D array is axis 0, hence {0} in the reference.
  expect_near_all(values(mx::min(a, -2)), ref_reduce({4, 5}, values(a), {0}, 3), 0, "min axis");
  // An empty axes list reduces nothing.
  mx::array none = mx::sum(a, std::vector<int>{});
  EXPECT_EQ(none.shape(), a.shape());
  expect_near_all(values(none), values(a), 0, "no axes");
}

TEST(Reduce, NonContiguousInputs) {
  mx::array base = random({6, 40}, 5);
  mx::array t = mx::transpose(base);                      // [40, 6]
  mx::array s = mx::slice(base, {0, 1}, {6, 40}, {1, 3});  // [6, 13]
  // One row seen five times, so a sum along axis 0 has to count the same source element five
  // times.
  mx::array z = mx::broadcast_to(mx::slice(base, {0, 0}, {1, 40}), {5, 40});
  for (const mx::array& x : {t, s, z}) {
    std::vector<double> xv = values(x);
    for (std::vector<int> axes : {std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{0, 1}}) {
      for (int k = 0; k < 4; ++k) {
        const auto& [name, fn] = reducers()[k];
        expect_near_all(values(fn(x, axes, false)), ref_reduce(x.shape(), xv, axes, k), 2e-6, name);
      }
    }
  }
}

TEST(Reduce, ResultTypes) {
  mx::array b = mx::astype(mx::array({1, 0, 1, 1}), mx::bool_);
  mx::array sb = mx::sum(b);
  EXPECT_EQ(sb.dtype(), mx::int32);
  EXPECT_EQ(sb.item<int>(), 3);
  mx::array i = mx::array({3, -7, 4}, {3});
  EXPECT_EQ(mx::sum(i).dtype(), mx::int32);
  EXPECT_EQ(mx::sum(i).item<int>(), 0);
  EXPECT_EQ(mx::max(i).item<int>(), 4);
  EXPECT_EQ(mx::min(i).dtype(), mx::int32);
  // 4000000000 is above the int32 maximum. Compared as signed it would read as -294967296 and lose
  // to 1.
  mx::array u = mx::astype(mx::array({4000000000u, 1u}), mx::uint32);
  EXPECT_EQ(mx::max(u).data<uint32_t>()[0], 4000000000u);
  EXPECT_EQ(mx::sum(u).dtype(), mx::uint32);
  mx::array m = mx::mean(i);
  EXPECT_EQ(m.dtype(), mx::float32);
  EXPECT_FLOAT_EQ(m.item<float>(), 0.0f);
  EXPECT_FLOAT_EQ(mx::mean(mx::array({1, 2}, {2})).item<float>(), 1.5f);
  // 16-bit inputs accumulate in float32 and round once.
  std::vector<float> ones(1000, 1.0f);
  mx::array h = mx::astype(mx::array(ones.data(), {1000}), mx::bfloat16);
  mx::array hs = mx::sum(h);
  EXPECT_EQ(hs.dtype(), mx::bfloat16);
  EXPECT_EQ(hs.item<float>(), 1000.0f);  // a bfloat16 running sum would stall at 256
  EXPECT_EQ(mx::mean(h).dtype(), mx::bfloat16);
  EXPECT_EQ(mx::mean(h).item<float>(), 1.0f);
  mx::array f16 = mx::astype(random({33, 17}, 6), mx::float16);
  expect_near_all(values(mx::sum(f16, 1)), ref_reduce({33, 17}, values(f16), {1}, 0), 1e-3, "f16 sum");
  // A maximum is one of the inputs, so it must match exactly, while the sum above is rounded to
  // float16 and gets a tolerance.
  expect_near_all(values(mx::max(f16, 0)), ref_reduce({33, 17}, values(f16), {0}, 2), 0, "f16 max");
}

TEST(Reduce, EmptyAxesAndBadAxes) {
  // Reducing the axis of length 0 leaves three results with no inputs. A sum then has the neutral
  // value 0 and a mean is 0/0, but max, min and argmax have no answer and must throw.
  mx::array e = mx::zeros({3, 0});
  mx::array s = mx::sum(e, 1);
  EXPECT_EQ(s.shape(), mx::Shape({3}));
  expect_near_all(values(s), {0, 0, 0}, 0, "empty sum");
  expect_near_all(values(mx::mean(e, 1)), {kNaN, kNaN, kNaN}, 0, "empty mean");
  EXPECT_EQ(mx::sum(mx::zeros({0, 3}), 0).shape(), mx::Shape({3}));
  // Here the reduced axis has length 3 and the kept one is empty, so there are no results to
  // compute and no error is due.
  EXPECT_EQ(mx::max(mx::zeros({0, 3}), 1).shape(), mx::Shape({0}));
  // Passes only if the call throws std::invalid_argument with a message that starts with the
  // prefix; rfind with position 0 matches at the start or not at all. An exception of another type
  // leaves the lambda and fails the test.
  auto expect_op = [](const std::function<void()>& f, const std::string& prefix) {
    try {
      f();
      ADD_FAILURE() << "no throw for " << prefix;
    } catch (const std::invalid_argument& ex) {
      EXPECT_EQ(std::string(ex.what()).rfind(prefix, 0), 0u) << ex.what();
    }
  };
  expect_op([&] { mx::max(e, 1); }, "[max]");
  expect_op([&] { mx::min(e); }, "[min]");
  expect_op([&] { mx::argmax(e, 1); }, "[argmax]");
  expect_op([&] { mx::sum(e, 2); }, "[sum]");
  // On a 2-D array 0 and -2 name the same axis, so this is a duplicate. The lines around it use
  // axes just outside the range -2 to 1.
  expect_op([&] { mx::mean(e, {0, -2}); }, "[mean]");
  expect_op([&] { mx::argmax(e, -3); }, "[argmax]");
}

TEST(Reduce, MaxAndMinPropagateNaN) {
  for (mx::Shape shape : {mx::Shape{4, 37}, mx::Shape{2, 70001}, mx::Shape{37, 4}}) {
    mx::array a = random(shape, 7);
    std::vector<double> v = values(a);
    // A single NaN past the middle: for {4, 37} it is index 75, row 2 and column 1. Only the one
    // result that covers it may turn into NaN, so the reference also catches a NaN that spreads to
    // its neighbours.
    v[v.size() / 2 + 1] = kNaN;
    std::vector<float> fv(v.begin(), v.end());
    mx::array x(fv.data(), shape, mx::float32);
    for (int axis : {0, 1}) {
      expect_near_all(values(mx::max(x, axis)), ref_reduce(shape, v, {axis}, 2), 0, "max nan");
      expect_near_all(values(mx::min(x, axis)), ref_reduce(shape, v, {axis}, 3), 0, "min nan");
    }
    EXPECT_TRUE(std::isnan(mx::max(x).item<float>()));
    EXPECT_TRUE(std::isnan(mx::max(mx::astype(x, mx::bfloat16)).item<float>()));
  }
}

TEST(Reduce, ArgmaxTiesAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> v;
    uint32_t want;
  };
  // The wanted index is the first of equal maxima, and a NaN beats larger numbers even when they
  // follow it. A row of -INFINITY must still give 0, which a search that starts from -INFINITY has
  // to allow for.
  const Case cases[] = {
      {{1, 3, 3, 2}, 1},         {{5}, 0},          {{-1, -1, -1}, 0},
      {{1, nan, 9, nan}, 1},     {{nan, 2}, 0},     {{-INFINITY, -INFINITY}, 0},
  };
  for (const auto& c : cases) {
    mx::array a(c.v.data(), {static_cast<int>(c.v.size())}, mx::float32);
    mx::array r = mx::argmax(a);
    EXPECT_EQ(r.dtype(), mx::uint32);
    EXPECT_EQ(r.ndim(), 0u);
    EXPECT_EQ(r.item<uint32_t>(), c.want);
    EXPECT_EQ(mx::argmax(mx::astype(a, mx::bfloat16), 0).item<uint32_t>(), c.want);
  }
  // Long rows split across threads: the first of equal maxima, the first NaN.
  std::vector<float> big(150001, 0.0f);
  big[100000] = 5.0f;
  big[140000] = 5.0f;
  // A smaller peak at an earlier index: merging pieces by position alone would wrongly return 20.
  big[20] = 4.0f;
  mx::array b(big.data(), {1, 150001}, mx::float32);
  EXPECT_EQ(mx::argmax(b, 1).item<uint32_t>(), 100000u);
  big[120000] = nan;
  big[149000] = nan;
  EXPECT_EQ(mx::argmax(mx::array(big.data(), {150001}, mx::float32)).item<uint32_t>(), 120000u);
  // Along a leading axis, with keepdims, and over a transposed view.
  mx::array m = mx::array({1.0f, 9.0f, 3.0f, 9.0f, 2.0f, nan, 0.0f, 9.0f, 7.0f}, {3, 3});
  mx::array c0 = mx::argmax(m, 0, true);
  EXPECT_EQ(c0.shape(), mx::Shape({1, 3}));
  EXPECT_EQ(std::vector<uint32_t>(c0.data<uint32_t>(), c0.data<uint32_t>() + 3), (std::vector<uint32_t>{1, 0, 1}));
  mx::array c1 = mx::argmax(mx::transpose(m), -1);
  EXPECT_EQ(std::vector<uint32_t>(c1.data<uint32_t>(), c1.data<uint32_t>() + 3), (std::vector<uint32_t>{1, 0, 1}));
  mx::array r1 = mx::argmax(m, 1);
  EXPECT_EQ(std::vector<uint32_t>(r1.data<uint32_t>(), r1.data<uint32_t>() + 3), (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_EQ(mx::argmax(mx::array({2, 7, 7}, {3})).item<uint32_t>(), 1u);
  EXPECT_EQ(mx::argmax(m, true).shape(), mx::Shape({1, 1}));
  // Without an axis the index counts through the flattened array, where the NaN in row 1, column 2
  // is element 5.
  EXPECT_EQ(mx::argmax(m).item<uint32_t>(), 5u);
}
