/*
 * Turns token ids or ready-made embeddings into normalized hidden states through a stack of
 * attention and feed-forward layers with quantized weights. The model picks one mask for the whole
 * call and hands layer i the i-th cache. Each attention reads its cache's offset for the rotary
 * positions before it appends the new keys and values, so that order matters. What a sequence has
 * seen so far lives in the caches, and they must be reset before an unrelated sequence starts. The
 * rotary tables are a separate store shared by the process and guarded by a mutex.
 */
#include "qwen_asr/QuantizedTextDecoder.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>


namespace qwen_asr {

namespace mx = mlx::core;
using ostrel::nn::QuantizedLinear;
using ostrel::nn::RMSNorm;

// ---- Key/value cache ----

QuantizedKVCache::QuantizedKVCache(int capacity) : capacity_(capacity) {}

// Rewinding the offset is enough to empty the cache, since update returns nothing past its new end
// and stale values stay hidden. With a capacity of 512, reset(300) keeps the buffers, while
// reset(600) drops them and the next update allocates 600 positions. The capacity never shrinks.
void QuantizedKVCache::reset(int minimumCapacity) {
  offset_ = 0;
  if (capacity_ < minimumCapacity) {
    capacity_ = minimumCapacity;
    keys_.reset();
    values_.reset();
  }
}

std::pair<mx::array, mx::array> QuantizedKVCache::update(const mx::array& keys, const mx::array& values) {
  const int B = keys.shape(0), heads = keys.shape(1), L = keys.shape(2), D = keys.shape(3);
  // The sum is taken in 64 bits so that it cannot wrap around and pass the test. With capacity 10
  // and offset 8, L = 2 still fits and L = 3 throws, before the cache has changed.
  if (L < 1 || static_cast<int64_t>(offset_) + L > capacity_) {
    throw KVCacheOverflow("key/value cache update of " + std::to_string(L) + " positions at offset " +
                          std::to_string(offset_) + " does not fit its capacity of " + std::to_string(capacity_));
  }
  // Allocation waits for the first update because batch size, head count, widths and dtypes are
  // known only from the arrays. Later updates must keep these shapes while the buffers live.
  if (!keys_ || !values_) {
    keys_ = mx::zeros({B, heads, capacity_, D}, keys.dtype());
    values_ = mx::zeros({B, heads, capacity_, values.shape(3)}, values.dtype());
  }
  const int end = offset_ + L;
  // The buffers are handed over, not shared: with no other handle on them
  // the engine writes the new positions in place instead of copying.
  mx::array k = std::move(*keys_);
  mx::array v = std::move(*values_);
  // An optional stays engaged after its content is moved out, so both are emptied explicitly until
  // the new buffers are stored.
  keys_.reset();
  values_.reset();
  keys_ = mx::slice_update(std::move(k), keys, {0, 0, offset_, 0}, {B, heads, end, D});
  values_ = mx::slice_update(std::move(v), values, {0, 0, offset_, 0}, {B, heads, end, values.shape(3)});
  offset_ = end;
  // The slices end at the filled part, so attention never sees the zeros of unused positions.
  // After a prompt of 5 and a step of 1 they cover positions 0 to 5.
  return {mx::slice(*keys_, {0, 0, 0, 0}, {B, heads, end, D}),
          mx::slice(*values_, {0, 0, 0, 0}, {B, heads, end, values.shape(3)})};
}

// ---- Rotary tables ----

QwenRoPECache& QwenRoPECache::shared() {
  // C++ makes the first construction of a function-local static thread-safe, so the lock is needed
  // for the table map alone.
  static QwenRoPECache cache;
  return cache;
}

// Works on its own copy of the table entry: the lock is held for the lookup and for the store, not
// while the sines and cosines are computed. Two threads may thus build the same table, which costs
// time but gives equal values.
std::pair<mx::array, mx::array> QwenRoPECache::rotaryTables(int headDim, float ropeTheta, int seqLen, int offset) {
  const int half = headDim / 2;
  const int needed = offset + seqLen;
  const auto key = std::make_pair(headDim, ropeTheta);
  Table table;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = tables_.find(key);
    if (it != tables_.end()) table = it->second;
  }
  // A first request for 10 positions builds 256 rows; needing row 257 later builds 512.
  if (table.rows < needed) {
    // Grown geometrically so that decoding step by step rebuilds it rarely.
    const int rows = std::max({needed, 2 * table.rows, 256});
    std::vector<float> inv(static_cast<size_t>(half));
    // inv[i] is ropeTheta to the power -i / half, computed through exp and log. A headDim of 8 and
    // a base of 10000 give half = 4 and the values 1, 0.1, 0.01 and 0.001.
    const float step = -std::log(ropeTheta) / static_cast<float>(half);
    for (int i = 0; i < half; ++i) inv[i] = std::exp(static_cast<float>(i) * step);
    std::vector<float> c(static_cast<size_t>(rows) * half), s(c.size());
    for (int p = 0; p < rows; ++p) {
      for (int i = 0; i < half; ++i) {
        const float f = static_cast<float>(p) * inv[i];
        c[static_cast<size_t>(p) * half + i] = std::cos(f);
        s[static_cast<size_t>(p) * half + i] = std::sin(f);
      }
    }
    table.rows = rows;
    table.cos = mx::array(c.data(), {rows, half}, mx::float32);
    table.sin = mx::array(s.data(), {rows, half}, mx::float32);
    std::lock_guard<std::mutex> guard(lock_);
    Table& stored = tables_[key];
    // Another thread may have stored a longer table since the lookup, and a shorter one must not
    // replace it.
    if (stored.rows < table.rows) stored = table;
  }
  // The two leading axes of size one let the rows broadcast over batch and heads.
  auto cut = [&](const mx::array& t) {
    return mx::reshape(mx::slice(t, {offset, 0}, {needed, half}), {1, 1, seqLen, half});
  };
  return {cut(table.cos), cut(table.sin)};
}

