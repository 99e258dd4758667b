#pragma once

// Element-wise chains that recur in the models, each run as one pass over
// memory instead of one pass per op. Each gives exactly what the chain of
// MLX ops named beside it gives (every op's rounding to the array's type is
// kept), so callers may use either. The one pass needs x and h
// row-contiguous, and every other operand a vector over the last axis, all
// of one floating type; anything else runs the chain itself.
//
// These are the engine's own; built against MLX, the chains beside them are
// the implementation.

#include <optional>
#include <string>
#include <vector>

#include <mlx/array.h>

namespace ostrel::fused {

using mlx::core::array;

// multiply(y, sigmoid(y)) with y = add(x, bias) when there is a bias, else x.
array silu(const array& x, const std::optional<array>& bias = std::nullopt);

// The exact GELU: x * (1 + erf(x / sqrt(2))) / 2, with scalars of x's type.
array gelu(const array& x);

// With y = add(x, bias) (or x) and a, b its halves along the last axis:
// multiply(a, sigmoid(b)).
array glu(const array& x, const std::optional<array>& bias = std::nullopt);

// add(x, multiply(scale, y)) with y = add(h, bias) (or h) and scale a weak
// scalar (of h's type); a scale of 1 multiplies nothing.
array residual(const array& x, const array& h, const std::optional<array>& bias, float scale);

// Batch norm over the last axis with running statistics, then SiLU:
// y = add(x, bias) (or x); y = multiply(subtract(y, mean), rsqrt(add(var, eps)));
// y = multiply(y, weight) and add(y, shift) when given; multiply(y, sigmoid(y)).
array batch_norm_silu(const array& x, const std::optional<array>& bias, const array& mean, const array& var,
                      float eps, const std::optional<array>& weight, const std::optional<array>& shift);

// quantized_matmul(x, w[i], scales[i], biases[i], true, group_size, bits,
// mode) for each i: products that share their input, such as a layer's
// query, key and value projections. With few rows of x, matrices of one
// width and scale type are streamed in one parallel pass.
std::vector<array> quantized_matmuls(const array& x, const std::vector<array>& w, const std::vector<array>& scales,
                                     const std::vector<std::optional<array>>& biases,
                                     std::optional<int> group_size = std::nullopt,
                                     std::optional<int> bits = std::nullopt, const std::string& mode = "affine");

}  // namespace ostrel::fused
