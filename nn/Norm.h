#pragma once

#include <optional>
#include <string>

#include <mlx/array.h>

#include "nn/Module.h"

namespace ostrel::nn {

// Over the last axis: "weight" (ones) and "bias" (zeros) [dims] when affine.
class LayerNorm : public UnaryLayer {
 public:
  explicit LayerNorm(int dimensions, float eps = 1e-5f, bool affine = true, bool bias = true);

  array operator()(const array& x) override;
  std::string typeName() const override { return "LayerNorm"; }

  std::optional<array> weight;
  std::optional<array> bias;
  float eps;
};

// Over the last axis: "weight" [dims] (ones).
class RMSNorm : public UnaryLayer {
 public:
  explicit RMSNorm(int dimensions, float eps = 1e-5f);

  array operator()(const array& x) override;
  std::string typeName() const override { return "RMSNorm"; }

  array weight;
  float eps;
};

// Over every axis but the last (features last, [N, ..., C]). Parameters
// "weight", "bias" (when affine), "running_mean", "running_var" (when
// tracking; frozen). Training off: normalises with the running statistics.
// Training on: with the batch's mean and (population) variance, and moves
// the running statistics toward them by `momentum`.
class BatchNorm : public UnaryLayer {
 public:
  explicit BatchNorm(int numFeatures, float eps = 1e-5f, float momentum = 0.1f, bool affine = true,
                     bool trackRunningStats = true);

  array operator()(const array& x) override;
  std::string typeName() const override { return "BatchNorm"; }

  std::optional<array> weight;
  std::optional<array> bias;
  std::optional<array> running_mean;
  std::optional<array> running_var;
  float eps;
  float momentum;
};

}  // namespace ostrel::nn
