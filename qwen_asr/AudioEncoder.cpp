/*
 * Turns log-mel features into one embedding per output row. Frames are cut into chunks that are
 * convolved in small batches, and the rows they leave are joined along time, split into attention
 * windows for the transformer layers, and projected to the output width. The window bounds come
 * from the frame count alone, so that arithmetic must agree with the rows the convolutional front
 * really keeps. A call changes no encoder state but the cache of position tables.
 */
#include "qwen_asr/AudioEncoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "nn/Activations.h"

namespace qwen_asr {

namespace mx = mlx::core;
using ostrel::nn::Conv2d;
using ostrel::nn::LayerNorm;
using ostrel::nn::Linear;

namespace {

// Rows a full chunk leaves after three stride-2 convolutions.
constexpr int64_t kRowsPerFullChunk = 13;
// Chunks that pass through the convolutions together. Every chunk is
// convolved on its own, so the batch only bounds the activations held at
// once (each convolution and its GELU hold a few tensors of this size).
constexpr int kConvChunkBatch = 4;
// Attention windows that pass through the transformer layers together.
// Windows never see each other, so long audio goes through the layers a
// group at a time and only one group's activations are alive at once.
constexpr size_t kWindowsPerGroup = 8;

// Rounds up for a >= 0 and b > 0: (9, 8) gives 2 and (0, 8) gives 0.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

Qwen3AudioEncoderConfig Qwen3AudioEncoderConfig::small() { return Qwen3AudioEncoderConfig{}; }

// Fields not set here, such as the window sizes and convOutInputDim, keep the defaults of the
// small encoder.
Qwen3AudioEncoderConfig Qwen3AudioEncoderConfig::large() {
  Qwen3AudioEncoderConfig c;
  c.dModel = 1024;
  c.encoderAttentionHeads = 16;
  c.encoderFFNDim = 4096;
  c.encoderLayers = 24;
  c.outputDim = 2048;
  return c;
}

// The large encoder with its output narrowed from 2048 to 1024.
Qwen3AudioEncoderConfig Qwen3AudioEncoderConfig::forcedAligner() {
  Qwen3AudioEncoderConfig c = large();
  c.outputDim = 1024;
  return c;
}

// ---- Attention ----

AudioSelfAttention::AudioSelfAttention(int hiddenSize, int numHeads)
    : numHeads(numHeads),
      headDim(hiddenSize / numHeads),
      scale(1.0f / std::sqrt(static_cast<float>(hiddenSize / numHeads))),
      qProj(std::make_shared<Linear>(hiddenSize, hiddenSize, true)),
      kProj(std::make_shared<Linear>(hiddenSize, hiddenSize, true)),
      vProj(std::make_shared<Linear>(hiddenSize, hiddenSize, true)),
      outProj(std::make_shared<Linear>(hiddenSize, hiddenSize, true)) {
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("out_proj", outProj);
}

mx::array AudioSelfAttention::operator()(const mx::array& x, const WindowBounds& windows) {
  const int B = x.shape(0), S = x.shape(1);
  // headDim is a truncated quotient, so this reshape needs hiddenSize to be a multiple of
  // numHeads: 896 / 14 and 1024 / 16 both give 64.
  mx::array q = mx::reshape((*qProj)(x), {B, S, numHeads, headDim});
  mx::array k = mx::reshape((*kProj)(x), {B, S, numHeads, headDim});
  mx::array v = mx::reshape((*vProj)(x), {B, S, numHeads, headDim});

  // Bounds must run from 0 to S, because the last reshape expects the parts to add up to S rows.
  WindowBounds bounds = windows.empty() ? WindowBounds{0, S} : windows;
  std::vector<mx::array> parts;
  // Consecutive windows of one size go through the kernel as one batch.
  size_t i = 0;
  while (i + 1 < bounds.size()) {
    const int start = bounds[i];
    const int width = bounds[i + 1] - bounds[i];
    // j stops at the closing bound of the run. Bounds 0, 104, 208, 250 give one run of two windows
    // of 104 rows, then a run of one window of 42.
    size_t j = i + 1;
    while (j + 1 < bounds.size() && bounds[j + 1] - bounds[j] == width) ++j;
    const int runs = static_cast<int>(j - i);
    i = j;
    // Repeated bounds make an empty window, which contributes no rows.
    if (width <= 0) continue;
    const int stop = start + runs * width;
    auto window = [&](const mx::array& a) {
      mx::array s = mx::slice(a, {0, start, 0, 0}, {B, stop, numHeads, headDim});
      // Equal windows lie next to each other in time, so a reshape alone can fold them into the
      // batch axis. Batch entries do not attend to each other, which is what makes a mask
      // unnecessary.
      return mx::transpose(mx::reshape(s, {B * runs, width, numHeads, headDim}), {0, 2, 1, 3});
    };
    mx::array o = mx::fast::scaled_dot_product_attention(window(q), window(k), window(v), scale);
    // Undoes the folding. Runs are visited in ascending order, so joining the parts restores the
    // time order.
    parts.push_back(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, runs * width, numHeads, headDim}));
  }
  mx::array o = parts.size() == 1 ? parts[0] : mx::concatenate(parts, 1);
  return (*outProj)(mx::reshape(o, {B, S, numHeads * headDim}));
}

