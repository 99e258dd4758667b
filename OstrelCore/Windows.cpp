/*
 * Computes symmetric windows sample by sample through windowValue, and periodic Hann windows with
 * a loop of their own. centredInFrame then pads a finished window with zeros to the frame length.
 */
#include "OstrelCore/Windows.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace mx = mlx::core;

float windowValue(WindowKind kind, int64_t n, int64_t size) {
  const float a = (static_cast<float>(n) * 6.283185f) / static_cast<float>(size - 1);
  switch (kind) {
    case WindowKind::hann:
      return (1.0f - std::cos(a)) * 0.5f;
    case WindowKind::hamming:
      return std::cos(a) * -0.46f + 0.54f;
    case WindowKind::blackman:
      return (std::cos(a) * -0.5f + 0.42f) + std::cos(a + a) * 0.08f;
    case WindowKind::bartlett: {
      // Size 5 gives c = 2 and the values 0, 0.5, 1, 0.5, 0. At size 2, c is 0.5 and the max keeps
      // the divisor at 1, so both values are 0.5.
      const float c = static_cast<float>(size - 1) * 0.5f;
      return 1.0f - std::abs(static_cast<float>(n) - c) / std::max(c, 1.0f);
    }
  }
  return 0.0f;
}

std::vector<float> windowValues(WindowKind kind, int64_t size, int64_t count) {
  // Comes before count is looked at, so even a count of 0 yields one value here.
  if (size < 2) return {1.0f};
  std::vector<float> w(static_cast<size_t>(std::max<int64_t>(std::min(size, count), 0)));
  for (size_t n = 0; n < w.size(); ++n) w[n] = windowValue(kind, static_cast<int64_t>(n), size);
  return w;
}

mx::array windowArray(WindowKind kind, int size) {
  const std::vector<float> w = windowValues(kind, size, size);
  return mx::array(w.begin(), {static_cast<int>(w.size())}, mx::float32);
}

std::vector<float> periodicHannValues(int64_t size) {
  std::vector<float> w(static_cast<size_t>(std::max<int64_t>(size, 0)));
  for (size_t i = 0; i < w.size(); ++i) {
    // Dividing by size instead of size - 1 leaves out the closing zero: size 4 gives about 0, 0.5,
    // 1, 0.5.
    w[i] = (1.0f - std::cos(static_cast<float>(i) * 6.2831855f / static_cast<float>(size))) * 0.5f;
  }
  return w;
}

std::vector<float> centredInFrame(std::vector<float> window, int64_t frameLength) {
  const int64_t length = static_cast<int64_t>(window.size());
  if (length >= frameLength) return window;
  std::vector<float> framed(static_cast<size_t>(frameLength), 0.0f);
  // A window of 3 in a frame of 6 starts at index 1, leaving two zeros behind it.
  std::copy(window.begin(), window.end(), framed.begin() + (frameLength - length) / 2);
  return framed;
}

}  // namespace ostrel
