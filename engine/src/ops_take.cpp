#include <cstring>
#include <vector>

#include "internal.h"
#include "mlx/ops.h"

namespace mlx::core {

using ostrel::engine::msg;

namespace {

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
  if (!idx.empty()) {
    ostrel::engine::copy_to(indices, idx.data(), int64);
  }
  for (auto& i : idx) {
    i = checked_index(i, n);
  }
  return idx;
}

}  // namespace

array take(const array& a, const array& indices, int axis, StreamOrDevice) {
  int nd = static_cast<int>(a.ndim());
  const int ax = ostrel::engine::normalize_axis(axis, nd, "take");
  const int64_t n = a.shape()[ax];
  std::vector<int64_t> idx = normalized_indices(indices, n);

  Shape out_shape(a.shape().begin(), a.shape().begin() + ax);
  out_shape.insert(out_shape.end(), indices.shape().begin(), indices.shape().end());
  out_shape.insert(out_shape.end(), a.shape().begin() + ax + 1, a.shape().end());
  array out = ostrel::engine::empty(out_shape, a.dtype());
  if (out.size() == 0) {
    return out;
  }

  int64_t outer = 1, inner = 1;
  for (int i = 0; i < ax; ++i) {
    outer *= a.shape()[i];
  }
  for (int i = ax + 1; i < nd; ++i) {
    inner *= a.shape()[i];
  }
  const int64_t k = static_cast<int64_t>(idx.size());
  const size_t isz = a.itemsize();
  char* dst = out.data<char>();

  if (a.flags().row_contiguous) {
    const char* src = a.data<char>();
    const size_t row = static_cast<size_t>(inner) * isz;
    ostrel::engine::parallel_for(outer * k, std::max<int64_t>(1, 16384 / static_cast<int64_t>(row)),
                                 [&](int64_t b, int64_t e) {
                                   for (int64_t w = b; w < e; ++w) {
                                     int64_t o = w / k;
                                     int64_t j = w % k;
                                     std::memcpy(dst + w * row, src + (o * n + idx[j]) * row, row);
                                   }
                                 });
    return out;
  }

  // Strided input: for each index, copy the view of `a` with that entry of
  // the axis fixed straight into its place in the output, so a large
  // transposed or sliced table is never copied whole.
  Shape sub_shape = a.shape();
  Strides sub_strides = a.strides();
  sub_shape.erase(sub_shape.begin() + ax);
  sub_strides.erase(sub_strides.begin() + ax);
  Strides dst_strides = ostrel::engine::row_strides(sub_shape);
  for (int d = 0; d < ax; ++d) {
    dst_strides[d] *= k;
  }
  const int64_t sa = a.strides()[ax];
  const int64_t per = outer * inner;
  ostrel::engine::parallel_for(k, std::max<int64_t>(1, 16384 / per), [&](int64_t b, int64_t e) {
    for (int64_t j = b; j < e; ++j) {
      array sub = ostrel::engine::view(a, sub_shape, sub_strides, idx[j] * sa);
      ostrel::engine::copy_to_strided(sub, dst + j * inner * static_cast<int64_t>(isz), dst_strides, a.dtype());
    }
  });
  return out;
}

array take(const array& a, const array& indices, StreamOrDevice s) {
  return take(reshape(a, {-1}, s), indices, 0, s);
}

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
