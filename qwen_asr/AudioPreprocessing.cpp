#include "qwen_asr/AudioPreprocessing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <soxr.h>

#include <mlx/fft.h>
#include <mlx/ops.h>

#include "OstrelCore/MelFilterBank.h"
#include "OstrelCore/Spectrum.h"
#include "OstrelCore/Windows.h"

namespace qwen_asr {

namespace mx = mlx::core;

namespace {

constexpr int kWindow = 400;
constexpr int kHop = 160;
constexpr int kFFT = 512;
constexpr int kBins = kFFT / 2 + 1;  // 257
constexpr int kMels = 128;
constexpr int kPad = kWindow / 2;
constexpr int64_t kMaxFrames = 120000;  // 20 minutes
// Frames per pass: bounds the spectra held at once and keeps the mel
// product a sizeable matrix multiply.
constexpr int64_t kBlockFrames = 4096;

// Slaney mel bank, 128 filters over the 257 bins of 0...8000 Hz, with area
// normalisation; [257 x 128] bin-major. Its own mel points and break at 15
// give the edges; a slope of zero width (none here) would give weight 0.
std::vector<float> slaneyFilterbankT() {
  std::vector<float> f(kBins);
  for (int j = 0; j < kBins; ++j) f[j] = static_cast<float>(j) * 16000.0f * (1.0f / 512.0f);
  std::vector<float> h(kMels + 2);
  for (int i = 0; i < kMels + 2; ++i) {
    const float m = static_cast<float>(i) * 45.24564f / 129.0f;
    h[i] = m < 15.0f ? m * 200.0f / 3.0f : 1000.0f * std::exp((m - 15.0f) * ostrel::kSlaneyLogStep);
  }
  return ostrel::melTriangles(f, h, true);
}

}  // namespace

WhisperFeatureExtractor::WhisperFeatureExtractor() : hannWindow(ostrel::periodicHannValues(kWindow)) {
  // The engine plans its 512-point transform once per process; planning it
  // here keeps a failure at start-up.
  try {
    mx::eval(mx::fft::rfft(mx::zeros({1, kFFT}, mx::float32), kFFT, 1));
    fftSetup = true;
  } catch (const std::exception&) {
    std::fputs("Failed to create vDSP FFT setup for paddedFFT=512\n", stderr);
    std::abort();
  }
  std::vector<float> transposed = slaneyFilterbankT();
  std::vector<float> bank(transposed.size());
  for (int k = 0; k < kMels; ++k) {
    for (int j = 0; j < kBins; ++j) bank[static_cast<size_t>(k) * kBins + j] = transposed[static_cast<size_t>(j) * kMels + k];
  }
  melFilterbank = std::move(bank);
  melFilterbankT = std::move(transposed);
}

WhisperFeatureExtractor::LogMel WhisperFeatureExtractor::logMel(std::span<const float> samples) const {
  LogMel out;
  const int64_t n = static_cast<int64_t>(samples.size());
  if (n == 0) return out;
  const int64_t frames = n / kHop + 1;
  out.frames = std::min(frames - 1, kMaxFrames);
  out.melMajor.assign(static_cast<size_t>(out.frames) * kMels, 0.0f);
  std::vector<float> frameMajor(static_cast<size_t>(out.frames) * kMels);
  out.maximum = -std::numeric_limits<float>::infinity();

  const float* filters = melFilterbankT->data();
  const mx::array padded = ostrel::padSignal(samples, kPad, ostrel::Padding::clampedReflect);
  const mx::array window(hannWindow.data(), {kWindow}, mx::float32);
  const int64_t blockFrames = std::min(kBlockFrames, frames);
  std::vector<float> power(static_cast<size_t>(blockFrames) * kBins);
  // The engine's product, so the filter-bank product runs on its threads.
  const mx::array filterArray(filters, {kBins, kMels}, mx::float32);

  for (int64_t first = 0; first < frames; first += blockFrames) {
    const int64_t rows = std::min(blockFrames, frames - first);
    // Each 400-sample windowed frame zero-extended to 512 points.
    mx::array spectrum = ostrel::framedRfft(padded, window, kHop, kFFT, static_cast<int>(first), static_cast<int>(rows));
    mx::eval(spectrum);
    const mx::complex64_t* bins = spectrum.data<mx::complex64_t>();
    for (int64_t r = 0; r < rows; ++r) {
      // A packed real FFT yields 2·X[k]; its squares, unscaled, are the
      // model's power values, hence the factor 4.
      const mx::complex64_t* x = bins + r * kBins;
      float* p = power.data() + r * kBins;
      for (int k = 0; k < kBins; ++k) {
        const float re = x[k].real(), im = x[k].imag();
        p[k] = 4.0f * (re * re + im * im);
      }
    }
    const mx::array melBlock =
        mx::matmul(mx::array(power.data(), {static_cast<int>(rows), kBins}, mx::float32), filterArray);
    const float* mel = melBlock.data<float>();
    float logRow[kMels];
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t t = first + r;
      const float* m = mel + r * kMels;
      for (int k = 0; k < kMels; ++k) {
        // Written so that NaN (inf · 0 from huge samples) takes the floor.
        const float v = m[k];
        const float clipped = v >= 1e-10f ? std::min(v, std::numeric_limits<float>::max()) : 1e-10f;
        logRow[k] = std::log10(clipped);
        out.maximum = std::max(out.maximum, logRow[k]);
      }
      if (t < out.frames) std::copy(logRow, logRow + kMels, frameMajor.data() + t * kMels);
    }
  }
  // Mel-major order through cache-sized tiles: a plain strided copy of long
  // inputs would touch a new page for nearly every value.
  constexpr int64_t kTile = 64;
  for (int64_t t0 = 0; t0 < out.frames; t0 += kTile) {
    const int64_t t1 = std::min(out.frames, t0 + kTile);
    for (int k = 0; k < kMels; ++k) {
      float* dst = out.melMajor.data() + static_cast<size_t>(k) * out.frames;
      for (int64_t t = t0; t < t1; ++t) dst[t] = frameMajor[t * kMels + k];
    }
  }
  return out;
}

