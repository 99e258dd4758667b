/*
 * Turns raw samples into normalised log-mel features. logMelSpectrogram runs the whole chain:
 * pre-emphasis, windowed STFT, power, mel projection, logarithm and optional per-feature
 * normalisation. The window and the filter bank depend only on configuration numbers, so both come
 * from process-wide caches and are converted to the audio's element type on use.
 */
#include "lumbrac/LogMel.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "OstrelCore/MelFilterBank.h"
#include "OstrelCore/Spectrum.h"
#include "OstrelCore/Windows.h"

namespace lumbrac {

namespace mx = mlx::core;

namespace {

// The Slaney constants with the single-precision quotient 1000 / (200/3) as
// the break point both ways.
constexpr float kFSp = ostrel::kSlaneyHzPerMel;
constexpr float kLogStep = ostrel::kSlaneyLogStep;
constexpr float kMinLogMel = 15.000001f;
constexpr float kMinLogHz = 1000.0f;

}  // namespace

// A function-local static is constructed on first use, and C++ makes that initialisation
// thread-safe.
ostrel::TensorCache<std::string>& melFilterCache() {
  static ostrel::TensorCache<std::string> cache;
  return cache;
}

ostrel::TensorCache<std::string>& hannWindowCache() {
  static ostrel::TensorCache<std::string> cache;
  return cache;
}

mx::array hanningWindow(int size) { return ostrel::windowArray(ostrel::WindowKind::hann, size); }

// Both lengths belong in the key because the same window is padded differently for another frame
// size.
mx::array cachedPaddedHanningWindow(int winLength, int nFft) {
  std::string key = std::to_string(winLength) + "-" + std::to_string(nFft);
  return hannWindowCache().value(key, true, [&] {
    // A window longer than the frame stays uncut.
    const std::vector<float> w =
        ostrel::centredInFrame(ostrel::windowValues(ostrel::WindowKind::hann, winLength, winLength), nFft);
    return mx::array(w.begin(), {static_cast<int>(w.size())}, mx::float32);
  });
}

mx::array melFilters(int sampleRate, int nFft, int nMels) {
  const int bins = nFft / 2 + 1;
  mx::array fft = mx::linspace(0.0, static_cast<double>(sampleRate / 2), bins, mx::float32);

  const float fMax = static_cast<float>(sampleRate) * 0.5f;
  // Linear below 1000 Hz, logarithmic above: at 16000 Hz sampling, fMax is 8000 and takes the
  // logarithmic branch.
  const float melMax = fMax < kMinLogHz ? fMax / kFSp : std::log(fMax / kMinLogHz) / kLogStep + kMinLogMel;

  // Each triangle spans three neighbouring points, so nMels filters need nMels + 2 edges, for
  // example 130 for 128.
  mx::array mels = mx::linspace(0.0, static_cast<double>(melMax), nMels + 2, mx::float32);
  mx::array hz = mx::where(mels >= kMinLogMel,
                           kMinLogHz * mx::exp(kLogStep * (mels - kMinLogMel)),
                           kFSp * mels);
  // MLX is lazy; the values must be computed before data() is read below.
  mx::eval(fft, hz);
  // The triangles min(rising, falling) clipped at 0, times 2 / (h[j+2] - h[j]).
  const std::vector<float> weights =
      ostrel::melTriangles(std::vector<float>(fft.data<float>(), fft.data<float>() + bins),
                           std::vector<float>(hz.data<float>(), hz.data<float>() + nMels + 2), true);
  return mx::array(weights.begin(), {bins, nMels}, mx::float32);
}

mx::array cachedMelFilters(int sampleRate, int nFft, int nMels) {
  std::string key = std::to_string(sampleRate) + "-" + std::to_string(nFft) + "-" + std::to_string(nMels);
  return melFilterCache().value(key, true, [&] { return melFilters(sampleRate, nFft, nMels); });
}

mx::array stft(const mx::array& audio, const mx::array& window, int nFft, int hopLength) {
  return ostrel::zeroPaddedStft(audio, window, nFft, hopLength);
}

mx::array logMelSpectrogram(const mx::array& audio, const ParakeetConfig::PreprocessorConfig& config) {
  const mx::Dtype dtype = audio.dtype();
  const int sampleRate = static_cast<int>(config.sample_rate);
  const int nFft = static_cast<int>(config.n_fft);
  const int nMels = static_cast<int>(config.features);
  const int winLength = static_cast<int>(config.winLength());
  const int hopLength = static_cast<int>(config.hopLength());

  // Pre-emphasis; an explicit coefficient that is not positive (or NaN) turns it off.
  mx::array x = audio;
  const double p = config.preemphasis();
  const int n = audio.shape(0);
  // The negated comparison also catches NaN, for which `> 0` is false. A single sample has no
  // predecessor and is left as it is.
  if (!(config.preemph && !(*config.preemph > 0.0)) && n > 1) {
    mx::array head = mx::slice(audio, {0}, {1});
    // y[i] = x[i] - p * x[i - 1]; the first sample is kept so the length stays n.
    mx::array rest = mx::slice(audio, {1}, {n}) - static_cast<float>(p) * mx::slice(audio, {0}, {n - 1});
    x = mx::concatenate({head, rest}, 0);
  }

  mx::array window = cachedPaddedHanningWindow(winLength, nFft);
  mx::array spectrum = stft(x, window, nFft, hopLength);
  // Huge finite samples overflow the spectrum and the product; clamped,
  // they give the loudest features instead of NaN.
  mx::array power = ostrel::clampOverflow(mx::astype(mx::square(mx::abs(spectrum)), dtype));
  mx::array filters = mx::astype(cachedMelFilters(sampleRate, nFft, nMels), dtype);

  // [F, bins] x [bins, features]: one matrix product for all frames.
  mx::array energies = ostrel::clampOverflow(mx::matmul(power, filters));
  // Keeps silence finite: zero energy becomes ln(2^-24), about -16.6, instead of minus infinity.
  mx::array logMel = mx::log(energies + ostrel::SharedTensorCache::scalar(0x1p-24f, dtype, "log_guard"));

  if (config.normalize == "per_feature") {
    const int frames = logMel.shape(0);
    mx::array mean = mx::mean(logMel, 0, true);
    mx::array centred = logMel - mean;
    // Sample variance over frames - 1. For one frame the divisor is held at 1, and the centred
    // value of 0 gives a feature of 0.
    mx::array var = mx::sum(mx::square(centred), 0, true) / static_cast<float>(std::max(frames - 1, 1));
    // The small constant prevents 0 / 0 in a mel band that is constant over time.
    logMel = centred / (mx::sqrt(var) + ostrel::SharedTensorCache::scalar(1e-5f, dtype, "norm_eps"));
  }
  return mx::astype(mx::expand_dims(logMel, 0), dtype);
}

}  // namespace lumbrac
