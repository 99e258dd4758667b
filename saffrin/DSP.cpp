#include "saffrin/DSP.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "OstrelCore/ASCIIText.h"
#include "OstrelCore/Spectrum.h"
#include "saffrin/SaffrinError.h"

namespace saffrin {

namespace mx = mlx::core;

namespace {

enum class WindowKind { hann, hamming, blackman, bartlett };

// Value n of a symmetric window of `size` samples (size >= 2).
float windowValue(WindowKind kind, int64_t n, int64_t size) {
  const float a = (static_cast<float>(n) * 6.283185f) / static_cast<float>(size - 1);
  switch (kind) {
    case WindowKind::hann:
      return ostrel::hanningValue(n, size);
    case WindowKind::hamming:
      return std::cos(a) * -0.46f + 0.54f;
    case WindowKind::blackman:
      return (std::cos(a) * -0.5f + 0.42f) + std::cos(a + a) * 0.08f;
    case WindowKind::bartlett: {
      const float c = static_cast<float>(size - 1) * 0.5f;
      return 1.0f - std::abs(static_cast<float>(n) - c) / std::max(c, 1.0f);
    }
  }
  return 0.0f;
}

// The first `count` values of the window of `size` samples.
std::vector<float> windowValues(WindowKind kind, int64_t size, int64_t count) {
  if (size < 2) return {1.0f};
  std::vector<float> w(static_cast<size_t>(std::min(size, count)));
  for (size_t n = 0; n < w.size(); ++n) w[n] = windowValue(kind, static_cast<int64_t>(n), size);
  return w;
}

mx::array windowArray(WindowKind kind, int size) {
  std::vector<float> w = windowValues(kind, size, size);
  return mx::array(w.begin(), {static_cast<int>(w.size())}, mx::float32);
}

float hzToMel(float f, MelScale scale, float fMin) {
  if (scale == MelScale::htk) return 2595.0f * std::log10(1.0f + f / 700.0f);
  constexpr float fsp = 66.666664f;
  constexpr float logstep = 0.068751775f;
  const float minLogMel = (1000.0f - fMin) / fsp;
  return f < 1000.0f ? (f - fMin) / fsp : minLogMel + std::log(f / 1000.0f) / logstep;
}

float melToHz(float m, MelScale scale, float fMin) {
  if (scale == MelScale::htk) return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
  constexpr float fsp = 66.666664f;
  constexpr float logstep = 0.068751775f;
  const float minLogMel = (1000.0f - fMin) / fsp;
  return m < minLogMel ? fsp * m + fMin : 1000.0f * std::exp((m - minLogMel) * logstep);
}

// Gathers the array reversed along axis 0.
mx::array reverseArray(const mx::array& a) {
  const int n = a.shape(0);
  std::vector<int32_t> idx(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) idx[static_cast<size_t>(i)] = n - 1 - i;
  return mx::take(a, mx::array(idx.begin(), {n}, mx::int32), 0);
}

}  // namespace

mx::array hanningWindow(int size) { return ostrel::hanningWindow(size); }
mx::array hammingWindow(int size) { return windowArray(WindowKind::hamming, size); }
mx::array blackmanWindow(int size) { return windowArray(WindowKind::blackman, size); }
mx::array bartlettWindow(int size) { return windowArray(WindowKind::bartlett, size); }

mx::array melFilters(int sampleRate, int nFft, int nMels, float fMin, std::optional<float> fMax,
                     const std::optional<std::string>& norm, MelScale melScale) {
  const int bins = nFft / 2 + 1;
  const float top = fMax.value_or(static_cast<float>(sampleRate) * 0.5f);
  const float melMin = hzToMel(fMin, melScale, fMin);
  const float melMax = hzToMel(top, melScale, fMin);
  std::vector<float> h(static_cast<size_t>(nMels) + 2);
  for (int j = 0; j < nMels + 2; ++j) {
    const float p = melMin + ((melMax - melMin) * static_cast<float>(j)) / static_cast<float>(nMels + 1);
    h[static_cast<size_t>(j)] = melToHz(p, melScale, fMin);
  }
  const bool slaneyNorm = norm && *norm == "slaney";
  std::vector<float> weights(static_cast<size_t>(bins) * static_cast<size_t>(nMels), 0.0f);
  for (int i = 0; i < bins; ++i) {
    const float f = (static_cast<float>(sampleRate) * static_cast<float>(i)) / static_cast<float>(nFft);
    for (int j = 0; j < nMels; ++j) {
      const float h0 = h[static_cast<size_t>(j)], h1 = h[static_cast<size_t>(j) + 1], h2 = h[static_cast<size_t>(j) + 2];
      float w = 0.0f;
      if (h0 <= f && f < h1) {
        w = (f - h0) / std::max(h1 - h0, 1e-6f);
      } else if (h1 <= f && f <= h2) {
        w = (h2 - f) / std::max(h2 - h1, 1e-6f);
      }
      if (slaneyNorm) {
        const float d = h2 - h0;
        w *= d <= 1e-6f ? 2000000.0f : 2.0f / d;
      }
      weights[static_cast<size_t>(i) * static_cast<size_t>(nMels) + static_cast<size_t>(j)] = w;
    }
  }
  return mx::array(weights.begin(), {bins, nMels}, mx::float32);
}

std::vector<float> preEmphasis(std::span<const float> samples, float coefficient) {
  std::vector<float> y(samples.begin(), samples.end());
  if (!(coefficient > 0.0f) || y.size() < 2) return y;
  for (size_t i = y.size() - 1; i >= 1; --i) y[i] = samples[i] - coefficient * samples[i - 1];
  return y;
}

mx::array stft(const mx::array& audio, const mx::array& window, int nFft, int hopLength, PadMode padMode) {
  if (nFft < 1 || hopLength < 1) throw std::invalid_argument("stft needs nFft and hopLength of at least 1");
  if (window.ndim() != 1 || window.shape(0) != nFft) {
    throw std::invalid_argument("stft needs a window of nFft samples");
  }
  mx::array x = mx::astype(audio, mx::float32);
  const int n = x.shape(0);
  const int pad = nFft / 2;
  std::vector<mx::array> parts;
  if (padMode == PadMode::zeros) {
    parts = {mx::zeros({pad}, mx::float32), x, mx::zeros({pad}, mx::float32)};
  } else {
    const int frontEnd = std::min(n, pad + 1);
    const int backStart = std::max(n - pad - 1, 0), backEnd = std::max(n - 1, 1);
    if (frontEnd > 1) parts.push_back(reverseArray(mx::slice(x, {1}, {frontEnd})));
    parts.push_back(x);
    if (backEnd > backStart && backEnd <= n) parts.push_back(reverseArray(mx::slice(x, {backStart}, {backEnd})));
  }
  int length = 0;
  for (const auto& p : parts) length += p.shape(0);
  // The frame view must not reach past the data.
  if (length < nFft) parts.push_back(mx::zeros({nFft - length}, mx::float32));
  return ostrel::framedRfft(mx::concatenate(parts, 0), window, nFft, hopLength);
}

mx::array CohereAudioFrontend::makeWindow(const std::string& name, int64_t winLength, int64_t fftLength) {
  const std::string lower = ostrel::lowerASCII(name);
  WindowKind kind = WindowKind::hann;
  if (lower == "hamming") kind = WindowKind::hamming;
  if (lower == "blackman") kind = WindowKind::blackman;
  if (lower == "bartlett") kind = WindowKind::bartlett;

  // Only the first fftLength values of a longer window are ever used.
  std::vector<float> w = windowValues(kind, winLength, fftLength);
  const int64_t built = static_cast<int64_t>(w.size());
  if (built < fftLength) {
    const int64_t d = fftLength - built;
    std::vector<float> framed(static_cast<size_t>(fftLength), 0.0f);
    std::copy(w.begin(), w.end(), framed.begin() + d / 2);
    w = std::move(framed);
  } else {
    w.resize(static_cast<size_t>(fftLength));
  }
  return mx::array(w.begin(), {static_cast<int>(fftLength)}, mx::float32);
}

CohereAudioFrontend::CohereAudioFrontend(const CoherePreprocessorConfig& cfg)
    : config(cfg),
      window(makeWindow(cfg.window, cfg.winLength(), cfg.nFft)),
      filterbank(melFilters(static_cast<int>(cfg.sampleRate), static_cast<int>(cfg.nFft), static_cast<int>(cfg.features),
                            0.0f, std::nullopt, std::string("slaney"), MelScale::slaney)) {}

std::pair<mx::array, int64_t> CohereAudioFrontend::extractFeatures(std::span<const float> samples) const {
  if (samples.empty()) throw SaffrinError::invalidAudio("PCM payload was empty");
  const int nFft = static_cast<int>(config.nFft);
  // The padded signal must fit one 32-bit array dimension.
  if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - nFft)) {
    throw SaffrinError::invalidAudio("a segment of " + std::to_string(samples.size()) + " samples is too long");
  }
  const int n = static_cast<int>(samples.size());
  const int hop = static_cast<int>(config.hopLength());

  const std::vector<float> y = preEmphasis(samples, config.preemph);
  mx::array x(y.begin(), {n}, mx::float32);

  // Huge finite samples overflow the pre-emphasis, the spectrum and the
  // product; clamped, they give the loudest features instead of NaN.
  mx::array spectrum = stft(x, window, nFft, hop, PadMode::zeros);
  mx::array power = ostrel::clampOverflow(mx::astype(mx::square(mx::abs(spectrum)), mx::float32));
  mx::array features = ostrel::clampOverflow(mx::matmul(power, mx::astype(filterbank, power.dtype())));
  if (config.log) features = mx::log(features + mx::array(config.logZeroGuardValue, features.dtype()));

  const int frames = features.shape(0);
  const int64_t valid = std::min<int64_t>(frames, n / std::max(hop, 1));

  if (config.normalize == "per_feature" && valid >= 1) {
    const int v = static_cast<int>(valid);
    const int width = features.shape(1);
    mx::array head = mx::slice(features, {0, 0}, {v, width});
    mx::array mean = mx::mean(head, 0, true);
    mx::array var = mx::sum(mx::square(head - mean), 0, true) / mx::array(static_cast<float>(std::max(v - 1, 1)));
    mx::array stddev = mx::sqrt(var);
    features = (features - mean) / (stddev + mx::array(1e-5f, features.dtype()));
  }

  if (config.padTo >= 1 && frames % config.padTo != 0) {
    const int extra = static_cast<int>(config.padTo - frames % config.padTo);
    features = mx::concatenate(
        {features, mx::full({extra, features.shape(1)}, config.padValue, features.dtype())}, 0);
  }
  return {mx::astype(mx::expand_dims(features, 0), mx::float32), valid};
}

}  // namespace saffrin
