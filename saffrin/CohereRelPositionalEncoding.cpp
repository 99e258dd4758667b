/*
 * Scales the input and cuts the position window for its length out of a shared table, which a call
 * rebuilds first when the input is longer than any before.
 */
#include "saffrin/CohereRelPositionalEncoding.h"

#include <algorithm>
#include <cmath>

#include <mlx/mlx.h>

#include "nn/RelativePositionTable.h"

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
  pe = ostrel::nn::relativeSinusoidalTable(static_cast<int>(maxLen), static_cast<int>(dModel));
}

std::pair<mx::array, mx::array> CohereRelPositionalEncoding::operator()(const mx::array& x) {
  const int64_t T = x.shape(1);
  if (maxLen < T) {
    // With maxLen 10, T = 12 gives maxLen 13 and 25 rows, enough for the 23-row window.
    maxLen = T + 1;
    rebuild();
  }
  // The factor takes x's type so that half-precision input is not promoted.
  mx::array scaled = scaleInput == 1.0f ? x : x * mx::array(scaleInput, x.dtype());
  return {scaled, ostrel::nn::relativePositionWindow(pe, static_cast<int>(T), x.dtype())};
}

}  // namespace saffrin
