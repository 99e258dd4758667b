#include "saffrin/CohereSegmentation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace saffrin {

namespace {

// The start of the quietest whole window of g samples in [s, e); the first
// of equal windows wins, and a window ending exactly at e is not examined.
int64_t quietestWindowStart(std::span<const float> samples, int64_t s, int64_t e, int64_t g) {
  const int64_t width = e - s;
  float best = std::numeric_limits<float>::max();
  int64_t cut = s;
  for (int64_t offset = 0; offset < width - g; offset += g) {
    const float* w = samples.data() + s + offset;
    // Accumulated in single precision in sample order.
    float sum = 0.0f;
    for (int64_t i = 0; i < g; ++i) sum += w[i] * w[i];
    const float rms = std::sqrt(sum / static_cast<float>(g));
    if (rms < best) {
      best = rms;
      cut = s + offset;
    }
  }
  return cut;
}

}  // namespace

std::vector<CohereSegmentRange> cohereSegmentRanges(std::span<const float> samples, const CohereModelConfig& config) {
  const int64_t n = static_cast<int64_t>(samples.size());
  const double seconds = static_cast<double>(n) / static_cast<double>(config.sampleRate);
  if (seconds <= std::max(config.maxAudioClipS - config.overlapChunkSecond, 0.0)) return {{0, n}};

  const int64_t chunk = config.chunkSamples();
  const int64_t overlap = config.overlapSamples();
  const int64_t g = config.minEnergyWindowSamples;
  if (chunk >= n) return {{0, n}};

  std::vector<CohereSegmentRange> segments;
  int64_t l = 0;
  while (true) {
    const int64_t h = l + chunk;
    const int64_t s = std::max(l, h - overlap);
    const int64_t e = std::min(n, h);
    const int64_t cut = g < e - s ? quietestWindowStart(samples, s, e, g) : (s + e) / 2;
    const int64_t f = std::max(l + 1, std::min(n, cut));
    segments.push_back({l, f});
    if (f >= n) break;
    if (f + chunk >= n) {
      segments.push_back({f, n});
      break;
    }
    l = f;
  }
  return segments;
}

}  // namespace saffrin
