#pragma once

// Pieces of a log-mel front end that every service computes the same way:
// the symmetric Hann window and the framed real FFT of a centred STFT.

#include <cstdint>

#include <mlx/mlx.h>

namespace ostrel {

// Value n of the symmetric Hann window of `size` samples (size >= 2), in
// single precision with the angle (n x 6.283185) / (size - 1).
float hanningValue(int64_t n, int64_t size);

// Symmetric Hann window, float32 [size]; [1.0] when size < 2.
mlx::core::array hanningWindow(int size);

// An already extended signal of L samples cut into F = (L - nFft) / hop + 1
// frames (a strided view, no copy), each multiplied by the window of nFft
// samples, then the real FFT of each: complex64 [F, nFft / 2 + 1].
// Needs L >= nFft and hop >= 1.
mlx::core::array framedRfft(const mlx::core::array& extended, const mlx::core::array& window, int nFft,
                            int hopLength);

// Values above the largest finite value of their element type, and NaN,
// become that largest value. From finite samples a spectrum or an energy is
// NaN or infinite only by overflow (inf - inf inside the FFT, inf x 0 in the
// filter product), so clamping keeps the logarithm and the statistics after
// it finite.
mlx::core::array clampOverflow(const mlx::core::array& values);

// Centred STFT: nFft / 2 zeros at both ends of the float32 signal, then
// framedRfft. For an even nFft, F = floor(N / hop) + 1.
mlx::core::array zeroPaddedStft(const mlx::core::array& audio, const mlx::core::array& window, int nFft,
                                int hopLength);

}  // namespace ostrel
