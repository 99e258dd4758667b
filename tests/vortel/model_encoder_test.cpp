#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <mlx/mlx.h>

#include "nn/Activations.h"
#include "qwen_asr/AudioEncoder.h"
#include "tests/vortel/model_helpers.h"

namespace mx = mlx::core;
using namespace qwen_asr;
using namespace vortel_test;

namespace {

// A small encoder with the real front (128 mel rows, 100-frame chunks,
// 800-frame attention windows) and narrow layers.
Qwen3AudioEncoderConfig tinyConfig() {
  Qwen3AudioEncoderConfig c;
  c.dModel = 8;
  c.encoderAttentionHeads = 2;
  c.encoderFFNDim = 16;
  c.encoderLayers = 2;
  c.outputDim = 6;
  c.downsampleHiddenSize = 4;
  c.convOutInputDim = 4 * 16;
  return c;
}

// Softmax attention with a full additive mask over [1, S, D] inputs, heads
// split by hand.
mx::array maskedAttention(AudioSelfAttention& attn, const mx::array& x, const mx::array& mask) {
  const int S = x.shape(1), H = attn.numHeads, hd = attn.headDim;
  auto heads = [&](const mx::array& a) { return mx::transpose(mx::reshape(a, {1, S, H, hd}), {0, 2, 1, 3}); };
  mx::array q = heads((*attn.qProj)(x)), k = heads((*attn.kProj)(x)), v = heads((*attn.vProj)(x));
  mx::array scores = mx::add(mx::multiply(mx::matmul(q, mx::swapaxes(k, 2, 3)), mx::array(attn.scale)), mask);
  mx::array e = mx::exp(mx::subtract(scores, mx::max(scores, -1, true)));
  mx::array p = mx::divide(e, mx::sum(e, -1, true));
  mx::array o = mx::reshape(mx::transpose(mx::matmul(p, v), {0, 2, 1, 3}), {1, S, H * hd});
  return (*attn.outProj)(o);
}

std::vector<float> closedFormPositions(int rows, int d) {
  const int half = d / 2;
  std::vector<float> t(static_cast<size_t>(rows) * d);
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < half; ++i) {
      const double a = r * std::exp(-std::log(10000.0) * i / (half - 1));
      t[static_cast<size_t>(r) * d + i] = static_cast<float>(std::sin(a));
      t[static_cast<size_t>(r) * d + half + i] = static_cast<float>(std::cos(a));
    }
  }
  return t;
}

// The encoder computed another way: every chunk through the front on its
// own, positions from the closed form, attention with a full mask whose
// windows come from token positions (position / 104).
mx::array referenceEncoder(Qwen3AudioEncoder& enc, const mx::array& features) {
  const int T = features.shape(2), c = 100;
  const int n = (T + c - 1) / c;
  const int W = n > 1 ? c : T;
  const int d = static_cast<int>(enc.config.dModel);
  std::vector<mx::array> kept;
  int longest = 0;
  for (int j = 0; j < n; ++j) {
    const int len = std::min(c, T - j * c);
    mx::array chunk = mx::slice(features, {0, 0, j * c}, {1, 128, j * c + len});
    chunk = mx::pad(chunk, {{0, 0}, {0, 0}, {0, W - len}}, mx::array(0.0f));
    mx::array h = mx::expand_dims(chunk, 3);
    h = ostrel::nn::gelu((*enc.conv2d1)(h));
    h = ostrel::nn::gelu((*enc.conv2d2)(h));
    h = ostrel::nn::gelu((*enc.conv2d3)(h));
    const int steps = h.shape(2);
    h = mx::reshape(mx::transpose(h, {0, 2, 3, 1}), {steps, -1});
    h = (*enc.convOut)(h);
    std::vector<float> pos = closedFormPositions(steps, d);
    h = mx::add(h, mx::array(pos.data(), {steps, d}, mx::float32));
    const int k = (len + 7) / 8;
    longest = std::max(longest, k);
    kept.push_back(mx::slice(h, {0, 0}, {k, d}));
  }
  mx::array x = mx::expand_dims(mx::concatenate(kept, 0), 0);
  const int L = x.shape(1);
  const int window = longest * 8;
  std::vector<float> mask(static_cast<size_t>(L) * L);
  for (int p = 0; p < L; ++p)
    for (int q = 0; q < L; ++q) mask[static_cast<size_t>(p) * L + q] = p / window == q / window ? 0.0f : -1e9f;
  mx::array m = mx::array(mask.data(), {1, 1, L, L}, mx::float32);
  for (auto& layer : enc.layers) {
    mx::array h = mx::add(x, maskedAttention(*layer->selfAttn, (*layer->selfAttnLayerNorm)(x), m));
    x = mx::add(h, (*layer->fc2)(ostrel::nn::gelu((*layer->fc1)((*layer->finalLayerNorm)(h)))));
  }
  mx::array h = (*enc.lnPost)(mx::squeeze(x, 0));
  return (*enc.proj2)(ostrel::nn::gelu((*enc.proj1)(h)));
}

}  // namespace

