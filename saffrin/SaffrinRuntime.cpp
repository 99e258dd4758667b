/*
 * Starts the service and answers its requests. Start-up changes to the program's folder, parses
 * the configuration, builds the runtime, which loads the engine, and then either prints the status
 * or warms the engine and serves. A transcription request has its headers and body decoded first
 * and then waits for the one lock that guards the engine. Status replies are built from the loaded
 * engine's fields without that lock.
 */
#include "saffrin/SaffrinRuntime.h"

#include <filesystem>

#include "OstrelCore/ASCIIText.h"
#include "OstrelCore/AudioPCM.h"
#include "OstrelCore/Console.h"
#include "OstrelCore/DecimalValue.h"
#include "OstrelCore/EnginePreparation.h"
#include "OstrelCore/HTTPServer.h"
#include "OstrelCore/JSONResponse.h"

namespace saffrin {

namespace fs = std::filesystem;

namespace {

const ostrel::ServiceDefaults kServiceDefaults{"saffrin", "<dir-or-repo>", 8120, "fp16_mlx", true};

std::optional<std::string> header(const ostrel::HTTPRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  if (it == request.headers.end()) return std::nullopt;
  return it->second;
}

// Whatever lies beside the executable is found from the working directory.
void enterExecutableFolder() {
  auto args = ostrel::processArguments();
  if (args.empty() || args.front().empty()) return;
  std::error_code ec;
  fs::path program(args.front());
  // A relative program path is resolved before the directory changes: "./bin/saffrin" started in
  // /srv becomes /srv/bin/saffrin, so the process moves to /srv/bin.
  if (program.is_relative()) program = fs::current_path(ec) / program;
  program = program.lexically_normal();
  fs::current_path(program.parent_path(), ec);  // a failure leaves the directory as it was
}

// What the first request would otherwise set up in the engine: the product
// kernels, the code for the filter-bank product and the transform plan.
void prepareEngineFor(const SaffrinEngine& engine) {
  // The shapes come from the loaded configuration, so this has to run after the engine is built.
  const CoherePreprocessorConfig& pre = engine.config.preprocessor;
  ostrel::prepareEngine(
      ostrel::EnginePreparation::frontEnd(pre.sampleRate, pre.hopLength(), pre.nFft, pre.features));
}

}  // namespace

int64_t parseMaxTokensHeader(const std::optional<std::string>& value) {
  if (!value) return kDefaultMaxTokens;
  // Zero and negative numbers parse and are passed on unchanged; the engine then decodes no tokens
  // and the text stays empty.
  return ostrel::parseDecimalInteger(*value).value_or(kDefaultMaxTokens);
}

// The parameter modelDir is already moved from when the engine is built, so the member is read
// through this->. That depends on modelDir being declared before engine in the class.
SaffrinRuntime::SaffrinRuntime(std::string modelDir, std::string runtimeMode, const ostrel::Environment& environment)
    : modelDir(std::move(modelDir)),
      runtimeMode(std::move(runtimeMode)),
      engine(std::make_unique<SaffrinEngine>(this->modelDir, environment)) {}

nlohmann::ordered_json SaffrinRuntime::statusMembers() const {
  // The readiness values are constants because the constructor loads the engine completely or
  // throws, so no runtime object exists in a half-loaded state.
  return {{"status", "ok"},
          {"runtime_kind", "saffrin"},
          {"runtime_mode", runtimeMode},
          {"runtime_phase", "ready"},
          {"ready", true},
          {"low_latency_ready", true},
          {"model_dir", engine->modelDirectory.string()},
          {"sample_rate", engine->config.sampleRate},
          {"supported_languages", engine->config.supportedLanguages},
          {"pointwise_linearized", engine->config.codexPointwiseLinearized},
          {"quantized_module_count", engine->quantizedModuleCount},
          {"inference_dtype", cohereDTypeName(engine->inferenceDType)},
          {"message", "The Cohere Transcribe runtime is loaded and ready."}};
}

nlohmann::json SaffrinRuntime::transcribeAudio(const ostrel::HTTPRequest& request) {
  const int64_t maxTokens = parseMaxTokensHeader(header(request, "x-max-tokens"));
  const std::string language = header(request, "x-language").value_or("en");
  // Punctuation is turned off by "false" in any letter case; other values, such as "0" or "no",
  // leave it on.
  const bool punctuation = ostrel::lowerASCII(header(request, "x-punctuation").value_or("true")) != "false";

  // Decoding happens before the lock is taken, so a malformed body is refused without waiting for
  // a running transcription.
  const std::vector<float> samples = ostrel::decodeRequestSamples(request.body);

  std::lock_guard<std::mutex> guard(lock);
  // Checked once the lock is held, since the wait may have been long and a departed client's audio
  // would cost a full model run.
  request.requireClientConnected();
  CohereTranscriptionResult result = engine->transcribePCM(samples, language, punctuation, maxTokens);
  nlohmann::json reply = {{"text", result.text},
                          {"token_ids", result.tokenIds},
                          {"total_time_ms", result.totalTimeMs},
                          {"segment_count", result.segmentCount},
                          {"audio_seconds", result.audioSeconds}};
  if (engine->profileEnabled) reply["profile"] = result.profile.dictionary();
  return reply;
}

int saffrinMain() {
  enterExecutableFolder();
  try {
    const ostrel::HelperRuntimeConfig parsed = ostrel::HelperRuntimeConfig::parse(kServiceDefaults);
    bool describeOnly = false;
    for (const auto& a : ostrel::processArguments()) describeOnly = describeOnly || a == "--describe-only";

    // Lives for the process: the endpoint calls into it until the end.
    static std::unique_ptr<SaffrinRuntime> runtime;
    // Loading happens here, before the port is opened; a failure ends in the handlers below with
    // status 1.
    runtime = std::make_unique<SaffrinRuntime>(parsed.modelSpec, parsed.runtimeMode);
    if (describeOnly) {
      ostrel::printLine(ostrel::writePrettyJSON(runtime->statusMembers()));
      return 0;
    }
    prepareEngineFor(*runtime->engine);
    ostrel::printLine("[saffrin] model=" + parsed.modelSpec + " runtime_mode=" + parsed.runtimeMode);
    // The handlers capture this plain pointer, which stays valid because both the runtime and the
    // server are static.
    SaffrinRuntime* r = runtime.get();
    static ostrel::HelperHTTPServer server(
        parsed.host, parsed.port, [] { return true; }, [r] { return r->statusPayload(); },
        [r](const ostrel::HTTPRequest& request) { return r->transcribeAudio(request); });
    server.start();
    ostrel::printLine("[saffrin] Ready on " + server.bindDescription());
  } catch (const std::exception& e) {
    ostrel::printErrorLine(std::string("[saffrin] ") + e.what());
    return 1;
  } catch (...) {
    ostrel::printErrorLine("[saffrin] unknown error");
    return 1;
  }
  // Keeps the main thread here while the server works; this call does not return, so the function
  // needs no return value after it.
  ostrel::parkForever();
}

}  // namespace saffrin
