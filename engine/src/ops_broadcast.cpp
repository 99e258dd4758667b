/*
 * Applies NumPy broadcasting without copying elements: shapes are matched from the last axis, and
 * a stretched axis gets stride 0 so that its indices all read the same element. broadcast_arrays
 * folds the input shapes into one, then passes each input through broadcast_to, which checks the
 * target before broadcast_strides lays out the view.
 */
#include "elementwise.h"
#include "mlx/ops.h"

namespace ostrel::engine {

Shape broadcast_shapes(const Shape& a, const Shape& b, const char* op) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    // Missing leading axes count as 1: with a = [3] and b = [2, 3], i = 0 gives da = 1 and i = 1
    // reads a[0], so the result is [2, 3].
    int da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da == db || db == 1) {
      out[i] = da;
    } else if (da == 1) {
      out[i] = db;
    } else {
      throw std::invalid_argument(
          msg(op, "Shapes ", shape_str(a), " and ", shape_str(b), " cannot be broadcast."));
    }
  }
  return out;
}

Strides broadcast_strides(const array& a, const Shape& shape) {
  size_t n = shape.size();
  size_t lead = n - a.ndim();
  Strides st(n, 0);
  for (size_t i = lead; i < n; ++i) {
    int d = a.shape()[i - lead];
    st[i] = (d == 1 && shape[i] != 1) ? 0 : a.strides()[i - lead];
  }
  return st;
}

}  // namespace ostrel::engine

namespace mlx::core {

using ostrel::engine::msg;
using ostrel::engine::shape_str;

array broadcast_to(const array& a, const Shape& shape, StreamOrDevice) {
  bool ok = shape.size() >= a.ndim();
  for (auto d : shape) {
    ok = ok && d >= 0;
  }
  // The subtraction is unsigned and would wrap for a target with fewer axes than a, so it is made
  // only while ok holds.
  size_t lead = ok ? shape.size() - a.ndim() : 0;
  for (size_t i = 0; ok && i < a.ndim(); ++i) {
    int da = a.shape()[i];
    ok = da == shape[lead + i] || da == 1;
  }
  if (!ok) {
    throw std::invalid_argument(
        msg("broadcast_to", "Shapes ", shape_str(a.shape()), " and ", shape_str(shape), " cannot be broadcast."));
  }
  if (a.shape() == shape) {
    return a;
  }
  return ostrel::engine::view(a, shape, ostrel::engine::broadcast_strides(a, shape), 0);
}

std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s) {
  Shape shape;
  for (const auto& a : inputs) {
    shape = ostrel::engine::broadcast_shapes(shape, a.shape(), "broadcast_arrays");
  }
  std::vector<array> out;
  out.reserve(inputs.size());
  for (const auto& a : inputs) {
    out.push_back(broadcast_to(a, shape, s));
  }
  return out;
}

}  // namespace mlx::core
