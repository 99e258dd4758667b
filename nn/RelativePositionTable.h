#pragma once

// The sinusoidal table of relative positions used by conformer encoders:
// row r of 2 * maxLen - 1 rows stands for position maxLen - 1 - r (the
// centre row is position 0); even columns j hold sin(p * 10000^(-j / D)),
// odd columns j + 1 the matching cos (an odd width ends with a sine).

#include <mlx/array.h>
#include <mlx/dtype.h>

namespace ostrel::nn {

// float32 [1, 2 * maxLen - 1, dModel], computed in single precision and
// evaluated at once.
mlx::core::array relativeSinusoidalTable(int maxLen, int dModel);

// The rows of `table` for positions length - 1 down to -(length - 1):
// [1, 2 * length - 1, D] around the centre row, cast to `dtype`. The table
// must hold at least that many rows.
mlx::core::array relativePositionWindow(const mlx::core::array& table, int length, mlx::core::Dtype dtype);

}  // namespace ostrel::nn
