#pragma once

// The loaded Qwen3-ASR model and the driver of one transcription: features,
// audio embeddings, a chat prompt with the audio spliced in, prefill, greedy
// decoding with key/value caches, and the text after "<asr_text>".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "OstrelCore/Profiling.h"
#include "qwen_asr/AudioEncoder.h"
#include "qwen_asr/AudioPreprocessing.h"
#include "qwen_asr/Configuration.h"
#include "qwen_asr/QuantizedTextDecoder.h"
#include "qwen_audio_common/Tokenizer.h"

namespace qwen_asr {

// Token ids of the Qwen3-ASR vocabulary that prompts use.
namespace Qwen3ASRTokens {
inline constexpr int32_t audioTokenId = 151676;
inline constexpr int32_t audioStartTokenId = 151669;
inline constexpr int32_t audioEndTokenId = 151670;
inline constexpr int32_t eosTokenId = 151645;
inline constexpr int32_t padTokenId = 151643;
inline constexpr int32_t imStartTokenId = 151644;
inline constexpr int32_t imEndTokenId = 151645;
inline constexpr int32_t timestampTokenId = 151705;
}  // namespace Qwen3ASRTokens

// Counts and stage times of one transcription; dictionary() gives the nine
// keys with milliseconds rounded to integers, halves away from zero.
using Qwen3ASRProfile = ostrel::TranscriptionProfile;

struct Qwen3ASRTranscription {
  std::string text;
  Qwen3ASRProfile profile;
};

// Reports loading progress: a fraction from 0 to 1 and a message.
using ProgressHandler = std::function<void(double fraction, const std::string& message)>;

// The key/value buffers a model keeps between requests hold at most this
// many positions; a longer request gets buffers of its own, freed after it.
inline constexpr int kMaxReusedCacheCapacity = 8192;

// The language names whose prompts are kept for the life of the model: the
// runtime's table. Other names are assembled afresh for every request, so
// arbitrary names cannot grow the cache.
bool isCachedPromptLanguage(const std::string& language);

class Qwen3ASRModel {
 public:
  Qwen3ASRModel(std::shared_ptr<Qwen3AudioEncoder> audioEncoder,
                std::shared_ptr<WhisperFeatureExtractor> featureExtractor, TextDecoderConfig textConfig);
  virtual ~Qwen3ASRModel() = default;

  // Loading (size and bit width come from the name).
  static std::shared_ptr<Qwen3ASRModel> fromPretrained(const std::string& modelId,
                                                       const ProgressHandler& progressHandler = {});
  static std::shared_ptr<Qwen3ASRModel> fromLocalDirectory(const std::filesystem::path& directory,
                                                           const std::optional<std::string>& modelIdHint = std::nullopt,
                                                           const ProgressHandler& progressHandler = {});

  // Makes the output head a dense product over a dequantized copy of the
  // embedding table (once).
  virtual void prepareDenseLMHead();

  // Requirements: maxTokens >= 1 and at least 160 samples at 16000 Hz after
  // resampling; both throw std::invalid_argument otherwise.
  virtual Qwen3ASRTranscription transcribeDetailed(const std::vector<float>& audio, int sampleRate,
                                                   const std::optional<std::string>& language, int maxTokens,
                                                   const std::optional<std::string>& context = std::nullopt);
  virtual std::string transcribe(const std::vector<float>& audio, int sampleRate,
                                 const std::optional<std::string>& language, int maxTokens,
                                 const std::optional<std::string>& context = std::nullopt);

  // (prefix, suffix) ids around the audio embeddings.
  virtual std::pair<std::vector<int32_t>, std::vector<int32_t>> promptTokenIds(
      const std::optional<std::string>& language, const std::optional<std::string>& context);
  // One cache per layer with room for `capacity` positions, reused between
  // requests up to kMaxReusedCacheCapacity.
  virtual QuantizedKVCacheList decoderCache(int layerCount, int capacity);

  struct GeneratedText {
    std::string text;
    int64_t tokenCount = 0;
  };
  // audioEmbeds [1, L, H].
  virtual GeneratedText generateTextDetailed(const mlx::core::array& audioEmbeds, QuantizedTextModel& textDecoder,
                                             const std::optional<std::string>& language, int maxTokens,
                                             const std::optional<std::string>& context);

  void setTextDecoder(std::shared_ptr<QuantizedTextModel> decoder) { textDecoder = std::move(decoder); }
  void setTokenizer(std::shared_ptr<qwen_audio_common::Qwen3Tokenizer> t) { tokenizer_ = std::move(t); }
  bool hasTokenizer() const { return tokenizer_ != nullptr; }
  size_t promptCacheSize() const { return promptTokenCache_.size(); }
  const std::optional<QuantizedKVCacheList>& reusableDecoderCache() const { return reusableDecoderCache_; }

  std::shared_ptr<Qwen3AudioEncoder> audioEncoder;
  std::shared_ptr<WhisperFeatureExtractor> featureExtractor;
  std::shared_ptr<QuantizedTextModel> textDecoder;
  TextDecoderConfig textConfig;
  bool isLoaded = true;

 private:
  std::shared_ptr<qwen_audio_common::Qwen3Tokenizer> tokenizer_;
  std::map<std::string, std::pair<std::vector<int32_t>, std::vector<int32_t>>> promptTokenCache_;
  std::optional<QuantizedKVCacheList> reusableDecoderCache_;
};

// The part of a decoded reply after the first "<asr_text>", trimmed of
// Unicode space separators and tabs at both ends (line breaks stay); the
// whole text unchanged when there is no marker.
std::string extractTranscript(const std::string& decoded);

}  // namespace qwen_asr
