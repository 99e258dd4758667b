/*
 * Checks the basic layers against values worked out by hand or in double precision. Most tests
 * load small known weights through update(), run the layer and compare the flattened result with
 * expectNear, while the layout test reads only parameter keys, shapes and one dtype. Key order
 * counts there, because layout() returns the parameters as a sequence. The LSTM and batch norm
 * tests also cover state: what a missing initial state means, and when the running statistics
 * move.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "nn/nn.h"
#include "test_arrays.h"

namespace mx = mlx::core;
using namespace ostrel::nn;
using namespace ostrel::nn::test;

namespace {

// The values fill the shape in row-major order, so their number must equal the product of its
// axes.
mx::array make(std::vector<float> v, const mx::Shape& shape) { return mx::array(v.begin(), shape, mx::float32); }

// Compares the flattened values. The size check leaves the helper before the loop could index past
// the shorter vector, and a tolerance of 0 demands equality.
void expectNear(const mx::array& got, const std::vector<double>& want, double tol, const std::string& what) {
  auto g = values(got);
  ASSERT_EQ(g.size(), want.size()) << what;
  for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], want[i], tol) << what << " [" << i << "]";
}

std::vector<std::pair<std::string, mx::Shape>> layout(const Module& m) {
  std::vector<std::pair<std::string, mx::Shape>> out;
  for (const auto& [k, v] : m.parameters()) out.emplace_back(k, v.shape());
  return out;
}

using Layout = std::vector<std::pair<std::string, mx::Shape>>;

double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

// Convolution weights are laid out as output channels, kernel axes, then input channels per group.
// With 8 channels in 8 groups the last axis is therefore 1.
TEST(Layers, CheckpointKeyLayouts) {
  EXPECT_EQ(layout(Linear(3, 5)), (Layout{{"weight", {5, 3}}, {"bias", {5}}}));
  EXPECT_EQ(layout(Linear(3, 5, false)), (Layout{{"weight", {5, 3}}}));
  EXPECT_EQ(layout(Embedding(7, 4)), (Layout{{"weight", {7, 4}}}));
  EXPECT_EQ(layout(Conv1d(8, 16, 3)), (Layout{{"weight", {16, 3, 8}}, {"bias", {16}}}));
  EXPECT_EQ(layout(Conv1d(8, 8, 9, 1, 4, 1, 8, false)), (Layout{{"weight", {8, 9, 1}}}));
  EXPECT_EQ(layout(Conv2d(1, 4, 3, 2, 1)), (Layout{{"weight", {4, 3, 3, 1}}, {"bias", {4}}}));
  EXPECT_EQ(layout(Conv2d(4, 4, 3, 2, 1, 1, 4)), (Layout{{"weight", {4, 3, 3, 1}}, {"bias", {4}}}));
  EXPECT_EQ(layout(Conv2d(4, 6, {1, 2})), (Layout{{"weight", {6, 1, 2, 4}}, {"bias", {6}}}));
  EXPECT_EQ(layout(LayerNorm(6)), (Layout{{"weight", {6}}, {"bias", {6}}}));
  EXPECT_EQ(layout(RMSNorm(6)), (Layout{{"weight", {6}}}));
  EXPECT_EQ(layout(BatchNorm(6)),
            (Layout{{"weight", {6}}, {"bias", {6}}, {"running_mean", {6}}, {"running_var", {6}}}));
  // The four gates are stacked along the rows, so a hidden size of 2 gives 4 * 2 = 8 rows.
  EXPECT_EQ(layout(LSTM(3, 2)), (Layout{{"Wx", {8, 3}}, {"Wh", {8, 2}}, {"bias", {8}}}));
  // Quantized weights are packed into 32-bit words: 64 inputs at 4 bits are 256 bits, or 8 words
  // per row. One group of 64 gives one scale and one bias per row.
  EXPECT_EQ(layout(QuantizedLinear(64, 4, true, 64, 4)),
            (Layout{{"weight", {4, 8}}, {"bias", {4}}, {"scales", {4, 1}}, {"biases", {4, 1}}}));
  // Groups of 32 split the 64 inputs in two, hence two scales per row. The mxfp4 mode has no
  // biases entry.
  EXPECT_EQ(layout(QuantizedLinear(64, 4, false, 32, 4, "mxfp4")), (Layout{{"weight", {4, 8}}, {"scales", {4, 2}}}));
  // 128 values at 8 bits fill 32 words, and groups of 64 give two scales and two biases per row.
  EXPECT_EQ(layout(QuantizedEmbedding(10, 128, 64, 8)),
            (Layout{{"weight", {10, 32}}, {"scales", {10, 2}}, {"biases", {10, 2}}}));
  EXPECT_EQ(QuantizedEmbedding(10, 128, 32, 4, "mxfp4").scales.dtype(), mx::uint8);
  EXPECT_TRUE(ReLU().parameters().empty());
}

TEST(Layers, LinearAndConvolutionsCompute) {
  Linear lin(2, 3);
  lin.update({{"weight", make({1, 2, 3, 4, 5, 6}, {3, 2})}, {"bias", make({0.5, -1, 0}, {3})}});
  // [2, 1, 2] input keeps its leading axes.
  mx::array x = make({1, -1, 2, 0.5}, {2, 1, 2});
  mx::array y = lin(x);
  EXPECT_EQ(y.shape(), (mx::Shape{2, 1, 3}));
  expectNear(y, {1 - 2 + 0.5, 3 - 4 - 1, 5 - 6, 2 + 1 + 0.5, 6 + 2 - 1, 10 + 3}, 1e-5, "linear");

  // Conv1d, kernel 2, padding 1: out[t] = sum_k w[k] x[t + k - 1] + b.
  Conv1d c1(1, 1, 2, 1, 1);
  c1.update({{"weight", make({2, 3}, {1, 2, 1})}, {"bias", make({1}, {1})}});
  // Padding 1 on both sides turns 3 inputs into 3 + 2 - 2 + 1 = 4 outputs. The first window covers
  // a padding zero and the 1, giving 2 * 0 + 3 * 1 + 1 = 4.
  expectNear(c1(make({1, 2, 3}, {1, 3, 1})), {3 * 1 + 1, 2 * 1 + 3 * 2 + 1, 2 * 2 + 3 * 3 + 1, 2 * 3 + 1}, 1e-5,
             "conv1d");

  // Conv2d 1x1 over two channels is a per-pixel linear map.
  Conv2d c2(2, 1, 1);
  c2.update({{"weight", make({1, 10}, {1, 1, 1, 2})}, {"bias", make({-1}, {1})}});
  expectNear(c2(make({1, 2, 3, 4}, {1, 1, 2, 2})), {1 + 20 - 1, 3 + 40 - 1}, 1e-5, "conv2d");
}

TEST(Layers, LSTMGatesInOrderInputForgetCellOutput) {
  // One input, one hidden unit: the four gate rows are distinguishable.
  const double wx[4] = {0.5, -0.25, 1.0, 0.75};   // i, f, g, o
  const double wh[4] = {0.3, 0.2, -0.6, 0.1};
  const double b[4] = {0.1, 1.0, -0.2, 0.05};
  LSTM lstm(1, 1);
  lstm.update({{"Wx", make({0.5, -0.25, 1.0, 0.75}, {4, 1})},
               {"Wh", make({0.3, 0.2, -0.6, 0.1}, {4, 1})},
               {"bias", make({0.1, 1.0, -0.2, 0.05}, {4})}});

  // Scalar reference for one time step. Without state both the recurrent term and the forget term
  // drop out. The inputs h and c are taken by value, so the loop below can pass the same variables
  // as outputs.
  auto step = [&](double x, double h, double c, bool hasState, double& hOut, double& cOut) {
    double z[4];
    for (int k = 0; k < 4; ++k) z[k] = wx[k] * x + b[k] + (hasState ? wh[k] * h : 0.0);
    double i = sigm(z[0]), f = sigm(z[1]), g = std::tanh(z[2]), o = sigm(z[3]);
    cOut = hasState ? f * c + i * g : i * g;
    hOut = o * std::tanh(cOut);
  };

  // A three-step sequence without state, batch of one: x [1, 3, 1].
  const double xs[3] = {1.0, -2.0, 0.5};
  std::vector<double> wantH, wantC;
  double h = 0, c = 0;
  for (int t = 0; t < 3; ++t) {
    // Only the first step runs without state. From then on h and c carry over from the step
    // before.
    step(xs[t], h, c, t > 0, h, c);
    wantH.push_back(h);
    wantC.push_back(c);
  }
  auto [hs, cs] = lstm(make({1.0, -2.0, 0.5}, {1, 3, 1}));
  EXPECT_EQ(hs.shape(), (mx::Shape{1, 3, 1}));
  expectNear(hs, wantH, 1e-6, "hidden");
  expectNear(cs, wantC, 1e-6, "cell");

  // One step from a given state, the shape the decoder uses.
  double h1, c1;
  step(0.7, -0.4, 0.9, true, h1, c1);
  // The state has no time axis: hidden and cell are [batch, hidden], while the input is [batch,
  // time, features].
  auto [hs1, cs1] = lstm(make({0.7}, {1, 1, 1}), make({-0.4}, {1, 1}), make({0.9}, {1, 1}));
  EXPECT_EQ(hs1.shape(), (mx::Shape{1, 1, 1}));
  expectNear(hs1, {h1}, 1e-6, "hidden from state");
  expectNear(cs1, {c1}, 1e-6, "cell from state");

  // An all-zero state behaves exactly as no state.
  auto [hz, cz] = lstm(make({0.7}, {1, 1, 1}), mx::zeros({1, 1}), mx::zeros({1, 1}));
  // Equality can be exact here, because a zero state only adds zero terms to the gates and to the
  // cell.
  auto [hn, cn] = lstm(make({0.7}, {1, 1, 1}));
  EXPECT_EQ(values(hz), values(hn));
  EXPECT_EQ(values(cz), values(cn));
}

TEST(Layers, LSTMWiderHiddenUsesRowBlocks) {
  // H = 2: block k is rows [2k, 2k + 2). Only the cell-candidate block of
  // Wx is non-zero, so i = f = o = sigmoid(0) = 0.5 and c = 0.5 tanh(Wx_g x).
  LSTM lstm(1, 2, false);
  // Rows 4 and 5 hold 1 and -2, the cell-candidate block for the two units. The layer was built
  // without bias, so no bias key is given.
  lstm.update({{"Wx", make({0, 0, 0, 0, 1, -2, 0, 0}, {8, 1})}, {"Wh", mx::zeros({8, 2})}});
  // The input here is [time, features], without a batch axis.
  auto [h, c] = lstm(make({0.3}, {1, 1}));
  // The candidates are tanh(0.3 * 1) and tanh(0.3 * -2), each halved by the input gate.
  double c0 = 0.5 * std::tanh(0.3), c1 = 0.5 * std::tanh(-0.6);
  expectNear(c, {c0, c1}, 1e-6, "cell");
  expectNear(h, {0.5 * std::tanh(c0), 0.5 * std::tanh(c1)}, 1e-6, "hidden");
}

TEST(Layers, BatchNormUsesRunningStatisticsOnlyOutOfTraining) {
  BatchNorm bn(2, 1e-5f, 0.1f);
  bn.update({{"weight", make({2, 1}, {2})},
             {"bias", make({0, 1}, {2})},
             {"running_mean", make({1, -1}, {2})},
             {"running_var", make({4, 0.25}, {2})}});
  // [1, 3, 2]: features last, statistics over the first two axes.
  mx::array x = make({1, 0, 3, 2, 5, -2}, {1, 3, 2});

  bn.train(false);
  std::vector<double> want;
  const double xv[6] = {1, 0, 3, 2, 5, -2};
  for (int i = 0; i < 6; ++i) {
    // Features are the last axis, so even indices belong to channel 0. There an input of 3 gives
    // (3 - 1) / 2 * 2 + 0 = 2, apart from the small epsilon.
    int ch = i % 2;
    double mean = ch ? -1 : 1, var = ch ? 0.25 : 4, w = ch ? 1 : 2, b = ch ? 1 : 0;
    want.push_back((xv[i] - mean) / std::sqrt(var + 1e-5) * w + b);
  }
  expectNear(bn(x), want, 1e-4, "eval");
  // Evaluation must leave the running mean exactly as loaded, hence the zero tolerance.
  expectNear(*bn.running_mean, {1, -1}, 0, "running mean kept");

  bn.train(true);
  want.clear();
  // The batch means are 3 and 0. The variance divides by the count of 3, not by 2, giving 8/3 for
  // both channels.
  double mean[2] = {(1 + 3 + 5) / 3.0, (0 + 2 - 2) / 3.0}, var[2] = {0, 0};
  for (int i = 0; i < 6; ++i) var[i % 2] += (xv[i] - mean[i % 2]) * (xv[i] - mean[i % 2]) / 3.0;
  for (int i = 0; i < 6; ++i) {
    int ch = i % 2;
    want.push_back((xv[i] - mean[ch]) / std::sqrt(var[ch] + 1e-5) * (ch ? 1 : 2) + (ch ? 1 : 0));
  }
  expectNear(bn(x), want, 1e-4, "train");
  // One training call moves each statistic a tenth of the way to the batch value: 0.9 * 1 + 0.1 *
  // 3 = 1.2. The layer must run only once before this check, as another call would move it again.
  expectNear(*bn.running_mean, {0.9 * 1 + 0.1 * mean[0], 0.9 * -1 + 0.1 * mean[1]}, 1e-6, "running mean moved");
  expectNear(*bn.running_var, {0.9 * 4 + 0.1 * var[0], 0.9 * 0.25 + 0.1 * var[1]}, 1e-6, "running var moved");
}

TEST(Layers, NormsAndActivations) {
  mx::array x = make({1, 2, 3, -4}, {1, 4});
  LayerNorm ln(4);
  ln.update({{"weight", make({1, 2, 1, 1}, {4})}, {"bias", make({0, 0, 1, 0}, {4})}});
  // The mean of 1, 2, 3, -4 is 0.5 and the variance is 29 / 4 = 7.25. Epsilon is added under the
  // root.
  double m = 0.5, v = (0.25 + 2.25 + 6.25 + 20.25) / 4;
  double r = 1 / std::sqrt(v + 1e-5);
  expectNear(ln(x), {(1 - m) * r, (2 - m) * r * 2, (3 - m) * r + 1, (-4 - m) * r}, 1e-5, "layer norm");

  RMSNorm rms(4, 1e-6f);
  rms.update({{"weight", make({1, 1, 2, 1}, {4})}});
  // RMS norm subtracts no mean: the mean square is 30 / 4 = 7.5. The third factor is 6 because the
  // value 3 has weight 2.
  double rr = 1 / std::sqrt((1 + 4 + 9 + 16) / 4.0 + 1e-6);
  expectNear(rms(x), {rr, 2 * rr, 6 * rr, -4 * rr}, 1e-5, "rms norm");

  const std::vector<double> xs = {-3, -0.5, 0, 0.5, 3};
  mx::array a = make({-3, -0.5, 0, 0.5, 3}, {5});
  struct Case {
    std::string name;
    std::shared_ptr<UnaryLayer> layer;
    double (*f)(double);
  };
  // The GELU reference is the exact erf form. The tanh approximation is off by more than 1e-5 at
  // 0.5, so the tolerance of 1e-6 tells the two apart.
  std::vector<Case> cases = {
      {"GELU", std::make_shared<GELU>(), [](double t) { return t * (1 + std::erf(t / std::sqrt(2.0))) / 2; }},
      {"SiLU", std::make_shared<SiLU>(), [](double t) { return t * sigm(t); }},
      {"ReLU", std::make_shared<ReLU>(), [](double t) { return t > 0 ? t : 0.0; }},
      {"Sigmoid", std::make_shared<Sigmoid>(), [](double t) { return sigm(t); }},
      {"Tanh", std::make_shared<Tanh>(), [](double t) { return std::tanh(t); }},
  };
  for (const auto& c : cases) {
    std::vector<double> want;
    for (double t : xs) want.push_back(c.f(t));
    expectNear((*c.layer)(a), want, 1e-6, c.name);
    EXPECT_EQ(c.layer->typeName(), c.name);
  }
  // The free function has to agree with the same reference as the GELU layer.
  expectNear(gelu(a), {cases[0].f(-3), cases[0].f(-0.5), 0, cases[0].f(0.5), cases[0].f(3)}, 1e-6, "gelu()");
  // Activations keep a 16-bit input's type.
  EXPECT_EQ(gelu(mx::astype(a, mx::bfloat16)).dtype(), mx::bfloat16);
  EXPECT_EQ(relu(mx::astype(a, mx::bfloat16)).dtype(), mx::bfloat16);
  EXPECT_EQ(silu(mx::astype(a, mx::bfloat16)).dtype(), mx::bfloat16);
}
