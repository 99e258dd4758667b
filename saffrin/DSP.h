#pragma once

// The log-mel front end of saffrin and its signal-processing pieces: four
// symmetric windows, the mel filter bank, the STFT (zero or reflect padding).
// Window and filter bank are computed once on the CPU in single precision.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

#include "OstrelCore/MelFilterBank.h"
#include "saffrin/CohereModelConfig.h"

namespace saffrin {

using MelScale = ostrel::MelScale;

enum class PadMode { reflect, zeros };

// Symmetric windows of `size` samples, float32; [1.0] for a size below 2.
mlx::core::array hanningWindow(int size);
mlx::core::array hammingWindow(int size);
mlx::core::array blackmanWindow(int size);
mlx::core::array bartlettWindow(int size);

// Triangular mel filters, float32 [nFft/2 + 1, nMels], bin-major; area
// normalised only when norm is "slaney". fMax defaults to sampleRate / 2.
mlx::core::array melFilters(int sampleRate, int nFft, int nMels, float fMin, std::optional<float> fMax,
                            const std::optional<std::string>& norm, MelScale melScale);

// Centred STFT of a one-dimensional signal: nFft/2 samples of padding at
// both ends (zeros, or the signal mirrored without its end samples), frames
// every hopLength samples, each times the window of nFft samples, real FFT:
// complex64 [F, nFft/2 + 1]. A signal too short to fill one frame even once
// extended is completed with zeros at its end. Throws std::invalid_argument
// for hopLength or nFft below 1, or a window that is not nFft samples long.
mlx::core::array stft(const mlx::core::array& audio, const mlx::core::array& window, int nFft, int hopLength,
                      PadMode padMode);

// y[0] = x[0], y[i] = x[i] - coefficient x x[i-1] from the input samples; a
// coefficient that is not positive (or not a number) or fewer than two
// samples leave them unchanged.
std::vector<float> preEmphasis(std::span<const float> samples, float coefficient);

class CohereAudioFrontend {
 public:
  // Expects a configuration that passed CohereModelConfig::validate().
  explicit CohereAudioFrontend(const CoherePreprocessorConfig& config);

  // Features float32 [1, T, features] and the number of valid frames.
  // Throws SaffrinError::invalidAudio("PCM payload was empty") for no samples.
  std::pair<mlx::core::array, int64_t> extractFeatures(std::span<const float> samples) const;

  // The window function named (any case; unknown names are Hann) of
  // winLength samples, centred with zeros in fftLength samples, or its
  // first fftLength samples when it is longer.
  static mlx::core::array makeWindow(const std::string& name, int64_t winLength, int64_t fftLength);

  const CoherePreprocessorConfig config;
  const mlx::core::array window;      // [nFft]
  const mlx::core::array filterbank;  // [nFft/2 + 1, features]
};

}  // namespace saffrin
