// take: checks, index normalisation and shapes. The gather itself lives in
// take_kernels.cpp.

#include <vector>

#include "internal.h"
#include "mlx/ops.h"
#include "take_kernels.h"

namespace mlx::core {

using ostrel::engine::msg;

namespace {

// Accepts [-n, n) and maps it to [0, n): for n = 5, -5 becomes 0 and -1 becomes 4, while 5 and -6
// throw. With n = 0 every index throws.
int64_t checked_index(int64_t i, int64_t n) {
  if (i < -n || i >= n) {
    throw std::invalid_argument(msg("take", "Index ", i, " is out of bounds for axis with size ", n, "."));
  }
  return i < 0 ? i + n : i;
}

// The indices as int64 in [0, n), all checked before any gather starts.
std::vector<int64_t> normalized_indices(const array& indices, int64_t n) {
  if (!issubdtype(indices.dtype(), integer)) {
    throw std::invalid_argument(msg("take", "Got indices with invalid dtype ", indices.dtype(),
                                    ". Indices must be integral."));
  }
  std::vector<int64_t> idx(indices.size());
  // No indices means nothing to copy or check, so taking nothing from a zero-length axis is
  // allowed.
  if (!idx.empty()) {
    ostrel::engine::copy_to(indices, idx.data(), int64);
  }
  for (auto& i : idx) {
    i = checked_index(i, n);
  }
  return idx;
}

}  // namespace

// The indexed axis is replaced by the full shape of the indices: shape {2, 5, 3} with indices of
// shape {4, 2} on axis 1 gives {2, 4, 2, 3}. 0-d indices remove the axis.
array take(const array& a, const array& indices, int axis, StreamOrDevice) {
  int nd = static_cast<int>(a.ndim());
  const int ax = ostrel::engine::normalize_axis(axis, nd, "take");
  const int64_t n = a.shape()[ax];
  std::vector<int64_t> idx = normalized_indices(indices, n);

  Shape out_shape(a.shape().begin(), a.shape().begin() + ax);
  out_shape.insert(out_shape.end(), indices.shape().begin(), indices.shape().end());
  out_shape.insert(out_shape.end(), a.shape().begin() + ax + 1, a.shape().end());
  array out = ostrel::engine::empty(out_shape, a.dtype());
  ostrel::engine::gather_axis(a, idx, ax, out);
  return out;
}

array take(const array& a, const array& indices, StreamOrDevice s) {
  return take(reshape(a, {-1}, s), indices, 0, s);
}

// A single index needs no gather: the axis is dropped and the offset moved to the chosen entry,
// giving a view. For shape {4, 5} with strides {5, 1}, index -1 on axis 1 gives shape {4}, stride
// {5} and offset 4.
array take(const array& a, int index, int axis, StreamOrDevice) {
  const int ax = ostrel::engine::normalize_axis(axis, static_cast<int>(a.ndim()), "take");
  int64_t i = checked_index(index, a.shape()[ax]);
  Shape sh = a.shape();
  Strides st = a.strides();
  int64_t off = i * st[ax];
  sh.erase(sh.begin() + ax);
  st.erase(st.begin() + ax);
  return ostrel::engine::view(a, sh, st, off);
}

array take(const array& a, int index, StreamOrDevice s) { return take(reshape(a, {-1}, s), index, 0, s); }

}  // namespace mlx::core
