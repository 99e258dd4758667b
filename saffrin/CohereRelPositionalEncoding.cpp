#include "saffrin/CohereRelPositionalEncoding.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <mlx/mlx.h>

namespace saffrin {

namespace mx = mlx::core;

CohereRelPositionalEncoding::CohereRelPositionalEncoding(int64_t dModel, int64_t maxLen, bool scaleInput)
    : dModel(dModel),
      maxLen(maxLen),
      scaleInput(scaleInput ? std::sqrt(static_cast<float>(dModel)) : 1.0f),
      pe(mx::zeros({1, static_cast<int>(std::max<int64_t>(2 * maxLen - 1, 1)), static_cast<int>(dModel)},
                   mx::float32)) {
  rebuild();
}

void CohereRelPositionalEncoding::rebuild() {
  const int64_t rows = std::max<int64_t>(2 * maxLen - 1, 1);
  const int64_t D = dModel;
  std::vector<float> table(static_cast<size_t>(rows * D), 0.0f);
  // Inverse frequencies once per column pair; ln(10000) in single precision.
  const float step = 9.2103405f / static_cast<float>(D);
  std::vector<float> inv;
  for (int64_t j = 0; j < D; j += 2) inv.push_back(std::exp(-step * static_cast<float>(j)));
  for (int64_t r = 0; r < rows; ++r) {
    const float p = static_cast<float>(maxLen - 1 - r);
    float* row = table.data() + r * D;
    for (int64_t j = 0, k = 0; j < D; j += 2, ++k) {
      const float angle = inv[static_cast<size_t>(k)] * p;
      row[j] = std::sin(angle);
      if (j + 1 < D) row[j + 1] = std::cos(angle);
    }
  }
  pe = mx::array(table.begin(), {1, static_cast<int>(rows), static_cast<int>(D)}, mx::float32);
  mx::eval(pe);
}

std::pair<mx::array, mx::array> CohereRelPositionalEncoding::operator()(const mx::array& x) {
  const int64_t T = x.shape(1);
  if (maxLen < T) {
    maxLen = T + 1;
    rebuild();
  }
  mx::array scaled = scaleInput == 1.0f ? x : x * mx::array(scaleInput, x.dtype());
  const int c = pe.shape(1) / 2;
  const int t = static_cast<int>(T);
  mx::array emb = mx::slice(pe, {0, c - t + 1, 0}, {1, c + t, static_cast<int>(dModel)});
  return {scaled, mx::astype(emb, x.dtype())};
}

}  // namespace saffrin
