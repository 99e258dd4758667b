/*
 * Takes audio samples to text: they are resampled if needed, turned into features and encoded,
 * then spliced between two runs of prompt ids and decoded greedily up to the end token or the
 * token limit. transcribeDetailed drives and times the stages, while generateTextDetailed does the
 * prompt, the prefill and the decode loop. Prompt ids and decoder caches are kept in members that
 * are changed without locking, so calls on one model must not overlap. A text decoder has to be
 * set first; without a tokenizer the result is a list of token ids.
 */
#include "qwen_asr/Qwen3ASR.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "OstrelCore/StageTimer.h"
#include "nn/StageHook.h"
#include "qwen_audio_common/UnicodeText.h"

namespace qwen_asr {

namespace mx = mlx::core;

namespace {

constexpr int kSampleRate = 16000;
// 160 samples are 10 ms at 16000 Hz.
constexpr int kMinSamples = 160;
// Equal pieces of at most this many prompt positions; every piece of a
// longer prompt stays far above the few-row product paths.
constexpr int kPrefillChunk = 2048;

// The driver's stage times: each reported stage took the time since the
// previous report (or the start); stages not named here are not kept.
class ProfileStages : public ostrel::nn::StageHook {
 public:
  // The profile is held by reference and must outlive this object.
  explicit ProfileStages(Qwen3ASRProfile& profile) : profile_(profile) {}
  void stageDone(std::string_view stage, const std::optional<mx::array>&) override {
    // The lap is taken before the name is compared, so an unnamed stage such as "batch_axis" still
    // ends a lap and its time does not slip into the next named stage.
    const double ms = timer_.lapMs();
    if (stage == "mel") profile_.melMs = ms;
    if (stage == "encoder") profile_.encoderMs = ms;
    if (stage == "decode") profile_.decodeMs = ms;
  }
  void finish() { profile_.totalMs = timer_.elapsedMs(); }

