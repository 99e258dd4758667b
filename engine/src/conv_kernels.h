#pragma once

// The CPU kernels of channels-last convolution, all in float32:
//  - dense (one group): im2col tiles times the weight through the product
//    kernels, or the input itself when the kernel is 1x1 without stride or
//    padding;
//  - depthwise (groups == Cin == Cout): a direct loop vectorised over channels;
//  - any other grouping: im2col tiles and one product per group.

#include <cstdint>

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

// groups == cin == cout: each channel convolves with its own kernel.
void conv_depthwise(const float* in, const float* wt, const ConvGeom& g, float* out);

}  // namespace ostrel::engine
