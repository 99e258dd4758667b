#include "nn/Activations.h"

#include <cmath>

#include <ostrel/fused.h>

namespace ostrel::nn {

namespace mx = mlx::core;

// One pass over memory, the same bits as x * (1 + erf(x / sqrt(2))) / 2.
array gelu(const array& x) { return ostrel::fused::gelu(x); }

array silu(const array& x) { return mx::multiply(x, mx::sigmoid(x)); }

array relu(const array& x) { return mx::maximum(x, mx::array(0.0f, x.dtype())); }

}  // namespace ostrel::nn
