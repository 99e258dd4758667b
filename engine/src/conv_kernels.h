#pragma once

// The CPU kernels of channels-last convolution, computed in float32 (a 1x1
// convolution without stride or padding is a product, which the op hands to
// matmul):
//  - dense (one group): im2col tiles times the weight through the product
//    kernels;
//  - depthwise (groups == Cin == Cout): a direct loop vectorised over
//    channels, on 16-bit inputs and outputs as they are;
//  - any other grouping: im2col tiles and one product per group.

#include <cstdint>

#include "internal.h"

namespace ostrel::engine {

struct ConvGeom {
  int64_t n, h, w, cin;        // input
  int64_t cout, kh, kw, cg;    // weight; cg = input channels per group
  int64_t sh, sw, ph, pw, dh, dw;
  int64_t groups;
  int64_t oh, ow;              // output
};

// Output [M, cout] for M = n * oh * ow positions.
void conv_gemm(const float* in, const float* wt, const ConvGeom& g, float* out);

// groups == cin == cout: each channel convolves with its own kernel. Reads
// the input as it is (float32 or 16-bit floats; other types widened first)
// and writes `out` (row-contiguous, of its own floating type) at once.
void conv_depthwise(const array& input, const array& weight, const ConvGeom& g, array& out);

}  // namespace ostrel::engine
