#pragma once

#include <utility>

#include <mlx/mlx.h>

#include "nn/Module.h"

namespace lumbrac {

// Sinusoidal table of relative positions: row r of the 2 * maxLen - 1 rows
// stands for position maxLen - 1 - r. No parameters. The table grows when an
// input is longer than maxLen; callers serialise calls (the model lock).
class RelPositionalEncoding : public ostrel::nn::Module {
 public:
  RelPositionalEncoding(int dModel, int maxLen);

  // Rebuilds _pe for the current maxLen (float32 [1, 2 * maxLen - 1, D]).
  void calculatePE();

  // x [B, T, D]: returns (x * 1.0, embeddings [1, 2c - 1, D] in x's type)
  // with c = offset + T, rows for positions c - 1 down to -(c - 1).
  std::pair<mlx::core::array, mlx::core::array> operator()(const mlx::core::array& x, int offset = 0);
  std::string typeName() const override { return "RelPositionalEncoding"; }

  int dModel;
  int maxLen;
  float scale = 1.0f;
  mlx::core::array _pe;
};

}  // namespace lumbrac
