/*
 * Decodes token ids against the encoder states of one segment. The wrapper checks the positions
 * and picks the mask, the embedding adds position rows to token vectors, and the core runs the
 * layers in order before a final norm. Each layer returns its keys and values, and the core
 * gathers them into a new cache for the caller to pass to the next call. The cache passed in is
 * left unchanged.
 */
#include "saffrin/CohereTransformerDecoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <mlx/fast.h>
#include <mlx/mlx.h>

#include "OstrelCore/ASCIIText.h"
#include "nn/Activations.h"

namespace saffrin {

namespace mx = mlx::core;
namespace nn = ostrel::nn;

// Builds the position table once on the CPU: even columns hold sines, odd ones cosines, and each
// pair shares one frequency, which falls from 1 as the column index grows. A negative length
// counts as zero rows.
CohereFixedPositionalEncoding::CohereFixedPositionalEncoding(int64_t hiddenSize, int64_t maxSequenceLength)
    : posEnc(mx::zeros({0}, mx::float32)) {
  const int64_t H = hiddenSize;
  const int64_t L = std::max<int64_t>(maxSequenceLength, 0);
  const float s = std::sqrt(static_cast<float>(H));
  const float d = 9.2103405f / static_cast<float>(H);
  std::vector<float> table(static_cast<size_t>(L * H), 0.0f);
  std::vector<float> inv;
  for (int64_t j = 0; j < H; j += 2) inv.push_back(std::exp(d * -static_cast<float>(j)));
  for (int64_t p = 0; p < L; ++p) {
    float* row = table.data() + p * H;
    for (int64_t j = 0, k = 0; j < H; j += 2, ++k) {
      const float t = inv[static_cast<size_t>(k)] * static_cast<float>(p);
      // With H = 1024, s is 32, so row 0 alternates 0 and 0.03125.
      row[j] = std::sin(t) / s;
      // With an odd H the last sine has no cosine partner; writing one would land in the next row,
      // or past the table's end on the last row.
      if (j + 1 < H) row[j + 1] = std::cos(t) / s;
    }
  }
  posEnc = mx::array(table.begin(), {static_cast<int>(L), static_cast<int>(H)}, mx::float32);
  mx::eval(posEnc);
}

// hiddenSize must be a multiple of numHeads: 10 over 4 heads gives headDim 2, and 4 x 2 no longer
// matches the 10 values per position that splitHeads reshapes.
CohereDecoderAttention::CohereDecoderAttention(int hiddenSize, int numHeads)
    : hiddenSize(hiddenSize),
      numHeads(numHeads),
      headDim(hiddenSize / numHeads),
      scale(std::pow(static_cast<float>(hiddenSize / numHeads), -0.5f)),
      queryNet(std::make_shared<nn::Linear>(hiddenSize, hiddenSize)),
      keyNet(std::make_shared<nn::Linear>(hiddenSize, hiddenSize)),
      valueNet(std::make_shared<nn::Linear>(hiddenSize, hiddenSize)),
      outProjection(std::make_shared<nn::Linear>(hiddenSize, hiddenSize)) {
  registerModule("query_net", queryNet);
  registerModule("key_net", keyNet);
  registerModule("value_net", valueNet);
  registerModule("out_projection", outProjection);
}

mx::array CohereDecoderAttention::splitHeads(const mx::array& x) const {
  // [1, T, H] becomes [1, T, A, H / A], then [1, A, T, H / A], so that attention runs over
  // positions within each head. The batch size is fixed at 1.
  return mx::transpose(mx::reshape(x, {1, x.shape(1), numHeads, headDim}), {0, 2, 1, 3});
}

std::pair<mx::array, AttentionCache> CohereDecoderAttention::operator()(
    const mx::array& hiddenStates, const std::optional<mx::array>& contextStates,
    DecoderMask attentionMask, const std::optional<AttentionCache>& cache) {
  const int T = hiddenStates.shape(1);
  mx::array q = splitHeads((*queryNet)(hiddenStates));
  std::optional<mx::array> k, v;
  if (!contextStates) {
    k = splitHeads((*keyNet)(hiddenStates));
    v = splitHeads((*valueNet)(hiddenStates));
    if (cache) {
      // Axis 2 is the position axis: 5 cached positions and 1 new one give 6. The cached ones must
      // come first, because the causal mask is aligned to the end of the keys.
      k = mx::concatenate({cache->key, *k}, 2);
      v = mx::concatenate({cache->value, *v}, 2);
    }
  } else if (cache) {
    // The encoder states are projected only on the pass without a cache; later passes ignore
    // contextStates, so a cache must not be carried over to another segment.
    k = cache->key;
    v = cache->value;
  } else {
    k = splitHeads((*keyNet)(*contextStates));
    v = splitHeads((*valueNet)(*contextStates));
  }
  // With 5 cached positions and 3 new ones, the causal mask lets the first query see 6 keys and
  // the last all 8.
  mx::array o = mx::fast::scaled_dot_product_attention(q, *k, *v, scale,
                                                       attentionMask == DecoderMask::causal ? "causal" : "");
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, T, hiddenSize});
  // The cache returned holds the full keys and values, old and new, so it replaces the previous
  // one rather than extending it.
  return {(*outProjection)(o), AttentionCache{*k, *v}};
}

