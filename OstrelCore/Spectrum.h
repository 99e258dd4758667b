#pragma once

// The spectra of the log-mel front ends: padding at both ends, framing, the
// real FFT of each windowed frame (on the engine's FFT, the only caller of
// FFTW), and the clamp that keeps overflowed values finite.

#include <cstdint>
#include <span>

#include <mlx/mlx.h>

namespace ostrel {

enum class Padding {
  // pad zeros at both ends.
  zeros,
  // reverse(x[1 ..< min(N, pad + 1)]), x, reverse(x[max(N - pad - 1, 0) ..<
  // max(N - 1, 1)]): mirrored without the end samples; a short signal gets
  // only the samples these bounds select.
  reflect,
  // pad samples at both ends mirrored without the end samples, every index
  // clamped into the signal: x[clamp(pad - j, 0, N - 1)] in front,
  // x[max(0, N - 2 - k)] behind, so the length is always N + 2 pad.
  clampedReflect,
};

// The float32 signal extended at both ends as `padding` says. An extended
// signal longer than one array holds (2^31 - 1 samples) is refused with
// std::length_error.
mlx::core::array padSignal(const mlx::core::array& signal, int pad, Padding padding);
mlx::core::array padSignal(std::span<const float> signal, int pad, Padding padding);

// The array reversed along axis 0 (a gather with the indices N - 1 ... 0).
mlx::core::array reverseArray(const mlx::core::array& a);

// Frames [first, first + count) of an extended float32 signal, frame t
// being its window.size() samples from t x hop (a strided view, no copy),
// each times the window, then the real FFT of fftLength points (the frame
// zero-extended when shorter): complex64 [count, fftLength / 2 + 1].
// The frames must lie inside the signal; hop >= 1.
mlx::core::array framedRfft(const mlx::core::array& extended, const mlx::core::array& window, int hopLength,
                            int fftLength, int first, int count);

// Every frame that fits: F = (L - window length) / hop + 1 frames, each the
// FFT of its own length.
mlx::core::array framedRfft(const mlx::core::array& extended, const mlx::core::array& window, int hopLength);

// Centred STFT: nFft / 2 zeros at both ends of the float32 signal, then
// framedRfft with a window of nFft samples. For an even nFft,
// F = floor(N / hop) + 1.
mlx::core::array zeroPaddedStft(const mlx::core::array& audio, const mlx::core::array& window, int nFft,
                                int hopLength);

// Values above the largest finite value of their element type, and NaN,
// become that largest value. From finite samples a spectrum or an energy is
// NaN or infinite only by overflow (inf - inf inside the FFT, inf x 0 in the
// filter product), so clamping keeps the logarithm and the statistics after
// it finite.
mlx::core::array clampOverflow(const mlx::core::array& values);

}  // namespace ostrel
