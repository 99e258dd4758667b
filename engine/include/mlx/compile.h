#pragma once

#include <functional>
#include <vector>

#include "mlx/array.h"

namespace mlx::core {

using CompiledFunction = std::function<std::vector<array>(const std::vector<array>&)>;

// The engine is eager: a compiled function is the function itself.
inline CompiledFunction compile(CompiledFunction fun, bool shapeless = false) {
  (void)shapeless;
  return fun;
}

}  // namespace mlx::core
