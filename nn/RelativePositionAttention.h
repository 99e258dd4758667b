#pragma once

// Relative-position attention of conformer encoders: content scores with a
// bias u, position scores with a bias v against a relative position table,
// score (i, j) using position i - j. The modules holding the projections
// stay with each model; these are the computations they share.

#include <cstddef>

#include <mlx/array.h>

namespace ostrel::nn {

// x [b, h, t, p]: pad one zero column in front, view as [b, h, p + 1, t],
// drop the first row, view as [b, h, t, p]. When the p = 2t - 1 columns
// stand for positions t - 1 down to -(t - 1), column j of row i afterwards
// holds the score against position i - j (for j < t).
mlx::core::array relShift(const mlx::core::array& x);

// The default bound on position-score elements held at once.
inline constexpr size_t kDefaultScoreBlockElements = size_t{1} << 24;

// softmax(scale * (qu kᵀ + relShift(qv ppᵀ)[..., :Tk])) v, per head.
//   qu, qv  [B, H, T, dk]   queries plus the content / position bias
//   k, v    [B, H, Tk, dk]
//   pp      [B, H, P, dk]   projected position table, P = 2 Tk - 1 rows for
//                           positions Tk - 1 down to -(Tk - 1)
// Returns [B, H, T, dk]. The position scores are built in blocks of queries
// so that at most about `scoreBlockElements` of them exist at once, whatever
// the length; an input whose scores fit is one block. Each block reads only
// the table rows its queries use, and its shift is a strided view.
mlx::core::array relPositionAttention(const mlx::core::array& qu, const mlx::core::array& qv,
                                      const mlx::core::array& k, const mlx::core::array& v,
                                      const mlx::core::array& pp, float scale,
                                      size_t scoreBlockElements = kDefaultScoreBlockElements);

}  // namespace ostrel::nn
