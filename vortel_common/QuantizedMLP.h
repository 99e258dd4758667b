/*
 * Declares a feed-forward block that keeps the last dimension of its input at hiddenSize, widening
 * to intermediateSize only in between.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <mlx/array.h>

#include "nn/Linear.h"
#include "nn/Module.h"

namespace vortel_common {

// Gated feed-forward block over three bias-free quantized linear layers:
// downProj(silu(gateProj(x)) * upProj(x)).
class QuantizedMLP : public ostrel::nn::UnaryLayer {
 public:
  QuantizedMLP(int64_t hiddenSize, int64_t intermediateSize, int64_t groupSize, int64_t bits);

  mlx::core::array operator()(const mlx::core::array& x) override;
  std::string typeName() const override { return "QuantizedMLP"; }

  // gateProj and upProj must have equal output widths, since their results are multiplied element
  // by element; downProj takes that width as its input.
  std::shared_ptr<ostrel::nn::QuantizedLinear> gateProj;
  std::shared_ptr<ostrel::nn::QuantizedLinear> upProj;
  std::shared_ptr<ostrel::nn::QuantizedLinear> downProj;
};

}  // namespace vortel_common
