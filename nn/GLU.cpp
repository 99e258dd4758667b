/*
 * Gates one half of an array with the other half's sigmoid.
 */
#include "nn/GLU.h"

#include <mlx/mlx.h>

namespace ostrel::nn {

namespace mx = mlx::core;

mx::array glu(const mx::array& x, int axis) {
  auto halves = mx::split(x, 2, axis);
  return halves[0] * mx::sigmoid(halves[1]);
}

}  // namespace ostrel::nn
