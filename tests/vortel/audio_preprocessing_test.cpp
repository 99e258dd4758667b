/*
 * Compares the log-mel feature extractor with a slow, independent calculation in double precision,
 * and pins its behaviour at the edges. Reference builds the window, the DFT tables and the filter
 * bank from formulas; its run() gives log energies, and value() applies the floor and scaling once
 * the maximum is known. expectMatches sends the same samples through both and reports the largest
 * difference. The fixture builds one extractor and one reference for the whole suite, so tests
 * must leave both unchanged. The remaining tests cover frame counts, silence, very large samples
 * and resampling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <mlx/mlx.h>

#include "qwen_asr/AudioPreprocessing.h"

namespace mx = mlx::core;
using namespace qwen_asr;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The front end written out in double precision with a direct DFT.
class Reference {
 public:
  Reference() {
    // Dividing by 400 and not 399 makes the window periodic: it is 0 at index 0 and 1 at index
    // 200, but still above 0 at index 399.
    for (int i = 0; i < 400; ++i) window_[i] = (1.0 - std::cos(2.0 * kPi * i / 400.0)) * 0.5;
    for (int i = 0; i < 512; ++i) {
      cos_[i] = std::cos(2.0 * kPi * i / 512.0);
      sin_[i] = std::sin(2.0 * kPi * i / 512.0);
    }
    // Filter k rises from h[k] to h[k + 1] and falls to h[k + 2], so 128 filters need 130 edges.
    double h[130];
    for (int i = 0; i < 130; ++i) {
      // The scale is linear up to mel 15 and logarithmic above; both formulas give 1000 Hz there.
      // The last edge, m = 45.24564, comes out at 8000 Hz, half the sample rate.
      const double m = i * 45.24564 / 129.0;
      h[i] = m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - 15.0) * std::log(6.4) / 27.0);
    }
    bank_.assign(128 * 257, 0.0);
    for (int k = 0; k < 128; ++k) {
      for (int j = 0; j < 257; ++j) {
        const double f = j * 16000.0 / 512.0;
        // The smaller of the two slopes forms a triangle, and the clamp to zero removes what lies
        // outside it. Multiplying by 2 / width gives each triangle an area of one, so wide filters
        // are lower.
        const double lower = (f - h[k]) / (h[k + 1] - h[k]);
        const double upper = (h[k + 2] - f) / (h[k + 2] - h[k + 1]);
        bank_[k * 257 + j] = std::max(0.0, std::min(lower, upper)) * 2.0 / (h[k + 2] - h[k]);
      }
    }
  }

  double weight(int k, int j) const { return bank_[k * 257 + j]; }

  // log10 mel energies per frame (empty for a silent frame, all -10), the
  // maximum over every frame and the kept frame count.
  struct Frames {
    std::vector<std::vector<double>> logEnergy;
    double maximum = -1e300;
    int64_t kept = 0;
    // Valid only after run() has finished, because the floor depends on the maximum over all
    // frames. For pure silence the maximum is -10, so the result is -10 * 0.25 + 1 = -1.5.
    double value(int64_t t, int k) const {
      const double v = logEnergy[t].empty() ? -10.0 : logEnergy[t][k];
      return std::max(v, maximum - 8.0) * 0.25 + 1.0;
    }
  };

  Frames run(const std::vector<float>& x) const {
    const int64_t n = static_cast<int64_t>(x.size());
    // Mirrors 200 samples at each end without repeating the edge sample: p = 200 is x[0], p = 199
    // is x[1] and p = 200 + n is x[n - 2]. Inputs too short for the mirror stay on their first or
    // last sample through the clamps. At least one sample is required.
    auto padded = [&](int64_t p) -> double {
      if (p < 200) return x[std::clamp<int64_t>(200 - p, 0, n - 1)];
      if (p < 200 + n) return x[p - 200];
      return x[std::max<int64_t>(0, n - 2 - (p - 200 - n))];
    };
    Frames out;
    const int64_t frames = n / 160 + 1;
    // The last frame is computed but not kept, so 16000 samples give 101 frames and keep 100. The
    // cap of 120000 is 20 minutes at 100 frames a second.
    out.kept = std::min<int64_t>(frames - 1, 120000);
    out.logEnergy.resize(frames);
    std::vector<double> buf(400), power(257);
    for (int64_t t = 0; t < frames; ++t) {
      bool silent = true;
      for (int i = 0; i < 400; ++i) {
        buf[i] = padded(160 * t + i) * window_[i];
        silent = silent && buf[i] == 0.0;
      }
      // Skips the costly DFT but still enters -10 into the maximum, the value log10 gives for the
      // 1e-10 clamp below. This makes the twenty-minute test, which is mostly zeros, affordable.
      if (silent) {
        out.maximum = std::max(out.maximum, -10.0);
        continue;
      }
      for (int k = 0; k < 257; ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < 400; ++i) {
          // The 400 samples count as the start of a 512-point transform whose rest is zero, so the
          // angle repeats every 512 steps and one table serves all bins.
          const int a = (k * i) % 512;
          re += buf[i] * cos_[a];
          im -= buf[i] * sin_[a];
        }
        // The factor 4 adds log10(4), about 0.602, to an energy above the clamp, or 0.15 after
        // scaling. That is far beyond the tolerance, so it must agree with the extractor's
        // scaling.
        power[k] = 4.0 * (re * re + im * im);
      }
      std::vector<double>& e = out.logEnergy[t];
      e.resize(128);
      for (int m = 0; m < 128; ++m) {
        double acc = 0;
        for (int k = 0; k < 257; ++k) acc += power[k] * bank_[m * 257 + k];
        e[m] = std::log10(std::max(acc, 1e-10));
        out.maximum = std::max(out.maximum, e[m]);
      }
    }
    return out;
  }

 private:
  double window_[400];
  double cos_[512], sin_[512];
  std::vector<double> bank_;
};

std::vector<float> noise(size_t n, uint32_t seed, float amplitude) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Flattens the features row by row, so bin m at frame t is found at m * frames + t.
std::vector<float> melMajor(const mx::array& features) {
  mx::array c = mx::copy(mx::reshape(features, {-1}));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// The default tolerance applies after scaling by 0.25, so 1e-3 here allows 4e-3 in log10 energy.
void expectMatches(const WhisperFeatureExtractor& fe, const Reference& ref, const std::vector<float>& x,
                   double tolerance = 1e-3) {
  const Reference::Frames want = ref.run(x);
  const mx::array got = fe.extractFeatures(x);
  // Checks the shape before the loop indexes by it. A failed ASSERT leaves just this helper, and
  // the calling test goes on.
  ASSERT_EQ(got.shape(), (mx::Shape{128, static_cast<int>(want.kept)}));
  ASSERT_EQ(got.dtype(), mx::float32);
  const std::vector<float> values = melMajor(got);
  double worst = 0;
  int64_t worstAt = -1;
  for (int m = 0; m < 128; ++m) {
    for (int64_t t = 0; t < want.kept; ++t) {
      const double error = std::fabs(values[m * want.kept + t] - want.value(t, m));
      if (!(error <= worst)) {
        worst = error;
        worstAt = m * want.kept + t;
      }
    }
  }
  // Turns the flat index back into bin and frame. The lower bound of 1 avoids a division by zero
  // when no frame was kept.
  EXPECT_LE(worst, tolerance) << "worst at bin " << worstAt / std::max<int64_t>(want.kept, 1) << ", frame "
                              << worstAt % std::max<int64_t>(want.kept, 1);
}

class FrontEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    extractor = new WhisperFeatureExtractor();
    reference = new Reference();
  }
  static void TearDownTestSuite() {
    delete extractor;
    delete reference;
  }
  static WhisperFeatureExtractor* extractor;
  static Reference* reference;
};
WhisperFeatureExtractor* FrontEnd::extractor = nullptr;
Reference* FrontEnd::reference = nullptr;

}  // namespace

TEST_F(FrontEnd, FilterBankIsTheAreaNormalisedSlaneyBank) {
  ASSERT_TRUE(extractor->melFilterbank && extractor->melFilterbankT);
  ASSERT_EQ(extractor->melFilterbank->size(), 128u * 257u);
  ASSERT_EQ(extractor->melFilterbankT->size(), 257u * 128u);
  for (int k = 0; k < 128; ++k) {
    // Bin 0 lies at 0 Hz, which is the lower edge of the first filter and below the other filters,
    // so its weight is exactly zero.
    EXPECT_EQ((*extractor->melFilterbank)[k * 257], 0.0f);
    for (int j = 0; j < 257; ++j) {
      const float w = (*extractor->melFilterbank)[k * 257 + j];
      // The second table is the transpose of the first and must hold identical floats, hence no
      // tolerance.
      ASSERT_EQ(w, (*extractor->melFilterbankT)[j * 128 + k]);
      ASSERT_NEAR(w, reference->weight(k, j), 1e-5 * (1.0 + std::fabs(reference->weight(k, j))));
    }
  }
  ASSERT_EQ(extractor->hannWindow.size(), 400u);
  EXPECT_EQ(extractor->hannWindow[0], 0.0f);
  EXPECT_NEAR(extractor->hannWindow[200], 1.0f, 1e-7);
  EXPECT_GT(extractor->hannWindow[399], 0.0f);  // periodic: divisor 400
}

TEST_F(FrontEnd, FrameCountDropsTheLastFrame) {
  struct Case {
    size_t samples;
    int frames;
  };
  // The count is samples / 160 rounded down: 16159 still gives 100 and 16160 gives 101. Inputs
  // below 160 samples, even an empty one, give a 128 by 0 result and no error.
  for (const Case& c : {Case{16000, 100}, Case{16159, 100}, Case{16160, 101}, Case{160, 1}, Case{159, 0},
                        Case{1, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> x = noise(c.samples, 1, 0.1f);
    EXPECT_EQ(extractor->extractFeatures(x).shape(), (mx::Shape{128, c.frames}));
    const MelFeatures raw = extractor->extractFeaturesRaw(x);
    EXPECT_EQ(raw.melBins, 128);
    EXPECT_EQ(raw.timeFrames, c.frames);
    EXPECT_EQ(raw.data.size(), static_cast<size_t>(128 * c.frames));
  }
}

TEST_F(FrontEnd, SilenceIsTheFloorEverywhere) {
  const std::vector<float> values = melMajor(extractor->extractFeatures(std::vector<float>(3200, 0.0f)));
  ASSERT_EQ(values.size(), 128u * 20u);
  // Exact equality works because -1.5 has an exact float representation.
  for (float v : values) ASSERT_EQ(v, -1.5f);
}

// The lengths surround the 200-sample mirror. With 200 samples the first padded position wants
// x[200] and is clamped by one; with 201 that index exists.
TEST_F(FrontEnd, MatchesTheDoublePrecisionReference) {
  // Short inputs mirror with clamped indices; longer ones are plain.
  for (size_t n : {160u, 161u, 200u, 201u, 399u, 1000u, 4321u}) {
    SCOPED_TRACE(n);
    expectMatches(*extractor, *reference, noise(n, static_cast<uint32_t>(n), 0.3f));
  }
  // A quiet start under a loud end: the floor M - 8 clips the quiet part.
  std::vector<float> x = noise(3200, 9, 1e-4f);
  // Raises the second half from 1e-4 to 1 in amplitude, a factor of 1e8 in power. That is 8 in
  // log10, just the depth of the floor, so quiet values fall on both sides of it.
  for (size_t i = 1600; i < x.size(); ++i) x[i] *= 1e4f;
  expectMatches(*extractor, *reference, x);
  // Raw features are the same values in the same mel-major order.
  const MelFeatures raw = extractor->extractFeaturesRaw(x);
  EXPECT_EQ(raw.data, melMajor(extractor->extractFeatures(x)));
}

TEST_F(FrontEnd, TheDroppedLastFrameStillSetsTheMaximum) {
  std::vector<float> x = noise(1600, 4, 0.01f);
  // Of 11 frames the last is centred on sample 1600, so this burst lies near the peak of its
  // window. The last kept frame, centred on 1440, sees it only on the falling side.
  for (size_t i = 1560; i < 1600; ++i) x[i] = (i % 2 ? 1.0f : -1.0f) * 3000.0f;
  const Reference::Frames want = reference->run(x);
  double keptMaximum = -1e300;
  for (int64_t t = 0; t < want.kept; ++t) {
    for (double v : want.logEnergy[t]) keptMaximum = std::max(keptMaximum, v);
  }
  // The quiet frames rest on the floor M - 8, so ignoring the last frame would move them by at
  // least 0.1 * 0.25 = 0.025, well over the tolerance. Without this gap the test could pass for
  // the wrong reason.
  ASSERT_GT(want.maximum, keptMaximum + 0.1) << "the fixture must put the loudest value in the last frame";
  expectMatches(*extractor, *reference, x);
}

TEST_F(FrontEnd, KeepsTwentyMinutesAndCountsTheRestInTheMaximum) {
  // Gives 120011 frames, of which 120000 are kept. The loud last 1000 samples start after the
  // window of the last kept frame ends, so they affect the result through the maximum alone.
  const size_t n = 160 * 120010 + 37;
  std::vector<float> x(n, 0.0f);
  const std::vector<float> start = noise(2000, 5, 0.05f);
  std::copy(start.begin(), start.end(), x.begin());
  const std::vector<float> end = noise(1000, 6, 50.0f);
  std::copy(end.begin(), end.end(), x.end() - 1000);
  expectMatches(*extractor, *reference, x);
}

TEST_F(FrontEnd, HugeFiniteSamplesGiveFiniteFeatures) {
  std::vector<float> x(4000);
  // The square of 1e30 is 1e60, beyond the float limit of about 3.4e38, so computing the power
  // directly in single precision would give infinity.
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i % 3 == 0 ? 1e30f : -3e29f);
  const std::vector<float> values = melMajor(extractor->extractFeatures(x));
  const float top = *std::max_element(values.begin(), values.end());
  for (float v : values) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_GE(v, top - 2.0f);  // the floor M - 8 after scaling by 0.25
  }
}

TEST_F(FrontEnd, ResamplesOtherRatesTo16kHz) {
  const std::vector<float> x = noise(800, 3, 0.2f);
  // Equal rates, an empty input and a rate of zero or below each return the samples unchanged.
  EXPECT_EQ(resampleAudio(x, 16000, 16000), x);
  EXPECT_EQ(resampleAudio({}, 8000, 16000), std::vector<float>{});
  EXPECT_EQ(resampleAudio(x, 0, 16000), x);
  EXPECT_EQ(resampleAudio(x, 8000, -1), x);
  EXPECT_EQ(melMajor(extractor->process(x, 16000)), melMajor(extractor->extractFeatures(x)));

  // A 500 Hz tone at 8 kHz comes out as the same tone at 16 kHz.
  std::vector<float> tone(8000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * kPi * 500.0 * i / 8000.0);
  const std::vector<float> up = resampleAudio(tone, 8000, 16000);
  // Doubling the rate nominally gives 16000 samples; the resampler may fall short by fewer than
  // 100 but may not exceed that.
  ASSERT_GT(up.size(), 15900u);
  ASSERT_LE(up.size(), 16000u);
  double error = 0;
  // Leaves out both ends, where a resampling filter lacks neighbours. Comparing at the same index
  // also rules out a delay: a shift of one sample would alone cause an error of up to about 0.098.
  for (size_t i = 2000; i < 14000; ++i) {
    error = std::max(error, std::fabs(up[i] - 0.5 * std::sin(2.0 * kPi * 500.0 * i / 16000.0)));
  }
  EXPECT_LT(error, 0.01);
  EXPECT_EQ(extractor->process(tone, 8000).shape(), (mx::Shape{128, static_cast<int>(up.size() / 160)}));
  EXPECT_EQ(extractor->processRaw(tone, 8000).timeFrames, static_cast<int64_t>(up.size() / 160));
}