void WhisperFeatureExtractor::finish(std::vector<float>& values, float maximum) {
  const float floor = maximum - 8.0f;
  for (float& v : values) v = std::max(v, floor) * 0.25f + 1.0f;
}

MelFeatures WhisperFeatureExtractor::extractFeaturesRaw(std::span<const float> samples) const {
  LogMel lm = logMel(samples);
  finish(lm.melMajor, lm.maximum);
  return MelFeatures{std::move(lm.melMajor), kMels, lm.frames};
}

mx::array WhisperFeatureExtractor::extractFeatures(std::span<const float> samples) const {
  LogMel lm = logMel(samples);
  finish(lm.melMajor, lm.maximum);
  return mx::array(lm.melMajor.data(), {kMels, static_cast<int>(lm.frames)}, mx::float32);
}

mx::array WhisperFeatureExtractor::process(std::span<const float> samples, int64_t rate) const {
  if (rate == sampleRate) return extractFeatures(samples);
  return extractFeatures(resampleAudio(samples, rate, sampleRate));
}

MelFeatures WhisperFeatureExtractor::processRaw(std::span<const float> samples, int64_t rate) const {
  if (rate == sampleRate) return extractFeaturesRaw(samples);
  return extractFeaturesRaw(resampleAudio(samples, rate, sampleRate));
}

std::vector<float> resampleAudio(std::span<const float> samples, int64_t from, int64_t to) {
  std::vector<float> input(samples.begin(), samples.end());
  if (from == to || samples.empty() || from <= 0 || to <= 0) return input;
  const auto capacity =
      static_cast<size_t>(std::floor(static_cast<double>(to) / static_cast<double>(from) *
                                     static_cast<double>(samples.size())));
  if (capacity == 0) return input;
  std::vector<float> output(capacity);
  size_t produced = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = soxr_oneshot(static_cast<double>(from), static_cast<double>(to), 1, samples.data(),
                                    samples.size(), nullptr, output.data(), capacity, &produced, &io, nullptr,
                                    &runtime);
  if (error || produced == 0) return input;
  output.resize(produced);
  return output;
}

}  // namespace qwen_asr
