#pragma once

// The engine's own plumbing: storage, raw views, element conversion and the
// one place threads come from. Model code never includes this.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlx/array.h"
#include "thread_pool.h"

namespace ostrel::engine {

using mlx::core::array;
using mlx::core::bfloat16_t;
using mlx::core::complex64_t;
using mlx::core::Dtype;
using mlx::core::float16_t;
using mlx::core::Shape;
using mlx::core::Strides;

// A block of bytes that arrays point into. `owner` keeps the memory alive: an
// aligned heap block, or the mapping of a file.
struct Storage {
  void* data = nullptr;
  size_t nbytes = 0;
  std::shared_ptr<void> owner;

  // 64-byte aligned, uninitialised; throws std::runtime_error when the
  // allocation fails.
  static std::shared_ptr<Storage> allocate(size_t nbytes);
  // The same, all bytes zero. Fresh memory from the system is not written,
  // so the pages of a large zero buffer are only taken as they are used.
  static std::shared_ptr<Storage> allocate_zeroed(size_t nbytes);
  // Storage over memory someone else owns.
  static std::shared_ptr<Storage> wrap(void* data, size_t nbytes, std::shared_ptr<void> owner);
};

// The cache behind Storage::allocate: freed blocks are kept for reuse by
// later allocations of a fitting size, up to a bound on the bytes held.
namespace buffer_cache {
// The capacity (bucket) a request of `nbytes` is served with.
size_t capacity_for(size_t nbytes);
// Bytes held by free blocks.
size_t cached_bytes();
// The bound on cached_bytes(): min(2 GiB, a quarter of physical memory) unless
// set; 0 (no caching) under AddressSanitizer.
size_t limit();
// Sets the bound, releasing the least recently freed blocks over it.
void set_limit(size_t bytes);
// Releases every free block and the unused reserve.
void clear();
// Maps and writes `bytes` (rounded up to 2 MB) now, replacing any earlier
// reserve; later fresh blocks of mapped size (not zero-filled ones) are
// carved from it until it runs short. Counted in cached_bytes(); what is left
// is released at the first idle trim after it was drawn from.
void prefault(size_t bytes);
// Once the cache has gone unused for `delay`, free blocks are trimmed to
// `bytes` (64 MiB after 1 s unless set).
size_t idle_limit();
void set_idle(size_t bytes, std::chrono::milliseconds delay);
}  // namespace buffer_cache

// One storage per size, side by side in one block advised for huge pages,
// for the sizes under 2 MB (null for the others); all null when together
// they fill less than a huge page or the block cannot be had. Weights read
// at every decoding step then cost one TLB entry per 2 MB, not per 4 KB.
std::vector<std::shared_ptr<Storage>> pack_small(const std::vector<size_t>& sizes);

struct ArrayAccess {
  static array make(std::shared_ptr<Storage> storage, Shape shape, Strides strides, int64_t offset, Dtype dtype) {
    return array(std::move(storage), std::move(shape), std::move(strides), offset, dtype);
  }
  static const std::shared_ptr<Storage>& storage(const array& a) { return a.storage_; }
  static int64_t offset(const array& a) { return a.offset_; }
};

Strides row_strides(const Shape& shape);
// Element count of a shape; throws on a negative dimension or overflow.
size_t shape_size(const Shape& shape, const char* op = "array");

// A fresh row-contiguous array with uninitialised contents.
array empty(const Shape& shape, Dtype dtype);

// `a` itself when row-contiguous, else a row-contiguous copy.
array contiguous(const array& a);

// A row-contiguous array of `dtype` with a's values (a itself when it already
// is one).
array contiguous_as(const array& a, Dtype dtype);

// A view of a's storage. `offset` is in elements, relative to a's own offset.
// The caller guarantees the view stays inside the storage.
array view(const array& a, Shape shape, Strides strides, int64_t offset);

// Copies the elements of `src` (any strides) in row-major order into `dst`,
// converting to `dst_dtype`.
void copy_to(const array& src, void* dst, Dtype dst_dtype);

// Copies the elements of `src` into a destination of the same shape laid out
// with `dst_strides` (elements, from `dst`), converting to `dst_dtype`.
void copy_to_strided(const array& src, void* dst, const Strides& dst_strides, Dtype dst_dtype);

// `a` viewed with `shape` by NumPy broadcasting (stride 0 on new and size-1
// axes); throws "[op] ..." when the shapes do not broadcast.
array stride_broadcast(const array& a, const Shape& shape, const char* op);

// Converts `n` contiguous elements between types (round to nearest even for
// the 16-bit floats; complex to real keeps the real part).
void convert(const void* src, Dtype src_dtype, void* dst, Dtype dst_dtype, size_t n);

// float16 bit conversions (bfloat16 lives in the public header).
uint16_t float_to_half_bits(float f);
float half_bits_to_float(uint16_t h);

// The one dtype dispatcher: calls f(T{}) with the storage type of `t`.
template <typename F>
decltype(auto) visit_dtype(Dtype t, F&& f) {
  switch (t.val) {
    case Dtype::Val::bool_: return f(bool{});
    case Dtype::Val::uint8: return f(uint8_t{});
    case Dtype::Val::uint32: return f(uint32_t{});
    case Dtype::Val::int32: return f(int32_t{});
    case Dtype::Val::int64: return f(int64_t{});
    case Dtype::Val::float16: return f(float16_t{});
    case Dtype::Val::bfloat16: return f(bfloat16_t{});
    case Dtype::Val::float32: return f(float{});
    case Dtype::Val::complex64: return f(complex64_t{});
  }
  return f(float{});
}

// ---- Per-thread scratch ----

// The calling thread's float scratch of at least `floats` elements, kept
// between calls so repeated products do not pay for fresh pages. One user at
// a time per thread and slot: do not hold a slot across a call that may use
// the same slot (the product kernels use slot 0, their callers slot 1).
float* thread_scratch(int64_t floats, int slot = 0);

// Message helper: "[op] text".
template <typename... Args>
std::string msg(const char* op, Args&&... args) {
  std::ostringstream os;
  os << "[" << op << "] ";
  (os << ... << args);
  return os.str();
}

std::string shape_str(const Shape& shape);

// `axis` (negative counts from the end) as an index in [0, ndim); throws
// "[op] Invalid axis ..." outside [-ndim, ndim).
int normalize_axis(int axis, int ndim, const char* op);

// Lower-case type name, e.g. "float32", "bfloat16".
const char* dtype_name(Dtype t);

}  // namespace ostrel::engine
