// Cut points of long audio with the default configuration (35 s clips,
// 5 s overlap, 1600-sample windows, 16000 Hz) and a few small ones.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "saffrin/CohereSegmentation.h"

using saffrin::CohereModelConfig;
using saffrin::CohereSegmentRange;
using saffrin::cohereSegmentRanges;

namespace {

constexpr int64_t kRate = 16000;

std::vector<CohereSegmentRange> cuts(const std::vector<float>& samples, const CohereModelConfig& config = {}) {
  return cohereSegmentRanges(samples, config);
}

// A steady hum whose period divides the window, so that every window
// aligned to it has the same RMS.
std::vector<float> hum(int64_t n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = (static_cast<float>(i % 8) - 3.5f) * 0.01f;
  return x;
}

void quieten(std::vector<float>& x, int64_t from, int64_t count) {
  for (int64_t i = from; i < from + count; ++i) x[static_cast<size_t>(i)] = 0.0f;
}

}  // namespace

TEST(CohereSegmentation, ShortAudioIsOneSegment) {
  for (int64_t n : {int64_t(1), int64_t(16000), 30 * kRate, 30 * kRate + 1, 35 * kRate}) {
    EXPECT_EQ(cuts(hum(n)), (std::vector<CohereSegmentRange>{{0, n}})) << n;
  }
  EXPECT_EQ(cuts({}), (std::vector<CohereSegmentRange>{{0, 0}}));
}

TEST(CohereSegmentation, CutsAtTheQuietestWindowOfTheOverlap) {
  const int64_t n = 35 * kRate + 1;
  // Windows start at 30.0, 30.1, ..., 34.8 s; a quiet one at 32.3 s wins.
  std::vector<float> x = hum(n);
  quieten(x, 32 * kRate + 4800, 1600);
  EXPECT_EQ(cuts(x), (std::vector<CohereSegmentRange>{{0, 516800}, {516800, n}}));

  // The window at 34.9 s would end exactly at 35 s: never examined, so the
  // quieter span there does not count and the first window wins.
  x = hum(n);
  quieten(x, 34 * kRate + 14400, 1601);
  EXPECT_EQ(cuts(x).front(), (CohereSegmentRange{0, 30 * kRate}));

  // Quiet at 34.8 s: the last examined window.
  x = hum(n);
  quieten(x, 34 * kRate + 12800, 1600);
  EXPECT_EQ(cuts(x).front(), (CohereSegmentRange{0, 34 * kRate + 12800}));
}

TEST(CohereSegmentation, SilenceCutsAtTheFirstWindow) {
  const int64_t n = 125 * kRate;
  EXPECT_EQ(cuts(std::vector<float>(static_cast<size_t>(n), 0.0f)),
            (std::vector<CohereSegmentRange>{{0, 30 * kRate}, {30 * kRate, 60 * kRate}, {60 * kRate, 90 * kRate},
                                             {90 * kRate, n}}));
}

TEST(CohereSegmentation, ClickPlacement) {
  const int64_t n = 40 * kRate;
  std::vector<float> x(static_cast<size_t>(n), 0.0f);
  x[30 * kRate + 10] = 1.0f;  // inside the first window of the search range
  EXPECT_EQ(cuts(x).front().end, 30 * kRate + 1600);

  x.assign(static_cast<size_t>(n), 0.0f);
  x[33 * kRate] = 1.0f;  // in a later window
  EXPECT_EQ(cuts(x).front().end, 30 * kRate);
}

TEST(CohereSegmentation, WindowWiderThanTheSearchRangeCutsInTheMiddle) {
  CohereModelConfig config;
  config.minEnergyWindowSamples = 80000;  // g >= width (80000)
  const int64_t n = 36 * kRate;
  EXPECT_EQ(cuts(hum(n), config), (std::vector<CohereSegmentRange>{{0, 520000}, {520000, n}}));
}

TEST(CohereSegmentation, SegmentsCoverEverySampleOnce) {
  struct Case {
    const char* name;
    int64_t sampleRate;
    double clip;
    double overlap;
    int64_t window;
    int64_t samples;
  };
  const std::vector<Case> cases = {
      {"defaults, long random audio", kRate, 35, 5, 1600, 200 * kRate + 123},
      {"tiny clips", 10, 0.5, 0.4, 1, 23},
      {"negative overlap", 10, 0.5, -1.0, 1, 40},
      {"window of one sample", 100, 1.0, 0.5, 1, 1000},
      {"one-sample clips", 1, 1.0, 0.0, 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CohereModelConfig config;
    config.sampleRate = c.sampleRate;
    config.maxAudioClipS = c.clip;
    config.overlapChunkSecond = c.overlap;
    config.minEnergyWindowSamples = c.window;
    std::vector<float> x(static_cast<size_t>(c.samples));
    unsigned seed = 9;
    for (auto& v : x) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    const auto segments = cuts(x, config);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.front().start, 0);
    EXPECT_EQ(segments.back().end, c.samples);
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_GT(segments[i].end, segments[i].start);
      EXPECT_LE(segments[i].end - segments[i].start, config.chunkSamples());
      if (i > 0) EXPECT_EQ(segments[i].start, segments[i - 1].end);
    }
  }
}

TEST(CohereSegmentation, SwappedWindowsTieSoTheFirstWins) {
  // Each window's sum of squares is rounded square by square: [a, b] and
  // [b, a] tie exactly, where a fused multiply-add would tell them apart.
  CohereModelConfig config;
  config.sampleRate = 10;
  config.maxAudioClipS = 1.0;
  config.overlapChunkSecond = 0.5;
  config.minEnergyWindowSamples = 2;
  const float a = 0.8449323177337646f, b = 0.4682792127132416f;
  std::vector<float> x(11, 1.0f);
  x[5] = a;
  x[6] = b;
  x[7] = b;
  x[8] = a;
  EXPECT_EQ(cuts(x, config), (std::vector<CohereSegmentRange>{{0, 5}, {5, 11}}));
}
