#pragma once

// The CPU kernels of scaled dot-product attention, in float32 and rounded
// once to the output type.

#include <cstdint>

#include "internal.h"

namespace ostrel::engine {

enum class MaskKind { none, additive, keep, causal };

struct AttentionProblem {
  const array& queries;
  const array& keys;
  const array& values;
  float scale;
  MaskKind kind;
  const array& mask;  // float32 (additive) or uint8 (keep), row-contiguous
  int64_t ms[4];      // the mask's element strides over [B, Hq, Lq, Lk], 0 where broadcast
  int64_t batch, hq, lq, dk, hkv, lk, dv;
};

// Fills `out` [B, Hq, Lq, Dv] (of its own type); lk > 0.
void attention(const AttentionProblem& p, array& out);

}  // namespace ostrel::engine
