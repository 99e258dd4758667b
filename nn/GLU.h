#pragma once

#include <mlx/array.h>

namespace ostrel::nn {

// Gated linear unit: the first half of `axis` times the sigmoid of the
// second half. The axis length must be even.
mlx::core::array glu(const mlx::core::array& x, int axis = -1);

}  // namespace ostrel::nn
