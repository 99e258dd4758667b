/*
 * Runs speech transcription as a local HTTP service. main reads the runtime settings, loads and
 * warms the model, marks the service ready and only then starts the server, whose callbacks read
 * that shared state. Each transcription request is checked and decoded first, then takes modelLock
 * for the model run.
 */
#include "lumbrac/Lumbrac.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <mlx/mlx.h>

#include "OstrelCore/AudioPCM.h"
#include "OstrelCore/Console.h"
#include "OstrelCore/HTTPServer.h"
#include "OstrelCore/RuntimeConfig.h"
#include "OstrelCore/StageTimer.h"
#include "OstrelCore/Warmup.h"
#include "lumbrac/CheckpointLoading.h"

namespace lumbrac {

namespace fs = std::filesystem;
namespace mx = mlx::core;

namespace {

// The format must consume exactly one double; text beyond the buffer is cut by snprintf.
std::string secondsLine(const char* format, double seconds) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), format, seconds);
  return buf;
}

// The GPU kernel library is looked up in the working directory; move there
// when it lies beside the executable.
void enterKernelLibraryFolder() {
  auto args = ostrel::processArguments();
  if (args.empty()) return;
  std::error_code ec;
  fs::path program(args.front());
  // A relative program path is resolved against the directory the process was started in, so this
  // has to happen before the move below.
  if (program.is_relative()) program = fs::current_path(ec) / program;
  fs::path folder = program.parent_path();
  if (fs::exists(folder / "default.metallib", ec)) {
    fs::current_path(folder, ec);  // a failure leaves the directory as it was
  }
}

const ostrel::ServiceDefaults kServiceDefaults{"lumbrac", "<dir>", 8140, "parakeet_tdt_q4_mlx"};

}  // namespace

int64_t maxAudioSamples(int64_t sampleRate) { return kMaxAudioSeconds * sampleRate; }

// Four bytes per float32 sample. The extra 3 admit an incomplete last sample, which the division
// by 4 in transcribeHandler leaves out of its count.
uint64_t maxRequestBodyBytes(int64_t sampleRate) {
  return static_cast<uint64_t>(maxAudioSamples(sampleRate)) * 4u + 3u;
}

bool Lumbrac::readiness() { return isReady; }

nlohmann::json Lumbrac::statusObject() {
  return {{"ready", isReady}, {"runtime_mode", runtimeMode}, {"model", "parakeet-tdt-0.6b-v3"}};
}

nlohmann::json Lumbrac::transcribeHandler(const ostrel::HTTPRequest& request) {
  // The local shared_ptr keeps the model alive for the whole request.
  std::shared_ptr<ParakeetTDT> m = model;
  if (!m) throw ostrel::HTTPHandlerError(503, "not ready");
  const int64_t rate = m->config.preprocessor.sample_rate;
  const int64_t samples = static_cast<int64_t>(request.body.size() / 4);
  if (samples > maxAudioSamples(rate)) {
    throw ostrel::HTTPHandlerError(
        413, "audio too long: " + std::to_string(samples) + " samples at " + std::to_string(rate) +
                 " Hz is more than the limit of " + std::to_string(kMaxAudioSeconds / 60) + " minutes");
  }
  mx::array audio = ostrel::loadAudioPCM(request.body);
  // Runs before the lock is taken, so unusable audio is turned away without waiting for another
  // transcription.
  ostrel::requireFiniteSamples({audio.data<float>(), audio.size()});

  ostrel::TranscriptionResult result;
  double start = 0;
  double end = 0;
  {
    // One transcription at a time: the encoder may grow its position table during a call and
    // requires serialised callers.
    std::lock_guard<std::mutex> guard(modelLock);
    // Checked after the wait for the lock, during which the client may have gone.
    request.requireClientConnected();
    // The clock starts once the lock is held, so total_time_ms leaves out queueing time.
    start = ostrel::monotonicSeconds();
    result = m->transcribe(audio);
    end = ostrel::monotonicSeconds();
  }
  nlohmann::json reply = {{"text", result.text},
                          {"total_time_ms", static_cast<int64_t>((end - start) * 1000.0)},
                          {"runtime_mode", runtimeMode}};
  if (m->profileEnabled) reply["profile"] = result.profile.dictionary();
  return reply;
}

void Lumbrac::main() {
  ostrel::HelperRuntimeConfig runtime = ostrel::HelperRuntimeConfig::parse(kServiceDefaults);
  runtimeMode = runtime.runtimeMode;

  // Comes before the model load so that the kernel library can be found when the GPU is first
  // used.
  enterKernelLibraryFolder();

  ostrel::printLine("Loading model from: " + runtime.modelSpec);
  const double loadStart = ostrel::monotonicSeconds();
  model = loadParakeetModel(runtime.modelSpec);
  ostrel::printLine(secondsLine("Model loaded in %.1fs", ostrel::monotonicSeconds() - loadStart));

  std::shared_ptr<ParakeetTDT> m = model;
  auto warmed = ostrel::Warmup::runIfEnabled("LUMBRAC_PREWARM", true, [&] {
    const auto& pre = m->config.preprocessor;
    // One second of silence, or n_fft samples if that is more, to fill at least one analysis
    // frame.
    int n = static_cast<int>(std::max(pre.sample_rate, pre.n_fft));
    (void)m->transcribe(mx::zeros({n}, mx::float32));
    m->prewarmDecodeStep();
  });
  if (warmed) ostrel::printLine(secondsLine("Model prewarmed in %.1fs", *warmed));

  isReady = true;

  ostrel::HTTPServerOptions options;
  options.maxBodyBytes = maxRequestBodyBytes(m->config.preprocessor.sample_rate);
  // Lives for the process: the main thread parks below.
  static ostrel::HelperHTTPServer server(runtime.host, runtime.port, &Lumbrac::readiness, &Lumbrac::statusObject,
                                         &Lumbrac::transcribeHandler, options);
  // model, runtimeMode and isReady are set before this point, so request handlers can read them
  // without taking the lock.
  server.start();
  ostrel::printLine("Listening on " + server.bindDescription());
  ostrel::printLine("ready=true");
  ostrel::parkForever();
}

}  // namespace lumbrac
