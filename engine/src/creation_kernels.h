#pragma once

// The CPU kernels that write fresh arrays: fills and ranges. The ops' checks, shapes and types are in ops_creation.cpp.

#include <cstddef>
#include <cstdint>

#include "internal.h"

namespace ostrel::engine {

// Fills `n` elements of `dtype` at `dst` with the single value of `value`
// (any type and layout), converted to `dtype`.
void fill_value(void* dst, Dtype dtype, const array& value, size_t n);

// `nbytes` zero bytes at `dst`; all-zero bits are zero in every element type.
void fill_zeros(void* dst, size_t nbytes);

// dst[i] = start + i * step as `dtype`, each value from its index in double.
void arange_values(void* dst, Dtype dtype, double start, double step, int64_t n);

// `num` float32 samples from `start` to `stop`, both ends exact.
void linspace_values(float* dst, double start, double stop, int num);

}  // namespace ostrel::engine
