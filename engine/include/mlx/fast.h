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
