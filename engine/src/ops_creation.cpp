// Creation ops: checks, shapes and types. The loops that write the values
// live in creation_kernels.cpp.

#include <climits>
#include <cmath>

#include "creation_kernels.h"
#include "internal.h"
#include "mlx/ops.h"

namespace ostrel::engine {
namespace {

// A fresh array of `shape` holding the single value of `value` as `dtype`.
array fill(const Shape& shape, const array& value, Dtype dtype, const char* op) {
  // The count is not used here. The call comes first so that a shape it rejects is reported under
  // the caller's op name before a buffer is allocated.
  shape_size(shape, op);
  array out = empty(shape, dtype);
  fill_value(out.data<void>(), dtype, value, out.size());
  return out;
}

}  // namespace
}  // namespace ostrel::engine

namespace mlx::core {

namespace eng = ostrel::engine;
using eng::msg;

// Builds the half-open range from start towards stop. The length is the rounded-up quotient, so
// start 0, stop 1, step 0.3 gives ceil(3.33) = 4 values: 0, 0.3, 0.6 and 0.9.
array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice) {
  if (dtype == bool_) {
    throw std::invalid_argument(msg("arange", "Cannot use bool as dtype."));
  }
  if (std::isinf(start) || std::isinf(stop)) {
    throw std::invalid_argument(msg("arange", "Cannot use infinity for start or stop."));
  }
  double real_size = std::ceil((stop - start) / step);
  // A NaN start, stop or step passes the infinity test above and is caught here through the
  // quotient. A zero step is tested by itself because its quotient may be infinite rather than
  // NaN.
  if (step == 0 || std::isnan(real_size)) {
    throw std::invalid_argument(msg("arange", "Cannot compute length."));
  }
  // Compared while the size is still a double, since converting a value above the int range would
  // be undefined.
  if (real_size > INT_MAX) {
    throw std::invalid_argument(msg("arange", "Maximum size exceeded."));
  }
  // A step pointing away from stop gives a negative size, which becomes an empty array: start 5,
  // stop 0, step 1 gives -5, then 0.
  int n = std::max(static_cast<int>(real_size), 0);
  array out = eng::empty({n}, dtype);
  eng::arange_values(out.data<void>(), dtype, start, step, n);
  return out;
}

array arange(double start, double stop, double step, StreamOrDevice s) {
  return arange(start, stop, step, float32, s);
}
array arange(double start, double stop, Dtype dtype, StreamOrDevice s) {
  return arange(start, stop, 1.0, dtype, s);
}
array arange(double start, double stop, StreamOrDevice s) { return arange(start, stop, 1.0, float32, s); }
array arange(double stop, Dtype dtype, StreamOrDevice s) { return arange(0.0, stop, 1.0, dtype, s); }
array arange(double stop, StreamOrDevice s) { return arange(0.0, stop, 1.0, float32, s); }
// Goes through double, which holds each 32-bit int exactly, and asks for int32 so integer
// arguments don't produce floats.
array arange(int start, int stop, int step, StreamOrDevice s) {
  return arange(static_cast<double>(start), static_cast<double>(stop), static_cast<double>(step), int32, s);
}
array arange(int start, int stop, StreamOrDevice s) { return arange(start, stop, 1, s); }
array arange(int stop, StreamOrDevice s) { return arange(0, stop, 1, s); }

array linspace(double start, double stop, int num, Dtype dtype, StreamOrDevice) {
  if (num < 0) {
    throw std::invalid_argument(msg("linspace", "number of samples, ", num, ", must be non-negative."));
  }
  array out = eng::empty({num}, float32);
  eng::linspace_values(out.data<float>(), start, stop, num);
  // The samples are computed in float32 whatever dtype is asked for, so other types get converted
  // float32 values.
  return dtype == float32 ? out : eng::contiguous_as(out, dtype);
}

array astype(array a, Dtype dtype, StreamOrDevice) {
  if (a.dtype() == dtype) {
    return a;
  }
  return eng::contiguous_as(a, dtype);
}

// Allocates a new buffer even when nothing needs converting, unlike astype, which hands back its
// argument when the type matches.
array copy(array a, StreamOrDevice) {
  array out = eng::empty(a.shape(), a.dtype());
  eng::copy_to(a, out.data<void>(), a.dtype());
  return out;
}

array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s) {
  eng::shape_size(shape, "full");
  // Runs before the single-value shortcut, so the shape of vals is checked against the target
  // there too, although b is then unused.
  array b = broadcast_to(vals, shape, s);
  if (vals.size() == 1) {
    return eng::fill(shape, vals, dtype, "full");
  }
  return eng::contiguous_as(b, dtype);
}

array full(Shape shape, array vals, StreamOrDevice s) {
  // Read in its own statement, because vals is moved from in the call below and argument
  // evaluation order is not fixed.
  Dtype t = vals.dtype();
  return full(std::move(shape), std::move(vals), t, s);
}

array zeros(const Shape& shape, Dtype dtype, StreamOrDevice) {
  const size_t n = eng::shape_size(shape, "zeros");
  // Relies on all-zero bytes meaning zero in the element types, so no fill pass is needed.
  return eng::ArrayAccess::make(eng::Storage::allocate_zeroed(n * dtype.size), shape, eng::row_strides(shape), 0,
                                dtype);
}

array ones(const Shape& shape, Dtype dtype, StreamOrDevice) {
  return eng::fill(shape, array(1.0f), dtype, "ones");
}

array zeros_like(const array& a, StreamOrDevice s) { return zeros(a.shape(), a.dtype(), s); }
array ones_like(const array& a, StreamOrDevice s) { return ones(a.shape(), a.dtype(), s); }

}  // namespace mlx::core
