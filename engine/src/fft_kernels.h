#pragma once

// The CPU kernel of the real-input FFT along one axis, through FFTW (single
// precision). The ops' checks and shapes are in fft.cpp.
//
// The input is viewed as [outer, len, inner]. One plan transforms one block
// [n, inner] (inner interleaved transforms of length n), so a plan depends
// only on (n, inner) and is made once per process. Workers gather each block
// into their own aligned buffer (cutting or zero-padding it to n), execute the
// shared plan on it and copy the bins out.

#include <cstdint>

#include "internal.h"

namespace ostrel::engine {

// dst [outer, n / 2 + 1, inner] = the transforms of src [outer, len, inner]
// (row-contiguous float32) along the middle axis, cut or zero-padded to n.
// n * inner and (n / 2 + 1) * inner must fit in an int.
void rfft_blocks(const float* src, int64_t outer, int64_t len, int64_t inner, int n, complex64_t* dst);

}  // namespace ostrel::engine
