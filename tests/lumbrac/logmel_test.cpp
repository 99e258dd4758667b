// The log-mel front end against a double-precision reference written from
// the formulas (direct DFT, Slaney scale), plus its edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <mlx/mlx.h>

#include "lumbrac/LogMel.h"

namespace mx = mlx::core;
using lumbrac::ParakeetConfig;

namespace {

// Flattens an array of another dtype to host floats, so bfloat16 and float32 results can be
// compared alike. Callers index the result row by row, for example got[i * nMels + j] for bin i
// and band j.
std::vector<float> values(const mx::array& a) {
  mx::array f = mx::copy(mx::astype(a, mx::float32));
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// At 16 kHz these settings give a 400-sample window, a 160-sample hop and a 512-point transform.
// preemph stays unset, which the reference below reads as a coefficient of 0.97.
ParakeetConfig::PreprocessorConfig preprocessor(int features = 128) {
  ParakeetConfig::PreprocessorConfig p;
  p.sample_rate = 16000;
  p.normalize = "per_feature";
  p.window_size = 0.025;
  p.window_stride = 0.01;
  p.window = "hann";
  p.features = features;
  p.n_fft = 512;
  return p;
}

// Linear up to 1000 Hz, logarithmic above it. 1000 Hz is mel 15 (1000 / 66.67), and 6400 Hz is mel
// 42, because 27 log steps span a factor of 6.4.
double hzToMel(double f) {
  const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp, step = std::log(6.4) / 27.0;
  return f < minLogHz ? f / fSp : minLogMel + std::log(f / minLogHz) / step;
}

// Inverse of hzToMel; the two must share the same constants, so that both branches meet at mel 15
// and 1000 Hz.
double melToHz(double m) {
  const double fSp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fSp, step = std::log(6.4) / 27.0;
  return m < minLogMel ? m * fSp : minLogHz * std::exp(step * (m - minLogMel));
}

// [bins][mels], Slaney-normalised triangles.
std::vector<std::vector<double>> referenceFilters(int sr, int nFft, int nMels) {
  const int bins = nFft / 2 + 1;
  // Band j rises from edge j to j + 1 and falls to j + 2, so nMels bands need nMels + 2 edges,
  // spaced evenly in mel from 0 to half the sample rate.
  std::vector<double> hz(nMels + 2);
  const double melMax = hzToMel(sr / 2.0);
  for (int j = 0; j < nMels + 2; ++j) hz[j] = melToHz(melMax * j / (nMels + 1));
  std::vector<std::vector<double>> w(bins, std::vector<double>(nMels, 0.0));
  for (int i = 0; i < bins; ++i) {
    const double f = (sr / 2) * static_cast<double>(i) / (bins - 1);
    for (int j = 0; j < nMels; ++j) {
      double rise = (f - hz[j]) / (hz[j + 1] - hz[j]);
      double fall = (hz[j + 2] - f) / (hz[j + 2] - hz[j + 1]);
      // The smaller slope forms the triangle and the clamp at zero removes everything outside it.
      // Scaling by 2 over the width gives each triangle unit area: edges at 100, 200 and 300 Hz
      // give a peak of 0.01.
      w[i][j] = std::max(0.0, std::min(rise, fall)) * 2.0 / (hz[j + 2] - hz[j]);
    }
  }
  return w;
}

// [frames][mels] features of the whole pipeline, in double.
std::vector<std::vector<double>> referenceFeatures(const std::vector<float>& audio,
                                                   const ParakeetConfig::PreprocessorConfig& cfg) {
  const int nFft = static_cast<int>(cfg.n_fft);
  const int win = static_cast<int>(cfg.window_size * cfg.sample_rate);
  const int hop = static_cast<int>(cfg.window_stride * cfg.sample_rate);
  const int nMels = static_cast<int>(cfg.features);
  const double p = cfg.preemph.value_or(0.97);
  // An unset coefficient means pre-emphasis with the default, while an explicit one counts only
  // when positive, so 0.0 and -0.5 both leave the audio as it is.
  const bool emphasise = !(cfg.preemph && !(*cfg.preemph > 0));

  std::vector<double> y(audio.begin(), audio.end());
  if (emphasise) {
    // Stops before index 0, so the first sample stays unfiltered, and empty or one-sample audio
    // skips the loop. Reading from audio rather than y keeps filtered values out of later
    // differences.
    for (size_t i = y.size(); i-- > 1;) y[i] = audio[i] - p * audio[i - 1];
  }
  // Half a transform of zeros at each end centres frame t on sample t * hop and guarantees one
  // frame even for empty audio.
  std::vector<double> padded(nFft / 2, 0.0);
  padded.insert(padded.end(), y.begin(), y.end());
  padded.insert(padded.end(), nFft / 2, 0.0);

  std::vector<double> window(nFft, 0.0);
  const int left = (nFft - win) / 2;
  // Dividing by win - 1 makes the window symmetric, with zeros at both ends; dividing by win would
  // give the periodic form and shift every feature slightly.
  for (int n = 0; n < win; ++n) window[left + n] = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / (win - 1));

  const auto filters = referenceFilters(static_cast<int>(cfg.sample_rate), nFft, nMels);
  // The padding cancels nFft, leaving samples / hop + 1: 2400 samples at hop 160 give 16 frames.
  const int frames = (static_cast<int>(padded.size()) - nFft) / hop + 1;
  const int bins = nFft / 2 + 1;
  std::vector<std::vector<double>> out(frames, std::vector<double>(nMels, 0.0));
  for (int t = 0; t < frames; ++t) {
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
      std::complex<double> acc = 0;
      for (int n = 0; n < nFft; ++n) {
        acc += padded[t * hop + n] * window[n] * std::polar(1.0, -2.0 * M_PI * k * n / nFft);
      }
      // std::norm is the squared magnitude, so this is power and needs no further squaring.
      power[k] = std::norm(acc);
    }
    for (int j = 0; j < nMels; ++j) {
      double e = 0;
      for (int k = 0; k < bins; ++k) e += power[k] * filters[k][j];
      // The 2^-24 floor keeps silence finite, at about -16.6355.
      out[t][j] = std::log(e + std::ldexp(1.0, -24));
    }
  }
  if (cfg.normalize == "per_feature") {
    for (int j = 0; j < nMels; ++j) {
      double mean = 0;
      for (int t = 0; t < frames; ++t) mean += out[t][j];
      mean /= frames;
      double var = 0;
      for (int t = 0; t < frames; ++t) var += (out[t][j] - mean) * (out[t][j] - mean);
      // Sample variance divides by frames - 1; the lower limit of 1 avoids 0 / 0 for a single
      // frame, whose features then come out as 0.
      var /= std::max(frames - 1, 1);
      for (int t = 0; t < frames; ++t) out[t][j] = (out[t][j] - mean) / (std::sqrt(var) + 1e-5);
    }
  }
  return out;
}

