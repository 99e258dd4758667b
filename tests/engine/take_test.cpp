/*
 * Checks mx::take against expected values that can be worked out by hand, since the inputs are
 * iota tables whose entries encode their own position. One test compares gathers along each axis
 * with a plain loop reference and repeats them on differently laid out copies of the table. The
 * others pin the accepted index range and the forms that take a scalar index or no axis. Results
 * are read back through values(), which follows shape and strides, so a wrong stride shows up as a
 * wrong number.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/test_util.h"
#include "mlx/mlx.h"

namespace mx = mlx::core;
using namespace ostrel::test_util;

namespace {

// Reference gather over a [2, 3, 4] iota: value at (i, j, k) is 12i + 4j + k.
std::vector<double> reference(int axis, const std::vector<int>& idx) {
  const int sh[3] = {2, 3, 4};
  std::vector<double> out;
  int n = sh[axis];
  // The outer loop covers the positions before the axis, the inner one those after it, which gives
  // row-major output. For axis 1, o = 1, t = -1 and in = 3 become i = 1, j = 2, k = 3, so 12 + 8 +
  // 3 = 23.
  for (int o = 0; o < (axis == 0 ? 1 : axis == 1 ? 2 : 6); ++o)
    for (int t : idx)
      for (int in = 0; in < (axis == 0 ? 12 : axis == 1 ? 4 : 1); ++in) {
        int x = t < 0 ? t + n : t;
        int i, j, k;
        if (axis == 0) {
          i = x, j = in / 4, k = in % 4;
        } else if (axis == 1) {
          i = o, j = x, k = in;
        } else {
          i = o / 3, j = o % 3, k = x;
        }
        out.push_back(12 * i + 4 * j + k);
      }
  return out;
}

}  // namespace

TEST(Take, AlongEachAxisWithAnyIntegerType) {
  auto a = iota({2, 3, 4});
  const std::vector<int> idx = {1, -1, 0, 1};
  for (mx::Dtype t : {mx::int32, mx::int64, mx::uint32, mx::uint8}) {
    for (int axis = 0; axis < 3; ++axis) {
      int n = a.shape()[axis];
      std::vector<int> ix;
      for (int v : idx) {
        // An unsigned type cannot hold -1, so it is wrapped here first: on axis 0, {1, -1, 0, 1}
        // becomes {1, 1, 0, 1}. Signed types keep it, which leaves the wrapping to take.
        ix.push_back(v < 0 && mx::issubdtype(t, mx::unsignedinteger) ? v + n : v);
      }
      auto ind = mx::array(ix.data(), {2, 2}, t);
      auto r = mx::take(a, ind, axis);
      mx::Shape want_shape = a.shape();
      want_shape.erase(want_shape.begin() + axis);
      // The index shape replaces the gathered axis: [2, 3, 4] on axis 1 becomes [2, 2, 2, 4].
      want_shape.insert(want_shape.begin() + axis, {2, 2});
      EXPECT_EQ(r.shape(), want_shape) << "axis " << axis << " " << t;
      EXPECT_EQ(values(r), reference(axis, ix)) << "axis " << axis << " " << t;
      // The same gather from a non-contiguous copy of the table.
      auto tv = mx::transpose(mx::transpose(a, {2, 1, 0}), {2, 1, 0});
      auto strided = mx::take(mx::stack({a, a}, -1), 0, -1);
      EXPECT_EQ(values(mx::take(strided, ind, axis)), values(r));
      // The two transposes cancel, so tv holds the same values as a; axis - 3 names the same axis
      // counted from the end.
      EXPECT_EQ(values(mx::take(tv, ind, axis - 3)), values(r));
    }
  }
}

TEST(Take, IndexRangeIsChecked) {
  auto a = iota({3, 2}, mx::bfloat16);
  // -n is the first entry; n and -n - 1 are out of range.
  std::vector<int> first = {-3};
  EXPECT_EQ(values(mx::take(a, mx::array(first.data(), {1}), 0)), std::vector<double>({0, 1}));
  for (int bad : {3, -4, 1000}) {
    // The valid 0 comes first, so checking just the first entry would miss the bad one.
    std::vector<int> ix = {0, bad};
    EXPECT_THROW(mx::take(a, mx::array(ix.data(), {2}), 0), std::invalid_argument) << bad;
    EXPECT_THROW(mx::take(a, bad, 0), std::invalid_argument) << bad;
  }
  EXPECT_THROW(mx::take(a, mx::array({0.0f}), 0), std::invalid_argument);
  EXPECT_THROW(mx::take(a, mx::array({0}), 2), std::invalid_argument);
  // Without an axis the six elements count as one list, so 6 is one past the end.
  EXPECT_THROW(mx::take(a, 6), std::invalid_argument);
  // The low 32 bits of 2^40 are zero, so a check made after narrowing to 32 bits would see a valid
  // 0.
  std::vector<int64_t> big = {int64_t{1} << 40};
  EXPECT_THROW(mx::take(a, mx::array(big.data(), {1}), 1), std::invalid_argument);
  // Empty index list on an empty axis is fine.
  auto e = mx::take(iota({0, 2}), mx::array(big.data(), {0}), 0);
  EXPECT_EQ(e.shape(), mx::Shape({0, 2}));
}

TEST(Take, FlattenedAndScalarIndexForms) {
  auto a = mx::transpose(iota({3, 4}));  // [4, 3], value (i, j) = 4j + i
  std::vector<int> ix = {0, 5, -1};
  auto f = mx::take(a, mx::array(ix.data(), {3}));
  // Flattening follows the transposed order, not the order in memory: position 5 is row 1, column
  // 2, so 4 * 2 + 1 = 9.
  EXPECT_EQ(values(f), std::vector<double>({0, 9, 11}));
  EXPECT_EQ(mx::take(a, 2, 1).shape(), mx::Shape({4}));
  EXPECT_EQ(values(mx::take(a, -1, 1)), std::vector<double>({8, 9, 10, 11}));
  EXPECT_EQ(values(mx::take(a, -2, 0)), std::vector<double>({2, 6, 10}));
  auto s = mx::take(a, 4);
  EXPECT_EQ(s.ndim(), 0u);
  EXPECT_EQ(s.item<float>(), 5.0f);
}
