#include "nn/RelativePositionTable.h"

#include <mlx/mlx.h>

namespace ostrel::nn {

namespace mx = mlx::core;

mx::array relativeSinusoidalTable(int maxLen, int dModel) {
  const int rows = 2 * maxLen - 1;
  const int halfD = (dModel + 1) / 2;
  // Positions maxLen - 1 down to -(maxLen - 1), as a column.
  mx::array positions = mx::reshape(mx::astype(mx::arange(maxLen - 1, -maxLen, -1), mx::float32), {rows, 1});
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
  table = mx::expand_dims(table, 0);
  mx::eval(table);
  return table;
}

mx::array relativePositionWindow(const mx::array& table, int length, mx::Dtype dtype) {
  const int ctr = table.shape(1) / 2;
  mx::array window = mx::slice(table, {0, ctr - length + 1, 0}, {1, ctr + length, table.shape(2)});
  return mx::astype(window, dtype);
}

}  // namespace ostrel::nn
