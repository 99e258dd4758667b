/*
 * Each lap uses a single clock reading both to close the old lap and to open the next, so
 * consecutive laps leave no gap.
 */
#include "OstrelCore/StageTimer.h"

#include <chrono>

namespace ostrel {

double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double StageTimer::lapSeconds() {
  const double now = monotonicSeconds();
  const double seconds = now - lap_;
  lap_ = now;
  return seconds;
}

void StageTimer::restart() {
  start_ = monotonicSeconds();
  lap_ = start_;
}

}  // namespace ostrel
