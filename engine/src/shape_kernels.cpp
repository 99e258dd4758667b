/*
 * Places source arrays into strided regions of a row-contiguous output; padding and joining both
 * come down to such region writes.
 */
#include "shape_kernels.h"

#include "creation_kernels.h"

namespace ostrel::engine {

void write_region(array& out, const array& src, int64_t offset, const Strides& strides) {
  if (src.size() == 0) {
    return;
  }
  char* base = out.data<char>() + offset * static_cast<int64_t>(out.itemsize());
  copy_to_strided(src, base, strides, out.dtype());
}

void pad_into(array& out, const array& a, const array& value, int64_t offset) {
  // Fills the whole output, so it must run before the region write.
  fill_value(out.data<void>(), out.dtype(), value, out.size());
  write_region(out, a, offset, out.strides());
}

void concatenate_into(array& out, const std::vector<array>& parts, int axis) {
  const Strides& st = out.strides();
  int64_t at = 0;
  for (const auto& x : parts) {
    // Joining [2, 3] and [1, 3] along axis 0 starts the second part at element 2 * 3 = 6.
    write_region(out, x, at * st[axis], st);
    at += x.shape()[axis];
  }
}

}  // namespace ostrel::engine