TEST(AudioEncoder, OutputLengthsAndWindows) {
  Qwen3AudioEncoder enc(tinyConfig());
  const std::vector<std::pair<int64_t, int64_t>> lengths = {{0, 0},    {1, 1},    {7, 1},    {99, 13}, {100, 13},
                                                            {101, 14}, {108, 14}, {109, 15}, {250, 33}, {3000, 390}};
  for (auto [t, l] : lengths) EXPECT_EQ(enc.getOutputLength(t), l) << "T=" << t;
  EXPECT_EQ(enc.attentionWindows(100), (WindowBounds{0, 13}));
  EXPECT_EQ(enc.attentionWindows(5), (WindowBounds{0, 1}));
  EXPECT_EQ(enc.attentionWindows(250), (WindowBounds{0, 33}));
  EXPECT_EQ(enc.attentionWindows(3000), (WindowBounds{0, 104, 208, 312, 390}));
  EXPECT_EQ(enc.attentionWindows(1600), (WindowBounds{0, 104, 208}));
}

TEST(AudioEncoder, SinusoidalTableAndMaskForm) {
  const int d = 8, rows = 20;
  std::vector<float> got = hostValues(createSinusoidalPositionEmbeddings(rows, d));
  EXPECT_LT(maxAbsDiff(got, closedFormPositions(rows, d)), 1e-5);
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + d), (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1}));

  std::vector<float> mask = hostValues(createBlockAttentionMask(5, {0, 2, 5}));
  for (int p = 0; p < 5; ++p)
    for (int q = 0; q < 5; ++q) EXPECT_EQ(mask[p * 5 + q], (p < 2) == (q < 2) ? 0.0f : -1e9f);
}

TEST(AudioEncoder, MatchesChunkByChunkReferenceWithFullMask) {
  Qwen3AudioEncoder enc(tinyConfig());
  randomizeParameters(enc, 7);
  // One partial chunk; three chunks with a padded last one; enough frames
  // for two attention windows (117 tokens: 104 + 13).
  for (int T : {37, 250, 900}) {
    mx::array features = randomArray({1, 128, T}, 100 + T);
    mx::array got = enc(features);
    ASSERT_EQ(got.shape(), (mx::Shape{static_cast<int>(enc.getOutputLength(T)), 6})) << "T=" << T;
    std::vector<float> want = hostValues(referenceEncoder(enc, features));
    EXPECT_LT(maxAbsDiff(hostValues(got), want), 2e-4) << "T=" << T;
  }
  // One table per chunk output length: 13 rows for full chunks, 5 for 37 frames.
  EXPECT_EQ(enc.cachedPosEmbeddings.size(), 2u);
  EXPECT_TRUE(enc.cachedPosEmbeddings.count(13) && enc.cachedPosEmbeddings.count(5));
}

TEST(AudioEncoder, WindowsDoNotSeeEachOther) {
  // Changing the audio of the second window leaves the first window's
  // embeddings unchanged, and the reverse.
  Qwen3AudioEncoder enc(tinyConfig());
  randomizeParameters(enc, 11);
  mx::array a = randomArray({1, 128, 900}, 1);
  mx::array b = mx::concatenate({mx::slice(a, {0, 0, 0}, {1, 128, 800}), randomArray({1, 128, 100}, 2)}, 2);
  std::vector<float> ya = hostValues(enc(a)), yb = hostValues(enc(b));
  const size_t firstWindow = 104 * 6;
  EXPECT_EQ(std::vector<float>(ya.begin(), ya.begin() + firstWindow),
            std::vector<float>(yb.begin(), yb.begin() + firstWindow));
  EXPECT_GT(maxAbsDiff(std::vector<float>(ya.begin() + firstWindow, ya.end()),
                       std::vector<float>(yb.begin() + firstWindow, yb.end())),
            1e-3);
}

TEST(AudioEncoder, LongAudioEqualsItsWindowGroupsEncodedAlone) {
  // Long audio passes through the layers a group of windows at a time and
  // through the convolutions a few chunks at a time; neither may change a
  // value beyond the product kernels' blocking of rows: the whole equals its
  // two halves encoded on their own. 14 windows encode as one group, 21 (the
  // last one partial) as two.
  Qwen3AudioEncoder enc(tinyConfig());
  randomizeParameters(enc, 5);
  const int head = 800 * 14, tail = 800 * 6 + 350;
  mx::array features = randomArray({1, 128, head + tail}, 3);
  std::vector<float> whole = hostValues(enc(features));
  std::vector<float> parts = hostValues(enc(mx::slice(features, {0, 0, 0}, {1, 128, head})));
  std::vector<float> rest = hostValues(enc(mx::slice(features, {0, 0, head}, {1, 128, head + tail})));
  parts.insert(parts.end(), rest.begin(), rest.end());
  ASSERT_EQ(whole.size(), parts.size());
  EXPECT_LT(maxAbsDiff(whole, parts), 1e-6);
}
