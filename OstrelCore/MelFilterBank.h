#pragma once

// Mel filter banks of the log-mel front ends: the mel scales, the band
// edges and the triangles over the FFT bins, in single precision on the CPU.

#include <optional>
#include <vector>

#include <mlx/mlx.h>

namespace ostrel {

// The Slaney scale in single precision: 200/3 Hz per mel up to 1000 Hz,
// ln(6.4) / 27 per mel (logarithmic) above.
inline constexpr float kSlaneyHzPerMel = 66.666664f;
inline constexpr float kSlaneyLogStep = 0.068751775f;

enum class MelScale { htk, slaney };

// htk: 2595 x log10(1 + f / 700) and its inverse 700 x (10^(m / 2595) - 1).
// slaney: (f - fMin) / (200/3) below 1000 Hz, minLogMel + ln(f / 1000) /
// logstep above, minLogMel = (1000 - fMin) / (200/3); fMin is the origin of
// the linear part both ways.
float hzToMel(float hz, MelScale scale, float fMin);
float melToHz(float mel, MelScale scale, float fMin);

// Triangular filters over the bins at binHz, band j rising from edgeHz[j]
// to 1 at edgeHz[j + 1] and falling to 0 at edgeHz[j + 2]; each slope's
// width is at least 1e-6 Hz. With areaNormalised every weight of band j is
// multiplied by 2 / (edgeHz[j + 2] - edgeHz[j]) (2000000 for a width of at
// most 1e-6). Bin-major: [binHz.size() x (edgeHz.size() - 2)].
std::vector<float> melTriangles(const std::vector<float>& binHz, const std::vector<float>& edgeHz,
                                bool areaNormalised);

// nMels triangles between fMin and fMax (default sampleRate / 2) over the
// nFft / 2 + 1 bins at (sampleRate x i) / nFft, with edges evenly spaced on
// the scale: float32 [nFft / 2 + 1, nMels].
mlx::core::array melFilterBank(int sampleRate, int nFft, int nMels, float fMin, std::optional<float> fMax,
                               bool areaNormalised, MelScale scale);

}  // namespace ostrel
