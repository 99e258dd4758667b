/*
 * Checks the quantized embedding and the quantized gated MLP against a reference computed in
 * double precision. Random matrices are packed by mx::quantize, quantizedTable unpacks them with
 * its own bit arithmetic, product multiplies them in plain loops, and expectNear compares the
 * outcome with what the modules return. The reference therefore does not depend on MLX's quantized
 * kernels, only on its packing format. A last test pins the zero results of MetalBudget.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <mlx/mlx.h>

#include "vortel_common/MetalBudget.h"
#include "vortel_common/PreQuantizedEmbedding.h"
#include "vortel_common/QuantizedMLP.h"

namespace mx = mlx::core;
using namespace vortel_common;
using ostrel::nn::FlatParameters;
using ostrel::nn::Verify;

namespace {

std::vector<float> randomValues(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

mx::array randomArray(const mx::Shape& shape, uint32_t seed) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v = randomValues(n, seed);
  return mx::array(v.data(), shape, mx::float32);
}

// Going through float32 loses nothing for float16 and bfloat16, whose values it represents
// exactly; the widening to double keeps later reference sums from adding float rounding.
std::vector<double> hostValues(const mx::array& a) {
  mx::array c = mx::copy(mx::astype(mx::reshape(a, {-1}), mx::float32));
  return std::vector<double>(c.data<float>(), c.data<float>() + c.size());
}

// There is no cast here because the words are bit patterns. The array must already be uint32, as
// data<uint32_t>() does not convert.
std::vector<uint32_t> hostWords(const mx::array& a) {
  mx::array c = mx::copy(mx::reshape(a, {-1}));
  return std::vector<uint32_t>(c.data<uint32_t>(), c.data<uint32_t>() + c.size());
}

// A quantized [rows, columns] table and its dense values, unpacked here from
// the words (values packed low bits first, value = scale * q + bias).
struct QuantizedTable {
  // The weight has columns * bits / 32 words per row, while scales and biases have one entry per
  // group, columns / groupSize per row.
  mx::array weight, scales, biases;
  std::vector<double> dense;  // rows x columns
  int rows, columns;
};

// Both divisions must come out even: columns must be a multiple of groupSize, and bits must divide
// 32, as the 4 and 8 used here do. Otherwise a value could straddle two words, which the unpacking
// does not handle.
QuantizedTable quantizedTable(int rows, int columns, int groupSize, int bits, uint32_t seed) {
  auto parts = mx::quantize(randomArray({rows, columns}, seed), groupSize, bits, "affine");
  QuantizedTable t{parts[0], parts[1], parts[2], {}, rows, columns};
  const std::vector<uint32_t> words = hostWords(t.weight);
  const std::vector<double> s = hostValues(t.scales), b = hostValues(t.biases);
  const int wordsPerRow = t.weight.shape(1), groups = columns / groupSize;
  t.dense.resize(static_cast<size_t>(rows) * columns);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const int64_t bit = static_cast<int64_t>(c) * bits;
      // At 4 bits, column 9 starts at bit 36, so it sits in word 1 of its row, shifted by 4 and
      // masked with 15.
      const uint32_t q = (words[r * wordsPerRow + bit / 32] >> (bit % 32)) & ((1u << bits) - 1);
      // Groups are numbered through the whole table: with 2 groups of 64 per row, row 2 and column
      // 70 give group 2 * 2 + 1 = 5.
      const int g = r * groups + c / groupSize;
      t.dense[static_cast<size_t>(r) * columns + c] = s[g] * q + b[g];
    }
  }
  return t;
}

// x [n, in] · tableᵀ in double.
std::vector<double> product(const std::vector<double>& x, int n, const QuantizedTable& t) {
  // Each table row holds the weights of one output, so n inputs of t.columns values become n
  // outputs of t.rows values, stored row by row.
  std::vector<double> out(static_cast<size_t>(n) * t.rows, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < t.rows; ++r) {
      double acc = 0;
      for (int c = 0; c < t.columns; ++c) acc += x[i * t.columns + c] * t.dense[r * t.columns + c];
      out[static_cast<size_t>(i) * t.rows + r] = acc;
    }
  }
  return out;
}

// The length check comes first so that the loop cannot read past `want`. A failed assertion leaves
// only this helper, and the calling test goes on.
void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The bound is absolute near zero and relative for large values: with tol 1e-4, a wanted 0
    // allows 1e-4 and a wanted 9 allows 1e-3.
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << "at " << i;
  }
}

}  // namespace

TEST(PreQuantizedEmbedding, PlaceholdersHaveTheCheckpointShapesAndAreFrozen) {
  struct Case {
    int64_t count, dims, group, bits;
    int weightColumns, scaleColumns;
  };
  // The first case works out as 1024 * 4 / 32 = 128 words and 1024 / 64 = 16 groups per row; 8
  // bits double the words but not the groups.
  for (const Case& c : {Case{151936, 1024, 64, 4, 128, 16}, Case{151936, 1024, 64, 8, 256, 16},
                        Case{151936, 2048, 64, 4, 256, 32}}) {
    PreQuantizedEmbedding e(c.count, c.dims, c.group, c.bits);
    EXPECT_EQ(e.weight.shape(), (mx::Shape{151936, c.weightColumns}));
    EXPECT_EQ(e.scales.shape(), (mx::Shape{151936, c.scaleColumns}));
    EXPECT_EQ(e.biases.shape(), e.scales.shape());
    EXPECT_EQ(e.weight.dtype(), mx::uint32);
    EXPECT_EQ(e.scales.dtype(), mx::bfloat16);
    EXPECT_EQ(e.biases.dtype(), mx::bfloat16);
    EXPECT_EQ(e.parameters().size(), 3u);
    // All three arrays are listed as parameters, so a checkpoint can set them, yet none is offered
    // for training.
    EXPECT_TRUE(e.trainableParameters().empty());
    EXPECT_FALSE(e.hasDenseLinearWeight());
  }
  // The constructor must refuse sizes that cannot be packed: 0 bits hold nothing, 33 do not fit a
  // 32-bit word, and a group of 0 has no valid count per row.
  EXPECT_THROW(PreQuantizedEmbedding(10, 64, 64, 0), std::invalid_argument);
  EXPECT_THROW(PreQuantizedEmbedding(10, 64, 64, 33), std::invalid_argument);
  EXPECT_THROW(PreQuantizedEmbedding(10, 64, 0, 4), std::invalid_argument);
}

TEST(PreQuantizedEmbedding, LooksUpAndScoresLikeTheDequantizedTable) {
  struct Case {
    int group, bits;
  };
  for (const Case& c : {Case{64, 4}, Case{64, 8}, Case{32, 4}}) {
    SCOPED_TRACE(testing::Message() << "group " << c.group << ", bits " << c.bits);
    const int rows = 40, dims = 128;
    QuantizedTable t = quantizedTable(rows, dims, c.group, c.bits, 7 + c.bits);
    PreQuantizedEmbedding e(rows, dims, c.group, c.bits);
    // A verified update also proves the placeholders have the stored shapes.
    e.update(FlatParameters{{"weight", t.weight}, {"scales", t.scales}, {"biases", t.biases}},
             Verify::noUnusedKeys | Verify::allModelKeysSet | Verify::shapeMismatch);

    // The ids cover the first and last row and use row 5 twice, in an order that is not sorted.
    const std::vector<int32_t> ids = {5, 0, 39, 5, 17, 2};
    mx::array rowsOut = e(mx::array(ids.data(), {2, 3}, mx::int32));
    ASSERT_EQ(rowsOut.shape(), (mx::Shape{2, 3, dims}));
    // The stored scales are float32 while the placeholders are bfloat16, so this also shows that
    // the update brought in the checkpoint's type.
    EXPECT_EQ(rowsOut.dtype(), t.scales.dtype());
    const std::vector<double> got = hostValues(rowsOut);
    for (size_t i = 0; i < ids.size(); ++i) {
      std::vector<double> row(got.begin() + i * dims, got.begin() + (i + 1) * dims);
      std::vector<double> want(t.dense.begin() + ids[i] * dims, t.dense.begin() + (ids[i] + 1) * dims);
      // A lookup is one multiplication and one addition per value, hence the tight bound; the
      // scores below sum 128 products and get 1e-4.
      expectNear(row, want, 1e-6);
    }
    int32_t one = 17;
    EXPECT_EQ(e(mx::array(&one, {1, 1}, mx::int32)).shape(), (mx::Shape{1, 1, dims}));

    const std::vector<float> xs = randomValues(2 * dims, 3);
    mx::array x = mx::array(xs.data(), {1, 2, dims}, mx::float32);
    const std::vector<double> want = product(std::vector<double>(xs.begin(), xs.end()), 2, t);
    mx::array packedScores = e.asLinear(x);
    EXPECT_EQ(packedScores.shape(), (mx::Shape{1, 2, rows}));
    expectNear(hostValues(packedScores), want, 1e-4);

    // The second call must do no harm when the dense weight already exists.
    e.prepareDenseLinearWeight();
    e.prepareDenseLinearWeight();
    ASSERT_TRUE(e.hasDenseLinearWeight());
    // The dense path has to meet the same reference and bound as the packed path, so callers may
    // switch between them.
    mx::array denseScores = e.asLinear(x);
    EXPECT_EQ(denseScores.shape(), (mx::Shape{1, 2, rows}));
    expectNear(hostValues(denseScores), want, 1e-4);
    // The dense copy is no parameter.
    EXPECT_EQ(e.parameters().size(), 3u);

    e.clearDenseLinearWeight();
    EXPECT_FALSE(e.hasDenseLinearWeight());
    // With the dense copy gone, scoring must still work from the packed weight, which therefore
    // has to survive the preparation.
    expectNear(hostValues(e.asLinear(x)), want, 1e-4);
  }
}

TEST(PreQuantizedEmbedding, BFloat16ScalesGiveBFloat16Rows) {
  QuantizedTable t = quantizedTable(8, 64, 64, 4, 11);
  PreQuantizedEmbedding e(8, 64, 64, 4);
  e.update(FlatParameters{{"weight", t.weight},
                          {"scales", mx::astype(t.scales, mx::bfloat16)},
                          {"biases", mx::astype(t.biases, mx::bfloat16)}});
  int32_t id = 3;
  mx::array row = e(mx::array(&id, {1}, mx::int32));
  EXPECT_EQ(row.dtype(), mx::bfloat16);
  std::vector<double> want(t.dense.begin() + 3 * 64, t.dense.begin() + 4 * 64);
  // The wanted values come from the float32 scales. Rounding to bfloat16, which keeps 8
  // significant bits, shifts a scale or bias by up to about 0.4 percent, so the bound is much
  // wider here.
  expectNear(hostValues(row), want, 2e-2);
}

TEST(QuantizedMLP, MatchesTheGatedBlockOnDequantizedWeights) {
  const int hidden = 128, inner = 192, length = 3;
  for (int bits : {4, 8}) {
    SCOPED_TRACE(bits);
    QuantizedMLP mlp(hidden, inner, 64, bits);
    // Rows count outputs: gate and up lead from hidden to inner, and down leads back, so its two
    // sizes are swapped. Both 128 and 192 are multiples of the group size 64.
    QuantizedTable gate = quantizedTable(inner, hidden, 64, bits, 21);
    QuantizedTable up = quantizedTable(inner, hidden, 64, bits, 22);
    QuantizedTable down = quantizedTable(hidden, inner, 64, bits, 23);
    mlp.update(FlatParameters{{"gateProj.weight", gate.weight}, {"gateProj.scales", gate.scales},
                              {"gateProj.biases", gate.biases}, {"upProj.weight", up.weight},
                              {"upProj.scales", up.scales},     {"upProj.biases", up.biases},
                              {"downProj.weight", down.weight}, {"downProj.scales", down.scales},
                              {"downProj.biases", down.biases}});

    const std::vector<float> xs = randomValues(length * hidden, 5);
    mx::array y = mlp(mx::array(xs.data(), {1, length, hidden}, mx::float32));
    ASSERT_EQ(y.shape(), (mx::Shape{1, length, hidden}));

    const std::vector<double> x(xs.begin(), xs.end());
    const std::vector<double> g = product(x, length, gate), u = product(x, length, up);
    std::vector<double> a(g.size());
    // The gate passes through SiLU, g * sigmoid(g), and then scales the up projection: g = 2 and u
    // = 0.5 give about 1.762 * 0.5 = 0.881.
    for (size_t i = 0; i < g.size(); ++i) a[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
    // The bound is looser than for a single product because float errors of the first two
    // projections carry through the third.
    expectNear(hostValues(y), product(a, length, down), 1e-3);
  }
}

TEST(MetalBudget, ChangesNothingAndReportsZero) {
  // Even a request for 0.9 must return 0, and unpinning right after it must find nothing to
  // release.
  EXPECT_EQ(MetalBudget::pinMemory(0.9), 0);
  EXPECT_EQ(MetalBudget::unpinMemory(), 0);
  EXPECT_EQ(MetalBudget::activeMemory, 0);
}
