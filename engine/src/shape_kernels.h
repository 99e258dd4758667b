#pragma once

// The CPU kernels of the shape ops that write new arrays: region writes into
// a row-contiguous output, padding and joining. The ops' checks, shapes and
// the choice between a view and a copy are in ops_shape.cpp.

#include <cstdint>
#include <vector>

#include "internal.h"

namespace ostrel::engine {

// Writes `src` (any layout and type) into the region of row-contiguous `out`
// that starts at element `offset` and has `src`'s shape and the given strides.
void write_region(array& out, const array& src, int64_t offset, const Strides& strides);

// Row-contiguous `out` becomes `value` (one element) everywhere but the
// region of `a`'s shape starting at element `offset`, which holds `a`.
void pad_into(array& out, const array& a, const array& value, int64_t offset);

// Row-contiguous `out` becomes `parts` one after another along `axis`; their
// other dimensions equal out's.
void concatenate_into(array& out, const std::vector<array>& parts, int axis);

}  // namespace ostrel::engine
