#include "take_kernels.h"

#include <algorithm>
#include <cstring>

namespace ostrel::engine {

void gather_axis(const array& a, const std::vector<int64_t>& idx, int axis, array& out) {
  if (out.size() == 0) {
    return;
  }
  const int nd = static_cast<int>(a.ndim());
  const int64_t n = a.shape()[axis];
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) {
    outer *= a.shape()[i];
  }
  for (int i = axis + 1; i < nd; ++i) {
    inner *= a.shape()[i];
  }
  const int64_t k = static_cast<int64_t>(idx.size());
  const size_t isz = a.itemsize();
  char* dst = out.data<char>();

  if (a.flags().row_contiguous) {
    const char* src = a.data<char>();
    const size_t row = static_cast<size_t>(inner) * isz;
    parallel_for(outer * k, std::max<int64_t>(1, 16384 / static_cast<int64_t>(row)), [&](int64_t b, int64_t e) {
      for (int64_t w = b; w < e; ++w) {
        int64_t o = w / k;
        int64_t j = w % k;
        std::memcpy(dst + w * row, src + (o * n + idx[j]) * row, row);
      }
    });
    return;
  }

  // Strided input: for each index, copy the view of `a` with that entry of
  // the axis fixed straight into its place in the output, so a large
  // transposed or sliced table is never copied whole.
  Shape sub_shape = a.shape();
  Strides sub_strides = a.strides();
  sub_shape.erase(sub_shape.begin() + axis);
  sub_strides.erase(sub_strides.begin() + axis);
  Strides dst_strides = row_strides(sub_shape);
  for (int d = 0; d < axis; ++d) {
    dst_strides[d] *= k;
  }
  const int64_t sa = a.strides()[axis];
  const int64_t per = outer * inner;
  parallel_for(k, std::max<int64_t>(1, 16384 / per), [&](int64_t b, int64_t e) {
    for (int64_t j = b; j < e; ++j) {
      array sub = view(a, sub_shape, sub_strides, idx[j] * sa);
      copy_to_strided(sub, dst + j * inner * static_cast<int64_t>(isz), dst_strides, a.dtype());
    }
  });
}

}  // namespace ostrel::engine
