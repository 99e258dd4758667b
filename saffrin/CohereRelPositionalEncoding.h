#pragma once

// The relative sinusoidal table of the conformer: row r of its 2 * maxLen - 1
// rows stands for position maxLen - 1 - r. It grows when a segment is
// longer than the table and never shrinks.

#include <cstdint>
#include <utility>

#include <mlx/array.h>

namespace saffrin {

class CohereRelPositionalEncoding {
 public:
  CohereRelPositionalEncoding(int64_t dModel, int64_t maxLen, bool scaleInput);

  // x [B, T, D] -> (x scaled, embeddings [1, 2T - 1, D] in x's type for the
  // positions T - 1 down to -(T - 1)).
  std::pair<mlx::core::array, mlx::core::array> operator()(const mlx::core::array& x);

  int64_t dModel;
  int64_t maxLen;
  float scaleInput;
  mlx::core::array pe;

 private:
  void rebuild();
};

}  // namespace saffrin
