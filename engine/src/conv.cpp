// Channels-last convolution: the ops' checks, shapes and types. The
// kernels live in conv_kernels.cpp; conv1d is a conv2d with a height of one.

#include <algorithm>

#include "conv_kernels.h"
#include "internal.h"
#include "mlx/ops.h"

namespace mlx::core {

namespace {

using ostrel::engine::ConvGeom;
using ostrel::engine::contiguous;
using ostrel::engine::contiguous_as;
using ostrel::engine::empty;
using ostrel::engine::msg;
using ostrel::engine::parallel_for;
using ostrel::engine::shape_size;
using ostrel::engine::shape_str;

// Counts the positions a kernel of k taps, d apart, can take on an axis of length in with p
// padding at each end. The span is the furthest start offset: in=10, k=3, s=2, p=1, d=1 gives 9,
// so 9 / 2 + 1 = 5 positions. A negative span needs its own case because division truncates toward
// zero: -1 / 2 + 1 would report one position for a kernel that does not fit.
int64_t out_len(int64_t in, int64_t k, int64_t s, int64_t p, int64_t d) {
  int64_t span = in + 2 * p - d * (k - 1) - 1;
  return span < 0 ? 0 : span / s + 1;
}

// Input is [N, H, W, C] and weight [Cout, KH, KW, C / groups], both without the height axis when
// rank is 1. The geometry then reads just the first of each pair, but the checks still cover both,
// so a caller must fill the second with valid values.
array conv_impl(const char* op,
                const array& input,
                const array& weight,
                int rank,
                std::pair<int, int> stride,
                std::pair<int, int> padding,
                std::pair<int, int> dilation,
                int groups) {
  const size_t nd = static_cast<size_t>(rank) + 2;
  if (input.ndim() != nd) {
    throw std::invalid_argument(msg(op, "Expected input to have ", nd, " dimensions, got shape ",
                                    shape_str(input.shape()), "."));
  }
  if (weight.ndim() != nd) {
    throw std::invalid_argument(msg(op, "Expected weight to have ", nd, " dimensions, got shape ",
                                    shape_str(weight.shape()), "."));
  }
  // Only the promoted type is checked, so an integer input with a floating weight passes and is
  // converted later.
  Dtype out_type = promote_types(input.dtype(), weight.dtype());
  if (!issubdtype(out_type, floating)) {
    throw std::invalid_argument(msg(op, "Only real floating types are supported, got ", out_type, "."));
  }
  if (stride.first < 1 || stride.second < 1) {
    throw std::invalid_argument(msg(op, "Stride must be positive."));
  }
  if (dilation.first < 1 || dilation.second < 1) {
    throw std::invalid_argument(msg(op, "Dilation must be positive."));
  }
  if (padding.first < 0 || padding.second < 0) {
    throw std::invalid_argument(msg(op, "Padding must be non-negative."));
  }
  // Must come before the remainders below, which would otherwise divide by zero.
  if (groups < 1) {
    throw std::invalid_argument(msg(op, "Groups must be positive, got ", groups, "."));
  }

  ConvGeom g{};
  const Shape& is = input.shape();
  const Shape& ws = weight.shape();
  g.n = is[0];
  g.h = rank == 2 ? is[1] : 1;
  g.w = is[nd - 2];
  g.cin = is[nd - 1];
  g.cout = ws[0];
  g.kh = rank == 2 ? ws[1] : 1;
  g.kw = ws[nd - 2];
  g.cg = ws[nd - 1];
  // For rank 1 the caller's values sit in first but apply to the width. The height gets stride 1,
  // padding 0 and dilation 1, for which out_len gives exactly one row.
  g.sh = rank == 2 ? stride.first : 1;
  g.sw = rank == 2 ? stride.second : stride.first;
  g.ph = rank == 2 ? padding.first : 0;
  g.pw = rank == 2 ? padding.second : padding.first;
  g.dh = rank == 2 ? dilation.first : 1;
  g.dw = rank == 2 ? dilation.second : dilation.first;
  g.groups = groups;

  if (g.cin % groups != 0) {
    throw std::invalid_argument(msg(op, "The number of input channels (", g.cin,
                                    ") must be divisible by the number of groups (", groups, ")."));
  }
  if (g.cout % groups != 0) {
    throw std::invalid_argument(msg(op, "The number of output channels (", g.cout,
                                    ") must be divisible by the number of groups (", groups, ")."));
  }
  if (g.cg * groups != g.cin) {
    throw std::invalid_argument(msg(op, "Expected weight with ", g.cin / groups,
                                    " input channels per group for input with shape ", shape_str(is),
                                    " and groups ", groups, ", got weight with shape ", shape_str(ws), "."));
  }
  // An empty weight is an error, while an empty batch is valid and returns early below.
  if (g.kh < 1 || g.kw < 1 || g.cout < 1) {
    throw std::invalid_argument(msg(op, "Weight must be non-empty, got shape ", shape_str(ws), "."));
  }
  if (g.kh * g.kw * g.cg > INT32_MAX) {
    throw std::invalid_argument(msg(op, "Weight with shape ", shape_str(ws), " is too large."));
  }
  g.oh = out_len(g.h, g.kh, g.sh, g.ph, g.dh);
  g.ow = out_len(g.w, g.kw, g.sw, g.pw, g.dw);
  if (g.oh < 1 || g.ow < 1) {
    throw std::invalid_argument(msg(op, "The kernel (", shape_str(ws), ") with the given dilation and padding "
                                    "does not fit the input with shape ", shape_str(is), "."));
  }

  // Keeps the casts to ShapeElem below from truncating.
  if (g.oh > INT32_MAX || g.ow > INT32_MAX) {
    throw std::invalid_argument(msg(op, "Output of the convolution is too large."));
  }
  Shape out_shape = rank == 2 ? Shape{is[0], static_cast<ShapeElem>(g.oh), static_cast<ShapeElem>(g.ow),
                                      static_cast<ShapeElem>(g.cout)}
                              : Shape{is[0], static_cast<ShapeElem>(g.ow), static_cast<ShapeElem>(g.cout)};
  // The other extents are at least 1 by now, so this is the case of a batch of zero.
  if (shape_size(out_shape) == 0) {
    return empty(out_shape, out_type);
  }
  // Dilation is not tested, as a single tap has no neighbour to be spaced from.
  if (groups == 1 && g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.ph == 0 && g.pw == 0) {
    // A 1x1 convolution is the product of the positions with the weight:
    // matmul reads 16-bit operands in place (bfloat16 pairs through the
    // dot-product instructions) instead of widening both here first.
    const auto m = static_cast<ShapeElem>(g.n * g.oh * g.ow);
    // With these settings oh and ow equal the input's height and width, so [m, cin] times [cin,
    // cout] gives one row per position: two 4x4 images make m = 32.
    array w2 = reshape(weight, {static_cast<ShapeElem>(g.cout), static_cast<ShapeElem>(g.cin)});
    return reshape(matmul(reshape(input, {m, static_cast<ShapeElem>(g.cin)}), transpose(w2)), out_shape);
  }
  // One channel per group follows from the earlier check that cg * groups equals cin. More outputs
  // than inputs, such as 8 from 4 channels, takes the general path.
  if (groups > 1 && groups == g.cin && g.cout == g.cin) {
    // Depthwise reads and writes the 16-bit types directly.
    array in = contiguous(input);
    array res = empty(out_shape, out_type);
    ostrel::engine::conv_depthwise(in, weight, g, res);
    return res;
  }
  // conv_gemm indexes raw pointers as packed rows, so both operands must be contiguous float32 and
  // stay alive through the call.
  array in32 = contiguous_as(input, float32);
  array wt32 = contiguous_as(weight, float32);
  array out32 = empty(out_shape, float32);
  ostrel::engine::conv_gemm(in32.data<float>(), wt32.data<float>(), g, out32.data<float>());

  if (out_type == float32) {
    return out32;
  }
  array res = empty(out_shape, out_type);
  const size_t total = res.size();
  const size_t isz = out_type.size;
  // A byte pointer lets one loop serve any output type: element b starts at b * isz.
  auto* dst = static_cast<char*>(static_cast<void*>(res.data<uint8_t>()));
  // The sums are already complete in float32, so each value is rounded once, and the ranges write
  // disjoint parts of the result.
  parallel_for(static_cast<int64_t>(total), 1 << 16, [&](int64_t b, int64_t e) {
    ostrel::engine::convert(out32.data<float>() + b, float32, dst + b * isz, out_type, static_cast<size_t>(e - b));
  });
  return res;
}

}  // namespace

array conv1d(const array& input,
             const array& weight,
             int stride,
             int padding,
             int dilation,
             int groups,
             StreamOrDevice) {
  // The unused stride and dilation are 1, not 0, to pass the positivity checks.
  return conv_impl("conv1d", input, weight, 1, {stride, 1}, {padding, 0}, {dilation, 1}, groups);
}

array conv2d(const array& input,
             const array& weight,
             const std::pair<int, int>& stride,
             const std::pair<int, int>& padding,
             const std::pair<int, int>& dilation,
             int groups,
             StreamOrDevice) {
  return conv_impl("conv2d", input, weight, 2, stride, padding, dilation, groups);
}

}  // namespace mlx::core
