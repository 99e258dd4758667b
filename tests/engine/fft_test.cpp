/*
 * Checks the real-input Fourier transforms rfft and rfftn against a direct sum in double. Inputs
 * are seeded random vectors; reference_rfft recomputes the expected bins from the same values, and
 * expect_matches compares type, size and both parts of each bin. Further tests cover a transposed
 * input, calls from several threads at once, and arguments that must be refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_util.h"
#include "mlx/mlx.h"

namespace mx = mlx::core;
using namespace ostrel::test_util;

namespace {

// Direct DFT in double along `axis` of a row-major array, input cut or
// zero-padded to n; returns [.., n/2+1, ..] row-major.
std::vector<std::complex<double>> reference_rfft(const std::vector<float>& x, const mx::Shape& shape, int axis,
                                                 int n) {
  // Splits the shape around the axis: {3, 5, 4} with axis 1 gives outer 3 and inner 4. Element t
  // of a line is then at (o * len + t) * inner + i.
  size_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= shape[i];
  for (size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  const int len = shape[axis];
  // Real input needs only the non-negative frequencies, as the others are conjugates. n = 16 gives
  // 9 bins and n = 15 gives 8.
  const int bins = n / 2 + 1;
  std::vector<std::complex<double>> out(outer * bins * inner);
  const double pi = std::acos(-1.0);
  for (size_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < inner; ++i)
      for (int k = 0; k < bins; ++k) {
        std::complex<double> acc = 0;
        // Stopping at the shorter length covers both cases: extra samples are cut, and padded
        // zeros would add nothing to the sum.
        for (int t = 0; t < std::min(len, n); ++t) {
          double v = x[(o * len + t) * inner + i];
          acc += v * std::polar(1.0, -2 * pi * k * t / n);
        }
        out[(o * bins + k) * inner + i] = acc;
      }
  return out;
}

// Reads the result as one packed row-major block, without strides. The tolerance grows with n
// because each bin sums up to n terms; n = 16 allows 3.2e-4.
void expect_matches(const mx::array& got, const std::vector<std::complex<double>>& ref, int n) {
  ASSERT_EQ(got.dtype(), mx::complex64);
  ASSERT_EQ(got.size(), ref.size());
  const auto* g = got.data<mx::complex64_t>();
  for (size_t i = 0; i < ref.size(); ++i) {
    ASSERT_NEAR(g[i].real(), ref[i].real(), 2e-5 * n) << "at " << i;
    ASSERT_NEAR(g[i].imag(), ref[i].imag(), 2e-5 * n) << "at " << i;
  }
}

}  // namespace

TEST(Fft, RfftMatchesDirectDft) {
  struct Case {
    const char* name;
    mx::Shape shape;
    int axis;
    int n;  // 0: the axis length
    bool bf16;
  };
  const Case cases[] = {
      {"even, last axis", {3, 16}, -1, 0, false},
      {"odd, last axis", {2, 15}, 1, 0, false},
      {"zero-padded", {4, 10}, -1, 16, false},
      {"cut", {2, 20}, -1, 12, false},
      {"middle axis padded", {3, 5, 4}, 1, 8, false},
      {"first axis odd cut", {9, 3}, 0, 7, false},
      {"one point", {2, 1}, -1, 0, false},
      {"window 400 in 512", {5, 400}, -1, 512, false},
      {"bf16 input", {2, 12}, -1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t size = 1;
    for (int d : c.shape) size *= d;
    auto x = random_values(size, 7);
    if (c.bf16) {
      for (auto& v : x) v = static_cast<float>(mx::bfloat16_t(v));
    }
    mx::array a(x.data(), c.shape, c.bf16 ? mx::bfloat16 : mx::float32);
    // The reference needs a non-negative axis, while the operation is given the case's own value,
    // so negative axes are tested too.
    int axis = c.axis < 0 ? c.axis + static_cast<int>(c.shape.size()) : c.axis;
    int n = c.n == 0 ? c.shape[axis] : c.n;
    mx::array y = c.n == 0 ? mx::fft::rfft(a, c.axis) : mx::fft::rfft(a, c.n, c.axis);
    mx::Shape expect_shape = c.shape;
    expect_shape[axis] = n / 2 + 1;
    EXPECT_EQ(y.shape(), expect_shape);
    expect_matches(y, reference_rfft(x, c.shape, axis, n), n);
    // With a single axis rfftn has to agree with rfft. Here the length is passed even when the
    // case leaves it to the axis.
    mx::array yn = mx::fft::rfftn(a, {n}, {c.axis});
    expect_matches(yn, reference_rfft(x, c.shape, axis, n), n);
  }
}

TEST(Fft, NonContiguousInputAndConcurrentCalls) {
  // A transposed view: the transform runs along the strided axis.
  auto x = random_values(6 * 10, 3);
  mx::array a(x.data(), {6, 10});
  mx::array t = mx::transpose(a);  // [10, 6], rows strided
  mx::array y = mx::fft::rfftn(t, {0});
  // Builds the packed row-major copy of the transposed view for the reference: x[23], row 2 and
  // column 3, lands at xt[3 * 6 + 2] = xt[20].
  std::vector<float> xt(x.size());
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 10; ++j) xt[j * 6 + i] = x[i * 10 + j];
  expect_matches(y, reference_rfft(xt, {10, 6}, 0, 10), 10);

  // Plans are shared between threads; new sizes are planned concurrently.
  std::vector<std::thread> threads;
  // Ints rather than bools, because vector<bool> packs its elements into shared words and the
  // threads' writes would race.
  std::vector<int> ok(8, 0);
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([k, &ok] {
      // Gives 32, 35, 38 and 41, each used by two threads, so the same size is requested
      // concurrently as well as different ones. Each line is padded to 2 * n.
      int n = 32 + 3 * (k % 4);
      auto v = random_values(static_cast<size_t>(4 * n), 11 + k);
      mx::array b(v.data(), {4, n});
      mx::array out = mx::fft::rfft(b, 2 * n, -1);
      auto ref = reference_rfft(v, {4, n}, 1, 2 * n);
      const auto* g = out.data<mx::complex64_t>();
      // The size check comes first and stops the loop from indexing past a short result.
      bool good = out.size() == ref.size();
      for (size_t i = 0; good && i < ref.size(); ++i) {
        good = std::abs(std::complex<double>(g[i]) - ref[i]) < 1e-3;
      }
      ok[k] = good ? 1 : 0;
    });
  }
  // All threads must finish before the flags are read.
  for (auto& th : threads) th.join();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(ok[k], 1) << "thread " << k;
}

// Refused are a length of 0, axes 2 and -3 on a two-dimensional array, a scalar, two axes with or
// without a length, and axis 5.
TEST(Fft, RejectsBadArguments) {
  mx::array a = mx::zeros({4, 8});
  expect_throw_op([&] { mx::fft::rfft(a, 0, -1); }, "rfft");
  expect_throw_op([&] { mx::fft::rfft(a, 8, 2); }, "rfft");
  expect_throw_op([&] { mx::fft::rfft(a, -3); }, "rfft");
  expect_throw_op([&] { mx::fft::rfft(mx::array(1.f), 0); }, "rfft");
  expect_throw_op([&] { mx::fft::rfftn(a, {0, 1}); }, "rfftn");
  expect_throw_op([&] { mx::fft::rfftn(a, {8}, {0, 1}); }, "rfftn");
  expect_throw_op([&] { mx::fft::rfftn(a, {8}, {5}); }, "rfftn");
}
