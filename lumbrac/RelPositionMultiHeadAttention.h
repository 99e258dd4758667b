#pragma once

#include <string>

#include <mlx/mlx.h>

#include "nn/Conformer.h"

namespace lumbrac {

// Multi-head self-attention with relative positions: content scores with
// bias u, position scores with bias v against a relative position table,
// score (i, j) using position i - j. Scale dk^(-1/2) as 1 / sqrt(dk).
class RelPositionMultiHeadAttention : public ostrel::nn::RelPositionSelfAttention {
 public:
  RelPositionMultiHeadAttention(int nHead, int nFeat, bool bias);
  std::string typeName() const override { return "RelPositionMultiHeadAttention"; }

  // x [b, h, t, p]: pad one zero column in front, view as [b, h, p + 1, t],
  // drop the first row, view as [b, h, t, p].
  static mlx::core::array relShift(const mlx::core::array& x);
};

}  // namespace lumbrac
