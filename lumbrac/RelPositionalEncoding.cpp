#include "lumbrac/RelPositionalEncoding.h"

namespace lumbrac {

namespace mx = mlx::core;

RelPositionalEncoding::RelPositionalEncoding(int dModel, int maxLen)
    : dModel(dModel), maxLen(maxLen), _pe(mx::zeros({1, 1, dModel}, mx::float32)) {
  calculatePE();
}

void RelPositionalEncoding::calculatePE() {
  const int rows = 2 * maxLen - 1;
  const int halfD = (dModel + 1) / 2;
  // Positions maxLen - 1 down to -(maxLen - 1), as a column.
  mx::array positions =
      mx::reshape(mx::astype(mx::arange(maxLen - 1, -maxLen, -1), mx::float32), {rows, 1});
  // ln(10000) in single precision; the quotient is formed before the product.
  const float step = -9.2103405f / static_cast<float>(dModel);
  mx::array div = mx::exp(mx::astype(mx::arange(0, dModel, 2), mx::float32) * step);
  mx::array angles = positions * mx::reshape(div, {1, halfD});
  mx::array sinTable = mx::sin(angles);
  mx::array cosTable = mx::cos(angles);
  // Interleave: even columns sin, odd columns cos (the last cos column is
  // dropped for an odd width).
  mx::array table = mx::reshape(mx::stack({sinTable, cosTable}, 2), {rows, 2 * halfD});
  if (2 * halfD != dModel) {
    table = mx::slice(table, {0, 0}, {rows, dModel});
  }
  _pe = mx::expand_dims(table, 0);
  mx::eval(_pe);
}

std::pair<mx::array, mx::array> RelPositionalEncoding::operator()(const mx::array& x, int offset) {
  const int c = offset + x.shape(1);
  if (maxLen < c) {
    maxLen = c + 1;
    calculatePE();
  }
  mx::array scaled = x * 1.0f;
  const int ctr = _pe.shape(1) / 2;
  mx::array emb = mx::slice(_pe, {0, ctr - c + 1, 0}, {1, ctr + c, dModel});
  return {scaled, mx::astype(emb, x.dtype())};
}

}  // namespace lumbrac