CohereDecoderFeedForward::CohereDecoderFeedForward(int hiddenSize, int innerSize, std::string hiddenAct)
    : denseIn(std::make_shared<nn::Linear>(hiddenSize, innerSize)),
      denseOut(std::make_shared<nn::Linear>(innerSize, hiddenSize)),
      hiddenAct(std::move(hiddenAct)) {
  registerModule("dense_in", denseIn);
  registerModule("dense_out", denseOut);
}

mx::array CohereDecoderFeedForward::operator()(const mx::array& x) {
  const std::string act = ostrel::lowerASCII(hiddenAct);
  mx::array h = (*denseIn)(x);
  // Names match in any letter case; whatever is neither "silu" nor "swish" runs as ReLU.
  h = (act == "silu" || act == "swish") ? nn::silu(h) : nn::relu(h);
  return (*denseOut)(h);
}

CohereTransformerDecoderLayer::CohereTransformerDecoderLayer(const CohereDecoderInnerConfig& config) {
  const int H = static_cast<int>(config.hiddenSize);
  const int A = static_cast<int>(config.numAttentionHeads);
  layerNorm1 = std::make_shared<nn::LayerNorm>(H, 1e-5f);
  firstSubLayer = std::make_shared<CohereDecoderAttention>(H, A);
  layerNorm2 = std::make_shared<nn::LayerNorm>(H, 1e-5f);
  secondSubLayer = std::make_shared<CohereDecoderAttention>(H, A);
  layerNorm3 = std::make_shared<nn::LayerNorm>(H, 1e-5f);
  thirdSubLayer = std::make_shared<CohereDecoderFeedForward>(H, static_cast<int>(config.innerSize), config.hiddenAct);
  registerModule("layer_norm_1", layerNorm1);
  registerModule("first_sub_layer", firstSubLayer);
  registerModule("layer_norm_2", layerNorm2);
  registerModule("second_sub_layer", secondSubLayer);
  registerModule("layer_norm_3", layerNorm3);
  registerModule("third_sub_layer", thirdSubLayer);
}

std::pair<mx::array, DecoderLayerCache> CohereTransformerDecoderLayer::operator()(
    const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
    DecoderMask selfAttentionMask, const std::optional<DecoderLayerCache>& cache) {
  std::optional<AttentionCache> selfCache, crossCache;
  if (cache) {
    selfCache = cache->selfAttention;
    crossCache = cache->crossAttention;
  }
  auto [a, sa] = (*firstSubLayer)((*layerNorm1)(hiddenStates), std::nullopt, selfAttentionMask, selfCache);
  // Only the input of a sub-layer is normalised; the residual sum stays raw, which is why the core
  // ends with a norm of its own.
  mx::array x = hiddenStates + a;
  // No mask here: every token may look at all encoder frames. Their width must be H, the input
  // width of the key and value projections.
  auto [c, ca] = (*secondSubLayer)((*layerNorm2)(x), encoderHiddenStates, DecoderMask::none, crossCache);
  x = x + c;
  x = x + (*thirdSubLayer)((*layerNorm3)(x));
  return {x, DecoderLayerCache{sa, ca}};
}

