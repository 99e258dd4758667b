#pragma once

// Window functions of the log-mel front ends, each value computed in single
// precision on the CPU, and their placement in an FFT frame.

#include <cstdint>
#include <vector>

#include <mlx/mlx.h>

namespace ostrel {

enum class WindowKind { hann, hamming, blackman, bartlett };

// Value n of the symmetric window of `size` samples (size >= 2), with the
// angle a = (n x 6.283185) / (size - 1): the literal 6.283185, one unit in
// the last place below the single-precision 2 pi, keeps the reference values.
//   hann      (1 - cos a) x 0.5
//   hamming   cos a x (-0.46) + 0.54
//   blackman  (cos a x (-0.5) + 0.42) + cos(a + a) x 0.08
//   bartlett  1 - |n - c| / max(c, 1), c = (size - 1) x 0.5
float windowValue(WindowKind kind, int64_t n, int64_t size);

// The first min(size, count) values of the symmetric window of `size`
// samples; {1.0} when size < 2.
std::vector<float> windowValues(WindowKind kind, int64_t size, int64_t count);

// The whole symmetric window as float32 [size]; [1.0] when size < 2.
mlx::core::array windowArray(WindowKind kind, int size);

// Periodic Hann window: (1 - cos(n x 6.2831855 / size)) x 0.5, the product
// formed before the division.
std::vector<float> periodicHannValues(int64_t size);

// The window centred in a frame of frameLength samples: floor(d / 2) zeros,
// the window, then the other d - floor(d / 2) zeros (d = frameLength - its
// length). A window at least as long as the frame comes back unchanged.
std::vector<float> centredInFrame(std::vector<float> window, int64_t frameLength);

}  // namespace ostrel
