/*
 * Checks the LSTM layer, the joint network and the greedy decoding loop on inputs small enough to
 * work out by hand, together with text assembly and two settings parsers. The network tests load
 * fixed weights by dotted parameter path, run the layer in float32 and compare it with the same
 * maths written as double-precision loops. The loop tests need no network: a scripted step object
 * feeds chosen token and duration pairs to greedyDecode and records the arguments it is called
 * with, so frame movement and state handling can be read off afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "lumbrac/DemoModel.h"
#include "lumbrac/JointNetwork.h"
#include "lumbrac/ParakeetTDT.h"
#include "lumbrac/PredictNetwork.h"

namespace mx = mlx::core;
using lumbrac::DecodeStepResult;
using lumbrac::LSTMState;

namespace {

// Flattens to row-major order and reads one element at a time. item() evaluates the lazy array and
// take respects its strides, so transposed or sliced arrays come out in logical order too. It is
// slow, which is fine for the handful of values used here.
std::vector<float> values(const mx::array& a) {
  mx::array f = mx::astype(mx::reshape(a, {-1}), mx::float32);
  std::vector<float> out;
  for (int i = 0; i < static_cast<int>(f.size()); ++i) out.push_back(mx::take(f, i).item<float>());
  return out;
}

mx::array make(const std::vector<float>& v, const mx::Shape& shape) { return mx::array(v.begin(), shape, mx::float32); }

double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// One LSTM cell in double precision, gates in the order i, f, g, o.
void referenceCell(const std::vector<float>& Wx, const std::vector<float>& Wh, const std::vector<float>& b,
                   const std::vector<double>& x, std::vector<double>& h, std::vector<double>& c, int H) {
  const int in = static_cast<int>(x.size());
  // z holds four consecutive blocks of H values, one per gate. With H = 2, z[0..1] feed i, z[2..3]
  // feed f, z[4..5] feed g and z[6..7] feed o.
  std::vector<double> z(4 * H);
  // All of z is computed before the next loop writes h, because every gate must see the previous
  // step's h for all units.
  for (int r = 0; r < 4 * H; ++r) {
    double s = b[r];
    for (int k = 0; k < in; ++k) s += Wx[r * in + k] * x[k];
    for (int k = 0; k < H; ++k) s += Wh[r * H + k] * h[k];
    z[r] = s;
  }
  for (int m = 0; m < H; ++m) {
    double i = sig(z[m]), f = sig(z[H + m]), g = std::tanh(z[2 * H + m]), o = sig(z[3 * H + m]);
    // The cell value is updated first, since h on the next line is taken from the new c and not
    // from the old one.
    c[m] = f * c[m] + i * g;
    h[m] = o * std::tanh(c[m]);
  }
}

}  // namespace

TEST(LSTMLayer, MatchesHandComputedGatesAcrossTwoLayers) {
  const int H = 2;
  const int in = 3;
  // The layer width differs from the input width, so a weight matrix read with its axes swapped
  // cannot fit layer 0.
  lumbrac::LSTMLayer layer(in, H, 2);
  // Distinct values per gate block so a block-order mix-up shows.
  std::vector<float> Wx0 = {0.5f, -0.2f, 0.1f, 0.3f, 0.0f, -0.4f,   // input gate
                            -0.6f, 0.2f, 0.2f, 0.1f, 0.9f, -0.3f,   // forget gate
                            1.2f, -0.7f, 0.4f, 0.6f, 0.3f, 0.8f,    // cell candidate
                            0.2f, 0.2f, -0.5f, -0.1f, 0.4f, 0.7f};  // output gate
  std::vector<float> Wh0 = {0.1f, 0.2f, -0.3f, 0.4f, 0.5f, -0.6f, 0.7f, 0.1f,
                            -0.2f, 0.3f, 0.9f, -0.8f, 0.05f, 0.15f, -0.25f, 0.35f};
  std::vector<float> b0 = {0.1f, -0.1f, 1.0f, 0.5f, -0.3f, 0.2f, 0.0f, 0.4f};
  std::vector<float> Wx1 = {0.3f, -0.3f, 0.8f, 0.1f, -0.5f, 0.6f, 0.2f, 0.9f,
                            -0.7f, 0.4f, 0.1f, -0.2f, 0.6f, 0.6f, -0.1f, 0.3f};
  std::vector<float> Wh1 = {0.2f, -0.1f, 0.3f, 0.3f, -0.4f, 0.5f, 0.1f, 0.0f,
                            0.6f, -0.6f, 0.2f, 0.7f, -0.3f, 0.1f, 0.4f, -0.5f};
  std::vector<float> b1 = {0.0f, 0.2f, -0.2f, 0.3f, 0.1f, -0.1f, 0.5f, 0.0f};
  // Layer 1 takes layer 0's hidden output as input, so its Wx is [4H, H] while layer 0's is [4H,
  // in].
  layer.update(ostrel::nn::FlatParameters{{"lstm.0.Wx", make(Wx0, {4 * H, in})},
                                          {"lstm.0.Wh", make(Wh0, {4 * H, H})},
                                          {"lstm.0.bias", make(b0, {4 * H})},
                                          {"lstm.1.Wx", make(Wx1, {4 * H, H})},
                                          {"lstm.1.Wh", make(Wh1, {4 * H, H})},
                                          {"lstm.1.bias", make(b1, {4 * H})}});

  std::vector<double> x = {0.7, -1.1, 0.4};
  std::vector<double> h0 = {0.3, -0.2}, c0 = {0.5, 0.1}, h1 = {-0.4, 0.6}, c1 = {0.2, -0.7};
  // The first axis of the state is the layer: the leading pair of numbers repeats h0 and c0, the
  // trailing pair h1 and c1.
  LSTMState state{make({0.3f, -0.2f, -0.4f, 0.6f}, {2, 1, H}), make({0.5f, 0.1f, 0.2f, -0.7f}, {2, 1, H})};

  auto [out, next] = layer(make({0.7f, -1.1f, 0.4f}, {1, 1, in}), state);

  // Both calls overwrite h and c in place. Layer 0 has to run first so that h0 already holds its
  // new value when it becomes layer 1's input.
  referenceCell(Wx0, Wh0, b0, x, h0, c0, H);
  referenceCell(Wx1, Wh1, b1, h0, h1, c1, H);  // layer 1 reads layer 0's new h
  ASSERT_EQ(out.shape(), (mx::Shape{1, 1, H}));
  ASSERT_EQ(next.first.shape(), (mx::Shape{2, 1, H}));
  ASSERT_EQ(next.second.shape(), (mx::Shape{2, 1, H}));
  std::vector<float> o = values(out), hs = values(next.first), cs = values(next.second);
  for (int m = 0; m < H; ++m) {
    // The sequence output is the top layer's h alone, whereas the returned state stacks both
    // layers, which is why layer 1 sits at offset H below.
    EXPECT_NEAR(o[m], h1[m], 1e-5);
    EXPECT_NEAR(hs[m], h0[m], 1e-5);
    EXPECT_NEAR(hs[H + m], h1[m], 1e-5);
    EXPECT_NEAR(cs[m], c0[m], 1e-5);
    EXPECT_NEAR(cs[H + m], c1[m], 1e-5);
  }

  // No state behaves like an all-zero state.
  mx::array input = make({0.7f, -1.1f, 0.4f}, {1, 1, in});
  auto [outNone, nextNone] = layer(input, std::nullopt);
  LSTMState zeros{mx::zeros({2, 1, H}), mx::zeros({2, 1, H})};
  auto [outZero, nextZero] = layer(input, zeros);
  // Compared for exact equality, not closeness: an absent state has to lead to the very same
  // arithmetic as explicit zeros.
  EXPECT_EQ(values(outNone), values(outZero));
  EXPECT_EQ(values(nextNone.first), values(nextZero.first));
  EXPECT_EQ(values(nextNone.second), values(nextZero.second));
}

TEST(JointNetwork, ProjectsAddsActivatesAndScores) {
  lumbrac::ParakeetConfig::JointConfig config;
  config.num_classes = 2;
  config.num_extra_outputs = 1;
  // Joint width 2, activation, encoder width 3, prediction width 2, in line with the weight shapes
  // loaded below.
  config.jointnet = {2, "relu", 3, 2};
  lumbrac::JointNetwork joint(config);
  // W = 2 + 1 + 1 = 4 outputs.
  std::vector<float> encW = {1, 0, -1, 0.5f, 2, 0}, encB = {0.1f, -0.2f};
  std::vector<float> predW = {0.3f, -1, 1, 1}, predB = {0, 0.5f};
  std::vector<float> outW = {1, 2, -1, 0.5f, 0, 3, 2, -2}, outB = {0.1f, 0.2f, 0.3f, 0.4f};
  joint.update(ostrel::nn::FlatParameters{{"encProj.weight", make(encW, {2, 3})}, {"encProj.bias", make(encB, {2})},
                                          {"predProj.weight", make(predW, {2, 2})}, {"predProj.bias", make(predB, {2})},
                                          {"outProj.weight", make(outW, {4, 2})}, {"outProj.bias", make(outB, {4})}});
  const double f[3] = {0.5, -1.0, 2.0};
  const double p[2] = {1.5, -0.5};

  // Recomputes the four scores for one frame and one prediction output: project both inputs to the
  // joint width, add them, activate, project to the outputs. For j = 0 the encoder side gives 0.1
  // + 0.5 - 2 = -1.4 and the prediction side 0.45 + 0.5 = 0.95, so act receives -0.45.
  auto reference = [&](const std::function<double(double)>& act) {
    std::vector<double> s(2), out(4);
    for (int j = 0; j < 2; ++j) {
      double e = encB[j], q = predB[j];
      for (int k = 0; k < 3; ++k) e += encW[j * 3 + k] * f[k];
      for (int k = 0; k < 2; ++k) q += predW[j * 2 + k] * p[k];
      s[j] = act(e + q);
    }
    for (int r = 0; r < 4; ++r) out[r] = outB[r] + outW[r * 2] * s[0] + outW[r * 2 + 1] * s[1];
    return out;
  };
  auto relu = [](double v) { return std::max(v, 0.0); };
  // Pairs each configured name with the function it must behave as. The mixed-case "ReLU" and the
  // name "gelu" are both expected to act as relu. A true GELU would show up here, since it maps
  // -0.45 to about -0.15 where relu gives 0.
  const std::vector<std::pair<std::string, std::function<double(double)>>> activations = {
      {"relu", relu}, {"sigmoid", sig}, {"tanh", [](double v) { return std::tanh(v); }},
      {"ReLU", relu}, {"gelu", relu}};
  for (const auto& [name, fn] : activations) {
    // The activation is a plain field looked up at call time, so one network with one set of
    // weights can serve all the names.
    joint.activation = name;
    mx::array scores = joint(make({0.5f, -1.0f, 2.0f}, {1, 1, 3}), make({1.5f, -0.5f}, {1, 1, 2}));
    ASSERT_EQ(scores.shape(), (mx::Shape{1, 1, 1, 4}));
    std::vector<float> got = values(scores);
    std::vector<double> want = reference(fn);
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(got[r], want[r], 1e-5) << name << " output " << r;
  }

  // Every frame meets every prediction output.
  joint.activation = "relu";
  // Three frames and two prediction outputs give a 3 x 2 grid with four scores in each cell.
  mx::array grid = joint(mx::zeros({1, 3, 3}), mx::zeros({1, 2, 2}));
  EXPECT_EQ(grid.shape(), (mx::Shape{1, 3, 2, 4}));
}

TEST(PredictNetwork, EmbeddingRowsFollowBlankAsPad) {
  lumbrac::ParakeetConfig::DecoderConfig config;
  config.blank_as_pad = true;
  config.vocab_size = 100;
  // Hidden width 8 and two recurrent layers. The width also sets the embedding's column count.
  config.prednet = {8, 2};
  lumbrac::PredictNetwork withPad(config);
  // With the blank used as padding the table needs one row beyond the 100 vocabulary entries,
  // hence 101.
  EXPECT_EQ(withPad.embed->weight.shape(), (mx::Shape{101, 8}));
  EXPECT_EQ(withPad.decRNN->lstm.size(), 2u);
  config.blank_as_pad = false;
  lumbrac::PredictNetwork withoutPad(config);
  EXPECT_EQ(withoutPad.embed->weight.shape(), (mx::Shape{100, 8}));
}

namespace {

// A scripted decode step: the i-th call returns script[i]; records what the
// loop handed in.
struct ScriptedStep {
  ScriptedStep() = default;
  explicit ScriptedStep(std::vector<std::pair<int64_t, int64_t>> s) : script(std::move(s)) {}

  std::vector<std::pair<int64_t, int64_t>> script;  // (token, duration index)
  std::vector<int64_t> frames;
  std::vector<int64_t> lastTokens;
  std::vector<bool> hadState;
  // Identifies which earlier call produced the state, because each returned state is filled with
  // that call's index.
  std::vector<float> stateSeen;  // first h value of the state handed in, -1 when absent
  size_t next = 0;

  DecodeStepResult operator()(int64_t t, int64_t lastToken, const std::optional<LSTMState>& state) {
    frames.push_back(t);
    lastTokens.push_back(lastToken);
    hadState.push_back(state.has_value());
    stateSeen.push_back(state ? mx::take(mx::reshape(state->first, {-1}), 0).item<float>() : -1.0f);
    // Once the script runs out, calls return token -1 with duration index 0 instead of reading
    // past the end. The entries of a test that checks exact frames should therefore cover the
    // whole run.
    auto [token, k] = next < script.size() ? script[next] : std::pair<int64_t, int64_t>{-1, 0};
    // The marker takes the index before the increment, so call 0 returns a state full of 0 and
    // call 2 one full of 2.
    float marker = static_cast<float>(next++);
    return DecodeStepResult{token, k, LSTMState{mx::full({1, 1, 1}, marker), mx::full({1, 1, 1}, marker)}};
  }
};

lumbrac::GreedyDecodeOutcome run(ScriptedStep& s, int64_t T, std::vector<int64_t> durations, int64_t cap,
                                 int64_t blank = 5) {
  // std::ref is needed because the records are read after decoding. Passing the object by value
  // would leave them in a copy and the caller's vectors empty.
  return lumbrac::greedyDecode(T, blank, durations, cap, std::ref(s));
}

}  // namespace

TEST(GreedyDecode, TokensBlanksAndDurations) {
  // Blank = 5. Table [0, 1, 2, 3, 4].
  ScriptedStep s{{{1, 0}, {5, 1}, {2, 4}, {5, 2}, {3, 9}}};
  auto out = run(s, 8, {0, 1, 2, 3, 4}, 10);
  // The two steps that returned 5 are blanks: they move the frame but add no token.
  EXPECT_EQ(out.tokens, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(out.steps, 5);
  // 0 (+0) 0 (+1) 1 (+4) 5 (+2) 7 (+4, index 9 takes the last entry) -> 11.
  EXPECT_EQ(s.frames, (std::vector<int64_t>{0, 0, 1, 5, 7}));
  // The blank input until a token is emitted; the state of the last emitting step after that.
  EXPECT_EQ(s.lastTokens, (std::vector<int64_t>{5, 1, 1, 2, 2}));
  EXPECT_EQ(s.hadState, (std::vector<bool>{false, true, true, true, true}));
  EXPECT_EQ(s.stateSeen, (std::vector<float>{-1, 0, 0, 2, 2}));  // the blank step 1 changed nothing

  // An index past a short table takes its last entry.
  ScriptedStep shortTable{{{1, 4}, {1, 4}}};
  EXPECT_EQ(run(shortTable, 4, {1, 2}, 10).steps, 2);
  // Index 4 is beyond the two-entry table, so each step advances by its last entry, 2: frame 0,
  // then 2, then 4, which ends the run.
  EXPECT_EQ(shortTable.frames, (std::vector<int64_t>{0, 2}));

  // No frames: no steps.
  ScriptedStep none;
  auto empty = run(none, 0, {0, 1}, 10);
  EXPECT_EQ(empty.steps, 0);
  EXPECT_TRUE(empty.tokens.empty());
}

TEST(GreedyDecode, ZeroAdvanceCap) {
  // max_symbols 2: the first zero advance stays, the second moves one frame.
  // A later step with a real advance resets the count (step 3).
  ScriptedStep two{{{1, 0}, {2, 0}, {3, 0}, {5, 1}, {4, 0}, {5, 0}, {5, 0}, {5, 0}}};
  auto out = run(two, 4, {0, 1}, 2);
  // Calls 0 and 1 use up the cap on frame 0 and force a move to frame 1. Call 2 stays there, and
  // call 3 advances by a real 1 and clears the count. Call 4 can therefore stay on frame 2; with a
  // stale count it would have moved on at once and frame 2 would appear only once.
  EXPECT_EQ(two.frames, (std::vector<int64_t>{0, 0, 1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(out.tokens, (std::vector<int64_t>{1, 2, 3, 4}));

  // max_symbols 0: every zero advance moves on.
  ScriptedStep zero{{{1, 0}, {5, 0}, {2, 0}}};
  run(zero, 3, {0, 1}, 0);
  EXPECT_EQ(zero.frames, (std::vector<int64_t>{0, 1, 2}));

  // A blank with duration 0 forever still ends: the default cap of 10 per frame.
  ScriptedStep stuck;
  stuck.script.assign(100, {5, 0});
  auto bounded = run(stuck, 3, {0, 1, 2, 3, 4}, lumbrac::kDefaultMaxSymbols);
  // Three frames times ten zero advances each. Blanks count towards the cap just as tokens do,
  // otherwise this script would hold the loop on frame 0.
  EXPECT_EQ(bounded.steps, 30);
  EXPECT_TRUE(bounded.tokens.empty());
}

TEST(GreedyDecode, EmptyDurationTableIsRefused) {
  ScriptedStep s{{{1, 0}}};
  // Even the lookup of the last entry has nothing to return for an empty table, so the call must
  // throw.
  EXPECT_THROW(run(s, 3, {}, 10), std::invalid_argument);
}

TEST(TextAssembly, PiecesBecomeText) {
  // The UTF-8 bytes of a single mark character that stands for a space inside a piece. Joining
  // pieces 1 and 2 gives " hello world", and trimming then removes the leading space.
  const std::string m = "\xE2\x96\x81";
  const std::vector<std::string> vocab = {"<unk>", m + "hello", m + "world", "ing", "<", "x>", "\n", m + "a" + m + "b",
                                          "<pad>"};
  auto text = [&](std::vector<int64_t> ids) { return lumbrac::assembleText(vocab, ids); };
  EXPECT_EQ(text({1, 2}), "hello world");
  EXPECT_EQ(text({1, 3, 2}), "helloing world");
  EXPECT_EQ(text({0, 1, 8, 2}), "hello world");      // angle-bracket pieces dropped
  EXPECT_EQ(text({4, 5}), "<x>");                     // "<" and "x>" alone are kept
  EXPECT_EQ(text({1, 6}), "hello\n");                 // only spaces and tabs are trimmed
  EXPECT_EQ(text({7}), "a b");                        // every mark becomes a space
  // The table has nine pieces, so 8 is the last valid id and 9 the first one past the end.
  EXPECT_EQ(text({1, 9, -1, 100, 2}), "hello world");  // ids outside the vocabulary (the blank too) are skipped
  EXPECT_EQ(text({}), "");
}

TEST(Switches, InferenceDTypeAndDebugSteps) {
  using lumbrac::parseInferenceDType;
  EXPECT_EQ(parseInferenceDType(std::nullopt), mx::bfloat16);
  EXPECT_EQ(parseInferenceDType("FP32"), mx::float32);
  EXPECT_EQ(parseInferenceDType("float32"), mx::float32);
  EXPECT_EQ(parseInferenceDType("BF16"), mx::bfloat16);
  // Capture starts after the accepted values, so the text compared below holds just the warnings
  // for the two unknown ones. An empty string counts as unknown and not as unset.
  testing::internal::CaptureStderr();
  EXPECT_EQ(parseInferenceDType("float16"), mx::bfloat16);
  EXPECT_EQ(parseInferenceDType(""), mx::bfloat16);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unknown LUMBRAC_INFERENCE_DTYPE='float16'; using bfloat16\n"
            "Unknown LUMBRAC_INFERENCE_DTYPE=''; using bfloat16\n");

  using lumbrac::parseDebugSteps;
  // A value counts only when the whole string is a decimal integer with an optional sign.
  // Surrounding spaces, trailing letters, a lone sign and a number too large for int64 all give 0,
  // while leading zeros are not read as octal.
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      {std::nullopt, 0}, {"3", 3}, {"+3", 3}, {"-3", -3}, {" 3", 0}, {"3 ", 0}, {"", 0}, {"+", 0},
      {"abc", 0}, {"0x10", 0}, {"99999999999999999999", 0}, {"007", 7}};
  for (const auto& [value, want] : cases) EXPECT_EQ(parseDebugSteps(value), want) << value.value_or("<unset>");
}
