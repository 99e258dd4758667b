#include "OstrelCore/Spectrum.h"

#include <cmath>
#include <limits>
#include <vector>

namespace ostrel {

namespace mx = mlx::core;

float hanningValue(int64_t n, int64_t size) {
  // The literal 6.283185 (not the float nearest 2 pi) keeps the reference values.
  const float a = (static_cast<float>(n) * 6.283185f) / static_cast<float>(size - 1);
  return (1.0f - std::cos(a)) * 0.5f;
}

mx::array hanningWindow(int size) {
  if (size < 2) return mx::array({1.0f});
  std::vector<float> w(static_cast<size_t>(size));
  for (int n = 0; n < size; ++n) w[static_cast<size_t>(n)] = hanningValue(n, size);
  return mx::array(w.begin(), {size}, mx::float32);
}

mx::array framedRfft(const mx::array& extended, const mx::array& window, int nFft, int hopLength) {
  const int length = extended.shape(0);
  const int frames = (length - nFft) / hopLength + 1;
  mx::array framed = mx::as_strided(extended, {frames, nFft}, {hopLength, 1}, 0);
  return mx::fft::rfft(framed * mx::reshape(window, {1, nFft}), nFft, 1);
}

mx::array clampOverflow(const mx::array& values) {
  float largest = std::numeric_limits<float>::max();
  if (values.dtype() == mx::bfloat16) largest = 0x1.FEp127f;
  if (values.dtype() == mx::float16) largest = 65504.0f;
  const mx::array bound(largest, values.dtype());
  // A comparison with NaN is false, so NaN takes the bound too.
  return mx::where(mx::less_equal(values, bound), values, bound);
}

mx::array zeroPaddedStft(const mx::array& audio, const mx::array& window, int nFft, int hopLength) {
  const int half = nFft / 2;
  mx::array padded = mx::concatenate(
      {mx::zeros({half}, mx::float32), mx::astype(audio, mx::float32), mx::zeros({half}, mx::float32)}, 0);
  return framedRfft(padded, window, nFft, hopLength);
}

}  // namespace ostrel