std::vector<float> randomAudio(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  std::vector<float> a(n);
  // A tone under noise, so the bands differ clearly from frame to frame.
  for (int i = 0; i < n; ++i) a[i] = dist(gen) + 0.3f * std::sin(0.07f * i * (1.0f + i / 4000.0f));
  return a;
}

}  // namespace

// The tolerance scales with the largest filter weight, since area normalisation makes the weights
// themselves small and dependent on band width.
TEST(LogMel, FilterBankMatchesSlaneyReference) {
  for (auto [sr, nFft, nMels] : {std::tuple{16000, 512, 128}, {16000, 512, 80}, {1600, 64, 10}}) {
    mx::array f = lumbrac::melFilters(sr, nFft, nMels);
    ASSERT_EQ(f.shape(), (mx::Shape{nFft / 2 + 1, nMels}));
    ASSERT_EQ(f.dtype(), mx::float32);
    auto got = values(f);
    auto want = referenceFilters(sr, nFft, nMels);
    double peak = 0;
    for (auto& row : want) for (double v : row) peak = std::max(peak, v);
    for (int i = 0; i < nFft / 2 + 1; ++i) {
      for (int j = 0; j < nMels; ++j) {
        ASSERT_NEAR(got[i * nMels + j], want[i][j], 2e-4 * peak) << sr << " bin " << i << " band " << j;
      }
    }
  }
}

