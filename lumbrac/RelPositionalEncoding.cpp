/*
 * Keeps one table of relative position encodings, built at construction, and cuts from it the
 * window each call needs.
 */
#include "lumbrac/RelPositionalEncoding.h"

#include "nn/RelativePositionTable.h"

namespace lumbrac {

namespace mx = mlx::core;

RelPositionalEncoding::RelPositionalEncoding(int dModel, int maxLen)
    : dModel(dModel), maxLen(maxLen), _pe(mx::zeros({1, 1, dModel}, mx::float32)) {
  calculatePE();
}

void RelPositionalEncoding::calculatePE() { _pe = ostrel::nn::relativeSinusoidalTable(maxLen, dModel); }

std::pair<mx::array, mx::array> RelPositionalEncoding::operator()(const mx::array& x, int offset) {
  const int c = offset + x.shape(1);
  // Growth replaces _pe. With maxLen 4 and c 6, maxLen becomes 7 and the table 13 rows.
  if (maxLen < c) {
    maxLen = c + 1;
    calculatePE();
  }
  mx::array scaled = x * 1.0f;
  return {scaled, ostrel::nn::relativePositionWindow(_pe, c, x.dtype())};
}

}  // namespace lumbrac
