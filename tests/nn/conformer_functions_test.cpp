// The computations both conformer encoders share: relative shift, blocked
// relative-position attention, the sinusoidal position table, GLU and the
// strided subsampling arithmetic.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <mlx/mlx.h>

#include "nn/nn.h"
#include "test_arrays.h"

namespace mx = mlx::core;
using namespace ostrel::nn;
using namespace ostrel::nn::test;

namespace {

float at(const mx::array& a, std::vector<int> index) {
  mx::array x = a;
  for (int i : index) x = mx::take(x, i, 0);
  return mx::astype(x, mx::float32).item<float>();
}

}  // namespace

TEST(RelativePositions, ShiftLinesScoreIJUpWithPositionIMinusJ) {
  // Column c of the [t, 2t - 1] scores stands for position t - 1 - c; fill
  // each entry with its position so the shift's result can be read off.
  for (int t : {1, 2, 5}) {
    const int p = 2 * t - 1;
    std::vector<float> v;
    for (int i = 0; i < t; ++i) {
      for (int c = 0; c < p; ++c) v.push_back(static_cast<float>(t - 1 - c));
    }
    mx::array shifted = relShift(mx::array(v.begin(), {1, 1, t, p}, mx::float32));
    for (int i = 0; i < t; ++i) {
      for (int j = 0; j < t; ++j) EXPECT_EQ(at(shifted, {0, 0, i, j}), static_cast<float>(i - j)) << t;
    }
  }
}

TEST(RelativePositions, BlockedAttentionEqualsTheOnePieceFormula) {
  const int B = 1, H = 2, T = 37, dk = 8, P = 2 * T - 1;
  mx::array qu = pseudoRandom({B, H, T, dk}, 1);
  mx::array qv = pseudoRandom({B, H, T, dk}, 2);
  mx::array k = pseudoRandom({B, H, T, dk}, 3);
  mx::array v = pseudoRandom({B, H, T, dk}, 4);
  mx::array pp = pseudoRandom({B, H, P, dk}, 5);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));

  mx::array bd = mx::slice(relShift(mx::matmul(qv, mx::swapaxes(pp, 2, 3))), {0, 0, 0, 0}, {B, H, T, T});
  mx::array scores = (mx::matmul(qu, mx::swapaxes(k, 2, 3)) + bd) * scale;
  mx::array weights = mx::exp(scores - mx::max(scores, -1, true));
  weights = weights / mx::sum(weights, -1, true);
  mx::array want = mx::matmul(weights, v);
  // One piece, blocks of a few queries, single queries.
  for (size_t budget : {kDefaultScoreBlockElements, size_t{H * (T + 4)}, size_t{1}}) {
    mx::array got = relPositionAttention(qu, qv, k, v, pp, scale, budget);
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_TRUE(maxDiff(got, want) < 1e-5) << budget;
  }
  EXPECT_EQ(relPositionAttention(mx::zeros({1, H, 0, dk}), mx::zeros({1, H, 0, dk}), k, v, pp, scale).shape(),
            (mx::Shape{1, H, 0, dk}));
}

TEST(RelativePositions, TableRowsAndWindow) {
  mx::array table = relativeSinusoidalTable(4, 5);
  ASSERT_EQ(table.shape(), (mx::Shape{1, 7, 5}));
  ASSERT_EQ(table.dtype(), mx::float32);
  // Row r is position 3 - r; column pairs (sin, cos) of p * 10000^(-j/5);
  // the odd width ends with a sine.
  for (int r = 0; r < 7; ++r) {
    const float p = static_cast<float>(3 - r);
    for (int j = 0; j < 5; j += 2) {
      const float angle = p * std::exp(static_cast<float>(j) * (-9.2103405f / 5.0f));
      EXPECT_NEAR(at(table, {0, r, j}), std::sin(angle), 1e-5);
      if (j + 1 < 5) {
        EXPECT_NEAR(at(table, {0, r, j + 1}), std::cos(angle), 1e-5);
      }
    }
  }
  mx::array window = relativePositionWindow(table, 2, mx::bfloat16);
  ASSERT_EQ(window.shape(), (mx::Shape{1, 3, 5}));
  EXPECT_EQ(window.dtype(), mx::bfloat16);
  EXPECT_NEAR(at(window, {0, 0, 0}), std::sin(1.0f), 1e-2);  // position 1
  EXPECT_EQ(at(window, {0, 1, 0}), 0.0f);                     // position 0
}

TEST(ConformerPieces, GLUGatesTheFirstHalfByTheSecond) {
  mx::array x = mx::array({1.0f, 2.0f, 0.0f, 100.0f}, {1, 4});
  mx::array y = glu(x);
  ASSERT_EQ(y.shape(), (mx::Shape{1, 2}));
  EXPECT_NEAR(at(y, {0, 0}), 0.5f, 1e-6);
  EXPECT_NEAR(at(y, {0, 1}), 2.0f, 1e-6);
}

TEST(ConformerPieces, StridedLengthsAndPiecesMatchOnePiece) {
  EXPECT_EQ(stridedLength(101, 3), 13);
  EXPECT_EQ(stridedLength(101, 2), 26);
  EXPECT_EQ(stridedLength(1, 3), 1);
  EXPECT_EQ(stridedLength(0, 3), 0);
  EXPECT_EQ(at(stridedLengths(mx::array({101, 8, 9}, {3}), 3), {0}), 13.0f);
  EXPECT_EQ(at(stridedLengths(mx::array({101, 8, 9}, {3}), 3), {2}), 2.0f);

  // A stand-in stack with the same receptive field: stride-2 stages of a
  // 3-tap mean with zero padding, then a channel projection.
  const int stages = 2;
  auto stack = [&](const mx::array& x) {
    mx::array y = x;
    for (int s = 0; s < stages; ++s) {
      const int T = y.shape(1), F = y.shape(2);
      mx::array padded = mx::pad(y, {{0, 0}, {1, 1}, {0, 0}});
      const int out = (T + 2 - 3) / 2 + 1;
      std::vector<mx::array> rows;
      for (int t = 0; t < out; ++t) {
        rows.push_back(mx::mean(mx::slice(padded, {0, 2 * t, 0}, {1, 2 * t + 3, F}), 1, true));
      }
      y = mx::concatenate(rows, 1) * 1.5f;
    }
    return mx::matmul(y, mx::ones({y.shape(2), 3}));
  };
  for (int T : {5, 40, 77, 130}) {
    mx::array x = pseudoRandom({1, T, 4}, static_cast<uint32_t>(T));
    mx::array whole = stack(x);
    mx::array pieces = runStridedInPieces(x, stages, 8, stack);
    ASSERT_EQ(pieces.shape(), whole.shape()) << T;
    EXPECT_EQ(pieces.shape(1), stridedLength(T, stages));
    EXPECT_TRUE(maxDiff(pieces, whole) < 1e-5) << T;
  }
}
