#include "qwen_asr/AudioPreprocessing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fftw3.h>
#include <soxr.h>

#include <mlx/ops.h>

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

struct FFTBuffers {
  float* frame = nullptr;
  fftwf_complex* spectrum = nullptr;
  FFTBuffers()
      : frame(static_cast<float*>(fftwf_malloc(sizeof(float) * kFFT))),
        spectrum(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kBins))) {
    if (!frame || !spectrum) throw std::bad_alloc();
  }
  ~FFTBuffers() {
    fftwf_free(frame);
    fftwf_free(spectrum);
  }
  FFTBuffers(const FFTBuffers&) = delete;
  FFTBuffers& operator=(const FFTBuffers&) = delete;
};

// FFTW's planner is process-wide state shared with the array engine, so it
// is made thread-safe once before this file plans anything.
void* makeFFTPlan() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
  FFTBuffers buffers;  // FFTW_ESTIMATE leaves them untouched; they fix the alignment
  return fftwf_plan_dft_r2c_1d(kFFT, buffers.frame, buffers.spectrum, FFTW_ESTIMATE);
}

// Hann window over 400 samples with divisor 400 (periodic), in float.
std::vector<float> hann() {
  std::vector<float> w(kWindow);
  for (int i = 0; i < kWindow; ++i) {
    w[i] = (1.0f - std::cos(static_cast<float>(i) * 6.2831855f / 400.0f)) * 0.5f;
  }
  return w;
}

// Slaney mel bank, 128 filters over the 257 bins of 0...8000 Hz, with area
// normalisation; [128 x 257] filter-major.
std::vector<float> slaneyFilterbank() {
  float f[kBins];
  for (int j = 0; j < kBins; ++j) f[j] = static_cast<float>(j) * 16000.0f * (1.0f / 512.0f);
  float h[kMels + 2];
  for (int i = 0; i < kMels + 2; ++i) {
    const float m = static_cast<float>(i) * 45.24564f / 129.0f;
    h[i] = m < 15.0f ? m * 200.0f / 3.0f : 1000.0f * std::exp((m - 15.0f) * 0.068751775f);
  }
  float d[kMels + 1];
  for (int i = 0; i < kMels + 1; ++i) d[i] = h[i + 1] - h[i];
  std::vector<float> bank(static_cast<size_t>(kMels) * kBins);
  for (int k = 0; k < kMels; ++k) {
    const float norm = 2.0f / (h[k + 2] - h[k]);
    for (int j = 0; j < kBins; ++j) {
      const float lower = (f[j] - h[k]) / d[k];
      const float upper = (h[k + 2] - f[j]) / d[k + 1];
      float w = std::max(0.0f, std::min(lower, upper));
      if (std::isnan(w)) w = 0.0f;
      bank[static_cast<size_t>(k) * kBins + j] = w * norm;
    }
  }
  return bank;
}

// Sample p of the signal reflected by 200 at both ends (no repeated edge
// sample); indices of very short inputs are clamped into the signal.
inline float paddedSample(const float* x, int64_t n, int64_t p) {
  if (p < kPad) return x[std::clamp<int64_t>(kPad - p, 0, n - 1)];
  if (p < kPad + n) return x[p - kPad];
  return x[std::max<int64_t>(0, n - 2 - (p - kPad - n))];
}

}  // namespace

WhisperFeatureExtractor::WhisperFeatureExtractor() : hannWindow(hann()) {
  fftSetup = makeFFTPlan();
  if (!fftSetup) {
    std::fputs("Failed to create vDSP FFT setup for paddedFFT=512\n", stderr);
    std::abort();
  }
  std::vector<float> bank = slaneyFilterbank();
  std::vector<float> transposed(bank.size());
  for (int k = 0; k < kMels; ++k) {
    for (int j = 0; j < kBins; ++j) transposed[static_cast<size_t>(j) * kMels + k] = bank[static_cast<size_t>(k) * kBins + j];
  }
  melFilterbank = std::move(bank);
  melFilterbankT = std::move(transposed);
}

WhisperFeatureExtractor::~WhisperFeatureExtractor() {
  if (fftSetup) fftwf_destroy_plan(static_cast<fftwf_plan>(fftSetup));
}

WhisperFeatureExtractor::LogMel WhisperFeatureExtractor::logMel(std::span<const float> samples) const {
  LogMel out;
  const int64_t n = static_cast<int64_t>(samples.size());
  if (n == 0) return out;
  const float* x = samples.data();
  const int64_t frames = n / kHop + 1;
  out.frames = std::min(frames - 1, kMaxFrames);
  out.melMajor.assign(static_cast<size_t>(out.frames) * kMels, 0.0f);
  std::vector<float> frameMajor(static_cast<size_t>(out.frames) * kMels);
  out.maximum = -std::numeric_limits<float>::infinity();

  const auto plan = static_cast<fftwf_plan>(fftSetup);
  const float* window = hannWindow.data();
  const float* filters = melFilterbankT->data();
  FFTBuffers fft;
  std::fill(fft.frame + kWindow, fft.frame + kFFT, 0.0f);
  const int64_t blockFrames = std::min(kBlockFrames, frames);
  std::vector<float> power(static_cast<size_t>(blockFrames) * kBins);
  // The engine's product, so the filter-bank product runs on its threads.
  const mx::array filterArray(filters, {kBins, kMels}, mx::float32);

  for (int64_t first = 0; first < frames; first += blockFrames) {
    const int64_t rows = std::min(blockFrames, frames - first);
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t start = (first + r) * kHop;
      if (start >= kPad && start + kWindow <= kPad + n) {
        const float* src = x + (start - kPad);
        for (int i = 0; i < kWindow; ++i) fft.frame[i] = src[i] * window[i];
      } else {
        for (int i = 0; i < kWindow; ++i) fft.frame[i] = paddedSample(x, n, start + i) * window[i];
      }
      fftwf_execute_dft_r2c(plan, fft.frame, fft.spectrum);
      // A packed real FFT yields 2·X[k]; its squares, unscaled, are the
      // model's power values, hence the factor 4.
      float* p = power.data() + r * kBins;
      for (int k = 0; k < kBins; ++k) {
        const float re = fft.spectrum[k][0], im = fft.spectrum[k][1];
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
