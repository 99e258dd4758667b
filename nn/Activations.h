/*
 * Offers activation functions in two forms: free functions for direct use in a forward pass, and
 * UnaryLayer classes for places that hold a layer object. The classes add no fields of their own;
 * their call operators just forward to the free functions or, for Sigmoid and Tanh, to the array
 * library.
 */
#pragma once

#include <string>

#include <mlx/array.h>
#include <mlx/ops.h>

#include "nn/Module.h"

namespace ostrel::nn {

// Exact GELU: x · (1 + erf(x / √2)) / 2.
array gelu(const array& x);
// x · sigmoid(x).
array silu(const array& x);
// max(x, 0).
array relu(const array& x);
// sigmoid and tanh are mlx::core::sigmoid and mlx::core::tanh.

class GELU : public UnaryLayer {
 public:
  // The call reaches the namespace function, since the class name differs from it in case.
  array operator()(const array& x) override { return gelu(x); }
  std::string typeName() const override { return "GELU"; }
};

class SiLU : public UnaryLayer {
 public:
  array operator()(const array& x) override { return silu(x); }
  std::string typeName() const override { return "SiLU"; }
};

class ReLU : public UnaryLayer {
 public:
  array operator()(const array& x) override { return relu(x); }
  std::string typeName() const override { return "ReLU"; }
};

class Sigmoid : public UnaryLayer {
 public:
  array operator()(const array& x) override { return mlx::core::sigmoid(x); }
  std::string typeName() const override { return "Sigmoid"; }
};

class Tanh : public UnaryLayer {
 public:
  array operator()(const array& x) override { return mlx::core::tanh(x); }
  std::string typeName() const override { return "Tanh"; }
};

}  // namespace ostrel::nn
