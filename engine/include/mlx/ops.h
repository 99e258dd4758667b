/*
 * Declares the operations on arrays, from creation and shape changes to arithmetic, reductions,
 * convolution and quantized products. Each result is computed by the time the call returns, and
 * shape operations may hand back a view that shares the input's storage. Named operations end in a
 * StreamOrDevice that defaults to the empty alternative, while the operators at the end take none
 * and forward to the named functions. A plain number next to an operator first passes through
 * detail::weak_scalar, which fits it to the array operand.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mlx/array.h"
#include "mlx/stream.h"

namespace mlx::core {

// ---- Creation ----

array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice s = {});
array arange(double start, double stop, double step, StreamOrDevice s = {});
array arange(double start, double stop, Dtype dtype, StreamOrDevice s = {});
array arange(double start, double stop, StreamOrDevice s = {});
array arange(double stop, Dtype dtype, StreamOrDevice s = {});
array arange(double stop, StreamOrDevice s = {});
// Two int bounds match these overloads exactly, while two double bounds pick the ones above. Keep
// the bounds of one type: arange(0, 1.5) fits neither set better and is rejected as ambiguous.
array arange(int start, int stop, int step, StreamOrDevice s = {});
array arange(int start, int stop, StreamOrDevice s = {});
array arange(int stop, StreamOrDevice s = {});

array linspace(double start, double stop, int num = 50, Dtype dtype = float32, StreamOrDevice s = {});

array astype(array a, Dtype dtype, StreamOrDevice s = {});
// Strides follow the layout rule of array::data(): for shape {2, 3}, strides {3, 1} read the
// elements in row-major order and {1, 2} in column-major order.
array as_strided(array a, Shape shape, Strides strides, size_t offset, StreamOrDevice s = {});
array copy(array a, StreamOrDevice s = {});

array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s = {});
array full(Shape shape, array vals, StreamOrDevice s = {});
// The scalar constructor of array is explicit, so a plain number cannot reach the overloads above
// by itself. This template builds the one-element array, already converted to dtype, and forwards
// it.
template <typename T>
array full(Shape shape, T val, Dtype dtype, StreamOrDevice s = {}) {
  return full(std::move(shape), array(val, dtype), s);
}
// Here the type comes from the C++ type of val: an int literal makes an int32 scalar, and both
// 1.5f and 1.5 make float32, as double maps to float32.
template <typename T>
array full(Shape shape, T val, StreamOrDevice s = {}) {
  return full(std::move(shape), array(val), s);
}

array zeros(const Shape& shape, Dtype dtype, StreamOrDevice s = {});
// A Dtype does not convert to StreamOrDevice, so zeros(shape, int32) and zeros(shape, s) cannot be
// confused.
inline array zeros(const Shape& shape, StreamOrDevice s = {}) { return zeros(shape, float32, s); }
array zeros_like(const array& a, StreamOrDevice s = {});
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s = {});
inline array ones(const Shape& shape, StreamOrDevice s = {}) { return ones(shape, float32, s); }
array ones_like(const array& a, StreamOrDevice s = {});

// ---- Shape ----

array reshape(const array& a, Shape shape, StreamOrDevice s = {});
array flatten(const array& a, int start_axis, int end_axis = -1, StreamOrDevice s = {});
array flatten(const array& a, StreamOrDevice s = {});
array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
array squeeze(const array& a, int axis, StreamOrDevice s = {});
array squeeze(const array& a, StreamOrDevice s = {});
array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice s = {});
array expand_dims(const array& a, int axis, StreamOrDevice s = {});

// start/stop/strides per axis, clamped like NumPy; negative starts and stops
// count from the end.
array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice s = {});
array slice(const array& a, Shape start, Shape stop, StreamOrDevice s = {});
// Takes src by const reference, so the caller's handle keeps its old values and the update shows
// only in the returned array.
array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice s = {});
array slice_update(const array& src, const array& update, Shape start, Shape stop, StreamOrDevice s = {});
// A target passed by value with no other handle on its buffer (a moved-from
// cache, a temporary) is updated in place instead of copied.
array slice_update(array&& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice s = {});
// Only an rvalue binds here; a named array goes to the const reference overload, so write cache =
// slice_update(std::move(cache), ...). A copy or a live view of the cache holds the same storage
// and counts as another handle, which rules out the update in place.
array slice_update(array&& src, const array& update, Shape start, Shape stop, StreamOrDevice s = {});

std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, int num_splits, StreamOrDevice s = {});
// A single index must be spelled Shape{3}. A bare {3} matches the int parameter better and would
// select the num_splits overload with three parts, whereas {3, 5} can only be a Shape.
std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s = {});
std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s = {});

// The vector is taken by value, so moving it in hands over the array handles; copying it copies
// handles, not elements.
array concatenate(std::vector<array> arrays, int axis, StreamOrDevice s = {});
array concatenate(std::vector<array> arrays, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s = {});
array stack(const std::vector<array>& arrays, StreamOrDevice s = {});

array transpose(const array& a, std::vector<int> axes, StreamOrDevice s = {});
// A braced list such as {0, 2, 1} binds here exactly. Building the vector explicitly makes the
// inner call choose the overload above instead of this one again.
inline array transpose(const array& a, std::initializer_list<int> axes, StreamOrDevice s = {}) {
  return transpose(a, std::vector<int>(axes), s);
}
array transpose(const array& a, StreamOrDevice s = {});
array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s = {});

// The default pad_value is an int32 zero, since array(0) takes its type from the int literal.
array pad(const array& a,
          const std::vector<int>& axes,
          const Shape& low_pad_size,
          const Shape& high_pad_size,
          const array& pad_value = array(0),
          const std::string& mode = "constant",
          StreamOrDevice s = {});
array pad(const array& a,
          const std::vector<std::pair<int, int>>& pad_width,
          const array& pad_value = array(0),
          const std::string& mode = "constant",
          StreamOrDevice s = {});
// The form of the second argument chooses the overload: {{0, 0}, {1, 2}} is a list of pairs, {1,
// 2} is one pair, and a plain 1 is a single width.
array pad(const array& a,
          const std::pair<int, int>& pad_width,
          const array& pad_value = array(0),
          const std::string& mode = "constant",
          StreamOrDevice s = {});
array pad(const array& a,
          int pad_width,
          const array& pad_value = array(0),
          const std::string& mode = "constant",
          StreamOrDevice s = {});

// In a broadcast view several positions can map to one stored element, so walk data() with
// strides() and do not read size() consecutive values.
array broadcast_to(const array& a, const Shape& shape, StreamOrDevice s = {});
std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s = {});

// Gather along an axis (or over the flattened array). Indices in [-n, 0)
// count from the end; anything outside [-n, n) throws.
array take(const array& a, const array& indices, int axis, StreamOrDevice s = {});
array take(const array& a, const array& indices, StreamOrDevice s = {});
// On an axis of length 5, index -1 reads element 4, while 5 and -6 throw. A one-element list {2}
// also lands here, because it matches int better than array; pass array({2}) to reach the
// overloads that take indices.
array take(const array& a, int index, int axis, StreamOrDevice s = {});
array take(const array& a, int index, StreamOrDevice s = {});

// ---- Element-wise ----

array add(const array& a, const array& b, StreamOrDevice s = {});
// The named forms take arrays only, so subtract(x, 0.5f) does not compile. Pass array(0.5f,
// x.dtype()) to give the scalar the type of x, or use the operators below, which fit the number
// themselves.
array subtract(const array& a, const array& b, StreamOrDevice s = {});
array multiply(const array& a, const array& b, StreamOrDevice s = {});
array divide(const array& a, const array& b, StreamOrDevice s = {});
array maximum(const array& a, const array& b, StreamOrDevice s = {});
array minimum(const array& a, const array& b, StreamOrDevice s = {});
array power(const array& a, const array& b, StreamOrDevice s = {});

array negative(const array& a, StreamOrDevice s = {});
array abs(const array& a, StreamOrDevice s = {});
array square(const array& a, StreamOrDevice s = {});
array sqrt(const array& a, StreamOrDevice s = {});
array rsqrt(const array& a, StreamOrDevice s = {});
array exp(const array& a, StreamOrDevice s = {});
array log(const array& a, StreamOrDevice s = {});
array sin(const array& a, StreamOrDevice s = {});
array cos(const array& a, StreamOrDevice s = {});
array tanh(const array& a, StreamOrDevice s = {});
array sigmoid(const array& a, StreamOrDevice s = {});
array erf(const array& a, StreamOrDevice s = {});
array floor(const array& a, StreamOrDevice s = {});
array round(const array& a, int decimals, StreamOrDevice s = {});
array round(const array& a, StreamOrDevice s = {});

// Comparisons return an array, not a bool, and so do the matching operators: if (a == b) does not
// compile. item() reads an answer only from a one-element array.
array equal(const array& a, const array& b, StreamOrDevice s = {});
array not_equal(const array& a, const array& b, StreamOrDevice s = {});
array greater(const array& a, const array& b, StreamOrDevice s = {});
array greater_equal(const array& a, const array& b, StreamOrDevice s = {});
array less(const array& a, const array& b, StreamOrDevice s = {});
array less_equal(const array& a, const array& b, StreamOrDevice s = {});

// Both x and y are complete arrays before the call, so where() selects between results and does
// not skip work: in where(c, a / b, a) the division runs for every element, also where c is false.
array where(const array& condition, const array& x, const array& y, StreamOrDevice s = {});

// ---- Reductions ----

array sum(const array& a, bool keepdims, StreamOrDevice s = {});
// The literal must be a bool: false selects the keepdims overload above.
inline array sum(const array& a, StreamOrDevice s = {}) { return sum(a, false, s); }
array sum(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
// An int second argument prefers this overload to the bool one, so sum(a, 1) means axis 1 and
// sum(a, true) means keepdims. Spell out keepdims when a stream follows: sum(a, 1, s) fits only
// the (keepdims, stream) overload, which takes the 1 as true. The same holds for mean, max, min
// and argmax.
array sum(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array mean(const array& a, bool keepdims, StreamOrDevice s = {});
inline array mean(const array& a, StreamOrDevice s = {}) { return mean(a, false, s); }
array mean(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array mean(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array max(const array& a, bool keepdims, StreamOrDevice s = {});
inline array max(const array& a, StreamOrDevice s = {}) { return max(a, false, s); }
array max(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array max(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
array min(const array& a, bool keepdims, StreamOrDevice s = {});
inline array min(const array& a, StreamOrDevice s = {}) { return min(a, false, s); }
array min(const array& a, const std::vector<int>& axes, bool keepdims = false, StreamOrDevice s = {});
array min(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
// uint32 indices; ties go to the first index.
array argmax(const array& a, bool keepdims, StreamOrDevice s = {});
inline array argmax(const array& a, StreamOrDevice s = {}) { return argmax(a, false, s); }
// Takes a single axis; unlike the reductions above there is no form for a list of axes.
array argmax(const array& a, int axis, bool keepdims = false, StreamOrDevice s = {});

// ---- Linear algebra ----

array matmul(const array& a, const array& b, StreamOrDevice s = {});
// alpha * (a @ b) + beta * c
array addmm(array c, array a, array b, const float& alpha = 1.f, const float& beta = 1.f, StreamOrDevice s = {});
array outer(const array& a, const array& b, StreamOrDevice s = {});

// ---- Convolution (channels last) ----

// input [N, L, Cin], weight [Cout, K, Cin / groups]
array conv1d(const array& input,
             const array& weight,
             int stride = 1,
             int padding = 0,
             int dilation = 1,
             int groups = 1,
             StreamOrDevice s = {});
// input [N, H, W, Cin], weight [Cout, KH, KW, Cin / groups]
array conv2d(const array& input,
             const array& weight,
             const std::pair<int, int>& stride = {1, 1},
             const std::pair<int, int>& padding = {0, 0},
             const std::pair<int, int>& dilation = {1, 1},
             int groups = 1,
             StreamOrDevice s = {});

// ---- Group-wise quantization ----

// "affine": {packed, scales, biases}; "mxfp4": {packed, scales}.
std::vector<array> quantize(const array& w,
                            std::optional<int> group_size = std::nullopt,
                            std::optional<int> bits = std::nullopt,
                            const std::string& mode = "affine",
                            StreamOrDevice s = {});
// Takes the parts in the order quantize returns them; "mxfp4" yields no biases, so leave them
// empty there. An array records only its shape and element type, so mode, group_size and bits have
// to repeat what quantize was given.
array dequantize(const array& w,
                 const array& scales,
                 const std::optional<array>& biases = std::nullopt,
                 std::optional<int> group_size = std::nullopt,
                 std::optional<int> bits = std::nullopt,
                 const std::string& mode = "affine",
                 const std::optional<array>& global_scale = std::nullopt,
                 std::optional<Dtype> dtype = std::nullopt,
                 StreamOrDevice s = {});
// As in MLX, transpose = true multiplies x by the transpose of w, so weights stored as [out, in]
// take x from [..., in] to [..., out].
array quantized_matmul(array x,
                       array w,
                       array scales,
                       std::optional<array> biases = std::nullopt,
                       bool transpose = true,
                       std::optional<int> group_size = std::nullopt,
                       std::optional<int> bits = std::nullopt,
                       const std::string& mode = "affine",
                       StreamOrDevice s = {});

// ---- Operators ----
// Scalars are weak: they take the floating type of the array they meet, so
// a bfloat16 array times 0.5f stays bfloat16. A float scalar with an integer
// array gives float32.

namespace detail {
// Integer and float scalars both arrive as double, so is_float carries what the conversion loses:
// 2 and 2.0f have the same value but may give different types against an integer array. Integers
// are exact here up to 2^53.
array weak_scalar(double value, bool is_float, const array& like);
}  // namespace detail

// Removes the scalar templates from overload resolution for types that are not built-in numbers.
// float16_t and bfloat16_t are classes, so they do not qualify, while bool does.
template <typename T>
using enable_scalar = std::enable_if_t<std::is_arithmetic_v<T>, int>;

// Gives three overloads per operator: array with array, array with number, number with array. The
// last keeps the operand order, which matters for subtract and divide: 2 - a becomes subtract(2,
// a). In both scalar forms the array operand supplies the type that the number adapts to.
#define MLX_ENGINE_BINARY_OPERATOR(OP, FN)                                          \
  inline array operator OP(const array& a, const array& b) { return FN(a, b); }    \
  template <typename T, enable_scalar<T> = 0>                                      \
  array operator OP(const array& a, T b) {                                         \
    return FN(a, detail::weak_scalar(static_cast<double>(b), std::is_floating_point_v<T>, a)); \
  }                                                                                \
  template <typename T, enable_scalar<T> = 0>                                      \
  array operator OP(T a, const array& b) {                                         \
    return FN(detail::weak_scalar(static_cast<double>(a), std::is_floating_point_v<T>, b), b); \
  }

// These are binary operators only, so the list adds no compound form such as +=; write x = x + y,
// which rebinds x to a new result.
MLX_ENGINE_BINARY_OPERATOR(+, add)
MLX_ENGINE_BINARY_OPERATOR(-, subtract)
MLX_ENGINE_BINARY_OPERATOR(*, multiply)
MLX_ENGINE_BINARY_OPERATOR(/, divide)
MLX_ENGINE_BINARY_OPERATOR(==, equal)
MLX_ENGINE_BINARY_OPERATOR(!=, not_equal)
MLX_ENGINE_BINARY_OPERATOR(<, less)
MLX_ENGINE_BINARY_OPERATOR(<=, less_equal)
MLX_ENGINE_BINARY_OPERATOR(>, greater)
MLX_ENGINE_BINARY_OPERATOR(>=, greater_equal)

#undef MLX_ENGINE_BINARY_OPERATOR

inline array operator-(const array& a) { return negative(a); }

}  // namespace mlx::core
