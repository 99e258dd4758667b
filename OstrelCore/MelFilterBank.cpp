/*
 * Computes a matrix of mel band weights in plain float loops and hands it to MLX only at the end.
 * melFilterBank lists the bin frequencies, spaces the band edges evenly on the chosen scale by
 * going through hzToMel and back through melToHz, and gives both lists to melTriangles. The rows
 * it gets back are bins and the columns bands, which is the layout the final array is declared
 * with.
 */
#include "OstrelCore/MelFilterBank.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace mx = mlx::core;

float hzToMel(float f, MelScale scale, float fMin) {
  if (scale == MelScale::htk) return 2595.0f * std::log10(1.0f + f / 700.0f);
  const float minLogMel = (1000.0f - fMin) / kSlaneyHzPerMel;
  // The two pieces meet at 1000 Hz: with fMin = 0 the linear one reaches 1000 / 66.666664, about
  // 15 mel, and the logarithm adds 0 there.
  return f < 1000.0f ? (f - fMin) / kSlaneyHzPerMel : minLogMel + std::log(f / 1000.0f) / kSlaneyLogStep;
}

float melToHz(float m, MelScale scale, float fMin) {
  if (scale == MelScale::htk) return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
  const float minLogMel = (1000.0f - fMin) / kSlaneyHzPerMel;
  return m < minLogMel ? kSlaneyHzPerMel * m + fMin : 1000.0f * std::exp((m - minLogMel) * kSlaneyLogStep);
}

std::vector<float> melTriangles(const std::vector<float>& binHz, const std::vector<float>& h, bool areaNormalised) {
  const size_t bins = binHz.size();
  // Each band needs three edges; the guard keeps the unsigned subtraction from wrapping when there
  // are fewer than two.
  const size_t bands = h.size() >= 2 ? h.size() - 2 : 0;
  std::vector<float> weights(bins * bands, 0.0f);
  for (size_t i = 0; i < bins; ++i) {
    const float f = binHz[i];
    for (size_t j = 0; j < bands; ++j) {
      const float h0 = h[j], h1 = h[j + 1], h2 = h[j + 2];
      float w = 0.0f;
      if (h0 <= f && f < h1) {
        w = (f - h0) / std::max(h1 - h0, 1e-6f);
      } else if (h1 <= f && f <= h2) {
        // A bin exactly on the middle edge lands here and gets the full weight. With edges 100,
        // 200 and 300 Hz, a bin at 150 gets 0.5, at 200 gets 1 and at 300 gets 0.
        w = (h2 - f) / std::max(h2 - h1, 1e-6f);
      }
      if (areaNormalised) {
        const float d = h2 - h0;
        w *= d <= 1e-6f ? 2000000.0f : 2.0f / d;
      }
      weights[i * bands + j] = w;
    }
  }
  return weights;
}

mx::array melFilterBank(int sampleRate, int nFft, int nMels, float fMin, std::optional<float> fMax,
                        bool areaNormalised, MelScale scale) {
  const int bins = nFft / 2 + 1;
  std::vector<float> binHz(static_cast<size_t>(bins));
  for (int i = 0; i < bins; ++i) {
    binHz[static_cast<size_t>(i)] = (static_cast<float>(sampleRate) * static_cast<float>(i)) / static_cast<float>(nFft);
  }
  const float top = fMax.value_or(static_cast<float>(sampleRate) * 0.5f);
  const float melMin = hzToMel(fMin, scale, fMin);
  const float melMax = hzToMel(top, scale, fMin);
  std::vector<float> edges(static_cast<size_t>(nMels) + 2);
  for (int j = 0; j < nMels + 2; ++j) {
    // nMels + 2 edges leave nMels + 1 equal gaps, so j = 0 gives melMin and the last j gives
    // melMax.
    const float p = melMin + ((melMax - melMin) * static_cast<float>(j)) / static_cast<float>(nMels + 1);
    edges[static_cast<size_t>(j)] = melToHz(p, scale, fMin);
  }
  const std::vector<float> weights = melTriangles(binHz, edges, areaNormalised);
  return mx::array(weights.begin(), {bins, nMels}, mx::float32);
}

}  // namespace ostrel