// ---- Layer ----

AudioEncoderLayer::AudioEncoderLayer(int hiddenSize, int numHeads, int ffnDim, float layerNormEps)
    : selfAttn(std::make_shared<AudioSelfAttention>(hiddenSize, numHeads)),
      selfAttnLayerNorm(std::make_shared<LayerNorm>(hiddenSize, layerNormEps)),
      fc1(std::make_shared<Linear>(hiddenSize, ffnDim, true)),
      fc2(std::make_shared<Linear>(ffnDim, hiddenSize, true)),
      finalLayerNorm(std::make_shared<LayerNorm>(hiddenSize, layerNormEps)) {
  registerModule("self_attn", selfAttn);
  registerModule("self_attn_layer_norm", selfAttnLayerNorm);
  registerModule("fc1", fc1);
  registerModule("fc2", fc2);
  registerModule("final_layer_norm", finalLayerNorm);
}

mx::array AudioEncoderLayer::operator()(const mx::array& x, const WindowBounds& windows) {
  mx::array h = mx::add(x, (*selfAttn)((*selfAttnLayerNorm)(x), windows));
  // The norm sits in front of the feed-forward branch, and the sum leaves the layer unnormalized;
  // the encoder's lnPost does that once after the last layer.
  return mx::add(h, (*fc2)(ostrel::nn::gelu((*fc1)((*finalLayerNorm)(h)))));
}

// ---- Encoder ----

Qwen3AudioEncoder::Qwen3AudioEncoder(const Qwen3AudioEncoderConfig& config) : config(config) {
  const int hidden = static_cast<int>(config.downsampleHiddenSize);
  const int d = static_cast<int>(config.dModel);
  conv2d1 = std::make_shared<Conv2d>(1, hidden, 3, 2, 1);
  conv2d2 = std::make_shared<Conv2d>(hidden, hidden, 3, 2, 1);
  conv2d3 = std::make_shared<Conv2d>(hidden, hidden, 3, 2, 1);
  // convOutInputDim must equal the channels times the mel rows left after three halvings: 128 ->
  // 64 -> 32 -> 16, and 480 * 16 = 7680.
  convOut = std::make_shared<Linear>(static_cast<int>(config.convOutInputDim), d, false);
  lnPost = std::make_shared<LayerNorm>(d, config.layerNormEps);
  proj1 = std::make_shared<Linear>(d, d, true);
  proj2 = std::make_shared<Linear>(d, static_cast<int>(config.outputDim), true);
  for (int64_t i = 0; i < config.encoderLayers; ++i) {
    layers.push_back(std::make_shared<AudioEncoderLayer>(d, static_cast<int>(config.encoderAttentionHeads),
                                                         static_cast<int>(config.encoderFFNDim),
                                                         config.layerNormEps));
  }
  registerModule("conv2d1", conv2d1);
  registerModule("conv2d2", conv2d2);
  registerModule("conv2d3", conv2d3);
  registerModule("conv_out", convOut);
  registerModule("ln_post", lnPost);
  registerModule("proj1", proj1);
  registerModule("proj2", proj2);
  registerModule("layers", layers);
}