// ---- Attention ----

QuantizedTextAttention::QuantizedTextAttention(const TextDecoderConfig& config)
    : numHeads(static_cast<int>(config.numHeads)),
      numKVHeads(static_cast<int>(config.numKVHeads)),
      headDim(static_cast<int>(config.headDim)),
      scale(1.0f / std::sqrt(static_cast<float>(config.headDim))),
      ropeTheta(config.ropeTheta) {
  const int H = static_cast<int>(config.hiddenSize);
  const int g = static_cast<int>(config.groupSize), b = static_cast<int>(config.bits);
  qProj = std::make_shared<QuantizedLinear>(H, numHeads * headDim, false, g, b);
  // Keys and values may have fewer heads than queries. The attention kernel shares each of them
  // among numHeads / numKVHeads query heads, so the division must leave no remainder.
  kProj = std::make_shared<QuantizedLinear>(H, numKVHeads * headDim, false, g, b);
  vProj = std::make_shared<QuantizedLinear>(H, numKVHeads * headDim, false, g, b);
  oProj = std::make_shared<QuantizedLinear>(numHeads * headDim, H, false, g, b);
  // The norms are one head wide because they run after the split into heads.
  qNorm = std::make_shared<RMSNorm>(headDim, config.rmsNormEps);
  kNorm = std::make_shared<RMSNorm>(headDim, config.rmsNormEps);
  registerModule("qProj", qProj);
  registerModule("kProj", kProj);
  registerModule("vProj", vProj);
  registerModule("oProj", oProj);
  registerModule("qNorm", qNorm);
  registerModule("kNorm", kNorm);
}

mx::array QuantizedTextAttention::applySplitHalfRoPE(const mx::array& x, const mx::array& cos, const mx::array& sin) {
  const mx::Shape shape = x.shape();
  const int D = shape[3];
  mx::array x1 = mx::astype(mx::slice(x, {0, 0, 0, 0}, {shape[0], shape[1], shape[2], D / 2}), mx::float32);
  mx::array x2 = mx::astype(mx::slice(x, {0, 0, 0, D / 2}, {shape[0], shape[1], shape[2], D}), mx::float32);
  // This is a plane rotation of each pair: x1 = 1 and x2 = 0 turned by 90 degrees become 0 and 1.
  // D must be even for the halves to match.
  mx::array y1 = mx::astype(mx::subtract(mx::multiply(x1, cos), mx::multiply(x2, sin)), x.dtype());
  mx::array y2 = mx::astype(mx::add(mx::multiply(x2, cos), mx::multiply(x1, sin)), x.dtype());
  return mx::reshape(mx::concatenate({y1, y2}, -1), shape);
}

