/*
 * Reads the switch before anything else, so when it is off neither the action nor the clock is
 * touched; an exception from the action reaches the caller and no time is returned.
 */
#include "OstrelCore/Warmup.h"

#include <chrono>

#include "OstrelCore/RuntimeConfig.h"

namespace ostrel::Warmup {

std::optional<double> runIfEnabled(const std::string& envName,
                                   bool defaultValue,
                                   const std::function<void()>& action) {
  if (!RuntimeEnv::flag(envName, defaultValue)) return std::nullopt;
  const auto begin = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace ostrel::Warmup
