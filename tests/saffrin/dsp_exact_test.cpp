// The front end's single-precision steps rounded one operation at a time, as
// written (a fused multiply-add would round once and differ), and its
// features for huge but finite samples.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "saffrin/DSP.h"
#include "saffrin_model_test_util.h"

namespace mx = mlx::core;
using saffrin::CohereAudioFrontend;
using saffrin::CoherePreprocessorConfig;
using saffrin::MelScale;
using saffrin::test::values;

namespace {

// Products pass through a volatile, so the compiler cannot fuse them into
// the addition that follows.
float product(float a, float b) {
  volatile float p = a * b;
  return p;
}

// Comparing representations instead of values makes 0.0 and -0.0 count as different and two NaNs
// with the same bits count as equal, where == would judge both the other way round.
uint32_t bitsOf(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int differing = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // The counter advances only for a pair that differs, because && skips it otherwise. The first
    // three mismatches are printed and the rest only counted, so a wholly wrong array does not
    // flood the log.
    if (bitsOf(got[i]) != bitsOf(want[i]) && differing++ < 3) {
      ADD_FAILURE() << what << " [" << i << "]: " << got[i] << " instead of " << want[i];
    }
  }
  EXPECT_EQ(differing, 0) << what;
}

std::vector<float> uniform(size_t n, unsigned seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// The last sample, n = size - 1, lies one full turn after the first. The product is rounded before
// the division, and size must be at least 2 or the divisor is zero.
float angle(int64_t n, int64_t size) {
  return product(static_cast<float>(n), 6.283185f) / static_cast<float>(size - 1);
}

float stepHzToMel(float f, MelScale scale, float fMin) {
  if (scale == MelScale::htk) return product(2595.0f, std::log10(1.0f + f / 700.0f));
  // The slaney scale is linear below 1000 Hz and logarithmic from there on. The pieces meet at
  // 1000 Hz, where the logarithm is 0: both give about 15 for fMin 0 and about 14.55 for fMin 30.
  const float minLogMel = (1000.0f - fMin) / 66.666664f;
  return f < 1000.0f ? (f - fMin) / 66.666664f : minLogMel + std::log(f / 1000.0f) / 0.068751775f;
}

float stepMelToHz(float m, MelScale scale, float fMin) {
  if (scale == MelScale::htk) return product(700.0f, std::pow(10.0f, m / 2595.0f) - 1.0f);
  const float minLogMel = (1000.0f - fMin) / 66.666664f;
  // Undoes stepHzToMel only when given the same fMin, since that moves the boundary between the
  // branches. Mel 0 comes back as fMin.
  return m < minLogMel ? product(66.666664f, m) + fMin : product(1000.0f, std::exp(product(m - minLogMel, 0.068751775f)));
}

}  // namespace

TEST(SingleRounding, PreEmphasisRoundsTheProductFirst) {
  const std::vector<float> x = uniform(10000, 3, -1.0f, 1.0f);
  for (float p : {0.97f, 0.5f, 0.123456f, 1.7f}) {
    std::vector<float> want(x);
    // The previous sample is read from x, not from want, so one result never feeds the next. The
    // first sample has no predecessor and stays as it is.
    for (size_t i = 1; i < x.size(); ++i) want[i] = x[i] - product(p, x[i - 1]);
    expectSameBits(saffrin::preEmphasis(x, p), want, "coefficient " + std::to_string(p));
  }
  // These coefficients must leave the input untouched. NaN fails every ordered comparison, so a
  // guard written as p <= 0 would let it through, while p > 0 keeps it out.
  for (float p : {0.0f, -0.5f, NAN}) EXPECT_EQ(saffrin::preEmphasis(x, p), x);
}

TEST(SingleRounding, WindowsFollowTheirFormulasStepByStep) {
  struct Row {
    const char* name;
    mx::array (*make)(int);
    float (*value)(int64_t n, int64_t size);
  };
  const std::vector<Row> rows = {
      {"hann", saffrin::hanningWindow,
       [](int64_t n, int64_t size) { return product(1.0f - std::cos(angle(n, size)), 0.5f); }},
      {"hamming", saffrin::hammingWindow,
       [](int64_t n, int64_t size) { return product(std::cos(angle(n, size)), -0.46f) + 0.54f; }},
      {"blackman", saffrin::blackmanWindow,
       [](int64_t n, int64_t size) {
         const float a = angle(n, size);
         // The volatile forces this partial sum to be rounded and stored before the last term is
         // added. Doubling the angle as a + a below is exact in binary floating point.
         volatile float first = product(std::cos(a), -0.5f) + 0.42f;
         return first + product(std::cos(a + a), 0.08f);
       }},
  };
  for (const Row& row : rows) {
    for (int size : {400, 512, 1001}) {
      std::vector<float> want(static_cast<size_t>(size));
      for (int n = 0; n < size; ++n) want[static_cast<size_t>(n)] = row.value(n, size);
      expectSameBits(values(row.make(size)), want, std::string(row.name) + " " + std::to_string(size));
    }
  }
}

