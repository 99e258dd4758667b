#pragma once

#include <cstddef>
#include <memory>

#include <mlx/mlx.h>

#include "nn/Linear.h"
#include "nn/Module.h"
#include "nn/RelativePositionAttention.h"

namespace lumbrac {

// Multi-head self-attention with relative positions: content scores with
// bias u, position scores with bias v against a relative position table,
// score (i, j) using position i - j.
class RelPositionMultiHeadAttention : public ostrel::nn::Module {
 public:
  RelPositionMultiHeadAttention(int nHead, int nFeat, bool bias);

  // q, k, v [B, T, D] (B = 1); posEmb [1, 2T - 1, D] from
  // RelPositionalEncoding. Returns [B, T, D].
  mlx::core::array operator()(const mlx::core::array& q,
                              const mlx::core::array& k,
                              const mlx::core::array& v,
                              const mlx::core::array& posEmb);
  std::string typeName() const override { return "RelPositionMultiHeadAttention"; }

  // x [b, h, t, p]: pad one zero column in front, view as [b, h, p + 1, t],
  // drop the first row, view as [b, h, t, p].
  static mlx::core::array relShift(const mlx::core::array& x);

  int nHead;
  int headDim;
  float scale;

  std::shared_ptr<ostrel::nn::Linear> linearQ;
  std::shared_ptr<ostrel::nn::Linear> linearK;
  std::shared_ptr<ostrel::nn::Linear> linearV;
  std::shared_ptr<ostrel::nn::Linear> linearOut;
  std::shared_ptr<ostrel::nn::Linear> linearPos;
  mlx::core::array posBiasU;
  mlx::core::array posBiasV;

  // Upper bound on the position-score elements (heads x queries x keys)
  // held at once. Inputs whose whole score tensor fits go through relShift
  // in one piece; longer ones are processed in blocks of queries, so memory
  // stays bounded for any length.
  size_t scoreBlockElements = ostrel::nn::kDefaultScoreBlockElements;
};

}  // namespace lumbrac
