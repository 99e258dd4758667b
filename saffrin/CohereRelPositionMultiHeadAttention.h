#pragma once

// Multi-head self-attention with relative positions: content scores from
// queries with the "u" bias, position scores from queries with the "v"
// bias against the projected position table, both inside one fused softmax.

#include <string>

#include <mlx/array.h>

#include "nn/Conformer.h"

namespace saffrin {

class CohereRelPositionMultiHeadAttention : public ostrel::nn::RelPositionSelfAttention {
 public:
  CohereRelPositionMultiHeadAttention(int nHead, int nFeat);

  using RelPositionSelfAttention::operator();
  // x [B, T, D], posEmb [1, 2T - 1, D] -> [B, T, D].
  mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array& posEmb) {
    return (*this)(x, x, x, posEmb);
  }
  std::string typeName() const override { return "CohereRelPositionMultiHeadAttention"; }

  int nFeat;
};

}  // namespace saffrin