TEST(SingleRounding, MelFilterBankFollowsItsStepsExactly) {
  struct Row {
    int sampleRate, nFft, nMels;
    float fMin;
    std::optional<float> fMax;
    std::optional<std::string> norm;
    MelScale scale;
  };
  const std::vector<Row> rows = {
      {16000, 512, 128, 0.0f, std::nullopt, "slaney", MelScale::slaney},
      {16000, 512, 80, 30.0f, 7600.0f, "slaney", MelScale::slaney},
      {22050, 1024, 64, 125.0f, std::nullopt, std::nullopt, MelScale::slaney},
      {8000, 256, 40, 50.0f, 4000.0f, "slaney", MelScale::htk},
  };
  for (const Row& r : rows) {
    const int bins = r.nFft / 2 + 1;
    const float top = r.fMax.value_or(product(static_cast<float>(r.sampleRate), 0.5f));
    const float melMin = stepHzToMel(r.fMin, r.scale, r.fMin), melMax = stepHzToMel(top, r.scale, r.fMin);
    std::vector<float> h(static_cast<size_t>(r.nMels) + 2);
    // Band j spans points j, j + 1 and j + 2, so nMels bands need two extra points: 128 bands use
    // 130, spaced evenly in mels from melMin to melMax.
    for (int j = 0; j < r.nMels + 2; ++j) {
      const float p = melMin + product(melMax - melMin, static_cast<float>(j)) / static_cast<float>(r.nMels + 1);
      h[static_cast<size_t>(j)] = stepMelToHz(p, r.scale, r.fMin);
    }
    std::vector<float> want(static_cast<size_t>(bins) * static_cast<size_t>(r.nMels), 0.0f);
    for (int i = 0; i < bins; ++i) {
      const float f = product(static_cast<float>(r.sampleRate), static_cast<float>(i)) / static_cast<float>(r.nFft);
      for (int j = 0; j < r.nMels; ++j) {
        const float h0 = h[static_cast<size_t>(j)], h1 = h[static_cast<size_t>(j) + 1], h2 = h[static_cast<size_t>(j) + 2];
        float w = 0.0f;
        // A frequency exactly on the centre h1 takes the falling branch and gets the full weight
        // of 1. The 1e-6 floor keeps the division finite when neighbouring points coincide.
        if (h0 <= f && f < h1) {
          w = (f - h0) / std::max(h1 - h0, 1e-6f);
        } else if (h1 <= f && f <= h2) {
          w = (h2 - f) / std::max(h2 - h1, 1e-6f);
        }
        // An absent norm compares unequal to the string, so the weights stay unscaled. For a band
        // no wider than 1e-6 Hz the factor stops at 2 / 1e-6 = 2000000.
        if (r.norm == "slaney") w = product(w, h2 - h0 <= 1e-6f ? 2000000.0f : 2.0f / (h2 - h0));
        want[static_cast<size_t>(i) * static_cast<size_t>(r.nMels) + static_cast<size_t>(j)] = w;
      }
    }
    expectSameBits(values(saffrin::melFilters(r.sampleRate, r.nFft, r.nMels, r.fMin, r.fMax, r.norm, r.scale)), want,
                   std::to_string(r.sampleRate) + " Hz, fMin " + std::to_string(r.fMin));
  }
}

TEST(CohereAudioFrontend, HugeFiniteSamplesGiveFiniteFeatures) {
  std::vector<float> speech = uniform(16000, 5, -0.3f, 0.3f);
  std::vector<float> spike = speech;
  spike[7000] = 3e38f;
  struct Row {
    const char* name;
    std::vector<float> samples;
  };
  std::vector<Row> rows = {{"two seconds of +-1e30", std::vector<float>(32000)},
                           {"one sample of 3e38", spike},
                           {"+-3e38, whose pre-emphasis overflows", std::vector<float>(8000)}};
  // The square of 1e30 is 1e60, far beyond the single-precision limit of about 3.4e38, so a power
  // spectrum taken directly in float would be infinite.
  for (size_t i = 0; i < 32000; ++i) rows[0].samples[i] = i % 2 ? -1e30f : 1e30f;
  // The signs repeat as +, -, -. At a sign change, pre-emphasis with coefficient p gives a
  // magnitude of 3e38 * (1 + p), which leaves the float range once p exceeds about 0.13.
  for (size_t i = 0; i < 8000; ++i) rows[2].samples[i] = i % 3 ? -3e38f : 3e38f;

  // Per-feature statistics combine many frames, so a single infinite frame would spoil its whole
  // band. Without normalisation the raw values are checked directly.
  for (const std::string normalize : {"per_feature", "none"}) {
    CoherePreprocessorConfig config;
    config.normalize = normalize;
    const CohereAudioFrontend frontend(config);
    for (const Row& row : rows) {
      const auto features = values(frontend.extractFeatures(row.samples).first);
      for (size_t i = 0; i < features.size(); ++i) {
        ASSERT_TRUE(std::isfinite(features[i])) << row.name << ", " << normalize << ", value " << i;
      }
    }
  }
}
