#pragma once

#include <optional>
#include <string>
#include <utility>

#include <mlx/array.h>

#include "nn/Module.h"

namespace ostrel::nn {

// Gate blocks of H rows in the order input, forget, cell candidate, output:
// "Wx" [4H, in], "Wh" [4H, H], optional "bias" [4H].
class LSTM : public Module {
 public:
  LSTM(int inputSize, int hiddenSize, bool bias = true);

  // x [..., L, in], running along the second-to-last axis; optional initial
  // hidden and cell states [..., H]. A missing state acts as zeros.
  // Returns (hidden states, cell states), each [..., L, H]: one entry per
  // position, the final state being the last along that axis.
  std::pair<array, array> operator()(const array& x, const std::optional<array>& hidden = std::nullopt,
                                     const std::optional<array>& cell = std::nullopt);
  std::string typeName() const override { return "LSTM"; }

  int inputSize() const { return inputSize_; }
  int hiddenSize() const { return hiddenSize_; }

  array Wx;
  array Wh;
  std::optional<array> bias;

 private:
  int inputSize_;
  int hiddenSize_;
};

}  // namespace ostrel::nn
