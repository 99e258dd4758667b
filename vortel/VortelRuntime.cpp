/*
 * Loads a speech recognition model and answers status and transcription requests over HTTP. The
 * entry point parses the arguments, builds the runtime on a separate thread, optionally warms the
 * model up, then starts the server and parks the main thread. A transcription validates its input
 * first and then runs the model under the runtime's lock, while status reads take no lock. That
 * split relies on the warm-up being finished before the server starts.
 */
#include "vortel/VortelRuntime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <thread>

#include "OstrelCore/AudioPCM.h"
#include "OstrelCore/Console.h"
#include "OstrelCore/DecimalValue.h"
#include "OstrelCore/EnginePreparation.h"
#include "OstrelCore/HTTPServer.h"
#include "OstrelCore/JSONResponse.h"
#include "OstrelCore/ModelCacheLookup.h"
#include "OstrelCore/RuntimeConfig.h"
#include "OstrelCore/StageTimer.h"
#include "OstrelCore/UnicodeText.h"
#include "OstrelCore/Warmup.h"
#include "nn/Checkpoint.h"
#include "qwen_asr/ModelLoading.h"

namespace vortel {

namespace fs = std::filesystem;

namespace {

const ostrel::ServiceDefaults kServiceDefaults{"vortel", "<repo-id-or-dir>", 8130, "qwen3_asr_4bit_mlx", true};

std::string formatted(const char* format, double value) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), format, value);
  return buf;
}

// Whole milliseconds as a real, halves away from zero.
double roundedMs(double ms) { return std::round(ms); }

