#pragma once

#include <optional>
#include <string>
#include <utility>

#include <mlx/array.h>

#include "nn/Module.h"

namespace ostrel::nn {

// Channels last: input [N, L, in], "weight" [out, kernel, in / groups],
// optional "bias" [out].
class Conv1d : public UnaryLayer {
 public:
  Conv1d(int inChannels, int outChannels, int kernelSize, int stride = 1, int padding = 0,
         int dilation = 1, int groups = 1, bool bias = true);

  array operator()(const array& x) override;
  std::string typeName() const override { return "Conv1d"; }

  array weight;
  std::optional<array> bias;
  int stride, padding, dilation, groups;
};

// Channels last: input [N, H, W, in], "weight" [out, kh, kw, in / groups],
// optional "bias" [out].
class Conv2d : public UnaryLayer {
 public:
  using Pair = std::pair<int, int>;
  Conv2d(int inChannels, int outChannels, Pair kernelSize, Pair stride = {1, 1},
         Pair padding = {0, 0}, Pair dilation = {1, 1}, int groups = 1, bool bias = true);
  // Square kernel, stride, padding and dilation.
  Conv2d(int inChannels, int outChannels, int kernelSize, int stride = 1, int padding = 0,
         int dilation = 1, int groups = 1, bool bias = true);

  array operator()(const array& x) override;
  std::string typeName() const override { return "Conv2d"; }

  array weight;
  std::optional<array> bias;
  Pair stride, padding, dilation;
  int groups;
};

}  // namespace ostrel::nn