 private:
  Qwen3ASRProfile& profile_;
  ostrel::StageTimer timer_;
};

}  // namespace

// The comparison is exact, so "english" does not count as "English".
bool isCachedPromptLanguage(const std::string& language) {
  static const char* const names[] = {"English", "Chinese", "Japanese",   "Korean",  "German",
                                      "Spanish", "French",  "Italian", "Portuguese", "Russian"};
  for (const char* n : names) {
    if (language == n) return true;
  }
  return false;
}

std::string extractTranscript(const std::string& decoded) {
  static const std::string marker = "<asr_text>";
  // The first marker wins: "language English<asr_text> Hello" becomes "Hello".
  const size_t at = decoded.find(marker);
  if (at == std::string::npos) return decoded;
  return qwen_audio_common::trimHorizontalWhitespace(std::string_view(decoded).substr(at + marker.size()));
}

Qwen3ASRModel::Qwen3ASRModel(std::shared_ptr<Qwen3AudioEncoder> audioEncoder,
                             std::shared_ptr<WhisperFeatureExtractor> featureExtractor, TextDecoderConfig textConfig)
    : audioEncoder(std::move(audioEncoder)),
      featureExtractor(std::move(featureExtractor)),
      textConfig(std::move(textConfig)) {}

void Qwen3ASRModel::prepareDenseLMHead() {
  // Without a text decoder this does nothing, so it has to be called after the decoder is set.
  if (textDecoder) textDecoder->embedTokens->prepareDenseLinearWeight();
}

std::string Qwen3ASRModel::transcribe(const std::vector<float>& audio, int sampleRate,
                                      const std::optional<std::string>& language, int maxTokens,
                                      const std::optional<std::string>& context) {
  return transcribeDetailed(audio, sampleRate, language, maxTokens, context).text;
}

Qwen3ASRTranscription Qwen3ASRModel::transcribeDetailed(const std::vector<float>& audio, int sampleRate,
                                                        const std::optional<std::string>& language, int maxTokens,
                                                        const std::optional<std::string>& context) {
  if (maxTokens < 1) throw std::invalid_argument("maxTokens must be at least 1");
  if (!textDecoder) throw std::logic_error("the model has no text decoder");
  Qwen3ASRTranscription result;
  ProfileStages stages(result.profile);
  std::vector<float> resampled;
  // The pointer spares a copy when the rate already matches. resampled is declared outside the
  // branch because the pointer may refer to it until the features are extracted.
  const std::vector<float>* samples = &audio;
  if (sampleRate != kSampleRate) {
    resampled = resampleAudio(audio, sampleRate, kSampleRate);
    samples = &resampled;
  }
  // The length is tested after resampling: 320 samples at 48000 Hz shrink to about 107 and are
  // refused.
  if (samples->size() < static_cast<size_t>(kMinSamples)) {
    throw std::invalid_argument("audio of fewer than 160 samples at 16000 Hz gives no feature frame");
  }
  mx::array features = featureExtractor->extractFeatures(*samples);
  stages.stageDone("mel", features);
  features = mx::expand_dims(features, 0);
  stages.stageDone("batch_axis", features);
  mx::array embeds = mx::expand_dims((*audioEncoder)(features), 0);
  // MLX computes lazily; without this eval the encoder's work would run, and be timed, inside the
  // decode stage.
  mx::eval(embeds);
  stages.stageDone("encoder", embeds);
  GeneratedText generated = generateTextDetailed(embeds, *textDecoder, language, maxTokens, context);
  stages.stageDone("decode", std::nullopt);
  stages.finish();

  result.text = std::move(generated.text);
  Qwen3ASRProfile& p = result.profile;
  // This counts the caller's samples at the caller's rate, not the resampled ones.
  p.audioSamples = static_cast<int64_t>(audio.size());
  p.melFrames = features.shape(2);
  p.encoderFrames = embeds.shape(1);
  // Both fields get the number of chosen tokens, a closing end token included.
  p.decodeSteps = p.emittedTokens = generated.tokenCount;
  return result;
}

std::pair<std::vector<int32_t>, std::vector<int32_t>> Qwen3ASRModel::promptTokenIds(
    const std::optional<std::string>& language, const std::optional<std::string>& context) {
  // An absent context and an empty one share a key because they give the same ids. A language
  // spelled "<auto>" would share the key of no language, but it is not in the table and so never
  // reaches the cache.
  const std::string key = (language ? *language : std::string("<auto>")) + '\x1F' + (context ? *context : "");
  const bool cacheable = (!language || isCachedPromptLanguage(*language)) && (!context || context->empty());
  if (cacheable) {
    auto it = promptTokenCache_.find(key);
    if (it != promptTokenCache_.end()) return it->second;
  }
  // Ids beyond the embedding table would read another row or none at all.
  const int64_t vocab = textDecoder ? textDecoder->config.vocabSize : textConfig.vocabSize;
  auto appendText = [&](std::vector<int32_t>& ids, const std::string& text) {
    for (int64_t id : tokenizer_->encode(text)) {
      if (id >= 0 && id < vocab) ids.push_back(static_cast<int32_t>(id));
    }
  };
  std::vector<int32_t> prefix{151644, 8948, 198};
  if (context && !context->empty() && tokenizer_) appendText(prefix, *context);
  // The prefix ends with audioStartTokenId and the suffix opens with audioEndTokenId, so the audio
  // embeddings land between the two.
  prefix.insert(prefix.end(), {151645, 198, 151644, 872, 198, 151669});
  std::vector<int32_t> suffix{151670, 151645, 198, 151644, 77091, 198};
  if (language && tokenizer_) appendText(suffix, "language " + *language);
  // The last turn is left without imEndTokenId, so the model's own tokens continue it.
  suffix.push_back(151704);
  auto pair = std::make_pair(std::move(prefix), std::move(suffix));
  if (cacheable) promptTokenCache_.emplace(key, pair);
  return pair;
}

QuantizedKVCacheList Qwen3ASRModel::decoderCache(int layerCount, int capacity) {
  auto fresh = [&] {
    QuantizedKVCacheList caches;
    for (int i = 0; i < layerCount; ++i) caches.push_back(std::make_shared<QuantizedKVCache>(capacity));
    return caches;
  };
  if (capacity > kMaxReusedCacheCapacity) {
    // Buffers this large would stay allocated for the life of the process;
    // this request gets its own, and the kept ones are dropped meanwhile so
    // that both are never held together.
    reusableDecoderCache_.reset();
    return fresh();
  }
  // A different layer count means that the kept list does not fit this decoder, and it is
  // replaced.
  if (reusableDecoderCache_ && static_cast<int>(reusableDecoderCache_->size()) == layerCount) {
    // Each reset rewinds to offset 0 and reallocates only if this request needs more positions
    // than the buffers hold.
    for (auto& c : *reusableDecoderCache_) c->reset(capacity);
  } else {
    reusableDecoderCache_ = fresh();
  }
  // The list is copied but its pointers are shared: the next request resets the very caches
  // returned here, so they are valid for one request.
  return *reusableDecoderCache_;
}

Qwen3ASRModel::GeneratedText Qwen3ASRModel::generateTextDetailed(const mx::array& audioEmbeds,
                                                                 QuantizedTextModel& decoder,
                                                                 const std::optional<std::string>& language,
                                                                 int maxTokens,
                                                                 const std::optional<std::string>& context) {
  auto [prefix, suffix] = promptTokenIds(language, context);
  auto& embed = *decoder.embedTokens;
  auto embedIds = [&](const std::vector<int32_t>& ids) {
    return embed(mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32));
  };
  // The pieces die with the lambda: only the joined prompt stays.
  mx::array input = [&] {
    mx::array prefixEmbeds = embedIds(prefix);
    mx::array suffixEmbeds = embedIds(suffix);
    // Matching dtypes keep concatenate from promoting the whole prompt to a wider type.
    mx::array audio = mx::astype(audioEmbeds, prefixEmbeds.dtype());
    return mx::concatenate({prefixEmbeds, audio, suffixEmbeds}, 1);
  }();
  mx::eval(input);
  const int P = input.shape(1);
  const int H = input.shape(2);

