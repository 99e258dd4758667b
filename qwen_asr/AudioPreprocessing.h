#pragma once

// Whisper-style 128-bin log-mel features of 16 kHz mono PCM, one column per
// 10 ms hop, computed on the CPU (the front-end kit's STFT on the engine's
// FFT, the engine's product), plus the resampler that brings other rates to
// 16 kHz (libsoxr).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <mlx/array.h>

namespace qwen_asr {

struct MelFeatures {
  std::vector<float> data;  // mel-major: bin m at frame t is data[m * timeFrames + t]
  int64_t melBins = 0;
  int64_t timeFrames = 0;
};

class WhisperFeatureExtractor {
 public:
  // Builds the window, the FFT plan and the filter bank. A plan that cannot
  // be made ends the process with a fatal message.
  WhisperFeatureExtractor();
  WhisperFeatureExtractor(const WhisperFeatureExtractor&) = delete;
  WhisperFeatureExtractor& operator=(const WhisperFeatureExtractor&) = delete;

  // [128, T] float32 with T = min(floor(N / 160), 120000); fewer than 160
  // samples (or none) give [128, 0].
  mlx::core::array extractFeatures(std::span<const float> samples) const;
  MelFeatures extractFeaturesRaw(std::span<const float> samples) const;
  // The same after converting `sampleRate` to 16000 Hz when it differs.
  mlx::core::array process(std::span<const float> samples, int64_t sampleRate) const;
  MelFeatures processRaw(std::span<const float> samples, int64_t sampleRate) const;

  const int64_t sampleRate = 16000;
  const int64_t nFFT = 400;
  const int64_t hopLength = 160;
  const int64_t nMels = 128;
  const int64_t chunkLength = 30;
  std::optional<std::vector<float>> melFilterbank;   // [128 x 257], filter-major
  std::optional<std::vector<float>> melFilterbankT;  // [257 x 128], bin-major
  std::vector<float> hannWindow;                     // 400 values
  const int64_t paddedFFT = 512;
  const uint32_t log2PaddedFFT = 9;

 private:
  // Kept log-mel values before the final floor and scale, and the maximum
  // over every frame (the dropped last one included).
  struct LogMel {
    std::vector<float> melMajor;
    int64_t frames = 0;
    float maximum = 0;
  };
  LogMel logMel(std::span<const float> samples) const;
  static void finish(std::vector<float>& values, float maximum);

  // The engine's 512-point plan is made (it lives in the engine's plan cache
  // for the whole process).
  bool fftSetup = false;
};

// Converts mono samples from one rate to another; returns the input
// unchanged when the rates are equal, the input is empty, a rate is not
// positive, or the conversion fails or yields nothing.
std::vector<float> resampleAudio(std::span<const float> samples, int64_t from, int64_t to);

}  // namespace qwen_asr
