#pragma once

#include <optional>
#include <string>

#include "mlx/array.h"
#include "mlx/stream.h"

namespace mlx::core::fast {

// Normalise over the last axis.
array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s = {});
array layer_norm(const array& x,
                 const std::optional<array>& weight,
                 const std::optional<array>& bias,
                 float eps,
                 StreamOrDevice s = {});

// Rotary positions over the first `dims` features of x [B, ..., L, D]
// (positions along L): the two halves are rotated (pairs i, i + dims / 2), or
// consecutive pairs (2i, 2i + 1) when `traditional`, by the angle
// (offset + t) * scale * theta_i with theta_i = base^(-2i / dims), or
// 1 / freqs[i] when freqs are given (exactly one of base and freqs). The
// features past `dims` are kept. `offset` as an array is one integer or one
// per batch entry.
array rope(const array& x,
           int dims,
           bool traditional,
           std::optional<float> base,
           float scale,
           int offset,
           const std::optional<array>& freqs = std::nullopt,
           StreamOrDevice s = {});
array rope(const array& x,
           int dims,
           bool traditional,
           std::optional<float> base,
           float scale,
           const array& offset,
           const std::optional<array>& freqs = std::nullopt,
           StreamOrDevice s = {});

// q [B, Hq, Lq, D], k and v [B, Hkv, Lk, D]; query head h reads kv head
// h / (Hq / Hkv). mask_mode "" (none), "array" (mask_arr is additive and
// broadcasts to [B, Hq, Lq, Lk]) or "causal" (aligned to the end).
array scaled_dot_product_attention(const array& queries,
                                   const array& keys,
                                   const array& values,
                                   const float scale,
                                   const std::string& mask_mode = "",
                                   std::optional<array> mask_arr = std::nullopt,
                                   StreamOrDevice s = {});

}  // namespace mlx::core::fast
