#pragma once

// The lumbrac program: start-up, and the readiness, status and
// transcription functions handed to the endpoint.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "OstrelCore/HTTPMessage.h"
#include "lumbrac/ParakeetTDT.h"

namespace lumbrac {

// The longest audio one request may carry.
inline constexpr int64_t kMaxAudioSeconds = 20 * 60;

// Samples in kMaxAudioSeconds at this rate.
int64_t maxAudioSamples(int64_t sampleRate);
// The request body cap that matches: whole samples plus the 1 to 3 trailing
// bytes that are ignored.
uint64_t maxRequestBodyBytes(int64_t sampleRate);

class Lumbrac {
 public:
  // The whole start-up; after the ready lines it never returns. Throws on a
  // bad command line (the usage text), a failed load or a failed listen.
  static void main();

  static bool readiness();
  static nlohmann::json statusObject();
  // Reads only the body. 503 before a model exists, 413 for audio longer
  // than kMaxAudioSeconds and 400 for a NaN or infinite sample (checked
  // before the model lock is taken); ClientDisconnected when the client
  // left while the request waited for the lock.
  static nlohmann::json transcribeHandler(const ostrel::HTTPRequest& request);

  static inline bool isReady = false;
  static inline std::string runtimeMode;
  static inline std::shared_ptr<ParakeetTDT> model;
  static inline std::mutex modelLock;
};

}  // namespace lumbrac
