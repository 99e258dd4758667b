#pragma once

// The one planner for strided walks (element-wise ops, copies): an index
// space with size-1 axes dropped and neighbours that are contiguous for every
// operand merged, so a same-shape contiguous walk is one run.

#include <array>
#include <vector>

#include "internal.h"

namespace ostrel::engine {

// An output index space split into an outer row-major part and one inner run
// with a fixed stride per input. Axes of size 1 are dropped and axes that are
// contiguous for every input merged, so a same-shape contiguous op is one run.
template <int N>
struct StridedPlan {
  int64_t total = 0;
  int64_t inner = 1;
  std::array<int64_t, N> inner_stride{};
  std::vector<int64_t> outer_shape;
  std::vector<std::array<int64_t, N>> outer_strides;
};

template <int N>
StridedPlan<N> make_plan(const Shape& shape, const std::array<const Strides*, N>& strides) {
  StridedPlan<N> p;
  p.total = 1;
  std::vector<int64_t> dims;
  std::vector<std::array<int64_t, N>> st;
  for (size_t d = 0; d < shape.size(); ++d) {
    p.total *= shape[d];
    if (shape[d] == 1) {
      continue;
    }
    std::array<int64_t, N> s{};
    for (int k = 0; k < N; ++k) {
      s[k] = (*strides[k])[d];
    }
    if (!dims.empty()) {
      bool merge = true;
      for (int k = 0; k < N; ++k) {
        merge = merge && st.back()[k] == s[k] * shape[d];
      }
      if (merge) {
        dims.back() *= shape[d];
        st.back() = s;
        continue;
      }
    }
    dims.push_back(shape[d]);
    st.push_back(s);
  }
  if (!dims.empty()) {
    p.inner = dims.back();
    p.inner_stride = st.back();
    dims.pop_back();
    st.pop_back();
  }
  p.outer_shape = std::move(dims);
  p.outer_strides = std::move(st);
  return p;
}

// Calls fn(out_index, offsets, len) for consecutive runs of the row-major
// output index space: the run covers outputs [out_index, out_index + len),
// input k starts at element offsets[k] and steps by plan.inner_stride[k].
// Runs in parallel in chunks of about `grain` outputs.
template <int N, typename F>
void for_each_run(const StridedPlan<N>& p, int64_t grain, F&& fn) {
  const int64_t inner = p.inner;
  const int no = static_cast<int>(p.outer_shape.size());
  parallel_for(p.total, grain, [&](int64_t b, int64_t e) {
    int64_t row = b / inner;
    int64_t col = b % inner;
    int64_t idx_small[16] = {};
    std::vector<int64_t> idx_large(no > 16 ? no : 0, 0);
    int64_t* idx = no > 16 ? idx_large.data() : idx_small;
    std::array<int64_t, N> off{};
    for (int d = no - 1; d >= 0; --d) {
      idx[d] = row % p.outer_shape[d];
      row /= p.outer_shape[d];
      for (int k = 0; k < N; ++k) {
        off[k] += idx[d] * p.outer_strides[d][k];
      }
    }
    while (b < e) {
      int64_t len = std::min(inner - col, e - b);
      std::array<int64_t, N> o;
      for (int k = 0; k < N; ++k) {
        o[k] = off[k] + col * p.inner_stride[k];
      }
      fn(b, o, len);
      b += len;
      col = 0;
      for (int d = no - 1; d >= 0; --d) {
        for (int k = 0; k < N; ++k) {
          off[k] += p.outer_strides[d][k];
        }
        if (++idx[d] < p.outer_shape[d]) {
          break;
        }
        for (int k = 0; k < N; ++k) {
          off[k] -= p.outer_strides[d][k] * p.outer_shape[d];
        }
        idx[d] = 0;
      }
    }
  });
}

}  // namespace ostrel::engine
