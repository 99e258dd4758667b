#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "mlx/dtype.h"

namespace ostrel::engine {
struct Storage;
struct ArrayAccess;
}  // namespace ostrel::engine

namespace mlx::core {

using ShapeElem = int32_t;
using Shape = std::vector<ShapeElem>;
using Strides = std::vector<int64_t>;

// An immutable n-dimensional value over shared storage. Copies are cheap
// handles; views (transpose, slice, broadcast) share storage through element
// strides and an element offset. Every op computes its result at once.
class array {
 public:
  // Zero-dimensional array holding one value.
  template <typename T>
  explicit array(T val, Dtype dtype = TypeToDtype<T>());

  // One-dimensional array from a list.
  template <typename T>
  array(std::initializer_list<T> data);  // NOLINT
  array(std::initializer_list<float> data);  // NOLINT
  array(std::initializer_list<int> data, Dtype dtype);

  // An array of the given shape from a list or any input iterator.
  template <typename T>
  array(std::initializer_list<T> data, Shape shape);
  template <typename It>
  array(It data,
        Shape shape,
        Dtype dtype = TypeToDtype<typename std::iterator_traits<It>::value_type>());

  const Shape& shape() const { return shape_; }
  // Size of one dimension; negative counts from the end.
  int shape(int dim) const;
  const Strides& strides() const { return strides_; }
  int64_t strides(int dim) const;
  size_t ndim() const { return shape_.size(); }
  size_t size() const { return size_; }
  Dtype dtype() const { return dtype_; }
  size_t itemsize() const { return dtype_.size; }
  size_t nbytes() const { return size_ * dtype_.size; }

  // How the elements lie in memory from data(): row_contiguous in row-major
  // order with no gaps, col_contiguous in column-major order, contiguous in
  // either.
  struct Flags {
    bool contiguous : 1;
    bool row_contiguous : 1;
    bool col_contiguous : 1;
  };
  const Flags& flags() const { return flags_; }

  // Pointer to the first element (the view's offset applied). Element (i...)
  // lies at data<T>()[sum(i_k * strides()[k])].
  template <typename T>
  T* data() {
    return reinterpret_cast<T*>(raw_data());
  }
  template <typename T>
  const T* data() const {
    return reinterpret_cast<const T*>(raw_data());
  }

  // Value of a one-element array converted to T.
  template <typename T>
  T item() const;

  // Evaluation is eager; kept for API compatibility.
  void eval() {}
  bool is_available() const { return true; }

  array(const array&) = default;
  array(array&&) noexcept = default;
  array& operator=(const array&) = default;
  array& operator=(array&&) noexcept = default;
  ~array() = default;

 private:
  friend struct ostrel::engine::ArrayAccess;

  array(std::shared_ptr<ostrel::engine::Storage> storage,
        Shape shape,
        Strides strides,
        int64_t offset,
        Dtype dtype);

  // Copies `count` elements of `src_dtype` from `src` into fresh storage of
  // `dtype`, converting element by element.
  void init_from(const void* src, Dtype src_dtype, size_t count);

  void* raw_data() const;

  std::shared_ptr<ostrel::engine::Storage> storage_;
  Shape shape_;
  Strides strides_;
  int64_t offset_ = 0;  // elements
  Dtype dtype_;
  size_t size_ = 0;
  Flags flags_{true, true, true};

  static size_t checked_size(const Shape& shape);
  static Strides row_strides(const Shape& shape);
};

// Template definitions.

template <typename T>
array::array(T val, Dtype dtype) : shape_{}, strides_{}, dtype_(dtype) {
  size_ = 1;
  init_from(&val, TypeToDtype<T>(), 1);
}

template <typename T>
array::array(std::initializer_list<T> data)
    : shape_{static_cast<ShapeElem>(data.size())}, dtype_(TypeToDtype<T>()) {
  strides_ = row_strides(shape_);
  size_ = data.size();
  // A plain buffer, not std::vector, so that bool lists work too.
  std::unique_ptr<T[]> tmp(new T[size_]);
  std::copy(data.begin(), data.end(), tmp.get());
  init_from(tmp.get(), TypeToDtype<T>(), size_);
}

template <typename T>
array::array(std::initializer_list<T> data, Shape shape)
    : shape_(std::move(shape)), dtype_(TypeToDtype<T>()) {
  size_ = checked_size(shape_);
  if (size_ != data.size()) {
    throw std::invalid_argument(
        "[array] Data size and provided shape mismatch in array construction.");
  }
  strides_ = row_strides(shape_);
  std::unique_ptr<T[]> tmp(new T[size_]);
  std::copy(data.begin(), data.end(), tmp.get());
  init_from(tmp.get(), TypeToDtype<T>(), size_);
}

template <typename It>
array::array(It data, Shape shape, Dtype dtype)
    : shape_(std::move(shape)), dtype_(dtype) {
  using T = typename std::iterator_traits<It>::value_type;
  size_ = checked_size(shape_);
  strides_ = row_strides(shape_);
  if constexpr (std::is_pointer_v<It>) {
    init_from(data, TypeToDtype<T>(), size_);
    return;
  }
  std::unique_ptr<T[]> tmp(new T[size_]);
  for (size_t i = 0; i < size_; ++i, ++data) {
    tmp[i] = *data;
  }
  init_from(tmp.get(), TypeToDtype<T>(), size_);
}

namespace detail {
double item_as_double(const array& a);
complex64_t item_as_complex(const array& a);
}  // namespace detail

template <typename T>
T array::item() const {
  if (size_ != 1) {
    throw std::invalid_argument("[item] Only one element arrays can be converted to scalars.");
  }
  if constexpr (std::is_same_v<T, complex64_t>) {
    return detail::item_as_complex(*this);
  } else if constexpr (std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>) {
    return T(static_cast<float>(detail::item_as_double(*this)));
  } else {
    return static_cast<T>(detail::item_as_double(*this));
  }
}

}  // namespace mlx::core
