/*
 * Times the encoder stage by stage: the stage hook hands each output to the evaluation helper,
 * which forces it, reads the clock and writes one line to standard error.
 */
#include "saffrin/CohereProfiling.h"

#include <cstdio>

#include "OstrelCore/Console.h"
#include "OstrelCore/RuntimeConfig.h"
#include "OstrelCore/StageTimer.h"

namespace saffrin {

bool cohereEnvFlag(const std::string& name, bool defaultValue) {
  return ostrel::RuntimeEnv::flag(name, defaultValue);
}

bool cohereEncoderProfileEnabled() {
  // A function-local static: initialised once, thread-safe.
  static const bool enabled = cohereEnvFlag("SAFFRIN_ENCODER_PROFILE", false);
  return enabled;
}

double cohereWallClockSeconds() { return ostrel::monotonicSeconds(); }

std::string cohereProfileLine(const std::string& stage, double milliseconds) {
  char ms[64];
  std::snprintf(ms, sizeof ms, "%.1f", milliseconds);
  return "[saffrin] encoder_profile " + stage + " " + ms + "ms";
}

double cohereProfileEval(const std::string& stage, const mlx::core::array& value, double started) {
  // MLX arrays are lazy, so without this the clock would cover only the building of the graph, not
  // its computation.
  mlx::core::eval(value);
  const double ms = (cohereWallClockSeconds() - started) * 1000.0;
  ostrel::printErrorLine(cohereProfileLine(stage, ms));
  return ms;
}

void CohereEncoderProfile::stageDone(std::string_view stage, const std::optional<mlx::core::array>& output) {
  cohereProfileEval(std::string(stage), output.value(), started_);
  // Read again after the line is written, so printing is not charged to the next stage.
  started_ = cohereWallClockSeconds();
}

}  // namespace saffrin
