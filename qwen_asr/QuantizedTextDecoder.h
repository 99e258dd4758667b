#pragma once

// The Qwen3 text decoder over pre-quantized weights: grouped-query attention
// with per-head RMS norms and split-half rotary positions, a SiLU-gated
// feed-forward block, and key/value caches that the driver keeps between
// requests. The output head (the tied embedding) is applied by the driver.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/Norm.h"
#include "qwen_asr/Configuration.h"
#include "vortel_common/PreQuantizedEmbedding.h"
#include "vortel_common/QuantizedMLP.h"

namespace qwen_asr {

// A key/value update that does not fit the cache's capacity. Dropping the
// extra positions would decode from a truncated context without a word.
class KVCacheOverflow : public std::length_error {
 public:
  using std::length_error::length_error;
};

// Keys and values of one decoder layer in buffers of a fixed capacity,
// written in place position by position.
class QuantizedKVCache {
 public:
  explicit QuantizedKVCache(int capacity);

  int offset() const { return offset_; }
  int capacity() const { return capacity_; }
  const std::optional<mlx::core::array>& keysArray() const { return keys_; }
  const std::optional<mlx::core::array>& valuesArray() const { return values_; }

  // Empties the cache; grows it (dropping the buffers) when it holds fewer
  // than `minimumCapacity` positions, else keeps the buffers for reuse.
  void reset(int minimumCapacity);
  // keys and values [B, Nkv, L, D] (L >= 1) -> all keys and values of
  // positions 0 ..< offset + L. Throws KVCacheOverflow past the capacity.
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values);

 private:
  std::optional<mlx::core::array> keys_;
  std::optional<mlx::core::array> values_;
  int capacity_;
  int offset_ = 0;
};

using QuantizedKVCacheList = std::vector<std::shared_ptr<QuantizedKVCache>>;

// Process-wide rotary tables: one growing table per (head width, base),
// sliced for each call, so decoding adds no entry per position. With
// applySplitHalfRoPE they spell out the rotation the decoder's fused rope
// computes bit for bit.
class QwenRoPECache {
 public:
  static QwenRoPECache& shared();

  // (cos, sin), float32 [1, 1, seqLen, headDim / 2], for positions
  // offset ..< offset + seqLen.
  std::pair<mlx::core::array, mlx::core::array> rotaryTables(int headDim, float ropeTheta, int seqLen, int offset);

 private:
  struct Table {
    int rows = 0;
    mlx::core::array cos = mlx::core::array(0.0f);
    mlx::core::array sin = mlx::core::array(0.0f);
  };
  std::mutex lock_;
  std::map<std::pair<int, float>, Table> tables_;
};

// How a call masks attention: not at all, causally (query i of L sees the
// keys up to offset + i), or with an additive array.
struct AttentionMask {
  enum class Kind { none, causal, additive };
  Kind kind = Kind::none;
  std::optional<mlx::core::array> additive;

  static AttentionMask none() { return {}; }
  static AttentionMask causal() { return {Kind::causal, std::nullopt}; }
  static AttentionMask fromArray(mlx::core::array mask) { return {Kind::additive, std::move(mask)}; }
};

class QuantizedTextAttention : public ostrel::nn::Module {
 public:
  explicit QuantizedTextAttention(const TextDecoderConfig& config);

  mlx::core::array operator()(const mlx::core::array& x, const AttentionMask& mask, QuantizedKVCache* cache);
  // Rotates pairs (i, i + D/2) of x [B, heads, L, D] in float32 and casts back.
  static mlx::core::array applySplitHalfRoPE(const mlx::core::array& x, const mlx::core::array& cos,
                                             const mlx::core::array& sin);
  std::string typeName() const override { return "QuantizedTextAttention"; }

  int numHeads, numKVHeads, headDim;
  float scale;
  float ropeTheta;
  std::shared_ptr<ostrel::nn::QuantizedLinear> qProj, kProj, vProj, oProj;
  std::shared_ptr<ostrel::nn::RMSNorm> qNorm, kNorm;
};

class QuantizedTextDecoderLayer : public ostrel::nn::Module {
 public:
  explicit QuantizedTextDecoderLayer(const TextDecoderConfig& config);

  mlx::core::array operator()(const mlx::core::array& x, const AttentionMask& mask, QuantizedKVCache* cache);
  std::string typeName() const override { return "QuantizedTextDecoderLayer"; }

  std::shared_ptr<QuantizedTextAttention> selfAttn;
  std::shared_ptr<vortel_common::QuantizedMLP> mlp;
  std::shared_ptr<ostrel::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class QuantizedTextModel : public ostrel::nn::Module {
 public:
  explicit QuantizedTextModel(const TextDecoderConfig& config);

  // Hidden states [B, L, H] after the final norm. inputsEmbeds [B, L, H] wins
  // over inputIds [B, L]; one of them is required. Without attentionMask a
  // call of L > 1 is causal. With a cache list (one per layer), the call
  // continues from the first cache's offset.
  mlx::core::array operator()(const std::optional<mlx::core::array>& inputIds,
                              const std::optional<mlx::core::array>& inputsEmbeds,
                              const std::optional<mlx::core::array>& attentionMask,
                              QuantizedKVCacheList* cache);
  std::string typeName() const override { return "QuantizedTextModel"; }

  TextDecoderConfig config;
  std::shared_ptr<vortel_common::PreQuantizedEmbedding> embedTokens;
  std::vector<std::shared_ptr<QuantizedTextDecoderLayer>> layers;
  std::shared_ptr<ostrel::nn::RMSNorm> norm;
};

}  // namespace qwen_asr
