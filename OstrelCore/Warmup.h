#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ostrel::Warmup {

// Runs `action` when the switch `envName` (process environment) is on, and
// returns the wall-clock seconds it took; nothing when the switch is off.
std::optional<double> runIfEnabled(const std::string& envName,
                                   bool defaultValue,
                                   const std::function<void()>& action);

}  // namespace ostrel::Warmup
