/*
 * Runs batches of single-precision real-to-complex FFTs through FFTW. rfft_blocks fetches a plan
 * for (n, inner) from a process-wide cache, then spreads the outer blocks over threads. Each block
 * is copied into a thread's aligned input buffer, cut or zero-padded to n, transformed, and copied
 * out to its slot in the result. The plan cache is guarded by a lock, while the work buffers are
 * per thread and need none.
 */
#include "fft_kernels.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel::engine {

namespace {

// Memory from std::aligned_alloc has to be released with std::free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<void, FreeDeleter>;

Buffer aligned_buffer(size_t bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128 and 0
  // becomes 64.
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
  // Neither the outer count nor the input length is in the key: a plan covers one block, and
  // padding happens before it runs.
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
  // The inner transforms are interleaved: stride inner, distance 1. With n = 8 and inner = 3,
  // transform 1 reads elements 1, 4, 7 up to 22, which matches the row-major block, so no
  // transposing is needed.
  fftwf_plan p = fftwf_plan_many_dft_r2c(1, dims, static_cast<int>(inner), static_cast<float*>(in.get()), nullptr,
                                         static_cast<int>(inner), 1, static_cast<fftwf_complex*>(out.get()),
                                         nullptr, static_cast<int>(inner), 1, FFTW_ESTIMATE);
  if (p == nullptr) {
    throw std::runtime_error(msg("rfft", "Could not plan an FFT of size ", n, "."));
  }
  // Reached only with a valid plan, so a failed attempt is not cached.
  plans.emplace(key, p);
  return p;
}

}  // namespace

void rfft_blocks(const float* src, int64_t outer, int64_t len, int64_t inner, int n, complex64_t* dst) {
  // Fetched once before the threads start, so they never touch the planner.
  fftwf_plan plan = block_plan(n, inner);
  const int bins = n / 2 + 1;
  const size_t in_elems = static_cast<size_t>(n) * static_cast<size_t>(inner);
  const size_t out_elems = static_cast<size_t>(bins) * static_cast<size_t>(inner);
  const int64_t keep = std::min<int64_t>(len, n);
  parallel_for(outer, 1, [&](int64_t ob0, int64_t oe) {
    // Each thread's own aligned pair of buffers, kept for later calls.
    thread_local Buffer in_buf, out_buf;
    thread_local size_t in_cap = 0, out_cap = 0;
    // Buffers only grow, and the capacity is updated after the allocation succeeded, so it still
    // describes the old buffer if that throws.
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
      // The buffer still holds data from earlier blocks, so the tail must be cleared each time.
      // With len = 5 and n = 8 the last 3 * inner floats are zeroed.
      if (keep < n) {
        std::memset(ib + keep * inner, 0, sizeof(float) * static_cast<size_t>((n - keep) * inner));
      }
      // Running a plan on other arrays requires the alignment it was planned with, which is why
      // both places use aligned_buffer.
      fftwf_execute_dft_r2c(plan, ib, ob);
      std::memcpy(static_cast<void*>(dst + o * static_cast<int64_t>(out_elems)), ob, sizeof(fftwf_complex) * out_elems);
    }
  });
}

}  // namespace ostrel::engine
