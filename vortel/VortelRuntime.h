#pragma once

// The vortel program: start-up, and the runtime object behind the endpoint
// that owns the loaded Qwen3-ASR model and answers POST /transcribe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OstrelCore/HTTPMessage.h"
#include "qwen_asr/Qwen3ASR.h"

namespace vortel {

inline constexpr int kSampleRate = 16000;
// The largest x-max-tokens a request may ask for. The key/value buffers are
// sized from it, so it bounds one request's memory.
inline constexpr int64_t kMaxTokensLimit = 4096;
inline constexpr int kDefaultMaxTokens = 256;
// Fewer samples give no feature frame.
inline constexpr int64_t kMinAudioSamples = 160;
// 20 minutes; longer bodies are refused by the endpoint's body limit.
inline constexpr int64_t kMaxAudioSamples = 20LL * 60 * kSampleRate;
// An x-language value longer than this is no language name.
inline constexpr size_t kMaxLanguageBytes = 64;

// The request body cap: whole samples of kMaxAudioSamples plus the 1 to 3
// trailing bytes of a body that is not whole samples (refused as such).
std::uint64_t maxRequestBodyBytes();

class VortelRuntime {
 public:
  // Loads the model (a folder when anything exists at the path, else a
  // repository id in the local caches), prints progress, and prepares the
  // dense head when VORTEL_DENSE_LM_HEAD is on. Throws the load's error.
  static std::shared_ptr<VortelRuntime> create(const std::string& modelSpec, const std::string& runtimeMode);
  // For tests: a runtime over a model already loaded.
  VortelRuntime(std::string modelSpec, std::string runtimeMode, std::shared_ptr<qwen_asr::Qwen3ASRModel> model,
                double loadTimeMs, bool denseLMHeadEnabled, std::optional<double> denseLMHeadPrepareMs);

  nlohmann::json statusPayload() const;
  // One transcription; HTTPHandlerError 400 for a body, header or audio
  // length the model cannot take (checked before the model lock).
  nlohmann::json transcribeAudio(const ostrel::HTTPRequest& request);
  // The start-up warm-up when VORTEL_PREWARM is on: its seconds.
  std::optional<double> prewarmIfEnabled();

  // The language table: nothing for automatic detection.
  static std::optional<std::string> normalizeLanguage(const std::optional<std::string>& raw);

  const std::string modelSpec;
  const std::string runtimeMode;
  const std::optional<std::string> cacheRoot;
  const double loadTimeMs;
  const bool denseLMHeadEnabled;
  const std::optional<double> denseLMHeadPrepareMs;
  const bool profileEnabled;
  std::optional<double> warmupTimeMs;
  const std::shared_ptr<qwen_asr::Qwen3ASRModel> model;
  std::mutex lock;
};

// The whole program; returns the exit status (after --describe-only or a
// start-up failure) or never returns once it serves.
int runVortel(const std::vector<std::string>& arguments);

}  // namespace vortel
