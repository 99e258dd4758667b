// The conformer encoder: relative attention against scores computed
// directly from positions i - j, the position table, the subsampling
// lengths, and a whole encoder run.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <mlx/mlx.h>

#include "saffrin/CohereConformerEncoder.h"
#include "saffrin/CohereConvSubsampling.h"
#include "saffrin/CohereRelPositionMultiHeadAttention.h"
#include "saffrin/CohereRelPositionalEncoding.h"
#include "saffrin_model_test_util.h"

namespace mx = mlx::core;
using namespace saffrin;
using saffrin::test::values;

namespace {

using Mat = std::vector<std::vector<double>>;

// Values are taken in row-major order, so a leading axis of size one can be ignored, but rows *
// cols must not exceed the element count.
Mat toMat(const mx::array& a, int rows, int cols) {
  auto v = values(a);
  Mat m(rows, std::vector<double>(cols));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m[r][c] = v[static_cast<size_t>(r) * cols + c];
  return m;
}

// rows of x times Wᵀ plus b.
Mat affine(const Mat& x, const Mat& w, const std::vector<double>* b) {
  Mat y(x.size(), std::vector<double>(w.size(), 0.0));
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t o = 0; o < w.size(); ++o) {
      // w is indexed output first, and a null b means a layer without bias, as for the position
      // projection.
      double s = b ? (*b)[o] : 0.0;
      for (size_t k = 0; k < x[i].size(); ++k) s += x[i][k] * w[o][k];
      y[i][o] = s;
    }
  return y;
}

std::vector<double> vec(const mx::array& a) {
  auto v = values(a);
  return {v.begin(), v.end()};
}

}  // namespace

TEST(CohereRelAttention, MatchesScoresFromPositionsIMinusJ) {
  const int D = 16, H = 4, dk = D / H;
  // The position table is built for 5 positions, so T = 7 also covers attention on a table that
  // had to grow. T = 1 leaves a single row, position 0.
  for (int T : {1, 2, 7}) {
    CohereRelPositionMultiHeadAttention attention(H, D);
    saffrin::test::randomize(attention, 11 + T);
    CohereRelPositionalEncoding positions(D, 5, false);
    std::mt19937 rng(3);
    mx::array x = saffrin::test::randomArray({1, T, D}, rng, 1.0f);
    auto [scaled, posEmb] = positions(x);
    ASSERT_EQ(posEmb.shape(), (mx::Shape{1, 2 * T - 1, D}));
    mx::array got = attention(x, posEmb);

    Mat X = toMat(x, T, D), P = toMat(posEmb, 2 * T - 1, D);
    auto bq = vec(*attention.linearQ->bias), bk = vec(*attention.linearK->bias), bv = vec(*attention.linearV->bias),
         bo = vec(*attention.linearOut->bias);
    Mat Q = affine(X, toMat(attention.linearQ->weight, D, D), &bq);
    Mat K = affine(X, toMat(attention.linearK->weight, D, D), &bk);
    Mat V = affine(X, toMat(attention.linearV->weight, D, D), &bv);
    Mat PP = affine(P, toMat(attention.linearPos->weight, D, D), nullptr);
    Mat U = toMat(attention.posBiasU, H, dk), Vb = toMat(attention.posBiasV, H, dk);
    const double scale = 1.0 / std::sqrt(double(dk));
    Mat O(T, std::vector<double>(D, 0.0));
    for (int h = 0; h < H; ++h) {
      for (int i = 0; i < T; ++i) {
        std::vector<double> s(T);
        double mx_ = -1e300;
        for (int j = 0; j < T; ++j) {
          // Rows run from position T - 1 down to -(T - 1). With T = 7, i = 6 and j = 0 give
          // position 6 in row 0, i = j gives row 6, and i = 0 with j = 6 gives position -6 in row
          // 12.
          const int row = T - 1 - (i - j);  // the table row of position i - j
          double content = 0, position = 0;
          for (int d = 0; d < dk; ++d) {
            // Each head has two biases: U is added to the query against the keys, Vb to the same
            // query against the projected positions. Swapping them would change the scores.
            content += (Q[i][h * dk + d] + U[h][d]) * K[j][h * dk + d];
            position += (Q[i][h * dk + d] + Vb[h][d]) * PP[row][h * dk + d];
          }
          s[j] = scale * (content + position);
          mx_ = std::max(mx_, s[j]);
        }
        double z = 0;
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. The loop
        // replaces each score by its unnormalised weight, and the division by z comes below.
        for (auto& e : s) z += (e = std::exp(e - mx_));
        for (int j = 0; j < T; ++j)
          for (int d = 0; d < dk; ++d) O[i][h * dk + d] += s[j] / z * V[j][h * dk + d];
      }
    }
    Mat want = affine(O, toMat(attention.linearOut->weight, D, D), &bo);
    auto g = values(got);
    for (int i = 0; i < T; ++i)
      for (int c = 0; c < D; ++c) EXPECT_NEAR(g[static_cast<size_t>(i) * D + c], want[i][c], 1e-4) << T << " " << i;
  }
}

