#pragma once

namespace ostrel {

// Seconds on the monotonic clock: only differences mean anything, and they
// never go backwards when the wall clock is set.
double monotonicSeconds();

// Times the stages of one piece of work: each lap() gives the time since the
// previous lap (or the start), elapsed() the time since the start.
class StageTimer {
 public:
  StageTimer() : start_(monotonicSeconds()), lap_(start_) {}

  // Seconds since the previous lap, and starts the next one.
  double lapSeconds();
  double lapMs() { return lapSeconds() * 1000.0; }
  // Seconds since construction or restart().
  double elapsedSeconds() const { return monotonicSeconds() - start_; }
  double elapsedMs() const { return elapsedSeconds() * 1000.0; }
  void restart();

 private:
  double start_;
  double lap_;
};

}  // namespace ostrel
