#include "nn/Activations.h"

#include <cmath>

namespace ostrel::nn {

namespace mx = mlx::core;

array gelu(const array& x) { return x * (1.0f + mx::erf(x / std::sqrt(2.0))) / 2.0f; }

array silu(const array& x) { return mx::multiply(x, mx::sigmoid(x)); }

array relu(const array& x) { return mx::maximum(x, mx::array(0.0f, x.dtype())); }

}  // namespace ostrel::nn
