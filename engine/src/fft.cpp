// Real-input FFT along one axis: the ops' checks, shapes and types. The
// transform itself runs in fft_kernels.cpp.

#include <vector>

#include "fft_kernels.h"
#include "internal.h"
#include "mlx/fft.h"

namespace mlx::core::fft {

namespace {

using ostrel::engine::contiguous_as;
using ostrel::engine::empty;
using ostrel::engine::msg;
using ostrel::engine::shape_str;

// Common body of all rfft and rfftn overloads. It views the input as outer x len x inner around
// the chosen axis and hands those blocks to rfft_blocks. Shape [2, 8, 3] with axis 1 gives outer
// 2, len 8, inner 3, and with n = 8 the result is [2, 5, 3].
array rfft_axis(const char* op, const array& a, int n, int axis) {
  const int nd = static_cast<int>(a.ndim());
  if (nd == 0) {
    throw std::invalid_argument(msg(op, "Input must have at least one dimension."));
  }
  axis = ostrel::engine::normalize_axis(axis, nd, op);
  if (n <= 0) {
    throw std::invalid_argument(msg(op, "Invalid output size requested ", n, "; it must be positive."));
  }
  if (a.dtype() == complex64) {
    throw std::invalid_argument(msg(op, "Input array must be real."));
  }
  const Shape& shape = a.shape();
  int64_t outer = 1;
  int64_t inner = 1;
  for (int i = 0; i < axis; ++i) {
    outer *= shape[i];
  }
  for (int i = axis + 1; i < nd; ++i) {
    inner *= shape[i];
  }
  const int64_t len = shape[axis];
  // The spectrum of real input is conjugate-symmetric, so n / 2 + 1 bins describe it: 5 for n = 8
  // and 4 for n = 7.
  const int bins = n / 2 + 1;
  // FFTW's planner takes int counts and strides. Dividing instead of multiplying keeps the test
  // itself from overflowing; n = 1024 allows an inner of up to 2097151.
  if (inner > INT32_MAX / std::max(n, bins) ) {
    throw std::invalid_argument(msg(op, "Array with shape ", shape_str(shape), " is too large to transform."));
  }
  Shape out_shape = shape;
  out_shape[axis] = bins;
  array out = empty(out_shape, complex64);
  if (out.size() == 0) {
    return out;
  }

  // Every real input type is transformed in single precision; x keeps the converted data alive
  // during the call.
  array x = contiguous_as(a, float32);
  ostrel::engine::rfft_blocks(x.data<float>(), outer, len, inner, n, out.data<complex64_t>());
  return out;
}

}  // namespace

// n may differ from the axis length: a longer axis is cut to its first n entries, a shorter one is
// padded with zeros.
array rfft(const array& a, int n, int axis, StreamOrDevice) { return rfft_axis("rfft", a, n, axis); }

array rfft(const array& a, int axis, StreamOrDevice) {
  int nd = static_cast<int>(a.ndim());
  // The axis is checked here already because its length is read below, before rfft_axis does its
  // own check.
  if (nd == 0 || axis < -nd || axis >= nd) {
    throw std::invalid_argument(msg("rfft", "Invalid axis ", axis, " for array with shape ", shape_str(a.shape()), "."));
  }
  return rfft_axis("rfft", a, a.shape(axis), axis);
}

array rfftn(const array& a, const Shape& n, const std::vector<int>& axes, StreamOrDevice) {
  if (n.size() != axes.size()) {
    throw std::invalid_argument(msg("rfftn", "Shape and axes have different sizes."));
  }
  // With exactly one axis, n[0] is the transform length for axes[0]; an empty axes list is
  // rejected too.
  if (axes.size() != 1) {
    throw std::invalid_argument(msg("rfftn", "Only a transform along one axis is supported, got ", axes.size(), "."));
  }
  return rfft_axis("rfftn", a, n[0], axes[0]);
}

array rfftn(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  if (axes.size() != 1) {
    throw std::invalid_argument(msg("rfftn", "Only a transform along one axis is supported, got ", axes.size(), "."));
  }
  int nd = static_cast<int>(a.ndim());
  if (nd == 0 || axes[0] < -nd || axes[0] >= nd) {
    throw std::invalid_argument(msg("rfftn", "Invalid axis ", axes[0], " for array with shape ",
                                    shape_str(a.shape()), "."));
  }
  // Transforms the axis at its full length, so nothing is cut or padded.
  return rfft_axis("rfftn", a, a.shape(axes[0]), axes[0]);
}

}  // namespace mlx::core::fft