std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// An optional sign and digits only.
bool hasDecimalForm(const std::string& text) {
  // Skips a leading sign, so "+" alone leaves nothing to read and fails just as empty text does.
  size_t i = text.empty() ? 0 : (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Text that is no decimal number falls back to the default, but a decimal one out of range is an
// error: "abc" gives the default, while "0" gives a 400.
int readMaxTokens(const ostrel::HTTPRequest& request) {
  auto it = request.headers.find("x-max-tokens");
  if (it == request.headers.end() || !hasDecimalForm(it->second)) return kDefaultMaxTokens;
  const std::optional<std::int64_t> value = ostrel::parseDecimalInteger(it->second);
  if (!value || *value < 1 || *value > kMaxTokensLimit) {
    throw ostrel::HTTPHandlerError(400, "x-max-tokens must be between 1 and " + std::to_string(kMaxTokensLimit));
  }
  return static_cast<int>(*value);
}

// The length limit counts bytes, not characters, and applies before trimming. A missing header is
// passed on as no value, which normalizeLanguage turns into English.
std::optional<std::string> readLanguageHeader(const ostrel::HTTPRequest& request) {
  auto it = request.headers.find("x-language");
  if (it == request.headers.end()) return std::nullopt;
  if (it->second.size() > kMaxLanguageBytes) {
    throw ostrel::HTTPHandlerError(400, "x-language must be at most " + std::to_string(kMaxLanguageBytes) + " bytes");
  }
  if (!ostrel::isValidUTF8(it->second)) throw ostrel::HTTPHandlerError(400, "x-language must be UTF-8 text");
  return it->second;
}

// A request's intermediates are a few tens of megabytes at a time (the
// encoder and the prefill work in pieces), so freed buffers beyond this are
// only memory held on top of the key/value caches of a long request.
constexpr size_t kEngineCacheBytes = size_t{128} << 20;
// Written at start-up for the first request's fresh buffers and its
// key/value caches (32 MB for a short clip), which are kept afterwards.
constexpr size_t kPrefaultBytes = size_t{128} << 20;

// The product library generates its code for a kind of product at its first
// use: the filter bank's happens here, on made-up operands, instead of inside
// the first request.
ostrel::EnginePreparation enginePreparation(const qwen_asr::Qwen3ASRModel& model) {
  const qwen_asr::WhisperFeatureExtractor& fe = *model.featureExtractor;
  ostrel::EnginePreparation p =
      ostrel::EnginePreparation::frontEnd(fe.sampleRate, fe.hopLength, fe.paddedFFT, fe.nMels);
  p.prefaultBytes = kPrefaultBytes;
  return p;
}

}  // namespace

// Four bytes per float32 sample. The three extra bytes admit a clip of the largest size with an
// incomplete sample after it, while one more whole sample goes over the limit.
std::uint64_t maxRequestBodyBytes() { return static_cast<std::uint64_t>(kMaxAudioSamples) * 4u + 3u; }

// Wraps an already loaded model. Both environment variables are read here once, so later changes
// to them do not affect this runtime.
VortelRuntime::VortelRuntime(std::string modelSpec, std::string runtimeMode,
                             std::shared_ptr<qwen_asr::Qwen3ASRModel> model, double loadTimeMs,
                             bool denseLMHeadEnabled, std::optional<double> denseLMHeadPrepareMs)
    : modelSpec(std::move(modelSpec)),
      runtimeMode(std::move(runtimeMode)),
      cacheRoot(environmentValue("QWEN3_CACHE_DIR")),
      loadTimeMs(loadTimeMs),
      denseLMHeadEnabled(denseLMHeadEnabled),
      denseLMHeadPrepareMs(denseLMHeadPrepareMs),
      profileEnabled(ostrel::RuntimeEnv::flag("VORTEL_PROFILE", false)),
      model(std::move(model)) {}

std::shared_ptr<VortelRuntime> VortelRuntime::create(const std::string& modelSpec, const std::string& runtimeMode) {
  const double t0 = ostrel::monotonicSeconds();
  // Set before loading, so buffers freed while the model loads fall under the cap too.
  mlx::core::set_cache_limit(kEngineCacheBytes);
  auto progress = [](double fraction, const std::string& message) {
    ostrel::printLine("[vortel] " + message + " (" + std::to_string(static_cast<int>(fraction * 100)) + "%)");
  };
  const std::string expanded = ostrel::expandTilde(modelSpec);
  std::error_code ec;
  std::shared_ptr<qwen_asr::Qwen3ASRModel> model;
  // symlink_status does not follow a link, so a dangling one still counts as a local path and is
  // not mistaken for a repository id.
  if (fs::exists(fs::symlink_status(expanded, ec))) {
    model = qwen_asr::Qwen3ASRModel::fromLocalDirectory(expanded, qwen_asr::modelNameOf(expanded), progress);
  } else {
    model = qwen_asr::Qwen3ASRModel::fromPretrained(modelSpec, progress);
  }
  const bool dense = ostrel::RuntimeEnv::flag("VORTEL_DENSE_LM_HEAD", false);
  std::optional<double> denseMs;
  if (dense) {
    const double start = ostrel::monotonicSeconds();
    model->prepareDenseLMHead();
    denseMs = (ostrel::monotonicSeconds() - start) * 1000;
    ostrel::printLine(formatted("[vortel] Dense LM head prepared in %.0fms", *denseMs));
  }
  // After the dense head, whose buffers are no request's.
  ostrel::prepareEngine(enginePreparation(*model));
  // Covers the dense head and the engine preparation as well as the load, but not the warm-up,
  // which runs later.
  const double loadMs = (ostrel::monotonicSeconds() - t0) * 1000;
  return std::make_shared<VortelRuntime>(modelSpec, runtimeMode, std::move(model), loadMs, dense, denseMs);
}

// Takes no lock, so it answers during a long transcription. What it reads is set by the
// constructor, apart from the warm-up time, which has to be written before the server starts.
nlohmann::json VortelRuntime::statusPayload() const {
  nlohmann::json status = {
      {"status", "ok"},
      {"runtime_kind", "vortel"},
      {"runtime_mode", runtimeMode},
      {"runtime_phase", "ready"},
      {"ready", true},
      {"low_latency_ready", true},
      {"model_spec", modelSpec},
      {"cache_root", cacheRoot.value_or("")},
      {"sample_rate", kSampleRate},
      {"load_time_ms", roundedMs(loadTimeMs)},
      {"dense_lm_head", denseLMHeadEnabled},
      {"message", "The Qwen3-ASR runtime is loaded and ready."},
  };
  if (denseLMHeadPrepareMs) status["dense_lm_head_prepare_ms"] = roundedMs(*denseLMHeadPrepareMs);
  if (warmupTimeMs) status["warmup_time_ms"] = roundedMs(*warmupTimeMs);
  return status;
}

// No value means no language hint, which happens for auto names alone; missing or blank input
// means English. " EN " is trimmed, lower-cased to "en" and found in the table as "English".
std::optional<std::string> VortelRuntime::normalizeLanguage(const std::optional<std::string>& raw) {
  const std::string trimmed = raw ? ostrel::trimWhitespaceAndNewlines(*raw) : "";
  if (trimmed.empty()) return "English";
  // Full Unicode lower-casing: the Kelvin sign and "o" read as "ko".
  const std::string lower = ostrel::lowercased(trimmed);
  // Built once, on first use. Names must be in lower case here, since they are compared with the
  // lower-cased input.
  static const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{"en", "english"}, "English"},          {{"zh", "chinese", "mandarin"}, "Chinese"},
      {{"ja", "japanese"}, "Japanese"},        {{"ko", "korean"}, "Korean"},
      {{"de", "german"}, "German"},            {{"es", "spanish"}, "Spanish"},
      {{"fr", "french"}, "French"},            {{"it", "italian"}, "Italian"},
      {{"pt", "portuguese"}, "Portuguese"},    {{"ru", "russian"}, "Russian"},
  };
  if (lower == "auto" || lower == "autodetect") return std::nullopt;
  for (const auto& [names, name] : table) {
    for (const std::string& n : names) {
      if (lower == n) return name;
    }
  }
  return trimmed;
}

