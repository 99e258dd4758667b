#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrel {

// Counts and wall times (milliseconds) of one transcription's stages.
struct TranscriptionProfile {
  std::int64_t audioSamples = 0;
  std::int64_t melFrames = 0;
  std::int64_t encoderFrames = 0;
  std::int64_t decodeSteps = 0;
  std::int64_t emittedTokens = 0;
  double melMs = 0;
  double encoderMs = 0;
  double decodeMs = 0;
  double totalMs = 0;

  // "audio_samples" ... "total_ms", times rounded to whole milliseconds.
  nlohmann::json dictionary() const;
  // The "profile audio_samples=..." line, as written by log().
  std::string logLine() const;
  // Writes logLine() to standard error.
  void log() const;
};

struct TranscriptionResult {
  std::string text;
  TranscriptionProfile profile;
};

}  // namespace ostrel