// Each chunk is rounded up on its own: 250 frames are two full chunks and 50 frames, so 2 * 13 + 7
// = 33 rows. The fixed 13 suits chunks of 97 to 104 frames, so nWindow cannot change freely
// without it.
int64_t Qwen3AudioEncoder::getOutputLength(int64_t frames) const {
  const int64_t c = 2 * config.nWindow;
  const int64_t full = frames / c;
  const int64_t rest = frames - c * full;
  return kRowsPerFullChunk * full + ceilDiv(rest, 8);
}

WindowBounds Qwen3AudioEncoder::attentionWindows(int64_t frames) const {
  const int64_t c = 2 * config.nWindow;
  const int64_t longestChunk = frames > c ? c : frames;
  const int64_t kMax = (longestChunk - 1) / 8 + 1;
  // A window spans as many rows as the full chunks in nWindowInfer frames: 13 * (800 / 100) = 104.
  // nWindowInfer must be at least 2 * nWindow, as a window of 0 would keep the loop below from
  // advancing.
  const int64_t window = kMax * (config.nWindowInfer / (2 * config.nWindow));
  const int64_t length = getOutputLength(frames);
  WindowBounds bounds{0};
  for (int64_t b = window; b <= length; b += window) bounds.push_back(static_cast<int>(b));
  // Closes a partial last window: 1000 frames give 130 rows and bounds 0, 104, 130. With 800
  // frames the loop already ended on 104, and a second 104 would add an empty window.
  if (bounds.back() != length) bounds.push_back(static_cast<int>(length));
  return bounds;
}

// Builds a table on the first request for a row count. The returned reference stays valid when
// others are added, since std::map does not move its entries.
const mx::array& Qwen3AudioEncoder::positionTable(int rows) {
  auto it = cachedPosEmbeddings.find(rows);
  if (it == cachedPosEmbeddings.end()) {
    it = cachedPosEmbeddings.emplace(rows, createSinusoidalPositionEmbeddings(rows, static_cast<int>(config.dModel)))
             .first;
  }
  return it->second;
}

mx::array Qwen3AudioEncoder::operator()(const mx::array& features) {
  const int bins = features.shape(1);
  const int T = features.shape(2);
  if (T < 1) throw std::invalid_argument("the audio encoder needs at least one feature frame");
  const int c = static_cast<int>(2 * config.nWindow);
  const int n = (T + c - 1) / c;
  // A single chunk keeps its own length, so short input is not padded; with several, all take the
  // full chunk length to fit one batch.
  const int W = n > 1 ? c : T;

  // [n, bins, W, 1]: chunks zero-padded at the end of time; mel is the height.
  mx::array x = mx::reshape(mx::slice(features, {0, 0, 0}, {1, bins, T}), {bins, T});
  if (n * W > T) x = mx::pad(x, {{0, 0}, {0, n * W - T}}, mx::array(0.0f, x.dtype()));
  // The reshape comes before the transpose so that each chunk receives W consecutive frames of
  // every mel bin.
  x = mx::expand_dims(mx::transpose(mx::reshape(x, {bins, n, W}), {1, 0, 2}), 3);

  // Rows computed from padding lie only at the end of the last chunk.
  const int lastKept = ((T - (n - 1) * c) - 1) / 8 + 1;
  std::vector<mx::array> fronts;
  for (int g = 0; g < n; g += kConvChunkBatch) {
    const int m = std::min(kConvChunkBatch, n - g);
    mx::array h = mx::slice(x, {g, 0, 0, 0}, {g + m, bins, W, 1});
    h = ostrel::nn::gelu((*conv2d1)(h));
    h = ostrel::nn::gelu((*conv2d2)(h));
    h = ostrel::nn::gelu((*conv2d3)(h));
    const int rows = h.shape(1), steps = h.shape(2), channels = h.shape(3);
    // Each time step becomes one vector, channel by channel with the mel rows varying fastest. The
    // weights of convOut depend on that order.
    h = mx::reshape(mx::transpose(h, {0, 2, 3, 1}), {m, steps, channels * rows});
    h = (*convOut)(h);
    const int d = h.shape(2);
    // Positions restart in every chunk.
    h = mx::reshape(mx::add(h, positionTable(steps)), {m * steps, d});
    // The last chunk's rows end the flattened batch, so one slice drops the padded ones. For 250
    // frames that keeps 2 * 13 + 7 = 33 rows, the count getOutputLength gives.
    if (g + m == n) h = mx::slice(h, {0, 0}, {(m - 1) * steps + lastKept, d});
    fronts.push_back(std::move(h));
  }
  mx::array h = fronts.size() == 1 ? fronts[0] : mx::concatenate(fronts, 0);
  fronts.clear();
  const int d = h.shape(1);

  const WindowBounds windows = attentionWindows(T);
  // Runs rows [begin, end) through all layers and the projection. Bounds are relative to begin.
  // The norm and projections work row by row, so grouping whole windows does not alter the result.
  auto encodeRows = [&](int begin, int end, const WindowBounds& bounds) {
    mx::array y = mx::expand_dims(begin == 0 && end == h.shape(0) ? h : mx::slice(h, {begin, 0}, {end, d}), 0);
    for (auto& layer : layers) y = (*layer)(y, bounds);
    y = (*lnPost)(mx::squeeze(y, 0));
    y = ostrel::nn::gelu((*proj1)(y));
    return (*proj2)(y);
  };
  const size_t windowCount = windows.size() - 1;
  if (windowCount < 2 * kWindowsPerGroup) return encodeRows(0, h.shape(0), windows);
  // Groups of kWindowsPerGroup windows, the last one taking the rest, so
  // that no group is a sliver of rows.
  std::vector<mx::array> outputs;
  for (size_t first = 0; first < windowCount;) {
    // With 20 windows the first group takes 8 and the second the remaining 12, since 12 is below
    // 16. A group thus holds 8 to 15 windows.
    const size_t last = windowCount - first < 2 * kWindowsPerGroup ? windowCount : first + kWindowsPerGroup;
    WindowBounds local;
    // Includes index last, because a group of k windows needs k + 1 bounds; subtracting the first
    // makes them start at 0.
    for (size_t i = first; i <= last; ++i) local.push_back(windows[i] - windows[first]);
    outputs.push_back(encodeRows(windows[first], windows[last], local));
    first = last;
  }
  return mx::concatenate(outputs, 0);
}

