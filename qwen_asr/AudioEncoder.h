#pragma once

// The Qwen3 audio encoder: log-mel features to audio embeddings for the text
// decoder. A convolutional front over independent 100-frame chunks, windowed
// pre-norm transformer layers, and a two-layer projection.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "nn/Conv.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Norm.h"

namespace qwen_asr {

struct Qwen3AudioEncoderConfig {
  int64_t dModel = 896;
  int64_t encoderAttentionHeads = 14;
  int64_t encoderFFNDim = 3584;
  int64_t encoderLayers = 18;
  int64_t numMelBins = 128;
  int64_t maxSourcePositions = 1500;
  int64_t outputDim = 1024;
  int64_t downsampleHiddenSize = 480;
  int64_t convChunksize = 500;
  int64_t nWindow = 50;
  int64_t nWindowInfer = 800;
  float dropout = 0;
  float attentionDropout = 0;
  float activationDropout = 0;
  float layerNormEps = 1e-5f;
  int64_t convOutInputDim = 7680;

  // The 0.6B model's encoder (also the default).
  static Qwen3AudioEncoderConfig small();
  static Qwen3AudioEncoderConfig defaults() { return small(); }
  // The 1.7B model's encoder.
  static Qwen3AudioEncoderConfig large();
  static Qwen3AudioEncoderConfig forcedAligner();
};

// Window boundaries 0 = b0 < b1 < ... < bm = sequence length: a token attends
// only to the tokens of its own window.
using WindowBounds = std::vector<int>;

class AudioSelfAttention : public ostrel::nn::Module {
 public:
  AudioSelfAttention(int hiddenSize, int numHeads);

  // x [B, S, D]. Each window of `windows` attends within itself; an empty
  // list is one window over the whole sequence. Attending window by window
  // keeps memory linear in S where a full additive mask would be S x S.
  mlx::core::array operator()(const mlx::core::array& x, const WindowBounds& windows = {});
  std::string typeName() const override { return "AudioSelfAttention"; }

  int numHeads;
  int headDim;
  float scale;
  std::shared_ptr<ostrel::nn::Linear> qProj, kProj, vProj, outProj;
};

class AudioEncoderLayer : public ostrel::nn::Module {
 public:
  AudioEncoderLayer(int hiddenSize, int numHeads, int ffnDim, float layerNormEps);

  mlx::core::array operator()(const mlx::core::array& x, const WindowBounds& windows = {});
  std::string typeName() const override { return "AudioEncoderLayer"; }

  std::shared_ptr<AudioSelfAttention> selfAttn;
  std::shared_ptr<ostrel::nn::LayerNorm> selfAttnLayerNorm;
  std::shared_ptr<ostrel::nn::Linear> fc1, fc2;
  std::shared_ptr<ostrel::nn::LayerNorm> finalLayerNorm;
};

class Qwen3AudioEncoder : public ostrel::nn::Module {
 public:
  explicit Qwen3AudioEncoder(const Qwen3AudioEncoderConfig& config);

  // features [1, 128, T] (T >= 1) -> embeddings [getOutputLength(T), outputDim].
  // Only the first batch element is read. Fills the positional-table cache:
  // callers serialise calls.
  mlx::core::array operator()(const mlx::core::array& features);
  std::string typeName() const override { return "Qwen3AudioEncoder"; }

  int64_t getOutputLength(int64_t frames) const;
  // The attention windows of an input of `frames` feature frames.
  WindowBounds attentionWindows(int64_t frames) const;

  Qwen3AudioEncoderConfig config;
  // Positional tables by row count; at most one per chunk output length.
  std::map<int, mlx::core::array> cachedPosEmbeddings;

  std::shared_ptr<ostrel::nn::Conv2d> conv2d1, conv2d2, conv2d3;
  std::shared_ptr<ostrel::nn::Linear> convOut;
  std::shared_ptr<ostrel::nn::LayerNorm> lnPost;
  std::shared_ptr<ostrel::nn::Linear> proj1, proj2;
  std::vector<std::shared_ptr<AudioEncoderLayer>> layers;

 private:
  const mlx::core::array& positionTable(int rows);
};

// [1, seqLen, 2 * (dModel / 2)]: sines of t * e_i, then cosines.
mlx::core::array createSinusoidalPositionEmbeddings(int seqLen, int dModel);

// The additive mask form of window boundaries, [1, 1, seqLen, seqLen]: 0
// within a window, -1e9 across. The encoder attends per window instead; this
// form is kept for checking it.
mlx::core::array createBlockAttentionMask(int seqLen, const WindowBounds& cuSeqlens);

}  // namespace qwen_asr
