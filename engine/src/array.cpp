/*
 * Provides the array's basic plumbing: shape and stride arithmetic, construction over shared
 * storage, element access and dtype rules. Strides and offsets count elements, and turn into bytes
 * only where a raw pointer is formed. Constructors that receive values go through one path that
 * allocates storage and converts into it, while views reuse existing storage and derive their
 * contiguity flags from shape and strides. Those flags decide whether the contiguous helpers hand
 * back their input or copy it.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "internal.h"
#include "mlx/device.h"
#include "mlx/dtype.h"
#include "mlx/stream.h"

namespace ostrel::engine {

Strides row_strides(const Shape& shape) {
  Strides st(shape.size(), 1);
  for (int i = static_cast<int>(shape.size()) - 2; i >= 0; --i) {
    // A zero-length axis counts as 1 here, so the axes outside it keep nonzero strides: shape
    // (2,0,3) gives strides (3,3,1).
    st[i] = st[i + 1] * std::max<int64_t>(shape[i + 1], 1);
  }
  return st;
}

size_t shape_size(const Shape& shape, const char* op) {
  size_t n = 1;
  for (auto d : shape) {
    if (d < 0) {
      throw std::invalid_argument(msg(op, "Negative dimension in shape ", shape_str(shape), "."));
    }
    // Dividing the limit instead of multiplying n avoids the overflow being tested for. The factor
    // 16 leaves room for callers to multiply the count by an item size of up to 16 bytes. Zero is
    // skipped because it would divide by zero.
    if (d != 0 && n > std::numeric_limits<size_t>::max() / 16 / static_cast<size_t>(d)) {
      throw std::invalid_argument(msg(op, "Shape ", shape_str(shape), " is too large."));
    }
    n *= static_cast<size_t>(d);
  }
  return n;
}

int normalize_axis(int axis, int ndim, const char* op) {
  // With ndim 4, axis -1 becomes 3 and -5 becomes -1, which is rejected. With ndim 0 no axis
  // passes.
  const int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    throw std::invalid_argument(msg(op, "Invalid axis ", axis, " for array with ", ndim, " dimensions."));
  }
  return a;
}

std::string shape_str(const Shape& shape) {
  std::ostringstream os;
  os << "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    os << (i ? "," : "") << shape[i];
  }
  os << ")";
  return os.str();
}

// Nothing here fills the elements, so the caller must write them before reading.
array empty(const Shape& shape, Dtype dtype) {
  size_t n = shape_size(shape);
  return ArrayAccess::make(Storage::allocate(n * dtype.size), shape, row_strides(shape), 0, dtype);
}

// The offset is in elements and relative to a's own, so views of views add up. Bounds are not
// checked here: the caller must keep every reachable element inside the storage.
array view(const array& a, Shape shape, Strides strides, int64_t offset) {
  return ArrayAccess::make(ArrayAccess::storage(a), std::move(shape), std::move(strides),
                           ArrayAccess::offset(a) + offset, a.dtype());
}

array contiguous(const array& a) {
  // An already contiguous input is returned as it is, so callers must not assume the result is a
  // private buffer they can write to.
  if (a.flags().row_contiguous) {
    return a;
  }
  array out = empty(a.shape(), a.dtype());
  copy_to(a, out.data<void>(), a.dtype());
  return out;
}

array contiguous_as(const array& a, Dtype dtype) {
  // Both layout and type must match to skip the copy; otherwise a single copy_to call does the
  // gathering and the conversion.
  if (a.flags().row_contiguous && a.dtype() == dtype) {
    return a;
  }
  array out = empty(a.shape(), dtype);
  copy_to(a, out.data<void>(), dtype);
  return out;
}

float* thread_scratch(int64_t floats, int slot) {
  // Blocks from the buffer cache, so that growing into a size the first
  // request needs takes memory written ahead (the reserve) or freed by
  // other ops, not fresh pages that fault one by one. At least the mapped
  // size: such blocks never go to the per-thread free lists, whose own
  // thread-local state may be gone when this one is released at thread exit.
  constexpr size_t kMinScratchBytes = size_t{256} << 10;
  thread_local std::shared_ptr<Storage> bufs[2];
  // Only the low bit of slot counts, so slots 0 and 1 are separate and slot 2 is slot 0 again.
  // Code that holds one buffer while calling something that needs another must use the other slot.
  std::shared_ptr<Storage>& buf = bufs[slot & 1];
  const size_t bytes = static_cast<size_t>(std::max<int64_t>(floats, 1)) * sizeof(float);
  // The buffer only grows. A request for 1000 floats takes 256 KiB, which then serves up to 65536
  // floats; one float more replaces it, and pointers from earlier calls with that slot become
  // invalid. Contents are left over from earlier use.
  if (!buf || buf->nbytes < bytes) {
    buf.reset();  // back to the cache before the larger one is taken
    buf = Storage::allocate(std::max(bytes, kMinScratchBytes));
  }
  return static_cast<float*>(buf->data);
}

}  // namespace ostrel::engine

namespace mlx::core {

using ostrel::engine::msg;
using ostrel::engine::Storage;

array::array(std::initializer_list<float> data)
    : shape_{static_cast<ShapeElem>(data.size())}, dtype_(float32) {
  strides_ = row_strides(shape_);
  size_ = data.size();
  std::vector<float> tmp(data);
  init_from(tmp.data(), float32, size_);
}

array::array(std::initializer_list<int> data, Dtype dtype)
    : shape_{static_cast<ShapeElem>(data.size())}, dtype_(dtype) {
  strides_ = row_strides(shape_);
  size_ = data.size();
  std::vector<int> tmp(data);
  init_from(tmp.data(), int32, size_);
}

array::array(std::shared_ptr<Storage> storage, Shape shape, Strides strides, int64_t offset, Dtype dtype)
    : storage_(std::move(storage)),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      offset_(offset),
      dtype_(dtype) {
  size_ = ostrel::engine::shape_size(shape_);
  // Row- (column-) contiguous when every non-trivial axis has the row-major
  // (column-major) stride.
  const int nd = static_cast<int>(shape_.size());
  bool row = true, col = true;
  int64_t expect = 1;
  for (int i = nd - 1; i >= 0 && row; --i) {
    // Axes of length 1 are never stepped along, so their stride is ignored: shape (3,1,4) with
    // strides (4,99,1) is still row-contiguous.
    if (shape_[i] != 1) {
      row = strides_[i] == expect;
      expect *= shape_[i];
    }
  }
  expect = 1;
  for (int i = 0; i < nd && col; ++i) {
    if (shape_[i] != 1) {
      col = strides_[i] == expect;
      expect *= shape_[i];
    }
  }
  // With no elements any layout is contiguous, whatever the strides say.
  if (size_ == 0) {
    row = col = true;
  }
  // The first flag is set only for these two orders, so a dense array with its axes permuted in
  // some other way reports false.
  flags_ = Flags{row || col, row, col};
}

void array::init_from(const void* src, Dtype src_dtype, size_t count) {
  storage_ = Storage::allocate(count * dtype_.size);
  offset_ = 0;
  flags_ = Flags{true, true, shape_.size() <= 1};
  // Strides already set by the constructor are kept; they are derived here only when their rank
  // differs from the shape's.
  if (strides_.size() != shape_.size()) {
    strides_ = row_strides(shape_);
  }
  if (count > 0) {
    ostrel::engine::convert(src, src_dtype, storage_->data, dtype_, count);
  }
}

void* array::raw_data() const {
  // The offset is scaled by the item size before it is added to a byte pointer: offset 3 in an
  // int32 array is 12 bytes.
  return static_cast<char*>(storage_->data) + offset_ * static_cast<int64_t>(dtype_.size);
}

int array::shape(int dim) const {
  int nd = static_cast<int>(shape_.size());
  int d = dim < 0 ? dim + nd : dim;
  if (d < 0 || d >= nd) {
    throw std::invalid_argument(msg("shape", "Axis ", dim, " is out of bounds for array with ", nd, " dimensions."));
  }
  return shape_[d];
}

int64_t array::strides(int dim) const {
  int nd = static_cast<int>(shape_.size());
  int d = dim < 0 ? dim + nd : dim;
  if (d < 0 || d >= nd) {
    throw std::invalid_argument(msg("strides", "Axis ", dim, " is out of bounds for array with ", nd, " dimensions."));
  }
  return strides_[d];
}

size_t array::checked_size(const Shape& shape) { return ostrel::engine::shape_size(shape); }
Strides array::row_strides(const Shape& shape) { return ostrel::engine::row_strides(shape); }

namespace detail {

// Reads the first element only, so the array must hold at least one. For complex64 the imaginary
// part is dropped.
double item_as_double(const array& a) {
  if (a.dtype() == complex64) {
    return a.data<complex64_t>()[0].real();
  }
  float f;
  // The wide integers bypass the float path below, since float32 is exact only up to 2^24:
  // 16777217 would come back as 16777216.
  if (a.dtype() == int64) {
    return static_cast<double>(a.data<int64_t>()[0]);
  }
  if (a.dtype() == uint32) {
    return static_cast<double>(a.data<uint32_t>()[0]);
  }
  if (a.dtype() == int32) {
    return static_cast<double>(a.data<int32_t>()[0]);
  }
  // The types left (bool, uint8, float16, bfloat16, float32) all fit float32 exactly.
  ostrel::engine::convert(a.data<void>(), a.dtype(), &f, float32, 1);
  return f;
}

complex64_t item_as_complex(const array& a) {
  complex64_t c;
  ostrel::engine::convert(a.data<void>(), a.dtype(), &c, complex64, 1);
  return c;
}

}  // namespace detail

// ---- dtype ----

std::ostream& operator<<(std::ostream& os, const Dtype& t) { return os << ostrel::engine::dtype_name(t); }

}  // namespace mlx::core

namespace ostrel::engine {

const char* dtype_name(Dtype t) {
  switch (t.val) {
    case Dtype::Val::bool_: return "bool";
    case Dtype::Val::uint8: return "uint8";
    case Dtype::Val::uint32: return "uint32";
    case Dtype::Val::int32: return "int32";
    case Dtype::Val::int64: return "int64";
    case Dtype::Val::float16: return "float16";
    case Dtype::Val::bfloat16: return "bfloat16";
    case Dtype::Val::float32: return "float32";
    case Dtype::Val::complex64: return "complex64";
  }
  return "unknown";
}

}  // namespace ostrel::engine

namespace mlx::core {

Dtype::Kind kindof(const Dtype& t) {
  switch (t.val) {
    case Dtype::Val::bool_: return Dtype::Kind::b;
    case Dtype::Val::uint8:
    case Dtype::Val::uint32: return Dtype::Kind::u;
    case Dtype::Val::int32:
    case Dtype::Val::int64: return Dtype::Kind::i;
    case Dtype::Val::float16:
    case Dtype::Val::bfloat16:
    case Dtype::Val::float32: return Dtype::Kind::f;
    case Dtype::Val::complex64: return Dtype::Kind::c;
  }
  return Dtype::Kind::V;
}

// Between two concrete types this is plain equality; only the category overload groups types.
bool issubdtype(const Dtype& a, const Dtype& b) { return a == b; }

bool issubdtype(const Dtype& a, const Dtype::Category& c) {
  auto k = kindof(a);
  switch (c) {
    case Dtype::Category::complexfloating: return k == Dtype::Kind::c;
    case Dtype::Category::floating: return k == Dtype::Kind::f;
    case Dtype::Category::inexact: return k == Dtype::Kind::f || k == Dtype::Kind::c;
    case Dtype::Category::signedinteger: return k == Dtype::Kind::i;
    case Dtype::Category::unsignedinteger: return k == Dtype::Kind::u;
    case Dtype::Category::integer: return k == Dtype::Kind::i || k == Dtype::Kind::u;
    case Dtype::Category::number: return k != Dtype::Kind::b;
    case Dtype::Category::generic: return true;
  }
  return false;
}

Dtype promote_types(const Dtype& a, const Dtype& b) {
  if (a == b) {
    return a;
  }
  // bool must be settled before the kinds are compared, since it has a kind of its own and would
  // otherwise fall through to the integer rules.
  if (a == bool_) {
    return b;
  }
  if (b == bool_) {
    return a;
  }
  if (a == complex64 || b == complex64) {
    return complex64;
  }
  auto ka = kindof(a);
  auto kb = kindof(b);
  if (ka == Dtype::Kind::f && kb == Dtype::Kind::f) {
    return float32;  // float16 with bfloat16, or either with float32
  }
  // A float type wins over an integer of any width, so int64 with float16 gives float16.
  if (ka == Dtype::Kind::f) {
    return a;
  }
  if (kb == Dtype::Kind::f) {
    return b;
  }
  // Both integers.
  if (ka == kb) {
    return a.size >= b.size ? a : b;
  }
  const Dtype& u = ka == Dtype::Kind::u ? a : b;
  const Dtype& i = ka == Dtype::Kind::u ? b : a;
  // The signed type must be strictly wider to hold every unsigned value: uint8 with int32 gives
  // int32, and uint32 with int64 gives int64.
  if (i.size > u.size) {
    return i;
  }
  return int64;  // uint32 with int32 (and anything wider) gives int64
}

// ---- devices and streams: everything is the CPU ----

namespace {
// A function-local static is built on first use, so other static initialisers may call this. The
// reference it returns is how set_default_device changes the one device shared by the process.
Device& current_device() {
  static Device d(Device::cpu, 0);
  return d;
}
}  // namespace

const Device& default_device() { return current_device(); }
void set_default_device(const Device& d) { current_device() = d; }
Stream default_stream(Device d) { return Stream(0, d); }
// Every stream has index 0, so a new stream is the same as the default stream of that device.
Stream new_stream(Device d) { return Stream(0, d); }

}  // namespace mlx::core
