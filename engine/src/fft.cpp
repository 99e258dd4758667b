// Real-input FFT along one axis through FFTW (single precision).
//
// The input is viewed as [outer, L, inner]. One plan transforms one block
// [n, inner] (inner interleaved transforms of length n), so a plan depends
// only on (n, inner) and is made once per process. Workers gather each block
// into their own aligned buffer (cutting or zero-padding it to n), execute the
// shared plan on it and copy the bins out.

#include <fftw3.h>

#include <complex>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"
#include "mlx/fft.h"

namespace mlx::core::fft {

namespace {

using ostrel::engine::contiguous_as;
using ostrel::engine::empty;
using ostrel::engine::msg;
using ostrel::engine::parallel_for;
using ostrel::engine::shape_str;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<void, FreeDeleter>;

Buffer aligned_buffer(size_t bytes) {
  bytes = (std::max<size_t>(bytes, 64) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) {
    throw std::runtime_error("[rfft] Failed to allocate a work buffer.");
  }
  return Buffer(p);
}

// FFTW's planner is not thread-safe; executing a finished plan is. Plans
// live for the whole process.
fftwf_plan block_plan(int n, int64_t inner) {
  static std::mutex lock;
  static std::map<std::pair<int, int64_t>, fftwf_plan> plans;
  std::lock_guard<std::mutex> guard(lock);
  auto key = std::make_pair(n, inner);
  auto it = plans.find(key);
  if (it != plans.end()) {
    return it->second;
  }
  const int bins = n / 2 + 1;
  // FFTW_ESTIMATE leaves the arrays untouched; they only fix the alignment.
  Buffer in = aligned_buffer(sizeof(float) * static_cast<size_t>(n) * static_cast<size_t>(inner));
  Buffer out = aligned_buffer(sizeof(fftwf_complex) * static_cast<size_t>(bins) * static_cast<size_t>(inner));
  int dims[1] = {n};
  fftwf_plan p = fftwf_plan_many_dft_r2c(1, dims, static_cast<int>(inner), static_cast<float*>(in.get()), nullptr,
                                         static_cast<int>(inner), 1, static_cast<fftwf_complex*>(out.get()),
                                         nullptr, static_cast<int>(inner), 1, FFTW_ESTIMATE);
  if (p == nullptr) {
    throw std::runtime_error(msg("rfft", "Could not plan an FFT of size ", n, "."));
  }
  plans.emplace(key, p);
  return p;
}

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
  const int bins = n / 2 + 1;
  if (inner > INT32_MAX / std::max(n, bins) ) {
    throw std::invalid_argument(msg(op, "Array with shape ", shape_str(shape), " is too large to transform."));
  }
  Shape out_shape = shape;
  out_shape[axis] = bins;
  array out = empty(out_shape, complex64);
  if (out.size() == 0) {
    return out;
  }

  array x = contiguous_as(a, float32);
  fftwf_plan plan = block_plan(n, inner);

  const size_t in_elems = static_cast<size_t>(n) * static_cast<size_t>(inner);
  const size_t out_elems = static_cast<size_t>(bins) * static_cast<size_t>(inner);
  const float* src = x.data<float>();
  auto* dst = out.data<complex64_t>();
  const int64_t keep = std::min<int64_t>(len, n);
  parallel_for(outer, 1, [&](int64_t ob0, int64_t oe) {
    // Each thread's own aligned pair of buffers, kept for later calls.
    thread_local Buffer in_buf, out_buf;
    thread_local size_t in_cap = 0, out_cap = 0;
    if (in_cap < in_elems) {
      in_buf = aligned_buffer(sizeof(float) * in_elems);
      in_cap = in_elems;
    }
    if (out_cap < out_elems) {
      out_buf = aligned_buffer(sizeof(fftwf_complex) * out_elems);
      out_cap = out_elems;
    }
    auto* ib = static_cast<float*>(in_buf.get());
    auto* ob = static_cast<fftwf_complex*>(out_buf.get());
    for (int64_t o = ob0; o < oe; ++o) {
      std::memcpy(ib, src + o * len * inner, sizeof(float) * static_cast<size_t>(keep * inner));
      if (keep < n) {
        std::memset(ib + keep * inner, 0, sizeof(float) * static_cast<size_t>((n - keep) * inner));
      }
      fftwf_execute_dft_r2c(plan, ib, ob);
      std::memcpy(static_cast<void*>(dst + o * static_cast<int64_t>(out_elems)), ob, sizeof(fftwf_complex) * out_elems);
    }
  });
  return out;
}

}  // namespace

array rfft(const array& a, int n, int axis, StreamOrDevice) { return rfft_axis("rfft", a, n, axis); }

array rfft(const array& a, int axis, StreamOrDevice) {
  int nd = static_cast<int>(a.ndim());
  if (nd == 0 || axis < -nd || axis >= nd) {
    throw std::invalid_argument(msg("rfft", "Invalid axis ", axis, " for array with shape ", shape_str(a.shape()), "."));
  }
  return rfft_axis("rfft", a, a.shape(axis), axis);
}

array rfftn(const array& a, const Shape& n, const std::vector<int>& axes, StreamOrDevice) {
  if (n.size() != axes.size()) {
    throw std::invalid_argument(msg("rfftn", "Shape and axes have different sizes."));
  }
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
  return rfft_axis("rfftn", a, a.shape(axes[0]), axes[0]);
}

}  // namespace mlx::core::fft
