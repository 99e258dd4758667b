/*
 * Compares conv1d and conv2d with a plain loop reference computed in double. Each table row goes
 * to run_case, which makes random input and weights, builds the engine arrays, runs the
 * convolution and checks shape, type and values against reference_conv2d. Both dimensions share
 * one reference, as a 1-D case is a 2-D case of height 1. The last test covers argument checks and
 * needs no reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/test_util.h"
#include "mlx/mlx.h"

namespace mx = mlx::core;
using namespace ostrel::test_util;

namespace {

// Input is laid out [n, h, w, cin] and weights [cout, kh, kw, cin / groups]. groups must divide
// both cin and cout, since the reference uses truncating division for the channels per group. Rows
// for the 1-D test need h, kh and sh of 1 and ph of 0, which makes the output height 1.
struct Conv2dCase {
  const char* name;
  int n, h, w, cin, cout, kh, kw, sh, sw, ph, pw, dh, dw, groups;
  bool transposed_input;  // input built as [N, Cin, H, W] and transposed
  bool bf16;
};

// out[n, oy, ox, co] = sum over taps and the group's channels, in double; also
// returns the sum of |terms| per output for the tolerance.
void reference_conv2d(const Conv2dCase& c, const std::vector<float>& in, const std::vector<float>& wt, int oh,
                      int ow, std::vector<double>& out, std::vector<double>& mag) {
  const int cg = c.cin / c.groups;
  const int cog = c.cout / c.groups;
  out.assign(static_cast<size_t>(c.n) * oh * ow * c.cout, 0.0);
  mag.assign(out.size(), 0.0);
  for (int n = 0; n < c.n; ++n)
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox)
        for (int co = 0; co < c.cout; ++co) {
          // Output channels are split into consecutive blocks, one per group. With cin 6, cout 4
          // and 2 groups, cog is 2 and cg is 3, so output channel 3 falls in group 1 and reads
          // input channels 3 to 5.
          int g = co / cog;
          double acc = 0, m = 0;
          for (int ky = 0; ky < c.kh; ++ky)
            for (int kx = 0; kx < c.kw; ++kx) {
              // Position of this tap in the unpadded input. With stride 2, padding 1 and dilation
              // 1, output row 0 reads rows -1, 0 and 1.
              int iy = oy * c.sh - c.ph + ky * c.dh;
              int ix = ox * c.sw - c.pw + kx * c.dw;
              // Taps that land in the padding are skipped, which equals padding with zeros.
              if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
              for (int ci = 0; ci < cg; ++ci) {
                double a = in[((static_cast<size_t>(n) * c.h + iy) * c.w + ix) * c.cin + g * cg + ci];
                double b = wt[((static_cast<size_t>(co) * c.kh + ky) * c.kw + kx) * cg + ci];
                acc += a * b;
                m += std::abs(a * b);
              }
            }
          size_t o = ((static_cast<size_t>(n) * oh + oy) * ow + ox) * c.cout + co;
          out[o] = acc;
          mag[o] = m;
        }
}

std::vector<float> round_bf16(std::vector<float> v) {
  for (auto& x : v) x = static_cast<float>(mx::bfloat16_t(x));
  return v;
}

// The ASSERT macros return from this function only, so after a failure the calling loop still goes
// on to its next row; the trace tells which row failed.
void run_case(const Conv2dCase& c, bool as_1d) {
  SCOPED_TRACE(c.name);
  auto in = random_values(static_cast<size_t>(c.n) * c.h * c.w * c.cin, 1);
  auto wt = random_values(static_cast<size_t>(c.cout) * c.kh * c.kw * (c.cin / c.groups), 2);
  // Rounding happens before the arrays are built, so the reference works on the same values as the
  // engine and input conversion adds no error to the comparison.
  if (c.bf16) {
    in = round_bf16(in);
    wt = round_bf16(wt);
  }
  mx::Dtype dt = c.bf16 ? mx::bfloat16 : mx::float32;
  mx::array x = mx::array(0.f);
  if (c.transposed_input) {
    // Same values, laid out channels-first and viewed channels-last.
    std::vector<float> cf(in.size());
    for (int n = 0; n < c.n; ++n)
      for (int y = 0; y < c.h; ++y)
        for (int xx = 0; xx < c.w; ++xx)
          for (int ch = 0; ch < c.cin; ++ch)
            cf[((static_cast<size_t>(n) * c.cin + ch) * c.h + y) * c.w + xx] =
                in[((static_cast<size_t>(n) * c.h + y) * c.w + xx) * c.cin + ch];
    x = mx::transpose(mx::array(cf.data(), {c.n, c.cin, c.h, c.w}, dt), {0, 2, 3, 1});
    // Guards the purpose of the case: if the view were row-contiguous, the strided input path
    // would not be exercised.
    ASSERT_FALSE(x.flags().row_contiguous);
  } else {
    x = mx::array(in.data(), {c.n, c.h, c.w, c.cin}, dt);
  }
  // A dilated kernel spans d * (k - 1) + 1 inputs. For h 9, padding 1, kernel 3 and stride 2 this
  // is (9 + 2 - 2 - 1) / 2 + 1 = 5; the division drops a last partial step.
  int oh = (c.h + 2 * c.ph - c.dh * (c.kh - 1) - 1) / c.sh + 1;
  int ow = (c.w + 2 * c.pw - c.dw * (c.kw - 1) - 1) / c.sw + 1;
  mx::array y = mx::array(0.f);
  // The reshape only drops the height axis, so it needs h to be 1. It is applied to the transposed
  // view as well.
  if (as_1d) {
    x = mx::reshape(x, {c.n, c.w, c.cin});
    mx::array w = mx::array(wt.data(), {c.cout, c.kw, c.cin / c.groups}, dt);
    y = mx::conv1d(x, w, c.sw, c.pw, c.dw, c.groups);
    ASSERT_EQ(y.shape(), mx::Shape({c.n, ow, c.cout}));
  } else {
    mx::array w = mx::array(wt.data(), {c.cout, c.kh, c.kw, c.cin / c.groups}, dt);
    y = mx::conv2d(x, w, {c.sh, c.sw}, {c.ph, c.pw}, {c.dh, c.dw}, c.groups);
    ASSERT_EQ(y.shape(), mx::Shape({c.n, oh, ow, c.cout}));
  }
  ASSERT_EQ(y.dtype(), dt);
  std::vector<double> ref, mag;
  reference_conv2d(c, in, wt, oh, ow, ref, mag);
  mx::array y32 = mx::astype(y, mx::float32);
  const float* got = y32.data<float>();
  ASSERT_EQ(y32.size(), ref.size());
  // 8e-3 is just above 2^-7, the relative spacing of bfloat16 values at a power of two.
  double rel = c.bf16 ? 8e-3 : 1e-5;
  for (size_t i = 0; i < ref.size(); ++i) {
    // The bound scales with the sum of the absolute terms because large terms can cancel to a
    // small result that still carries their rounding error. The constant covers outputs where both
    // are zero.
    ASSERT_NEAR(got[i], ref[i], rel * (mag[i] + std::abs(ref[i])) + 1e-6) << "at " << i;
  }
}

}  // namespace

TEST(Conv, Conv2dMatchesDirectLoops) {
  // Depthwise rows have groups equal to cin and cout; the channel multiplier row has two outputs
  // per input channel. The big dense row gives 21 x 18 = 378 output positions and the big grouped
  // one 36 x 36 = 1296.
  const Conv2dCase cases[] = {
      // name                  n  h   w  cin cout kh kw sh sw ph pw dh dw groups transposed bf16
      {"dense 3x3",            1, 6,  7,  5,  4,  3, 3, 1, 1, 0, 0, 1, 1, 1, false, false},
      {"dense 3x3 s2 p1",      2, 9,  8,  6,  7,  3, 3, 2, 2, 1, 1, 1, 1, 1, false, false},
      {"dense 1x1",            2, 4,  5,  8,  3,  1, 1, 1, 1, 0, 0, 1, 1, 1, false, false},
      {"1x1 with stride",      1, 5,  5,  4,  3,  1, 1, 2, 2, 0, 0, 1, 1, 1, false, false},
      {"asymmetric args",      1, 10, 11, 3,  4,  2, 3, 1, 2, 2, 1, 2, 1, 1, false, false},
      {"dilated",              1, 9,  9,  2,  2,  3, 3, 1, 1, 2, 2, 2, 2, 1, false, false},
      {"grouped",              2, 6,  6,  6,  4,  3, 3, 1, 1, 1, 1, 1, 1, 2, false, false},
      {"depthwise 3x3 s2",     2, 11, 10, 16, 16, 3, 3, 2, 2, 1, 1, 1, 1, 16, false, false},
      {"depthwise dilated",    1, 8,  8,  5,  5,  3, 2, 1, 2, 2, 0, 2, 1, 5, false, false},
      {"channel multiplier",   1, 5,  5,  3,  6,  3, 3, 1, 1, 1, 1, 1, 1, 3, false, false},
      {"non-contiguous input", 2, 7,  6,  5,  3,  3, 3, 2, 1, 1, 0, 1, 1, 1, true, false},
      {"non-contig depthwise", 1, 6,  6,  4,  4,  3, 3, 2, 2, 1, 1, 1, 1, 4, true, false},
      {"bf16 input",           1, 6,  6,  8,  4,  3, 3, 2, 2, 1, 1, 1, 1, 1, false, true},
      {"bf16 1x1",             1, 5,  6,  40, 24, 1, 1, 1, 1, 0, 0, 1, 1, 1, false, true},
      {"bf16 1x1 non-contig",  2, 3,  4,  16, 8,  1, 1, 1, 1, 0, 0, 1, 1, 1, true, true},
      {"bf16 depthwise s2",    1, 9,  8,  16, 16, 3, 3, 2, 2, 1, 1, 1, 1, 16, false, true},
      // Enough output positions for the per-worker tiles.
      {"big dense 3x3 s2",     1, 41, 36, 40, 48, 3, 3, 2, 2, 1, 1, 1, 1, 1, false, false},
      {"big grouped",          1, 36, 36, 8,  6,  3, 3, 1, 1, 1, 1, 1, 1, 2, false, false},
  };
  for (const auto& c : cases) {
    run_case(c, false);
  }
}

TEST(Conv, Conv1dMatchesDirectLoops) {
  // Padding 15 with kernel 31 keeps the length: (50 + 30 - 30 - 1) / 1 + 1 = 50.
  const Conv2dCase cases[] = {
      {"dense k3",             2, 1, 13, 4,  5,  1, 3,  1, 1, 0, 0, 1, 1, 1, false, false},
      {"stride pad dilation",  1, 1, 20, 3,  2,  1, 4,  1, 3, 0, 2, 1, 2, 1, false, false},
      {"pointwise",            3, 1, 9,  16, 8,  1, 1,  1, 1, 0, 0, 1, 1, 1, false, false},
      {"grouped",              1, 1, 10, 8,  4,  1, 3,  1, 2, 0, 1, 1, 1, 4, false, false},
      {"depthwise k31 same",   2, 1, 50, 24, 24, 1, 31, 1, 1, 0, 15, 1, 1, 24, false, false},
      {"depthwise k9 strided", 1, 1, 30, 8,  8,  1, 9,  1, 2, 0, 4, 1, 1, 8, true, false},
      {"depthwise bf16",       1, 1, 16, 12, 12, 1, 5,  1, 1, 0, 2, 1, 1, 12, false, true},
      {"pointwise bf16",       2, 1, 20, 64, 24, 1, 1,  1, 1, 0, 0, 1, 1, 1, false, true},
      {"pointwise bf16 few",   1, 1, 3,  64, 24, 1, 1,  1, 1, 0, 0, 1, 1, 1, false, true},
  };
  for (const auto& c : cases) {
    run_case(c, true);
  }
}

TEST(Conv, RejectsBadArguments) {
  // The lambdas discard the result without evaluating it, so a bad argument has to be reported by
  // the call itself.
  mx::array x1 = mx::zeros({1, 8, 4});
  mx::array x2 = mx::zeros({1, 6, 6, 4});
  expect_throw_op([&] { mx::conv1d(x1, mx::zeros({2, 3, 3})); }, "conv1d");               // channel mismatch
  expect_throw_op([&] { mx::conv1d(x1, mx::zeros({2, 3, 2}), 1, 0, 1, 3); }, "conv1d");   // groups do not divide
  // Here 4 / 2 matches the weights' 2 input channels, so the 3 output channels are the one thing
  // wrong.
  expect_throw_op([&] { mx::conv1d(x1, mx::zeros({3, 3, 2}), 1, 0, 1, 2); }, "conv1d");   // cout not divisible
  expect_throw_op([&] { mx::conv1d(x1, mx::zeros({2, 9, 4})); }, "conv1d");               // kernel longer than input
  expect_throw_op([&] { mx::conv1d(x1, mx::zeros({2, 3, 4}), 0); }, "conv1d");            // stride 0
  expect_throw_op([&] { mx::conv1d(x1, mx::zeros({2, 3, 4}), 1, -1); }, "conv1d");        // negative padding
  expect_throw_op([&] { mx::conv1d(x2, mx::zeros({2, 3, 4})); }, "conv1d");               // rank
  // Integer input is refused even when both types agree.
  expect_throw_op([&] { mx::conv1d(mx::zeros({1, 8, 4}, mx::int32), mx::zeros({2, 3, 4}, mx::int32)); }, "conv1d");
  expect_throw_op([&] { mx::conv2d(x2, mx::zeros({2, 3, 3, 3})); }, "conv2d");
  // Only the width is too large: kernel 7 against input 6, with no padding.
  expect_throw_op([&] { mx::conv2d(x2, mx::zeros({2, 3, 7, 4})); }, "conv2d");
  expect_throw_op([&] { mx::conv2d(x2, mx::zeros({2, 3, 3, 4}), {1, 1}, {0, 0}, {0, 1}); }, "conv2d");
  expect_throw_op([&] { mx::conv2d(x2, mx::zeros({2, 3, 3, 4}), {1, 1}, {0, 0}, {1, 1}, 0); }, "conv2d");
  expect_throw_op([&] { mx::conv2d(x1, mx::zeros({2, 3, 3, 4})); }, "conv2d");
  // A padded kernel that fits exactly gives one output.
  EXPECT_EQ(mx::conv2d(x2, mx::zeros({2, 8, 8, 4}), {1, 1}, {1, 1}).shape(), mx::Shape({1, 1, 1, 2}));
}