// Checks the body and headers before taking the lock, so a bad request gets its error at once even
// while another transcription runs.
nlohmann::json VortelRuntime::transcribeAudio(const ostrel::HTTPRequest& request) {
  const std::vector<float> samples = ostrel::decodeRequestSamples(request.body);
  if (static_cast<int64_t>(samples.size()) < kMinAudioSamples) {
    throw ostrel::HTTPHandlerError(400, "audio too short: " + std::to_string(samples.size()) +
                                            " samples; at least 160 (10 ms at 16000 Hz) are needed");
  }
  const int maxTokens = readMaxTokens(request);
  const std::optional<std::string> language = normalizeLanguage(readLanguageHeader(request));

  qwen_asr::Qwen3ASRTranscription result;
  double elapsedMs = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    // A client that left while its request queued costs no model time.
    request.requireClientConnected();
    // Started after the lock is held, so total_time_ms leaves out the time spent queued.
    const double t0 = ostrel::monotonicSeconds();
    result = model->transcribeDetailed(samples, kSampleRate, language, maxTokens);
    elapsedMs = (ostrel::monotonicSeconds() - t0) * 1000;
  }
  nlohmann::json reply = {
      {"text", result.text},
      {"token_ids", nlohmann::json::array()},
      {"total_time_ms", elapsedMs},
      {"audio_seconds", static_cast<double>(samples.size()) / 16000.0},
      {"language_hint", language.value_or("")},
  };
  if (profileEnabled) reply["profile"] = result.profile.dictionary();
  return reply;
}

// Calls the model without the lock and writes warmupTimeMs unguarded, so it must finish before
// requests are served. The input is one second of silence, 16000 zero samples.
std::optional<double> VortelRuntime::prewarmIfEnabled() {
  auto seconds = ostrel::Warmup::runIfEnabled("VORTEL_PREWARM", false, [&] {
    (void)model->transcribe(std::vector<float>(16000, 0.0f), kSampleRate, std::string("English"), 16);
  });
  if (seconds) {
    warmupTimeMs = *seconds * 1000;
    ostrel::printLine(formatted("[vortel] Model prewarmed in %.1fs", *seconds));
  }
  return seconds;
}

namespace {

// The hand-over from the loading thread to the main thread.
struct RuntimeLoadBox {
  std::shared_ptr<VortelRuntime> runtime;
  // Set only for a std::exception. Anything else thrown leaves both fields empty, which runVortel
  // reports as an unknown failure.
  std::optional<std::string> error;
};

}  // namespace

// Returns 2 for bad arguments, 1 when loading or starting fails and 0 after a describe-only run.
// Once the server is up it does not return.
int runVortel(const std::vector<std::string>& arguments) {
  ostrel::HelperRuntimeConfig config;
  try {
    config = ostrel::HelperRuntimeConfig::parse(arguments, kServiceDefaults);
  } catch (const ostrel::HelperRuntimeError& e) {
    ostrel::printErrorLine(e.description());
    return 2;
  }
  bool describeOnly = false;
  for (const std::string& a : arguments) describeOnly = describeOnly || a == "--describe-only";

  // Needs no mutex: the loader writes it before releasing the semaphore, and this thread reads it
  // after acquiring.
  RuntimeLoadBox box;
  std::binary_semaphore loaded(0);
  // The thread catches everything because an exception leaving it would end the process. Its
  // captured references stay valid since it is joined before this function goes on.
  std::thread loader([&] {
    try {
      box.runtime = VortelRuntime::create(config.modelSpec, config.runtimeMode);
    } catch (const std::exception& e) {
      box.error = ostrel::nn::isAllocationFailure(e)
                      ? "Not enough memory to load the model from " + config.modelSpec + ": " + e.what()
                      : std::string(e.what());
    } catch (...) {
    }
    // Reached on success and after either catch; without it the main thread would wait forever.
    loaded.release();
  });
  loaded.acquire();
  loader.join();
  if (box.error) {
    ostrel::printErrorLine("[vortel] " + *box.error);
    return 1;
  }
  if (!box.runtime) {
    ostrel::printErrorLine("[vortel] Runtime failed to initialize for unknown reasons");
    return 1;
  }
  std::shared_ptr<VortelRuntime> runtime = box.runtime;
  try {
    if (describeOnly) {
      ostrel::printLine(ostrel::writePrettyJSON(nlohmann::ordered_json(runtime->statusPayload())));
      return 0;
    }
    runtime->prewarmIfEnabled();
    ostrel::HTTPServerOptions options;
    options.maxBodyBytes = maxRequestBodyBytes();
    // Lives for the process: the main thread parks below.
    static std::unique_ptr<ostrel::HelperHTTPServer> server;
    // The callbacks hold the shared pointer by value, so the runtime lives as long as they do.
    server = std::make_unique<ostrel::HelperHTTPServer>(
        config.host, config.port, [] { return true; }, [runtime] { return runtime->statusPayload(); },
        [runtime](const ostrel::HTTPRequest& request) { return runtime->transcribeAudio(request); }, options);
    server->start();
    ostrel::printLine("[vortel] Ready on " + server->bindDescription());
  } catch (const std::exception& e) {
    ostrel::printErrorLine("[vortel] " + std::string(e.what()));
    return 1;
  }
  ostrel::parkForever();
}

}  // namespace vortel
