/*
 * Checks the operations that reshape, reorder, cut, join, pad and overwrite arrays, comparing
 * whole results with hand-written lists or simple loops. Many inputs come from iota, where an
 * element's value equals its row-major position, so a wrong value shows which source element was
 * read. Views are often passed on to a second operation, which has to gather them correctly from
 * their strides. Where sharing or copying of storage matters, the tests compare data pointers as
 * well as values.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/test_util.h"
#include "mlx/mlx.h"

namespace mx = mlx::core;
using namespace ostrel::test_util;

namespace {

// Turns a braced list into a vector inside EXPECT_EQ. The call's parentheses protect the commas,
// which the macro would otherwise take as argument separators.
std::vector<double> seq(std::initializer_list<double> v) { return v; }

}  // namespace

TEST(Shape, ReshapeInfersAndCopiesOnlyWhenStrided) {
  auto a = iota({2, 3, 4});
  // The -1 is inferred as 24 / 4 = 6. The input is contiguous, so the result can share its buffer.
  auto r = mx::reshape(a, {4, -1});
  EXPECT_EQ(r.shape(), mx::Shape({4, 6}));
  EXPECT_EQ(r.data<float>(), a.data<float>());  // a view

  auto t = mx::transpose(a, {2, 0, 1});  // [4, 2, 3]
  auto rt = mx::reshape(t, {-1});
  EXPECT_TRUE(rt.flags().row_contiguous);
  std::vector<double> want;
  // The transposed order puts the source's last axis outermost, so k is the outer loop while the
  // value is still the source position i * 12 + j * 4 + k.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) want.push_back(i * 12 + j * 4 + k);
  EXPECT_EQ(values(rt), want);

  EXPECT_EQ(mx::flatten(a, 1, 2).shape(), mx::Shape({2, 12}));
  EXPECT_EQ(mx::flatten(a).shape(), mx::Shape({24}));
  EXPECT_THROW(mx::reshape(a, {-1, -1}), std::invalid_argument);
  // 24 elements can't be divided by 5, and the next shape asks for 30.
  EXPECT_THROW(mx::reshape(a, {5, -1}), std::invalid_argument);
  EXPECT_THROW(mx::reshape(a, {2, 3, 5}), std::invalid_argument);
  EXPECT_EQ(mx::reshape(iota({0, 3}), {3, 0}).shape(), mx::Shape({3, 0}));
  // With a 0 in the shape, every value for the -1 gives zero elements, so none can be inferred.
  EXPECT_THROW(mx::reshape(iota({0, 3}), {-1, 0}), std::invalid_argument);  // ambiguous
}

TEST(Shape, ExpandDimsSqueezeTransposeSwapaxes) {
  auto a = iota({2, 3});
  // Axes refer to the result, which has four dimensions here, so -1 means position 3. For a single
  // new axis the result has three, which makes axis 3 below out of range.
  EXPECT_EQ(mx::expand_dims(a, {0, -1}).shape(), mx::Shape({1, 2, 3, 1}));
  EXPECT_EQ(mx::expand_dims(a, 1).shape(), mx::Shape({2, 1, 3}));
  EXPECT_THROW(mx::expand_dims(a, 3), std::invalid_argument);
  // The shape is now {1, 2, 1, 3}: axis 2 can be squeezed, while axis 1 has length 2 and must be
  // refused.
  auto e = mx::expand_dims(a, {0, 2});
  EXPECT_EQ(mx::squeeze(e).shape(), mx::Shape({2, 3}));
  EXPECT_EQ(mx::squeeze(e, 2).shape(), mx::Shape({1, 2, 3}));
  EXPECT_THROW(mx::squeeze(e, 1), std::invalid_argument);
  EXPECT_EQ(values(mx::squeeze(e)), values(a));

  auto b = iota({2, 3, 4});
  for (std::vector<int> perm : {std::vector<int>{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}) {
    auto t = mx::transpose(b, perm);
    std::vector<double> want;
    int sh[3] = {b.shape()[perm[0]], b.shape()[perm[1]], b.shape()[perm[2]]};
    for (int i = 0; i < sh[0]; ++i)
      for (int j = 0; j < sh[1]; ++j)
        for (int k = 0; k < sh[2]; ++k) {
          // Output axis n runs along source axis perm[n], so the output indices are scattered back
          // to source coordinates. With perm {2, 0, 1}, output (1, 0, 2) reads source (0, 2, 1),
          // which holds 0 + 8 + 1 = 9.
          int src[3];
          src[perm[0]] = i;
          src[perm[1]] = j;
          src[perm[2]] = k;
          want.push_back(src[0] * 12 + src[1] * 4 + src[2]);
        }
    EXPECT_EQ(values(t), want);
    // The same values once gathered into a fresh array.
    EXPECT_EQ(values(mx::reshape(t, {-1})), want);
  }
  EXPECT_EQ(mx::transpose(b).shape(), mx::Shape({4, 3, 2}));
  EXPECT_EQ(values(mx::swapaxes(b, 0, -1)), values(mx::transpose(b, {2, 1, 0})));
  EXPECT_THROW(mx::transpose(b, {0, 0, 1}), std::invalid_argument);
  EXPECT_THROW(mx::transpose(b, {0, 1}), std::invalid_argument);
}

TEST(Shape, SliceClampsLikeNumPy) {
  auto a = iota({6});
  struct Case {
    int start, stop, step;
    std::vector<double> want;
  };
  // Negative bounds have the length 6 added before clamping, so -10 becomes -4 and then 0. With a
  // negative step the stop may fall before the first element: -7 becomes -1, which lets the slice
  // include element 0. A start of 10 is clamped to 5, and bounds that run against the step give an
  // empty result.
  const Case cases[] = {
      {1, 4, 1, {1, 2, 3}},
      {-3, 6, 1, {3, 4, 5}},
      {-10, 2, 1, {0, 1}},
      {4, 100, 1, {4, 5}},
      {4, 2, 1, {}},
      {0, 6, 2, {0, 2, 4}},
      {1, 6, 4, {1, 5}},
      {5, -7, -1, {5, 4, 3, 2, 1, 0}},
      {-1, 0, -2, {5, 3, 1}},
      {10, 3, -1, {5, 4}},
      {2, 4, -1, {}},
  };
  for (const auto& c : cases) {
    auto s = mx::slice(a, {c.start}, {c.stop}, {c.step});
    EXPECT_EQ(values(s), c.want) << c.start << ":" << c.stop << ":" << c.step;
  }
  EXPECT_THROW(mx::slice(a, {0}, {6}, {0}), std::invalid_argument);
  EXPECT_THROW(mx::slice(a, {0, 0}, {1, 1}), std::invalid_argument);

  // 2-D, a view of the same storage, then fed to a later op.
  auto m = iota({4, 5});
  // Takes rows 1 and 3, and columns 4 and 2 because the stop at column 0 is excluded. The first
  // row is therefore 5 + 4 = 9 and 5 + 2 = 7.
  auto s = mx::slice(m, {1, -1}, {4, 0}, {2, -2});
  EXPECT_EQ(s.shape(), mx::Shape({2, 2}));
  EXPECT_EQ(values(s), seq({9, 7, 19, 17}));
  EXPECT_EQ(values(mx::reshape(mx::transpose(s), {-1})), seq({9, 19, 7, 17}));
}

TEST(Shape, SliceUpdateBroadcastsIntoRegion) {
  auto src = iota({3, 4});
  // Update [2] broadcast over rows 0 and 2, columns 1 and 3.
  std::vector<float> u = {-1, -2};
  auto upd = mx::array(u.data(), {2});
  auto out = mx::slice_update(src, upd, {0, 1}, {3, 4}, {2, 2});
  std::vector<double> want = values(src);
  for (int i : {0, 2}) {
    want[i * 4 + 1] = -1;
    want[i * 4 + 3] = -2;
  }
  EXPECT_EQ(values(out), want);
  EXPECT_EQ(values(src)[1], 1);  // the source is unchanged

  // A scalar update keeps the source's dtype; negative bounds count from the end.
  std::vector<int> iv(12, 7);
  auto isrc = mx::array(iv.data(), {3, 4});
  // Row -1 is row 2, so only its first two elements change, and 2.9 is cut to 2 by the conversion
  // to int32.
  auto io = mx::slice_update(isrc, mx::array(2.9f), {-1, 0}, {3, 2});
  EXPECT_EQ(io.dtype(), mx::int32);
  EXPECT_EQ(values(io), seq({7, 7, 7, 7, 7, 7, 7, 7, 2, 2, 7, 7}));

  // Source given as a transposed view.
  auto t = mx::slice_update(mx::transpose(src), mx::array(0.0f), {0, 0}, {1, 3});
  EXPECT_EQ(values(t), seq({0, 0, 0, 1, 5, 9, 2, 6, 10, 3, 7, 11}));

  // The region is 3 by 3, and an update of width 2 can't be broadcast to width 3.
  EXPECT_THROW(mx::slice_update(src, mx::array(u.data(), {1, 2}), {0, 0}, {3, 3}), std::invalid_argument);
}

TEST(Shape, SplitEqualAndAtIndices) {
  auto a = iota({6, 2});
  auto eq = mx::split(a, 3);
  ASSERT_EQ(eq.size(), 3u);
  EXPECT_EQ(values(eq[1]), seq({4, 5, 6, 7}));
  EXPECT_THROW(mx::split(a, 4), std::invalid_argument);

  struct Case {
    mx::Shape idx;
    std::vector<int> sizes;
  };
  // Each index ends one part and starts the next. Indices past the end are clamped, so {4, 9}
  // gives lengths 4, 2 and 0. Falling indices are allowed: {4, 2} gives rows 0 to 4, an empty
  // part, then rows 2 to 6, with rows 2 and 3 appearing twice.
  const Case cases[] = {
      {{2, 5}, {2, 3, 1}},
      {{0}, {0, 6}},
      {{4, 9}, {4, 2, 0}},
      {{8}, {6, 0}},
      {{4, 2}, {4, 0, 4}},
      {{-2}, {4, 2}},
  };
  for (const auto& c : cases) {
    auto parts = mx::split(a, c.idx, 0);
    ASSERT_EQ(parts.size(), c.sizes.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].shape(), mx::Shape({c.sizes[i], 2})) << "part " << i;
    }
  }
  // A Shape holding 1 is a list of split points, unlike the plain integer above, which is a number
  // of parts.
  auto cols = mx::split(a, mx::Shape{1}, -1);
  EXPECT_EQ(values(cols[1]), seq({1, 3, 5, 7, 9, 11}));
}

TEST(Shape, ConcatenateAndStack) {
  auto a = iota({2, 3});
  std::vector<int> iv = {10, 11};
  auto b = mx::array(iv.data(), {2, 1});
  // Mixes a float array, an int32 array and a transposed view, so the join has to convert one
  // input and follow the strides of another.
  auto c = mx::concatenate({a, b, mx::transpose(iota({2, 2}))}, -1);
  EXPECT_EQ(c.dtype(), mx::float32);
  EXPECT_EQ(values(c), seq({0, 1, 2, 10, 0, 2, 3, 4, 5, 11, 1, 3}));
  EXPECT_EQ(values(mx::concatenate({a, a}, 0)), seq({0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
  // Without an axis the inputs are flattened first, giving 6 + 2 = 8 elements. That is why the
  // same pair is accepted here but refused along axis 0, where the widths 3 and 1 differ.
  EXPECT_EQ(mx::concatenate({a, b}).shape(), mx::Shape({8}));
  EXPECT_THROW(mx::concatenate({a, b}, 0), std::invalid_argument);
  EXPECT_THROW(mx::concatenate({}, 0), std::invalid_argument);

  auto s0 = mx::stack({a, mx::reshape(a, {2, 3})}, 0);
  auto s1 = mx::stack({a, mx::transpose(mx::transpose(a))}, -1);
  EXPECT_EQ(s0.shape(), mx::Shape({2, 2, 3}));
  EXPECT_EQ(s1.shape(), mx::Shape({2, 3, 2}));
  EXPECT_EQ(values(s1), seq({0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
  EXPECT_THROW(mx::stack({a, b}), std::invalid_argument);

  // Few long rows: each row is copied in pieces.
  auto l = iota({2, 40000});
  // The stop of -40001 resolves to -1, just before the first column, so the second half of each
  // row is the whole row reversed.
  auto lc = mx::concatenate({l, mx::slice(l, {0, -1}, {2, -40001}, {1, -1})}, 1);
  auto lv = values(lc);
  ASSERT_EQ(lv.size(), 160000u);
  for (int i = 0; i < 2; ++i) {
    // Samples every 997th column in both halves instead of comparing all 160000 values.
    for (int j = 0; j < 40000; j += 997) {
      EXPECT_EQ(lv[i * 80000 + j], i * 40000 + j);
      EXPECT_EQ(lv[i * 80000 + 40000 + j], i * 40000 + 39999 - j);
    }
  }
}

TEST(Shape, PadConstantLowHigh) {
  auto a = iota({2, 3});
  // The arguments are axes, low widths and high widths: one row is added on top and two columns on
  // the right. Source element (i, j) therefore moves to (i + 1, j).
  auto p = mx::pad(a, {0, 1}, {1, 0}, {0, 2}, mx::array(-1.0f));
  ASSERT_EQ(p.shape(), mx::Shape({3, 5}));
  std::vector<double> want(15, -1);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) want[(i + 1) * 5 + j] = i * 3 + j;
  EXPECT_EQ(values(p), want);

  // Pair per axis on a transposed bfloat16 view; the value takes a's dtype.
  auto t = mx::transpose(iota({2, 3}, mx::bfloat16));  // [3, 2]
  auto q = mx::pad(t, {{0, 1}, {2, 0}}, mx::array(5));
  EXPECT_EQ(q.dtype(), mx::bfloat16);
  EXPECT_EQ(values(q), seq({5, 5, 0, 3, 5, 5, 1, 4, 5, 5, 2, 5, 5, 5, 5, 5}));
  EXPECT_EQ(mx::pad(a, 1).shape(), mx::Shape({4, 5}));
  EXPECT_EQ(values(mx::pad(a, 1))[0], 0);

  // The refused calls are a mode other than constant padding, a negative width, and one pair of
  // widths for an array with two axes.
  EXPECT_THROW(mx::pad(a, 1, mx::array(0), "edge"), std::invalid_argument);
  EXPECT_THROW(mx::pad(a, {0}, {-1}, {0}), std::invalid_argument);
  EXPECT_THROW(mx::pad(a, {{1, 1}}), std::invalid_argument);
}

// Fills move bits by element width; each width, long enough to be cut into
// pieces, with the value converted first.
TEST(Shape, PadAndFullFillEveryElementWidth) {
  const int n = 100000;
  for (mx::Dtype t : {mx::bool_, mx::uint8, mx::float16, mx::bfloat16, mx::int32, mx::uint32, mx::float32,
                      mx::int64, mx::complex64}) {
    // Converting 3.0 to bool gives 1, while the other types hold 3 exactly.
    const double v = t == mx::bool_ ? 1 : 3;
    auto f = mx::full({n}, mx::array(3.0f), t);
    EXPECT_EQ(f.dtype(), t);
    EXPECT_EQ(values(f), std::vector<double>(n, v)) << t;
    auto p = mx::pad(mx::zeros({2}, t), {{n, 1}}, mx::array(3.0f));
    std::vector<double> want(n + 3, v);
    // The two source elements come after n padding values, at n and n + 1, and one more padding
    // value follows them.
    want[n] = want[n + 1] = 0;
    EXPECT_EQ(values(p), want) << t;
    auto zero_pad = mx::concatenate({mx::zeros({1}, t), mx::ones({2}, t), mx::zeros({n}, t)});
    EXPECT_EQ(values(mx::pad(mx::ones({2}, t), {{1, n}})), values(zero_pad)) << t;
  }
}

TEST(Shape, AsStridedStaysInsideItsBuffer) {
  auto a = iota({10});
  // Overlapping windows: row i starts at element 2 * i, and the last element read is 6 + 3 = 9,
  // the final one in the buffer. The first bad case below differs only by an offset of 1.
  auto frames = mx::as_strided(a, {4, 4}, {2, 1}, 0);
  std::vector<double> want;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) want.push_back(2 * i + j);
  EXPECT_EQ(values(frames), want);
  EXPECT_EQ(values(mx::as_strided(a, {3}, {-3}, 9)), seq({9, 6, 3}));
  // A shape with no elements reads nothing, so strides far outside the buffer are acceptable.
  EXPECT_EQ(mx::as_strided(a, {0, 5}, {100, 100}, 0).size(), 0u);

  struct Bad {
    mx::Shape shape;
    mx::Strides strides;
    size_t offset;
  };
  // The stride of 2^62 tests the bounds arithmetic itself: multiplied by four bytes per element it
  // is 2^64, which wraps to 0 in 64 bits and would look like a valid position.
  const Bad bad[] = {
      {{4, 4}, {2, 1}, 1},      // last element at 1 + 6 + 3 = 10
      {{11}, {1}, 0},           // one past the end
      {{3}, {-3}, 5},           // reaches before the start
      {{2}, {1}, 100},          // offset outside
      {{-1, 2}, {1, 1}, 0},     // negative size
      {{2, 2}, {1}, 0},         // strides do not match the shape
      {{2}, {int64_t{1} << 62}, 0},
  };
  for (const auto& b : bad) {
    EXPECT_THROW(mx::as_strided(a, b.shape, b.strides, b.offset), std::invalid_argument);
  }
}

// Every gather layout (row blocks, tiled transposes, strided and broadcast
// reads), with and without a type conversion on the way.
TEST(Shape, StridedGathersKeepValuesAndConvert) {
  auto base = iota({3, 37, 70});
  auto base_i = iota({3, 37, 70}, mx::int32);
  auto base_h = iota({3, 37, 70}, mx::bfloat16);  // integers below 256 are exact
  using View = mx::array (*)(const mx::array&);
  const std::pair<const char*, View> views[] = {
      {"swap last two", [](const mx::array& a) { return mx::transpose(a, {0, 2, 1}); }},
      {"reverse", [](const mx::array& a) { return mx::transpose(a); }},
      {"rotate", [](const mx::array& a) { return mx::transpose(a, {1, 2, 0}); }},
      {"swap first two", [](const mx::array& a) { return mx::swapaxes(a, 0, 1); }},
      {"steps", [](const mx::array& a) { return mx::slice(a, {2, 1, 69}, {-4, 37, 0}, {-1, 3, -2}); }},
      {"broadcast", [](const mx::array& a) { return mx::as_strided(a, {4, 37, 70}, {0, 70, 1}, 0); }},
      {"transposed slice", [](const mx::array& a) { return mx::transpose(mx::slice(a, {0, 5, 3}, {3, 30, 66}), {2, 0, 1}); }},
  };
  for (const auto& [name, make] : views) {
    auto v = make(base);
    auto want = values(v);
    EXPECT_EQ(values(mx::reshape(v, {-1})), want) << name;
    // int32 -> float32 and bfloat16 -> float32 while gathering.
    mx::Shape empty_shape = v.shape();
    // An operand with no elements adds nothing to the values but takes part in type promotion, so
    // the concatenation has to convert the other input to float32 while it gathers it.
    empty_shape[0] = 0;
    auto vi = mx::concatenate({make(base_i), mx::reshape(iota({0}), empty_shape)}, 0);
    EXPECT_EQ(vi.dtype(), mx::float32);
    EXPECT_EQ(values(vi), want) << name;
    // Neither 16-bit float type can represent all values of the other, so the pair promotes to
    // float32.
    auto vh = mx::concatenate({make(base_h), mx::reshape(iota({0}, mx::float16), empty_shape)}, 0);
    EXPECT_EQ(vh.dtype(), mx::float32);
    auto got_h = values(vh);
    for (size_t i = 0; i < want.size(); ++i) {
      // The positions go up to 7769, beyond what bfloat16 holds exactly, so the expected value is
      // rounded through bfloat16 as the input was.
      ASSERT_EQ(got_h[i], static_cast<float>(mx::bfloat16_t(static_cast<float>(want[i])))) << name << " at " << i;
    }
  }
}

// A target handed over by value with no other handle is written in place
// (a cache updated step by step); with another handle alive it is copied and
// that handle keeps its values.
TEST(Shape, SliceUpdateOfAMovedTargetWritesInPlace) {
  auto cache = mx::zeros({2, 8, 4});
  const float* buffer = cache.data<float>();
  auto step = mx::full({2, 1, 4}, 3.0f);
  for (int i = 0; i < 8; ++i) {
    // The move leaves the call with the only handle to the buffer, which allows the write in
    // place. Passing a copy of cache would keep a second handle alive and change the pointer
    // checked below.
    cache = mx::slice_update(std::move(cache), step * static_cast<float>(i), {0, i, 0}, {2, i + 1, 4});
    ASSERT_EQ(cache.data<float>(), buffer) << "step " << i;
  }
  auto v = values(cache);
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < 8; ++i)
      for (int e = 0; e < 4; ++e) ASSERT_EQ(v[(b * 8 + i) * 4 + e], 3.0 * i);

  // Both kept and view refer to the same storage, so moving cache no longer makes the handle
  // unique. The update overwrites position 0, where step 0 stored 3 * 0 = 0, so a write into
  // shared storage would show up as -1 in either of them.
  auto kept = cache;
  auto view = mx::slice(cache, {0, 0, 0}, {1, 2, 4});
  auto next = mx::slice_update(std::move(cache), mx::array(-1.0f), {0, 0, 0}, {2, 1, 4});
  EXPECT_NE(next.data<float>(), kept.data<float>());
  EXPECT_EQ(values(kept)[0], 0.0);
  EXPECT_EQ(values(view)[0], 0.0);
  EXPECT_EQ(values(next)[0], -1.0);
}
