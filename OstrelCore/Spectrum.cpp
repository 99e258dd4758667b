/*
 * Extends a signal at both ends, cuts it into windowed frames and takes the real FFT of each. The
 * two padSignal overloads hand work to each other: the array one passes clampedReflect to the span
 * one, which passes the other two modes back, so each mode is written once. zeroPaddedStft chains
 * zero padding and framedRfft, while clampOverflow is a separate step that callers apply
 * themselves.
 */
#include "OstrelCore/Spectrum.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace ostrel {

namespace mx = mlx::core;

mx::array reverseArray(const mx::array& a) {
  const int n = a.shape(0);
  std::vector<int32_t> idx(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) idx[static_cast<size_t>(i)] = n - 1 - i;
  return mx::take(a, mx::array(idx.begin(), {n}, mx::int32), 0);
}

mx::array padSignal(const mx::array& signal, int pad, Padding padding) {
  mx::array x = mx::astype(signal, mx::float32);
  if (padding == Padding::zeros) {
    return mx::concatenate({mx::zeros({pad}, mx::float32), x, mx::zeros({pad}, mx::float32)}, 0);
  }
  if (padding == Padding::clampedReflect) {
    x = mx::copy(x);
    // MLX evaluates lazily, so the buffer can be read only after this. x stays alive during the
    // call below, which the span into it relies on.
    mx::eval(x);
    return padSignal(std::span<const float>(x.data<float>(), x.size()), pad, padding);
  }
  const int n = x.shape(0);
  // Five samples with pad = 2 give x2 x1 in front and x3 x2 behind, 9 in all. Two samples with pad
  // = 3 give only x1 in front and x0 behind, 4 in all rather than 8.
  const int frontEnd = std::min(n, pad + 1);
  const int backStart = std::max(n - pad - 1, 0), backEnd = std::max(n - 1, 1);
  std::vector<mx::array> parts;
  if (frontEnd > 1) parts.push_back(reverseArray(mx::slice(x, {1}, {frontEnd})));
  parts.push_back(x);
  // backEnd is at least 1, so the test against n skips the slice for an empty signal.
  if (backEnd > backStart && backEnd <= n) parts.push_back(reverseArray(mx::slice(x, {backStart}, {backEnd})));
  return parts.size() == 1 ? x : mx::concatenate(parts, 0);
}

mx::array padSignal(std::span<const float> signal, int pad, Padding padding) {
  if (padding != Padding::clampedReflect) {
    return padSignal(mx::array(signal.data(), {static_cast<int>(signal.size())}, mx::float32), pad, padding);
  }
  const int64_t n = static_cast<int64_t>(signal.size());
  // Computed in 64 bits so that the check cannot overflow; MLX array dimensions are 32-bit.
  if (n + 2 * static_cast<int64_t>(pad) > std::numeric_limits<int32_t>::max()) {
    throw std::length_error("[padSignal] The padded signal does not fit one array.");
  }
  std::vector<float> out(static_cast<size_t>(n + 2 * static_cast<int64_t>(pad)));
  // An empty signal has no sample to mirror and no valid clamp range, so the result stays 2 x pad
  // zeros.
  if (n > 0) {
    // For samples a b and pad = 3 the front indices 3, 2, 1 clamp to 1 and the back ones 0, -1, -2
    // to 0, giving b b b a b a a a.
    for (int64_t j = 0; j < pad; ++j) out[static_cast<size_t>(j)] = signal[static_cast<size_t>(std::clamp<int64_t>(pad - j, 0, n - 1))];
    std::copy(signal.begin(), signal.end(), out.begin() + pad);
    for (int64_t k = 0; k < pad; ++k) {
      out[static_cast<size_t>(pad + n + k)] = signal[static_cast<size_t>(std::max<int64_t>(0, n - 2 - k))];
    }
  }
  return mx::array(out.begin(), {static_cast<int>(out.size())}, mx::float32);
}

mx::array framedRfft(const mx::array& extended, const mx::array& window, int hopLength, int fftLength, int first,
                     int count) {
  const int frameLength = window.shape(0);
  // Strides and offset count elements, not bytes. The offset is multiplied as size_t so that a
  // late first frame does not overflow int.
  mx::array framed = mx::as_strided(extended, {count, frameLength}, {hopLength, 1},
                                    static_cast<size_t>(first) * static_cast<size_t>(hopLength));
  return mx::fft::rfft(framed * mx::reshape(window, {1, frameLength}), fftLength, 1);
}

mx::array framedRfft(const mx::array& extended, const mx::array& window, int hopLength) {
  const int frameLength = window.shape(0);
  // With 1000 samples, a window of 400 and a hop of 160 this is 600 / 160 + 1 = 4 frames; the last
  // ends at 880 and the 120 samples after it are left out.
  const int frames = (extended.shape(0) - frameLength) / hopLength + 1;
  return framedRfft(extended, window, hopLength, frameLength, 0, frames);
}

mx::array zeroPaddedStft(const mx::array& audio, const mx::array& window, int nFft, int hopLength) {
  // nFft sets only the padding here; the frame and FFT lengths come from the window.
  return framedRfft(padSignal(audio, nFft / 2, Padding::zeros), window, hopLength);
}

mx::array clampOverflow(const mx::array& values) {
  float largest = std::numeric_limits<float>::max();
  if (values.dtype() == mx::bfloat16) largest = 0x1.FEp127f;
  if (values.dtype() == mx::float16) largest = 65504.0f;
  // Made in the element type of values, so the result keeps that type.
  const mx::array bound(largest, values.dtype());
  // A comparison with NaN is false, so NaN takes the bound too.
  return mx::where(mx::less_equal(values, bound), values, bound);
}

}  // namespace ostrel
