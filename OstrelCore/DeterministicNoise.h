#pragma once

#include <cstdint>

namespace ostrel {

// Reproducible weights for the demo model writers: every run writes the same
// folder, so the demos' transcripts are known in advance.
class DeterministicNoise {
 public:
  explicit DeterministicNoise(uint64_t seed) : state_(seed) {}

  // Uniform in [-amplitude, amplitude).
  float next(float amplitude) {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double unit = static_cast<double>(z >> 11) / 9007199254740992.0;  // [0, 1)
    return static_cast<float>((unit * 2.0 - 1.0) * amplitude);
  }

 private:
  uint64_t state_;
};

}  // namespace ostrel
