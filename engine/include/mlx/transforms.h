#pragma once

#include <vector>

#include "mlx/array.h"

namespace mlx::core {

// Arrays are computed eagerly; eval only has to exist.
inline void eval(const std::vector<array>&) {}
template <typename... Arrays>
void eval(Arrays&&...) {}

}  // namespace mlx::core