mx::array createSinusoidalPositionEmbeddings(int seqLen, int dModel) {
  const int half = dModel / 2;
  std::vector<float> inv(static_cast<size_t>(half));
  // Rates fall geometrically from 1 at i = 0 to 1/10000 at i = half - 1. half must exceed 1, or
  // the divisor is zero.
  const float step = -9.2103405f / static_cast<float>(half - 1);
  for (int i = 0; i < half; ++i) inv[i] = std::exp(static_cast<float>(i) * step);
  std::vector<float> table(static_cast<size_t>(seqLen) * 2 * half);
  for (int t = 0; t < seqLen; ++t) {
    float* row = table.data() + static_cast<size_t>(t) * 2 * half;
    for (int i = 0; i < half; ++i) {
      const float a = static_cast<float>(t) * inv[i];
      row[i] = std::sin(a);
      row[half + i] = std::cos(a);
    }
  }
  return mx::array(table.data(), {1, seqLen, 2 * half}, mx::float32);
}

mx::array createBlockAttentionMask(int seqLen, const WindowBounds& cuSeqlens) {
  // Rows outside the given bounds keep id 0 and so count as part of the first window. Bounds must
  // not exceed seqLen, as they index ids directly.
  std::vector<int> ids(static_cast<size_t>(seqLen), 0);
  for (size_t i = 0; i + 1 < cuSeqlens.size(); ++i) {
    for (int p = cuSeqlens[i]; p < cuSeqlens[i + 1]; ++p) ids[p] = static_cast<int>(i);
  }
  std::vector<float> mask(static_cast<size_t>(seqLen) * seqLen);
  for (int p = 0; p < seqLen; ++p) {
    // Bounds 0, 3, 5 give ids 0 0 0 1 1, so rows 2 and 3 are masked from each other. Added before
    // a softmax, -1e9 leaves practically no weight.
    for (int q = 0; q < seqLen; ++q) mask[static_cast<size_t>(p) * seqLen + q] = ids[p] == ids[q] ? 0.0f : -1e9f;
  }
  return mx::array(mask.data(), {1, 1, seqLen, seqLen}, mx::float32);
}

}  // namespace qwen_asr