TEST(CohereRelPositionalEncoding, TableRowsAndGrowth) {
  CohereRelPositionalEncoding table(8, 5000, true);
  // A maxLen of 5000 covers positions 4999 down to -4999, which is 2 * 5000 - 1 rows.
  EXPECT_EQ(table.pe.shape(), (mx::Shape{1, 9999, 8}));
  mx::array x = mx::ones({1, 13, 8}, mx::float32);
  auto [scaled, emb] = table(x);
  EXPECT_EQ(emb.shape(), (mx::Shape{1, 25, 8}));
  EXPECT_FLOAT_EQ(values(scaled)[0], std::sqrt(8.0f));
  // Row 0 of the slice is position 12: sin(12 * exp(-ln(1e4) / 8 * j)), cos next to it.
  auto e = values(emb);
  for (int j = 0; j < 8; j += 2) {
    const double angle = 12.0 * std::exp(-std::log(10000.0) / 8 * j);
    EXPECT_NEAR(e[j], std::sin(angle), 1e-4);
    EXPECT_NEAR(e[j + 1], std::cos(angle), 1e-4);
  }
  // The middle row is position 0.
  EXPECT_NEAR(e[12 * 8 + 0], 0.0, 1e-6);
  EXPECT_NEAR(e[12 * 8 + 1], 1.0, 1e-6);

  // 6000 is beyond the 5000 prepared, so the table grows to 6001, one more than asked, with 2 *
  // 6001 - 1 = 12001 rows, while the slice returned has 2 * 6000 - 1.
  auto [s2, longer] = table(mx::ones({1, 6000, 8}, mx::float32));
  EXPECT_EQ(table.maxLen, 6001);
  EXPECT_EQ(table.pe.shape(), (mx::Shape{1, 12001, 8}));
  EXPECT_EQ(longer.shape(), (mx::Shape{1, 11999, 8}));
  table(x);
  EXPECT_EQ(table.pe.shape(), (mx::Shape{1, 12001, 8})) << "the table never shrinks";

  CohereRelPositionalEncoding unscaled(8, 4, false);
  EXPECT_FLOAT_EQ(values(unscaled(x).first)[0], 1.0f);
}

TEST(CohereConvSubsampling, Lengths) {
  // The expected values are the input divided by 8 and rounded up, but at least 1: 9 gives 2, 100
  // gives 13 from 12.5, and even 0 gives 1.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 1}, {1, 1}, {8, 1}, {9, 2}, {100, 13}, {3500, 438}};
  for (auto [in, out] : cases) EXPECT_EQ(CohereConvSubsampling::outputLength(in), out) << in;
  EXPECT_EQ(CohereConvSubsampling::stagedSize(101), 13);
  EXPECT_EQ(CohereConvSubsampling::stagedSize(128), 16);
}

TEST(CohereConformerEncoder, ShapesLengthAndZeroLayers) {
  auto config = saffrin::test::smallConfig();
  CohereConformerEncoder encoder(config);
  saffrin::test::randomize(encoder, 5);
  encoder.train(false);
  std::mt19937 rng(1);
  mx::array features = saffrin::test::randomArray({1, 101, 128}, rng, 1.0f);
  // The array holds 101 frames but only 100 are declared. Both come to 13 after subsampling, so
  // the row count and the returned length agree.
  auto [states, length] = encoder(features, 100);
  EXPECT_EQ(states.shape(), (mx::Shape{1, 13, 32}));
  EXPECT_EQ(length, 13);
  for (float v : values(states)) ASSERT_TRUE(std::isfinite(v));

  // Without layers the output is the subsampled input times sqrt(d_model).
  auto bare = saffrin::test::smallConfig({{"encoder", {{"n_layers", 0}}}});
  CohereConformerEncoder empty(bare);
  saffrin::test::randomize(empty, 5);
  auto [out, len] = empty(features, 8);
  EXPECT_EQ(len, 1);
  // The same instance is used, so both results come from the same weights and should differ only
  // by the factor sqrt(32).
  auto [subsampled, subLength] = (*empty.preEncode)(features, 8);
  EXPECT_LT(saffrin::test::maxAbsDiff(out, subsampled * std::sqrt(32.0f)), 1e-5);
}
