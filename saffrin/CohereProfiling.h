#pragma once

// The service's boolean switches and the encoder's stage timer.

#include <string>

#include <optional>
#include <string_view>

#include <mlx/mlx.h>

#include "nn/StageHook.h"

namespace saffrin {

// The core's switch syntax over the process environment of the moment: the
// value lower-cased, untrimmed; "1"/"true"/"yes"/"on" -> true,
// "0"/"false"/"no"/"off" -> false; absent or anything else -> defaultValue.
bool cohereEnvFlag(const std::string& name, bool defaultValue);

// SAFFRIN_ENCODER_PROFILE (default off), read once at the first call.
bool cohereEncoderProfileEnabled();

// Seconds on the clock of every stage timing (ostrel::monotonicSeconds: it
// never goes backwards when the wall clock is set); the time base of
// cohereProfileEval's start argument.
double cohereWallClockSeconds();

// Evaluates the array, writes "[saffrin] encoder_profile <stage> <ms>ms" to
// standard error and returns the milliseconds since `started` (seconds).
double cohereProfileEval(const std::string& stage, const mlx::core::array& value, double started);

// The line cohereProfileEval writes, without the line break.
std::string cohereProfileLine(const std::string& stage, double milliseconds);

// The encoder's profile as a stage hook: each reported stage goes through
// cohereProfileEval, timed from construction for the first and from the
// previous line for every later one.
class CohereEncoderProfile : public ostrel::nn::StageHook {
 public:
  CohereEncoderProfile() : started_(cohereWallClockSeconds()) {}
  void stageDone(std::string_view stage, const std::optional<mlx::core::array>& output) override;

 private:
  double started_;
};

}  // namespace saffrin