TEST(LogMel, WindowIsSymmetricHannCentredInTheFrame) {
  auto w = values(lumbrac::hanningWindow(400));
  ASSERT_EQ(w.size(), 400u);
  for (int n = 0; n < 400; ++n) {
    EXPECT_NEAR(w[n], 0.5 - 0.5 * std::cos(2.0 * M_PI * n / 399), 1e-6);
    EXPECT_NEAR(w[n], w[399 - n], 1e-6);
  }
  // The cosine formula would divide by zero at length 1, so lengths 0 and 1 are both pinned to a
  // single 1.
  EXPECT_EQ(values(lumbrac::hanningWindow(1)), std::vector<float>{1.0f});
  EXPECT_EQ(values(lumbrac::hanningWindow(0)), std::vector<float>{1.0f});

  auto padded = values(lumbrac::cachedPaddedHanningWindow(400, 512));
  ASSERT_EQ(padded.size(), 512u);
  for (int n = 0; n < 56; ++n) {
    EXPECT_EQ(padded[n], 0.0f);
    EXPECT_EQ(padded[511 - n], 0.0f);
  }
  for (int n = 0; n < 400; ++n) EXPECT_EQ(padded[56 + n], w[n]);
  // Odd difference: the extra zero goes to the end.
  auto odd = values(lumbrac::cachedPaddedHanningWindow(5, 8));
  // Five samples in eight leave one zero before and two after. The window's own ends are zero as
  // well, so index 2 decides: it holds 0.5 here, but would be 0 if the extra zero came first.
  EXPECT_EQ(odd[0], 0.0f);
  EXPECT_GT(odd[2], 0.0f);
  EXPECT_EQ(odd[6], 0.0f);
  EXPECT_EQ(odd[7], 0.0f);
}

// Equal data pointers show that a repeated call returns the same buffer rather than an equal copy.
// The direct lookups rely on the calls above having filled the entries, and the made flag would
// reveal a key whose format had changed.
TEST(LogMel, CachesBuildOncePerKey) {
  mx::array a = lumbrac::cachedMelFilters(16000, 512, 64);
  mx::array b = lumbrac::cachedMelFilters(16000, 512, 64);
  EXPECT_EQ(a.data<float>(), b.data<float>());
  mx::array c = lumbrac::cachedMelFilters(16000, 512, 65);
  EXPECT_NE(a.data<float>(), c.data<float>());
  mx::array w1 = lumbrac::cachedPaddedHanningWindow(400, 512);
  mx::array w2 = lumbrac::cachedPaddedHanningWindow(400, 512);
  EXPECT_EQ(w1.data<float>(), w2.data<float>());
  // The cache hands out its stored entry under the documented key.
  bool made = false;
  mx::array viaKey = lumbrac::hannWindowCache().value("400-512", true, [&] {
    made = true;
    return mx::zeros({1});
  });
  EXPECT_FALSE(made);
  EXPECT_EQ(viaKey.data<float>(), w1.data<float>());
  lumbrac::melFilterCache().value("16000-512-64", true, [&] {
    made = true;
    return mx::zeros({1});
  });
  EXPECT_FALSE(made);
}

TEST(LogMel, FeaturesMatchDoubleReference) {
  struct Case {
    const char* name;
    int samples;
    std::optional<double> preemph;
    std::string normalize;
  };
  for (const Case& c : {Case{"default", 2400, std::nullopt, "per_feature"},
                        Case{"no pre-emphasis", 1700, 0.0, "per_feature"},
                        Case{"negative pre-emphasis", 1700, -0.5, "per_feature"},
                        Case{"raw log", 1999, 0.5, "none"}}) {
    auto cfg = preprocessor(40);
    cfg.preemph = c.preemph;
    cfg.normalize = c.normalize;
    auto audio = randomAudio(c.samples, 7);
    mx::array features = lumbrac::logMelSpectrogram(mx::array(audio.begin(), {c.samples}, mx::float32), cfg);
    const int frames = c.samples / 160 + 1;
    ASSERT_EQ(features.shape(), (mx::Shape{1, frames, 40})) << c.name;
    ASSERT_EQ(features.dtype(), mx::float32);
    auto got = values(features);
    auto want = referenceFeatures(audio, cfg);
    const double tol = c.normalize == "per_feature" ? 2e-3 : 2e-3;
    for (int t = 0; t < frames; ++t) {
      for (int j = 0; j < 40; ++j) {
        // The tolerance is absolute for values up to 1 and relative beyond, so a raw log value of
        // -12 may differ by 0.024.
        ASSERT_NEAR(got[t * 40 + j], want[t][j], tol * std::max(1.0, std::fabs(want[t][j])))
            << c.name << " frame " << t << " band " << j;
      }
    }
  }
}