CohereTransformerDecoderEmbedding::CohereTransformerDecoderEmbedding(int64_t vocabSize, int64_t hiddenSize,
                                                                     int64_t maxSequenceLength)
    : tokenEmbedding(std::make_shared<nn::Embedding>(static_cast<int>(vocabSize), static_cast<int>(hiddenSize))),
      layerNorm(std::make_shared<nn::LayerNorm>(static_cast<int>(hiddenSize), 1e-5f)),
      positionEmbedding(hiddenSize, maxSequenceLength) {
  registerModule("token_embedding", tokenEmbedding);
  registerModule("layer_norm", layerNorm);
}

mx::array CohereTransformerDecoderEmbedding::operator()(const mx::array& ids, const mx::array& positions) {
  // Taking rows along axis 0 with [1, T] indices gives [1, T, H], the shape of the token
  // embeddings it is added to.
  mx::array pos = mx::take(positionEmbedding.posEnc, positions, 0);
  return (*layerNorm)((*tokenEmbedding)(ids) + pos);
}

CohereTransformerDecoderCore::CohereTransformerDecoderCore(const CohereDecoderInnerConfig& config)
    : finalLayerNorm(std::make_shared<nn::LayerNorm>(static_cast<int>(config.hiddenSize), 1e-5f)) {
  for (int64_t i = 0; i < config.numLayers; ++i) {
    layers.push_back(std::make_shared<CohereTransformerDecoderLayer>(config));
  }
  registerModule("layers", layers);
  registerModule("final_layer_norm", finalLayerNorm);
}

std::pair<mx::array, DecoderCache> CohereTransformerDecoderCore::operator()(
    const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
    DecoderMask selfAttentionMask, const std::optional<DecoderCache>& cache) {
  DecoderCache next;
  next.reserve(layers.size());
  mx::array x = hiddenStates;
  for (size_t i = 0; i < layers.size(); ++i) {
    std::optional<DecoderLayerCache> entry;
    // Cache entries are matched to layers by index. A layer without an entry starts afresh,
    // projecting its keys and values from the current inputs.
    if (cache && i < cache->size()) entry = (*cache)[i];
    auto [y, layerCache] = (*layers[i])(x, encoderHiddenStates, selfAttentionMask, entry);
    x = y;
    next.emplace_back(std::move(layerCache));
  }
  return {(*finalLayerNorm)(x), std::move(next)};
}

// The embedding has one row per head class, head.numClasses, not vocabSize, so ids must stay below
// that count.
CohereTransformerDecoderWrapper::CohereTransformerDecoderWrapper(const CohereModelConfig& config)
    : maxSequenceLength(config.transfDecoder.configDict.maxSequenceLength),
      embedding(std::make_shared<CohereTransformerDecoderEmbedding>(config.head.numClasses,
                                                                    config.transfDecoder.configDict.hiddenSize,
                                                                    config.transfDecoder.configDict.maxSequenceLength)),
      decoder(std::make_shared<CohereTransformerDecoderCore>(config.transfDecoder.configDict)) {
  registerModule("embedding", embedding);
  registerModule("decoder", decoder);
}

// startPos is the number of positions already cached: a prompt of 10 tokens runs at 0, the next
// token at 10.
std::pair<mx::array, DecoderCache> CohereTransformerDecoderWrapper::operator()(
    const mx::array& inputIds, const mx::array& encoderHiddenStates, const std::optional<DecoderCache>& cache,
    int64_t startPos) {
  const int T = inputIds.shape(1);
  // Checked up front because mx::take does no bounds check on its indices. With 1024 rows, a
  // single token may start at 1023 at the latest, a pass of 4 at 1020.
  if (startPos < 0 || startPos > maxSequenceLength - T) {
    throw std::out_of_range("decoder positions " + std::to_string(startPos) + " to " +
                            std::to_string(startPos + T - 1) + " lie outside the position table of " +
                            std::to_string(maxSequenceLength) + " rows");
  }
  mx::array positions =
      mx::reshape(mx::arange(static_cast<int>(startPos), static_cast<int>(startPos) + T, 1), {1, T});
  positions = mx::astype(positions, mx::int32);
  mx::array x = (*embedding)(inputIds, positions);

  // A single token needs no mask, since every key is either its own or that of an earlier
  // position.
  const DecoderMask mask = T >= 2 ? DecoderMask::causal : DecoderMask::none;
  return (*decoder)(x, encoderHiddenStates, mask, cache);
}

}  // namespace saffrin
