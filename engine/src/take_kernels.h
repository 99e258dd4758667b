#pragma once

// The CPU kernel of take: a gather of whole slices along one axis. The op's
// checks, index normalisation and shapes are in ops_take.cpp.

#include <cstdint>
#include <vector>

#include "internal.h"

namespace ostrel::engine {

// Writes into row-contiguous `out` (a's shape with `axis` replaced by the
// idx.size() gathered entries, in a's dtype) the slices of `a` (any layout)
// at the indices `idx` along `axis`; every index is already in range.
void gather_axis(const array& a, const std::vector<int64_t>& idx, int axis, array& out);

}  // namespace ostrel::engine