mx::array QuantizedTextAttention::operator()(const mx::array& x, const AttentionMask& mask, QuantizedKVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  // The order of this list fixes what qkv[0], qkv[1] and qkv[2] mean below.
  std::vector<mx::array> qkv = ostrel::nn::applyEach({qProj.get(), kProj.get(), vProj.get()}, x);
  mx::array q = mx::reshape(qkv[0], {B, L, numHeads, headDim});
  mx::array k = mx::reshape(qkv[1], {B, L, numKVHeads, headDim});
  mx::array v = mx::reshape(qkv[2], {B, L, numKVHeads, headDim});
  // The norms need headDim as the last axis; the transposes then give [B, heads, L, headDim], the
  // layout that the rotation, the cache and the attention kernel work on.
  q = mx::transpose((*qNorm)(q), {0, 2, 1, 3});
  k = mx::transpose((*kNorm)(k), {0, 2, 1, 3});
  v = mx::transpose(v, {0, 2, 1, 3});

  // The fused rotation computes the same float32 angles and products as the
  // split-half formula over the shared tables, so the outputs are the same.
  const int p = cache ? cache->offset() : 0;
  // p is read before the update advances the offset: with 100 positions cached, a single new token
  // is rotated as position 100. Keys are stored already rotated, so cached ones must not be
  // rotated again.
  q = mx::fast::rope(q, headDim, false, ropeTheta, 1.0f, p);
  k = mx::fast::rope(k, headDim, false, ropeTheta, 1.0f, p);
  if (cache) std::tie(k, v) = cache->update(k, v);

  mx::array o = [&] {
    switch (mask.kind) {
      case AttentionMask::Kind::causal:
        return mx::fast::scaled_dot_product_attention(q, k, v, scale, "causal");
      case AttentionMask::Kind::additive:
        return mx::fast::scaled_dot_product_attention(q, k, v, scale, "array", *mask.additive);
      case AttentionMask::Kind::none:
        break;
    }
    // Reached for Kind::none, where each query may look at every key, as a single new token does
    // with its past.
    return mx::fast::scaled_dot_product_attention(q, k, v, scale);
  }();
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, numHeads * headDim});
  return (*oProj)(o);
}

// ---- Layer and model ----

QuantizedTextDecoderLayer::QuantizedTextDecoderLayer(const TextDecoderConfig& config)
    : selfAttn(std::make_shared<QuantizedTextAttention>(config)),
      mlp(std::make_shared<vortel_common::QuantizedMLP>(config.hiddenSize, config.intermediateSize, config.groupSize,
                                                        config.bits)),
      inputLayerNorm(std::make_shared<RMSNorm>(static_cast<int>(config.hiddenSize), config.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<RMSNorm>(static_cast<int>(config.hiddenSize), config.rmsNormEps)) {
  registerModule("selfAttn", selfAttn);
  registerModule("mlp", mlp);
  registerModule("inputLayerNorm", inputLayerNorm);
  registerModule("postAttentionLayerNorm", postAttentionLayerNorm);
}

mx::array QuantizedTextDecoderLayer::operator()(const mx::array& x, const AttentionMask& mask,
                                                QuantizedKVCache* cache) {
  // Each sublayer reads a normalized input, but its output is added to the stream as it was before
  // the norm. The second sum builds on r, so the feed-forward block sees the attention's result.
  mx::array r = mx::add(x, (*selfAttn)((*inputLayerNorm)(x), mask, cache));
  return mx::add(r, (*mlp)((*postAttentionLayerNorm)(r)));
}

QuantizedTextModel::QuantizedTextModel(const TextDecoderConfig& config) : config(config) {
  embedTokens = std::make_shared<vortel_common::PreQuantizedEmbedding>(
      config.vocabSize, config.hiddenSize, config.groupSize, config.bits);
  for (int64_t i = 0; i < config.numLayers; ++i) layers.push_back(std::make_shared<QuantizedTextDecoderLayer>(config));
  norm = std::make_shared<RMSNorm>(static_cast<int>(config.hiddenSize), config.rmsNormEps);
  registerModule("embedTokens", embedTokens);
  registerModule("layers", layers);
  registerModule("norm", norm);
}

mx::array QuantizedTextModel::operator()(const std::optional<mx::array>& inputIds,
                                         const std::optional<mx::array>& inputsEmbeds,
                                         const std::optional<mx::array>& attentionMask,
                                         QuantizedKVCacheList* cache) {
  mx::array h = [&] {
    if (inputsEmbeds) return *inputsEmbeds;
    if (inputIds) return (*embedTokens)(*inputIds);
    throw std::invalid_argument("Either inputIds or inputsEmbeds must be provided");
  }();
  // Extra caches are accepted, missing ones are not. The check comes before the first layer runs,
  // so a refused call moves no cache's offset.
  if (cache && cache->size() < layers.size()) {
    throw std::invalid_argument("the decoder needs one key/value cache per layer");
  }
  const int L = h.shape(1);
  // The kernel's causal mode stands for the L x (offset + L) mask, so no
  // mask array is made per call.
  AttentionMask mask = attentionMask ? AttentionMask::fromArray(*attentionMask)
                       : L == 1      ? AttentionMask::none()
                                     : AttentionMask::causal();
  // Every layer advances its own cache by the same L, which keeps the offsets of all layers equal
  // after a completed call.
  for (size_t i = 0; i < layers.size(); ++i) {
    h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  }
  return (*norm)(h);
}

}  // namespace qwen_asr
