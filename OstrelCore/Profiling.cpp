/*
 * Renders one transcription's counts and stage times in two forms: a JSON object with whole
 * milliseconds and a single text line with tenths, which log() passes to printErrorLine. A stage
 * of 12.5 ms is thus 13 in the first and 12.5 in the second.
 */
#include "OstrelCore/Profiling.h"

#include <cmath>
#include <cstdio>

#include "OstrelCore/Console.h"

namespace ostrel {

nlohmann::json TranscriptionProfile::dictionary() const {
  // std::llround rounds halves away from zero.
  return nlohmann::json{
      {"audio_samples", audioSamples},
      {"mel_frames", melFrames},
      {"encoder_frames", encoderFrames},
      {"decode_steps", decodeSteps},
      {"emitted_tokens", emittedTokens},
      {"mel_ms", std::llround(melMs)},
      {"encoder_ms", std::llround(encoderMs)},
      {"decode_ms", std::llround(decodeMs)},
      {"total_ms", std::llround(totalMs)},
  };
}

std::string TranscriptionProfile::logLine() const {
  char line[512];
  // snprintf never writes past the buffer and ends it with a NUL. The casts to long long match
  // %lld on platforms where std::int64_t is a plain long.
  std::snprintf(line, sizeof line,
                "profile audio_samples=%lld mel_frames=%lld encoder_frames=%lld decode_steps=%lld "
                "emitted_tokens=%lld mel=%.1fms encoder=%.1fms decode=%.1fms total=%.1fms",
                static_cast<long long>(audioSamples), static_cast<long long>(melFrames),
                static_cast<long long>(encoderFrames), static_cast<long long>(decodeSteps),
                static_cast<long long>(emittedTokens), melMs, encoderMs, decodeMs, totalMs);
  return line;
}

void TranscriptionProfile::log() const { printErrorLine(logLine()); }

}  // namespace ostrel
