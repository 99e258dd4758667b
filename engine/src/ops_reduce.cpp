/*
 * Reduces arrays along chosen axes with a sum, mean, maximum, minimum or argmax. The public
 * overloads at the end turn their axis arguments into a list and pass it to one of two shared
 * routines, reduce or argmax_impl. Those settle the output type and shape, deal with empty inputs
 * and outputs, and hand what remains to the kernels, which write into a freshly allocated array.
 * Axes have to be normalised before any shape is computed, since the shape helpers index with them
 * directly.
 */
#include <cmath>
#include <limits>
#include <numeric>

#include "reduce_kernels.h"
#include "mlx/ops.h"

namespace ostrel::engine {
namespace {

using namespace reduction;

// Duplicates are looked for after normalisation, so on a 3-D array {2, -1} is rejected although
// the two numbers differ. The result is sorted whatever order the caller used.
std::vector<int> normalize_axes(const array& a, const std::vector<int>& axes, const char* name) {
  int nd = static_cast<int>(a.ndim());
  std::vector<int> out;
  for (int ax : axes) {
    const int d = normalize_axis(ax, nd, name);
    if (std::find(out.begin(), out.end(), d) != out.end()) {
      throw std::invalid_argument(msg(name, "Received duplicate axis ", ax, "."));
    }
    out.push_back(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A 0-d array gives an empty list, which reduce answers with a converted copy of the input's
// value.
std::vector<int> all_axes(const array& a) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

Shape reduced_shape(const Shape& shape, const std::vector<int>& axes, bool keepdims) {
  Shape out;
  for (int d = 0; d < static_cast<int>(shape.size()); ++d) {
    bool r = std::find(axes.begin(), axes.end(), d) != axes.end();
    if (!r) {
      out.push_back(shape[d]);
    } else if (keepdims) {
      out.push_back(1);
    }
  }
  return out;
}

// Counts the input elements that fold into one output element. An empty axis list gives 1, and one
// zero-length axis among those listed makes it 0.
int64_t reduced_size(const Shape& shape, const std::vector<int>& axes) {
  int64_t n = 1;
  for (int ax : axes) {
    n *= shape[ax];
  }
  return n;
}

template <Red K, bool kMean>
array reduce(const char* name, const array& a, const std::vector<int>& axes_in, bool keepdims) {
  using mlx::core::complex64;
  using mlx::core::issubdtype;
  Dtype t = a.dtype();
  // Booleans are summed as int32, so the result counts the true elements.
  if (K == Red::sum && !kMean && t == bool_) {
    t = int32;
  }
  if (kMean && !issubdtype(t, mlx::core::inexact)) {
    t = float32;
  }
  if (K != Red::sum && t == complex64) {
    throw std::invalid_argument(msg(name, "Not supported for complex64."));
  }
  auto axes = normalize_axes(a, axes_in, name);
  if (axes.empty()) {
    return contiguous_as(a, t);
  }
  Shape out_shape = reduced_shape(a.shape(), axes, keepdims);
  int64_t R = reduced_size(a.shape(), axes);
  // A maximum or minimum of nothing has no value, so this comes before the empty-output return.
  // For shape {0, 3}, reducing axis 0 throws, while reducing axis 1 gives R = 3 and an empty
  // result of shape {0}.
  if (R == 0 && K != Red::sum) {
    throw std::invalid_argument(msg(name, "Cannot ", name, " reduce zero size array."));
  }
  array out = empty(out_shape, t);
  if (out.size() == 0) {
    return out;
  }
  if (R == 0) {
    // An empty sum is 0 and an empty mean 0 / 0.
    return mlx::core::full(out_shape, array(kMean ? std::numeric_limits<float>::quiet_NaN() : 0.0f), t);
  }
  // The input is converted only when its type differs from t; otherwise the kernel gets it with
  // whatever strides it has.
  reduce_into<K, kMean>(t, a.dtype() == t ? a : contiguous_as(a, t), axes, out);
  return out;
}

// Expects axes that are already normalised and free of duplicates; both callers see to that.
array argmax_impl(const array& a, const std::vector<int>& axes, bool keepdims) {
  if (a.dtype() == mlx::core::complex64) {
    throw std::invalid_argument(msg("argmax", "Not supported for complex64."));
  }
  Shape out_shape = reduced_shape(a.shape(), axes, keepdims);
  int64_t R = reduced_size(a.shape(), axes);
  if (R == 0) {
    throw std::invalid_argument(msg("argmax", "Cannot argmax reduce zero size array."));
  }
  // Results are stored as uint32 positions within the reduced elements, so R has to fit that type.
  if (R > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(msg("argmax", "Axis of ", R, " elements is too long for uint32 indices."));
  }
  array out = empty(out_shape, mlx::core::uint32);
  if (out.size() == 0) {
    return out;
  }
  argmax_into(a, axes, out);
  return out;
}

}  // namespace
}  // namespace ostrel::engine

namespace mlx::core {

namespace eng = ostrel::engine;
using eng::Red;

array sum(const array& a, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::sum, false>("sum", a, eng::all_axes(a), keepdims);
}
array sum(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::sum, false>("sum", a, axes, keepdims);
}
array sum(const array& a, int axis, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::sum, false>("sum", a, {axis}, keepdims);
}

array mean(const array& a, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::sum, true>("mean", a, eng::all_axes(a), keepdims);
}
array mean(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::sum, true>("mean", a, axes, keepdims);
}
array mean(const array& a, int axis, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::sum, true>("mean", a, {axis}, keepdims);
}

array max(const array& a, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::max, false>("max", a, eng::all_axes(a), keepdims);
}
array max(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::max, false>("max", a, axes, keepdims);
}
array max(const array& a, int axis, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::max, false>("max", a, {axis}, keepdims);
}

array min(const array& a, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::min, false>("min", a, eng::all_axes(a), keepdims);
}
array min(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::min, false>("min", a, axes, keepdims);
}
array min(const array& a, int axis, bool keepdims, StreamOrDevice) {
  return eng::reduce<Red::min, false>("min", a, {axis}, keepdims);
}

array argmax(const array& a, bool keepdims, StreamOrDevice) {
  // A scalar has a single element, so its index is 0 and no kernel is needed.
  if (a.ndim() == 0) {
    return array(0u, uint32);
  }
  return eng::argmax_impl(a, eng::all_axes(a), keepdims);
}

array argmax(const array& a, int axis, bool keepdims, StreamOrDevice) {
  return eng::argmax_impl(a, eng::normalize_axes(a, {axis}, "argmax"), keepdims);
}

}  // namespace mlx::core
