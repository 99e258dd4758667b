/*
 * Turns PCM samples into mel features for a speech model. extractFeatures runs the chain:
 * pre-emphasis, a zero-padded STFT, the power spectrum and the mel filters, then log,
 * normalisation and padding as the configuration asks. The constructor computes the window and the
 * filter bank once and every extraction reuses them, so extracting changes no member. The free
 * functions hold the single steps and share no state.
 */
#include "saffrin/DSP.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "OstrelCore/ASCIIText.h"
#include "OstrelCore/MelFilterBank.h"
#include "OstrelCore/Spectrum.h"
#include "OstrelCore/Windows.h"
#include "saffrin/SaffrinError.h"

namespace saffrin {

namespace mx = mlx::core;

namespace {

ostrel::WindowKind windowKind(const std::string& name) {
  const std::string lower = ostrel::lowerASCII(name);
  if (lower == "hamming") return ostrel::WindowKind::hamming;
  if (lower == "blackman") return ostrel::WindowKind::blackman;
  if (lower == "bartlett") return ostrel::WindowKind::bartlett;
  return ostrel::WindowKind::hann;
}

}  // namespace

mx::array hanningWindow(int size) { return ostrel::windowArray(ostrel::WindowKind::hann, size); }
mx::array hammingWindow(int size) { return ostrel::windowArray(ostrel::WindowKind::hamming, size); }
mx::array blackmanWindow(int size) { return ostrel::windowArray(ostrel::WindowKind::blackman, size); }
mx::array bartlettWindow(int size) { return ostrel::windowArray(ostrel::WindowKind::bartlett, size); }

mx::array melFilters(int sampleRate, int nFft, int nMels, float fMin, std::optional<float> fMax,
                     const std::optional<std::string>& norm, MelScale melScale) {
  // Testing norm first keeps an absent value from being dereferenced; it gives unnormalised
  // filters, as does any other name.
  return ostrel::melFilterBank(sampleRate, nFft, nMels, fMin, fMax, norm && *norm == "slaney", melScale);
}

std::vector<float> preEmphasis(std::span<const float> samples, float coefficient) {
  std::vector<float> y(samples.begin(), samples.end());
  if (!(coefficient > 0.0f) || y.size() < 2) return y;
  // Reads the input, not y, so no result feeds another: {1, 2, 3} with 0.5 gives {1, 1.5, 2}. The
  // size check above also keeps y.size() - 1 from wrapping on empty input.
  for (size_t i = y.size() - 1; i >= 1; --i) y[i] = samples[i] - coefficient * samples[i - 1];
  return y;
}

mx::array stft(const mx::array& audio, const mx::array& window, int nFft, int hopLength, PadMode padMode) {
  if (nFft < 1 || hopLength < 1) throw std::invalid_argument("stft needs nFft and hopLength of at least 1");
  if (window.ndim() != 1 || window.shape(0) != nFft) {
    throw std::invalid_argument("stft needs a window of nFft samples");
  }
  mx::array extended = ostrel::padSignal(
      audio, nFft / 2, padMode == PadMode::zeros ? ostrel::Padding::zeros : ostrel::Padding::reflect);
  // The frame view must not reach past the data.
  const int length = extended.shape(0);
  // With an nFft of 5 each side gets 2 samples, so an empty signal would reach only 4 and needs
  // one more zero.
  if (length < nFft) extended = mx::concatenate({extended, mx::zeros({nFft - length}, mx::float32)}, 0);
  return ostrel::framedRfft(extended, window, hopLength);
}

mx::array CohereAudioFrontend::makeWindow(const std::string& name, int64_t winLength, int64_t fftLength) {
  // Only the first fftLength values of a longer window are ever used.
  std::vector<float> w = ostrel::centredInFrame(ostrel::windowValues(windowKind(name), winLength, fftLength), fftLength);
  w.resize(static_cast<size_t>(fftLength));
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
  // [frames, bins] times [bins, features] gives one row per frame. The second clamp is needed
  // because these sums can overflow even when each power is finite.
  mx::array features = ostrel::clampOverflow(mx::matmul(power, mx::astype(filterbank, power.dtype())));
  // Added before the log, so a band without energy gives the log of a positive guard, not minus
  // infinity.
  if (config.log) features = mx::log(features + mx::array(config.logZeroGuardValue, features.dtype()));

  const int frames = features.shape(0);
  // Centring yields one frame more than there are whole hops: 16000 samples with a hop of 160 give
  // 101 frames, 100 of them valid. A clip shorter than one hop has none and skips the
  // normalisation.
  const int64_t valid = std::min<int64_t>(frames, n / std::max(hop, 1));

  if (config.normalize == "per_feature" && valid >= 1) {
    const int v = static_cast<int>(valid);
    const int width = features.shape(1);
    mx::array head = mx::slice(features, {0, 0}, {v, width});
    mx::array mean = mx::mean(head, 0, true);
    // Sample variance over the valid frames. With a single one the divisor stays 1, the variance
    // is 0, and the 1e-5 below prevents 0 / 0.
    mx::array var = mx::sum(mx::square(head - mean), 0, true) / mx::array(static_cast<float>(std::max(v - 1, 1)));
    mx::array stddev = mx::sqrt(var);
    features = (features - mean) / (stddev + mx::array(1e-5f, features.dtype()));
  }

  if (config.padTo >= 1 && frames % config.padTo != 0) {
    // 101 frames with padTo 16 leave 5 over, so 11 rows are added to reach 112; the valid count
    // stays as it was.
    const int extra = static_cast<int>(config.padTo - frames % config.padTo);
    features = mx::concatenate(
        {features, mx::full({extra, features.shape(1)}, config.padValue, features.dtype())}, 0);
  }
  return {mx::astype(mx::expand_dims(features, 0), mx::float32), valid};
}

}  // namespace saffrin
