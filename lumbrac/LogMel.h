#pragma once

// Log-mel front end: samples of one request to the features the conformer
// encoder reads.

#include <string>

#include <mlx/mlx.h>

#include "OstrelCore/TensorCache.h"

#include "lumbrac/ParakeetConfig.h"

namespace lumbrac {

// audio: one-dimensional, N samples of element type D (float32 or bfloat16).
// Returns [1, F, features] of type D, F = floor(N / hop) + 1 for an even
// n_fft. Expects a configuration that passed ParakeetConfig::validate().
mlx::core::array logMelSpectrogram(const mlx::core::array& audio,
                                   const ParakeetConfig::PreprocessorConfig& config);

// The filter bank, float32 [nFft/2 + 1, nMels], built once per key.
mlx::core::array cachedMelFilters(int sampleRate, int nFft, int nMels);

// The Hann window of winLength samples centred in nFft samples (uncut when
// winLength >= nFft), float32, built once per key.
mlx::core::array cachedPaddedHanningWindow(int winLength, int nFft);

// Slaney-scale, Slaney-normalised mel filter bank, float32 [nFft/2 + 1, nMels].
mlx::core::array melFilters(int sampleRate, int nFft, int nMels);

// Symmetric Hann window, float32 [size]; [1.0] when size < 2.
mlx::core::array hanningWindow(int size);

// Centred STFT (nFft/2 zeros at both ends), complex64 [F, nFft/2 + 1].
mlx::core::array stft(const mlx::core::array& audio,
                      const mlx::core::array& window,
                      int nFft,
                      int hopLength);

// The process-wide caches behind cachedMelFilters ("16000-512-128") and
// cachedPaddedHanningWindow ("400-512"), created by their first reader.
ostrel::TensorCache<std::string>& melFilterCache();
ostrel::TensorCache<std::string>& hannWindowCache();

}  // namespace lumbrac
