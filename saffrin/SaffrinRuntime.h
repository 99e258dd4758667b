#pragma once

// The object behind saffrin's endpoint: the engine, the status object and
// one POST /transcribe, plus the program's start-up.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "OstrelCore/HTTPMessage.h"
#include "OstrelCore/RuntimeConfig.h"
#include "saffrin/SaffrinEngine.h"

namespace saffrin {

inline constexpr int64_t kDefaultMaxTokens = 256;

// "x-max-tokens": an optional sign and decimal digits; absent, empty,
// anything else or a value beyond 64 bits gives 256.
int64_t parseMaxTokensHeader(const std::optional<std::string>& value);

class SaffrinRuntime {
 public:
  SaffrinRuntime(std::string modelDir, std::string runtimeMode,
                 const ostrel::Environment& environment = ostrel::RuntimeEnv::processEnvironment());

  // The status object's thirteen members in their documented order; the
  // endpoint writes them sorted, --describe-only in this order.
  nlohmann::ordered_json statusMembers() const;
  nlohmann::json statusPayload() const { return nlohmann::json(statusMembers()); }
  // 400 for a body that is not float32 PCM or holds non-finite samples;
  // engine failures pass through (500 with their text); ClientDisconnected
  // when the client left while the request waited for the model lock.
  nlohmann::json transcribeAudio(const ostrel::HTTPRequest& request);

  std::string modelDir;
  std::string runtimeMode;
  std::unique_ptr<SaffrinEngine> engine;
  std::mutex lock;
};

// The whole program; returns the exit status (never returns once serving).
int saffrinMain();

}  // namespace saffrin
