#pragma once

// Multi-head self-attention with relative positions: content scores from
// queries with the "u" bias, position scores from queries with the "v"
// bias against the projected position table, both inside one fused softmax.

#include <memory>
#include <string>

#include <mlx/array.h>

#include "nn/Linear.h"
#include "nn/Module.h"

namespace saffrin {

class CohereRelPositionMultiHeadAttention : public ostrel::nn::Module {
 public:
  CohereRelPositionMultiHeadAttention(int nHead, int nFeat);

  // x [B, T, D], posEmb [1, 2T - 1, D] -> [B, T, D].
  mlx::core::array operator()(const mlx::core::array& x, const mlx::core::array& posEmb);
  std::string typeName() const override { return "CohereRelPositionMultiHeadAttention"; }

  int nHead;
  int nFeat;
  int headDim;
  float scale;
  std::shared_ptr<ostrel::nn::Linear> linearQ, linearK, linearV, linearPos, linearOut;
  mlx::core::array posBiasU;
  mlx::core::array posBiasV;
};

}  // namespace saffrin