TEST(LogMel, FrameCountsAndDegenerateInputs) {
  auto cfg = preprocessor();
  mx::array second = lumbrac::logMelSpectrogram(mx::zeros({16000}, mx::float32) + 0.01f, cfg);
  EXPECT_EQ(second.shape(), (mx::Shape{1, 101, 128}));

  // One sample, and no samples: a single frame equal to its own mean.
  for (int n : {1, 0}) {
    mx::array f = lumbrac::logMelSpectrogram(mx::full({n}, 0.25f), cfg);
    ASSERT_EQ(f.shape(), (mx::Shape{1, 1, 128})) << n;
    // Exact equality holds because the only frame is its own mean, making the numerator exactly
    // zero.
    for (float v : values(f)) ASSERT_EQ(v, 0.0f) << n;
  }
  // The setting is matched case-sensitively, so this spelling turns normalisation off and exposes
  // the bare log floor, ln(2^-24).
  cfg.normalize = "Per_Feature";
  mx::array raw = lumbrac::logMelSpectrogram(mx::zeros({0}, mx::float32), cfg);
  ASSERT_EQ(raw.shape(), (mx::Shape{1, 1, 128}));
  for (float v : values(raw)) ASSERT_FLOAT_EQ(v, -16.635532f);
}

TEST(LogMel, Bfloat16InputGivesBfloat16FeaturesCloseToFloat32) {
  auto cfg = preprocessor(64);
  auto audio = randomAudio(4000, 3);
  mx::array x = mx::array(audio.begin(), {4000}, mx::float32);
  mx::array f32 = lumbrac::logMelSpectrogram(x, cfg);
  mx::array bf = lumbrac::logMelSpectrogram(mx::astype(x, mx::bfloat16), cfg);
  ASSERT_EQ(bf.dtype(), mx::bfloat16);
  ASSERT_EQ(bf.shape(), f32.shape());
  auto a = values(f32), b = values(bf);
  // bfloat16 keeps about three digits through power, log and normalisation.
  double worst = 0, total = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double e = std::fabs(double(a[i]) - b[i]);
    worst = std::max(worst, e);
    total += e;
  }
  // The average is held tightly while single values get more room, because rounding in a few bands
  // can grow when divided by a small deviation.
  EXPECT_LT(total / a.size(), 0.03);
  EXPECT_LT(worst, 0.6);
}

// Squaring 1e30 already exceeds the float32 range, so a plain power spectrum would become infinite
// and normalisation would turn that into NaN. Only finiteness is checked here, not accuracy.
// bfloat16 has the same exponent range as float32, so the same clips stay finite after conversion.
TEST(LogMel, HugeFiniteSamplesGiveFiniteFeatures) {
  std::vector<float> spike = randomAudio(16000, 5);
  spike[7000] = 3e38f;
  std::vector<float> alternating(32000), overflowing(8000);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -1e30f : 1e30f;
  // Pre-emphasis itself overflows here.
  for (size_t i = 0; i < overflowing.size(); ++i) overflowing[i] = i % 3 ? -3e38f : 3e38f;
  for (const std::string normalize : {"per_feature", "none"}) {
    auto cfg = preprocessor();
    cfg.normalize = normalize;
    for (const auto* clip : {&alternating, &spike, &overflowing}) {
      for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
        const int n = static_cast<int>(clip->size());
        mx::array audio = mx::astype(mx::array(clip->data(), {n}, mx::float32), dtype);
        const auto features = values(lumbrac::logMelSpectrogram(audio, cfg));
        for (size_t i = 0; i < features.size(); ++i) {
          ASSERT_TRUE(std::isfinite(features[i])) << n << " samples, " << normalize << ", value " << i;
        }
      }
    }
  }
}