  // The last chosen token is never fed back, so this room always suffices: P = 100 and maxTokens =
  // 20 fill at most 119 positions.
  QuantizedKVCacheList caches = decoderCache(static_cast<int>(decoder.layers.size()), P + maxTokens);
  auto nextToken = [&](const mx::array& hidden) {
    const int last = hidden.shape(1) - 1;
    // Only the last position predicts the next token, so the output head runs on one row instead
    // of the whole piece.
    mx::array h = mx::slice(hidden, {0, last, 0}, {1, last + 1, H});
    mx::array scores = embed.asLinear(h);
    mx::eval(scores);
    return static_cast<int32_t>(mx::argmax(scores, -1).item<uint32_t>());
  };
  // Evaluating the buffers carries out the pending cache writes and keeps the lazy graph from
  // growing with every step.
  auto evalCaches = [&] {
    std::vector<mx::array> buffers;
    for (auto& c : caches) {
      if (c->keysArray()) buffers.push_back(*c->keysArray());
      if (c->valuesArray()) buffers.push_back(*c->valuesArray());
    }
    mx::eval(buffers);
  };

  // The prompt goes through in pieces of at most kPrefillChunk positions,
  // each attending causally to the cached ones before it: a long prompt's
  // activations are then those of one piece, not of the whole prompt.
  const int pieces = (P + kPrefillChunk - 1) / kPrefillChunk;
  // Both divisions round up: P = 5000 gives 3 pieces of 1667, 1667 and 1666 positions, not 2048,
  // 2048 and a short rest of 904.
  const int pieceLength = (P + pieces - 1) / pieces;
  std::optional<mx::array> prefilled;
  for (int start = 0; start < P; start += pieceLength) {
    const int end = std::min(P, start + pieceLength);
    // The hidden states of earlier pieces are dropped unread; evalCaches asks just for keys and
    // values, so their final norm is never computed.
    prefilled.reset();
    prefilled = decoder(std::nullopt, pieces == 1 ? input : mx::slice(input, {0, start, 0}, {1, end, H}),
                        std::nullopt, &caches);
    evalCaches();
  }
  // The fixed prompt ids make P at least 1, so the loop has run and prefilled holds a value.
  mx::array hidden = std::move(*prefilled);
  input = mx::array(0.0f);  // the prompt now lives in the caches
  std::vector<int64_t> tokens{nextToken(hidden)};
  // The prefill already gave the first token, so maxTokens = 1 skips this loop.
  while (static_cast<int>(tokens.size()) < maxTokens && tokens.back() != Qwen3ASRTokens::eosTokenId) {
    const int32_t last = static_cast<int32_t>(tokens.back());
    // One position per step is enough, as the caches supply the keys and values of everything
    // before it.
    hidden = decoder(std::nullopt, embed(mx::array(&last, {1, 1}, mx::int32)), std::nullopt, &caches);
    evalCaches();
    tokens.push_back(nextToken(hidden));
  }

  GeneratedText out;
  out.tokenCount = static_cast<int64_t>(tokens.size());
  if (tokenizer_) {
    out.text = extractTranscript(tokenizer_->decode(tokens));
  } else {
    // The ids 5, 7 and 9 become "5 7 9".
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i) out.text += ' ';
      out.text += std::to_string(tokens[i]);
    }
  }
  return out;
}

}  // namespace qwen_asr
