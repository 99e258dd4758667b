/*
 * Checks that quantize swaps the chosen leaves of a module tree in place, and that the quantized
 * layers compute nearly what their dense sources do. The tree tests run on a Net, while the
 * numeric ones build a quantized layer straight from a dense one. There the dense layer must
 * receive its seeded weights first, because the quantized layer is made from them. The product
 * with mx::dequantize's result serves as a second reference that does not use the layer's own
 * forward path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "nn/nn.h"
#include "test_arrays.h"

namespace mx = mlx::core;
using namespace ostrel::nn;
using namespace ostrel::nn::test;

namespace {

// The weights of the linear and embedding layers have rows of 64, so a group size of 64 makes
// exactly one group per row. SiLU, conv and norm are leaves too, but the filter must not be asked
// about them.
struct Net : Module {
  std::shared_ptr<Linear> a = std::make_shared<Linear>(64, 8);
  std::vector<std::shared_ptr<UnaryLayer>> layers;
  std::shared_ptr<Embedding> embed = std::make_shared<Embedding>(5, 64);
  std::shared_ptr<Conv1d> conv = std::make_shared<Conv1d>(64, 64, 1);
  std::shared_ptr<LayerNorm> norm = std::make_shared<LayerNorm>(64);
  Net() {
    layers.push_back(std::make_shared<Linear>(64, 64, false));
    layers.push_back(std::make_shared<SiLU>());
    layers.push_back(std::make_shared<Linear>(64, 64));
    registerModule("a", a);
    registerModule("layers", layers);
    registerModule("embed", embed);
    registerModule("conv", conv);
    registerModule("norm", norm);
  }
};

}  // namespace

TEST(Quantize, FilterSeesOnlyLinearAndEmbeddingLeavesAndSwapsTheSelected) {
  Net net;
  std::vector<std::string> seen;
  // The callback records each path it is asked about before it decides, so seen also shows the
  // leaves it turned down.
  size_t n = quantize(net, 64, 4, "affine", [&](const std::string& path, const Module&) {
    seen.push_back(path);
    return path == "layers.2" || path == "embed";
  });
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "layers.0", "layers.2", "embed"}));
  EXPECT_EQ(net.a->typeName(), "Linear");
  EXPECT_EQ(net.layers[0]->typeName(), "Linear");
  EXPECT_EQ(net.layers[2]->typeName(), "QuantizedLinear");
  EXPECT_EQ(net.embed->typeName(), "QuantizedEmbedding");
  EXPECT_TRUE(isQuantized(*net.layers[2]));

  std::set<std::string> keys;
  for (const auto& [k, v] : net.parameters()) keys.insert(k);
  // Two names differ by one ending: bias is the vector the layer adds to its output, biases are
  // the offsets of the quantization groups.
  for (auto k : {"layers.2.weight", "layers.2.scales", "layers.2.biases", "layers.2.bias", "embed.weight",
                 "embed.scales", "embed.biases", "a.weight", "conv.weight"}) {
    EXPECT_TRUE(keys.count(k)) << k;
  }
  auto* q = dynamic_cast<QuantizedLinear*>(net.layers[2].get());
  ASSERT_NE(q, nullptr);
  // A row of 64 weights at 4 bits takes 256 bits, which is 8 words of 32 bits. With one group per
  // row there is one scale per row.
  EXPECT_EQ(q->weight.shape(), (mx::Shape{64, 8}));
  EXPECT_EQ(q->weight.dtype(), mx::uint32);
  EXPECT_EQ(q->scales.shape(), (mx::Shape{64, 1}));
  // Still reports the unpacked size, not the 8 words a row is stored in.
  EXPECT_EQ(q->shape(), (std::pair<int, int>{64, 64}));
  EXPECT_TRUE(q->trainableParameters().empty());

  // Already-quantized leaves are left alone by a second pass.
  EXPECT_EQ(quantize(net, 64, 4, "affine", [](const std::string& p, const Module&) { return p != "a"; }), 1u);
  // Only a and layers.0 were still dense, and the filter turned down a, which leaves the count of
  // 1.
  EXPECT_EQ(net.layers[0]->typeName(), "QuantizedLinear");
}

TEST(Quantize, BadSettingsThrowBeforeAnythingIsReplaced) {
  Net net;
  EXPECT_ANY_THROW(quantize(net, 16, 4, "affine"));
  EXPECT_ANY_THROW(quantize(net, 32, 8, "mxfp4"));
  // Runs after both failed calls, so a single leaf replaced before either error would be found
  // here.
  for (const auto& [path, m] : net.leafModules()) EXPECT_FALSE(isQuantized(*m)) << path;
}

TEST(Quantize, QuantizedLinearMatchesDenseWithinQuantizationError) {
  struct Case {
    int groupSize, bits;
    std::string mode;
    bool bias;
  };
  // The input width of 128 divides into whole groups in each case: two of 64, four of 32 or one of
  // 128.
  for (const auto& c : std::vector<Case>{{64, 4, "affine", true}, {32, 8, "affine", false},
                                         {128, 4, "affine", true}, {32, 4, "mxfp4", true}}) {
    SCOPED_TRACE(c.mode + " bits " + std::to_string(c.bits) + " group " + std::to_string(c.groupSize));
    Linear dense(128, 16, c.bias);
    // Weight, bias and input use different seeds, so they are not the same run of numbers.
    FlatParameters p{{"weight", pseudoRandom({16, 128}, 1)}};
    if (c.bias) p.emplace_back("bias", pseudoRandom({16}, 2));
    dense.update(p);
    QuantizedLinear q(dense, c.groupSize, c.bits, c.mode);
    // The mxfp4 mode stores scales only, the affine mode an offset per group as well.
    EXPECT_EQ(q.biases.has_value(), c.mode == "affine");
    EXPECT_EQ(q.bias.has_value(), c.bias);

    mx::array x = pseudoRandom({2, 3, 128}, 3);
    auto got = values(q(x));
    auto want = values(dense(x));
    ASSERT_EQ(got.size(), want.size());
    // Per element the weight error is at most half a step of its group's
    // scale; with |x| < 1 over 128 inputs that bounds the output error.
    auto w = values(dense.weight);
    // The widest group of all sets the bound. Groups run along a row, so group g of row r starts
    // at r * 128 + g * groupSize.
    float maxRange = 0;
    for (int r = 0; r < 16; ++r) {
      for (int g = 0; g < 128 / c.groupSize; ++g) {
        float lo = 1e9f, hi = -1e9f;
        for (int k = 0; k < c.groupSize; ++k) {
          lo = std::min(lo, w[r * 128 + g * c.groupSize + k]);
          hi = std::max(hi, w[r * 128 + g * c.groupSize + k]);
        }
        maxRange = std::max(maxRange, hi - lo);
      }
    }
    // With b bits a range is cut into 2^b - 1 steps, 15 for 4 bits and 255 for 8. The levels of
    // mxfp4 are not evenly spaced, so a fixed 0.5 stands in for the step.
    float step = c.mode == "mxfp4" ? 0.5f : maxRange / static_cast<float>((1 << c.bits) - 1);
    // For 8 bits and a range of 2 this gives 128 * (2 / 255) / 2, about 0.5; for mxfp4 it gives
    // 32. The small addend leaves room for float rounding.
    float bound = 128 * step / 2 + 1e-3f;
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
    EXPECT_LT(worst, bound);
    EXPECT_GT(worst, 0.0);  // it is really the quantized path

    // And exactly the product with the dequantized weight.
    mx::array deq = mx::dequantize(q.weight, q.scales, q.biases, c.groupSize, c.bits, c.mode, std::nullopt,
                                   mx::float32);
    // Folding {2, 3, 128} into {6, 128} keeps the row-major order, so the 6 * 16 results line up
    // with got index by index.
    mx::array ref = mx::matmul(mx::reshape(x, {6, 128}), mx::transpose(deq));
    if (c.bias) ref = mx::add(ref, *q.bias);
    auto r = values(ref);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], r[i], 1e-4) << i;

    // A layer built directly has the same parameter shapes and types, so a
    // checkpoint update fills it under full verification.
    QuantizedLinear fresh(128, 16, c.bias, c.groupSize, c.bits, c.mode);
    fresh.update(q.parameters(), Verify::all);
    auto again = values(fresh(x));
    // Exact equality is right here, because both layers hold the same packed weights and run the
    // same operation.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(again[i], got[i]) << i;
  }
}

TEST(Quantize, QuantizedEmbeddingLooksUpDequantizedRowsAndServesAsHead) {
  Embedding dense(6, 64);
  dense.update({{"weight", pseudoRandom({6, 64}, 7)}});
  QuantizedEmbedding q(dense, 32, 4, "affine");
  // Row 5 is asked for twice and the rows are out of order, so a lookup that ignored the ids could
  // not pass.
  mx::array ids = mx::array(std::vector<int32_t>{5, 0, 2, 5}.begin(), {2, 2}, mx::int32);
  mx::array rows = q(ids);
  EXPECT_EQ(rows.shape(), (mx::Shape{2, 2, 64}));
  auto deq = values(mx::dequantize(q.weight, q.scales, q.biases, 32, 4, "affine"));
  auto got = values(rows);
  int order[4] = {5, 0, 2, 5};
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 64; ++k) EXPECT_EQ(got[r * 64 + k], deq[order[r] * 64 + k]);
  }
  // Dense lookup agrees within the quantization error: one step of a
  // group's range, the far end of a group being clipped to the grid that
  // represents its larger-magnitude end exactly.
  auto dr = values(dense(ids));
  // Values lie in [-1, 1), so a group's range stays below 2, and 4 bits cut it into 15 steps.
  for (size_t i = 0; i < dr.size(); ++i) EXPECT_NEAR(dr[i], got[i], 2.0 / 15);

  mx::array x = pseudoRandom({1, 64}, 9);
  auto head = values(q.asLinear(x));
  auto denseHead = values(dense.asLinear(x));
  ASSERT_EQ(head.size(), 6u);
  for (int j = 0; j < 6; ++j) {
    // Summed in double, so the reference adds hardly any rounding of its own.
    double ref = 0;
    auto xv = values(x);
    for (int k = 0; k < 64; ++k) ref += double(xv[k]) * deq[j * 64 + k];
    EXPECT_NEAR(head[j], ref, 1e-4);
    // Not a worst case, which would be near 64 * 2 / 15, about 8.5. It holds for these fixed
    // seeds, so other seeds may need another tolerance.
    EXPECT_NEAR(head[j], denseHead[j], 1.0);
  }

  QuantizedEmbedding fresh(6, 64, 32, 4, "affine");
  fresh.update(q.parameters(), Verify::all);
  QuantizedEmbedding mx4(dense, 32, 4, "mxfp4");
  EXPECT_FALSE(mx4.biases.has_value());
  // Weight and scales; without biases there is no third entry.
  EXPECT_EQ(mx4.parameters().size(), 2u);
  EXPECT_EQ(mx4(ids).shape(), (mx::Shape{2, 2, 64}));
}
