#pragma once

// The transformer decoder: token embedding plus a fixed sinusoidal table,
// pre-norm layers of causal self-attention, cross-attention over the
// encoder states and a feed-forward block, and the caches that carry one
// segment's keys and values from step to step.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mlx/array.h>

#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Norm.h"
#include "saffrin/CohereModelConfig.h"

namespace saffrin {

// Keys and values [1, A, S, H / A] of S positions.
struct AttentionCache {
  mlx::core::array key;
  mlx::core::array value;
};

struct DecoderLayerCache {
  std::optional<AttentionCache> selfAttention;
  std::optional<AttentionCache> crossAttention;
};

using DecoderCache = std::vector<std::optional<DecoderLayerCache>>;

// Rows 0 ... L - 1, already scaled by 1 / sqrt(H).
class CohereFixedPositionalEncoding {
 public:
  CohereFixedPositionalEncoding(int64_t hiddenSize, int64_t maxSequenceLength);
  mlx::core::array posEnc;
};

// A decoder pass's self-attention mask. Single-token steps need none; longer
// passes see each position and all before it (every cached position
// included): the engine's causal mode, aligned to the end of the keys.
enum class DecoderMask { none, causal };

class CohereDecoderAttention : public ostrel::nn::Module {
 public:
  CohereDecoderAttention(int hiddenSize, int numHeads);

  // Self-attention without context states; cross-attention with them (or
  // with a cache, whose keys and values are used as they are).
  std::pair<mlx::core::array, AttentionCache> operator()(const mlx::core::array& hiddenStates,
                                                         const std::optional<mlx::core::array>& contextStates,
                                                         DecoderMask attentionMask,
                                                         const std::optional<AttentionCache>& cache);
  std::string typeName() const override { return "CohereDecoderAttention"; }

  int hiddenSize;
  int numHeads;
  int headDim;
  float scale;
  std::shared_ptr<ostrel::nn::Linear> queryNet, keyNet, valueNet, outProjection;

 private:
  mlx::core::array splitHeads(const mlx::core::array& x) const;
};

class CohereDecoderFeedForward : public ostrel::nn::Module {
 public:
  CohereDecoderFeedForward(int hiddenSize, int innerSize, std::string hiddenAct);
  mlx::core::array operator()(const mlx::core::array& x);
  std::string typeName() const override { return "CohereDecoderFeedForward"; }

  std::shared_ptr<ostrel::nn::Linear> denseIn, denseOut;
  std::string hiddenAct;
};

class CohereTransformerDecoderLayer : public ostrel::nn::Module {
 public:
  explicit CohereTransformerDecoderLayer(const CohereDecoderInnerConfig& config);
  std::pair<mlx::core::array, DecoderLayerCache> operator()(const mlx::core::array& hiddenStates,
                                                            const mlx::core::array& encoderHiddenStates,
                                                            DecoderMask selfAttentionMask,
                                                            const std::optional<DecoderLayerCache>& cache);
  std::string typeName() const override { return "CohereTransformerDecoderLayer"; }

  std::shared_ptr<ostrel::nn::LayerNorm> layerNorm1;
  std::shared_ptr<CohereDecoderAttention> firstSubLayer;
  std::shared_ptr<ostrel::nn::LayerNorm> layerNorm2;
  std::shared_ptr<CohereDecoderAttention> secondSubLayer;
  std::shared_ptr<ostrel::nn::LayerNorm> layerNorm3;
  std::shared_ptr<CohereDecoderFeedForward> thirdSubLayer;
};

class CohereTransformerDecoderEmbedding : public ostrel::nn::Module {
 public:
  CohereTransformerDecoderEmbedding(int64_t vocabSize, int64_t hiddenSize, int64_t maxSequenceLength);
  // ids [1, T], positions [1, T] (int32) -> [1, T, H].
  mlx::core::array operator()(const mlx::core::array& ids, const mlx::core::array& positions);
  std::string typeName() const override { return "CohereTransformerDecoderEmbedding"; }

  std::shared_ptr<ostrel::nn::Embedding> tokenEmbedding;
  std::shared_ptr<ostrel::nn::LayerNorm> layerNorm;
  CohereFixedPositionalEncoding positionEmbedding;
};

class CohereTransformerDecoderCore : public ostrel::nn::Module {
 public:
  explicit CohereTransformerDecoderCore(const CohereDecoderInnerConfig& config);
  std::pair<mlx::core::array, DecoderCache> operator()(const mlx::core::array& hiddenStates,
                                                       const mlx::core::array& encoderHiddenStates,
                                                       DecoderMask selfAttentionMask,
                                                       const std::optional<DecoderCache>& cache);
  std::string typeName() const override { return "CohereTransformerDecoderCore"; }

  std::vector<std::shared_ptr<CohereTransformerDecoderLayer>> layers;
  std::shared_ptr<ostrel::nn::LayerNorm> finalLayerNorm;
};

class CohereTransformerDecoderWrapper : public ostrel::nn::Module {
 public:
  explicit CohereTransformerDecoderWrapper(const CohereModelConfig& config);

  // inputIds [1, T] from position startPos on; encoder states [1, F, H].
  // Refuses (std::out_of_range) positions beyond the position table.
  std::pair<mlx::core::array, DecoderCache> operator()(const mlx::core::array& inputIds,
                                                       const mlx::core::array& encoderHiddenStates,
                                                       const std::optional<DecoderCache>& cache, int64_t startPos);
  std::string typeName() const override { return "CohereTransformerDecoderWrapper"; }

  int64_t maxSequenceLength;
  std::shared_ptr<CohereTransformerDecoderEmbedding> embedding;
  std::shared_ptr<CohereTransformerDecoderCore> decoder;
};

}  // namespace saffrin
