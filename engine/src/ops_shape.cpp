// Shape ops: checks, shapes, views where a view will do. The loops that
// write new arrays live in shape_kernels.cpp.

#include <algorithm>
#include <limits>
#include <numeric>

#include "internal.h"
#include "mlx/ops.h"
#include "shape_kernels.h"

namespace ostrel::engine {

// Lines the axes up from the right and repeats data through zero strides instead of copying. Shape
// {3, 1} into {2, 3, 4} gives lead = 1 and strides {0, s, 0}, where s is the stride of the input's
// first axis. Several positions of the result can therefore name the same element, so it is suited
// to reading, not to being written through.
array stride_broadcast(const array& a, const Shape& shape, const char* op) {
  if (a.ndim() > shape.size()) {
    throw std::invalid_argument(msg(op, "Cannot broadcast array of shape ", shape_str(a.shape()), " into shape ",
                                    shape_str(shape), "."));
  }
  size_t lead = shape.size() - a.ndim();
  Strides st(shape.size(), 0);
  for (size_t i = 0; i < a.ndim(); ++i) {
    int d = a.shape()[i];
    if (d == shape[lead + i]) {
      // An axis of length 1 gets stride 0 even when the target length is also 1, so its stride
      // does not depend on how the input was laid out.
      st[lead + i] = d == 1 ? 0 : a.strides()[i];
    } else if (d == 1) {
      st[lead + i] = 0;
    } else {
      throw std::invalid_argument(msg(op, "Cannot broadcast array of shape ", shape_str(a.shape()), " into shape ",
                                      shape_str(shape), "."));
    }
  }
  return view(a, shape, st, 0);
}

}  // namespace ostrel::engine

namespace mlx::core {

using ostrel::engine::ArrayAccess;
using ostrel::engine::empty;
using ostrel::engine::msg;
using ostrel::engine::shape_str;
using ostrel::engine::view;
using ostrel::engine::write_region;

namespace {

using ostrel::engine::normalize_axis;

// Normalised bounds of one sliced axis, clamped like NumPy.
struct AxisSlice {
  // First index taken, in the range [0, n) when len is above zero and 0 when the slice is empty.
  int64_t start;
  int64_t len;
  int64_t step;
};

// Negative bounds count from the end once, then are clamped, so out-of-range bounds shorten the
// slice instead of throwing. With n = 10, start = -3, stop = 20 and step = 2, start becomes 7 and
// stop 10, and len is (3 + 1) / 2 = 2, for the indices 7 and 9.
AxisSlice slice_axis(int64_t n, int64_t start, int64_t stop, int64_t step, const char* op) {
  if (step == 0) {
    throw std::invalid_argument(msg(op, "Slice step cannot be zero."));
  }
  if (start < 0) {
    start += n;
  }
  if (stop < 0) {
    stop += n;
  }
  int64_t len;
  if (step > 0) {
    start = std::clamp<int64_t>(start, 0, n);
    stop = std::clamp<int64_t>(stop, 0, n);
    len = stop > start ? (stop - start + step - 1) / step : 0;
  } else {
    // Going backwards, the stop is exclusive on the low side, so -1 has to remain a possible value
    // or index 0 could not be reached. With n = 5, start = 4, stop = -6 and step = -2, stop
    // becomes -1 and len is (5 + 2 - 1) / 2 = 3, for 4, 2 and 0. A stop of -1 from the caller
    // means n - 1 instead, as n has been added to it.
    start = std::clamp<int64_t>(start, -1, n - 1);
    stop = std::clamp<int64_t>(stop, -1, n - 1);
    len = start > stop ? (start - stop - step - 1) / (-step) : 0;
  }
  // A start clamped to n, or to -1 when stepping back, would put the offset outside the axis, so
  // an empty slice starts at 0.
  if (len == 0) {
    start = 0;
  }
  return {start, len, step};
}

// What view and write_region need to address a slice. Strides and offset count elements, not
// bytes, and the offset is relative to the sliced array's first element.
struct SliceView {
  Shape shape;
  Strides strides;
  int64_t offset = 0;
};

// Combines the slices of the separate axes into one shape, stride set and offset without touching
// data. For shape {4, 5} with strides {5, 1}, start {1, 4}, stop {3, -6} and steps {1, -1} give
// shape {2, 5}, strides {5, -1} and offset 1 * 5 + 4 * 1 = 9.
SliceView slice_geometry(const array& a, const Shape& start, const Shape& stop, const Shape& strides, const char* op) {
  size_t nd = a.ndim();
  if (start.size() != nd || stop.size() != nd || strides.size() != nd) {
    throw std::invalid_argument(msg(op, "Invalid number of indices or strides for array with dimension ", nd, "."));
  }
  SliceView v;
  v.shape.resize(nd);
  v.strides.resize(nd);
  for (size_t i = 0; i < nd; ++i) {
    AxisSlice s = slice_axis(a.shape()[i], start[i], stop[i], strides[i], op);
    v.shape[i] = static_cast<ShapeElem>(s.len);
    // A negative step makes the stride negative, and the offset then points at the last element in
    // storage order along that axis.
    v.strides[i] = a.strides()[i] * s.step;
    v.offset += s.start * a.strides()[i];
  }
  size_t total = 1;
  for (auto d : v.shape) {
    total *= static_cast<size_t>(d);
  }
  // One empty axis empties the whole slice, but the other axes may already have added to the
  // offset. It is cleared so that an empty view does not point away from the start.
  if (total == 0) {
    v.offset = 0;
  }
  return v;
}

}  // namespace

// ---- reshape family ----

array reshape(const array& a, Shape shape, StreamOrDevice) {
  // Position of the -1 entry, or -1 while none has been seen. The product in known leaves that
  // entry out.
  int infer = -1;
  size_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) {
        throw std::invalid_argument(msg("reshape", "Reshape can only infer one dimension."));
      }
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      throw std::invalid_argument(msg("reshape", "Invalid dimension ", shape[i], " in shape ", shape_str(shape), "."));
    } else {
      known *= static_cast<size_t>(shape[i]);
    }
  }
  if (infer >= 0) {
    // The test for zero comes first because it guards the modulo. With known = 0 any length would
    // fit, so {0, -1} is refused even for an empty array, while {3, -1} on an empty array infers
    // 0. An array of 12 elements reshaped to {3, -1} infers 4.
    if (known == 0 || a.size() % known != 0) {
      throw std::invalid_argument(msg("reshape", "Cannot infer the shape of an array of size ", a.size(),
                                      " into shape ", shape_str(shape), "."));
    }
    shape[infer] = static_cast<ShapeElem>(a.size() / known);
    known = a.size();
  }
  if (known != a.size()) {
    throw std::invalid_argument(msg("reshape", "Cannot reshape array of size ", a.size(), " into shape ",
                                    shape_str(shape), "."));
  }
  // Row strides describe the data only when it lies in row order, so a transposed or stepped input
  // has to be made contiguous before the new shape is laid over it.
  array c = ostrel::engine::contiguous(a);
  return view(c, shape, ostrel::engine::row_strides(shape), 0);
}

// Folds the axes from start_axis to end_axis, both included, into one: shape {2, 3, 4} with axes 1
// to 2 becomes {2, 12}. A 0-d array has no axis to normalise and becomes shape {1}.
array flatten(const array& a, int start_axis, int end_axis, StreamOrDevice s) {
  int nd = static_cast<int>(a.ndim());
  if (nd == 0) {
    return reshape(a, {1}, s);
  }
  int b = normalize_axis(start_axis, nd, "flatten");
  int e = normalize_axis(end_axis, nd, "flatten");
  if (b > e) {
    throw std::invalid_argument(msg("flatten", "start_axis must be less than or equal to end_axis."));
  }
  Shape sh(a.shape().begin(), a.shape().begin() + b);
  int64_t n = 1;
  for (int i = b; i <= e; ++i) {
    n *= a.shape()[i];
  }
  sh.push_back(static_cast<ShapeElem>(n));
  sh.insert(sh.end(), a.shape().begin() + e + 1, a.shape().end());
  return reshape(a, sh, s);
}

array flatten(const array& a, StreamOrDevice s) { return flatten(a, 0, -1, s); }

// Dropping an axis of length 1 never changes which elements are reached, so the remaining strides
// are kept as they are and no data moves. Every axis is checked before the view is made.
array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  int nd = static_cast<int>(a.ndim());
  std::vector<bool> drop(nd, false);
  for (int ax : axes) {
    int d = normalize_axis(ax, nd, "squeeze");
    if (drop[d]) {
      throw std::invalid_argument(msg("squeeze", "Received duplicate axes."));
    }
    if (a.shape()[d] != 1) {
      throw std::invalid_argument(msg("squeeze", "Cannot squeeze axis ", ax, " with size ", a.shape()[d],
                                      " which is not equal to 1."));
    }
    drop[d] = true;
  }
  Shape sh;
  Strides st;
  for (int i = 0; i < nd; ++i) {
    if (!drop[i]) {
      sh.push_back(a.shape()[i]);
      st.push_back(a.strides()[i]);
    }
  }
  return view(a, sh, st, 0);
}

array squeeze(const array& a, int axis, StreamOrDevice s) { return squeeze(a, std::vector<int>{axis}, s); }

// Collects the axes of length 1 and drops them all; with none to drop, the result is a view of the
// same shape.
array squeeze(const array& a, StreamOrDevice s) {
  std::vector<int> axes;
  for (size_t i = 0; i < a.ndim(); ++i) {
    if (a.shape()[i] == 1) {
      axes.push_back(static_cast<int>(i));
    }
  }
  return squeeze(a, axes, s);
}

// Axes refer to positions in the result, not in the input, which is why they are normalised
// against out_nd. Shape {3} with axes {0, -1} has out_nd = 3 and becomes {1, 3, 1}.
array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  int out_nd = static_cast<int>(a.ndim() + axes.size());
  std::vector<bool> added(out_nd, false);
  for (int ax : axes) {
    int d = normalize_axis(ax, out_nd, "expand_dims");
    if (added[d]) {
      throw std::invalid_argument(msg("expand_dims", "Received duplicate axes."));
    }
    added[d] = true;
  }
  Shape sh(out_nd);
  Strides st(out_nd);
  int src = static_cast<int>(a.ndim()) - 1;
  int64_t next_stride = 1;
  // Runs from the last axis to the first so that a new axis can take the stride a row-contiguous
  // array would have there. Shape {2, 3} with strides {3, 1} and a new axis 1 becomes {2, 1, 3}
  // with strides {3, 3, 1}. The stride of a length-1 axis addresses nothing, but this choice keeps
  // the stride pattern regular.
  for (int i = out_nd - 1; i >= 0; --i) {
    if (added[i]) {
      sh[i] = 1;
      st[i] = next_stride;
    } else {
      sh[i] = a.shape()[src];
      st[i] = a.strides()[src];
      // A zero-length axis counts as 1 here, so it does not turn the strides of new axes before it
      // into 0.
      next_stride = st[i] * std::max(sh[i], 1);
      --src;
    }
  }
  return view(a, sh, st, 0);
}

array expand_dims(const array& a, int axis, StreamOrDevice s) { return expand_dims(a, std::vector<int>{axis}, s); }

// ---- axis permutations ----

array transpose(const array& a, std::vector<int> axes, StreamOrDevice) {
  // Result axis i is input axis axes[i]; only shape and strides are reordered. The length check
  // together with the repeat check guarantees a permutation, so no axis is lost.
  int nd = static_cast<int>(a.ndim());
  if (static_cast<int>(axes.size()) != nd) {
    throw std::invalid_argument(msg("transpose", "Received ", axes.size(), " axes for array with ", nd,
                                    " dimensions."));
  }
  std::vector<bool> seen(nd, false);
  Shape sh(nd);
  Strides st(nd);
  for (int i = 0; i < nd; ++i) {
    int d = normalize_axis(axes[i], nd, "transpose");
    if (seen[d]) {
      throw std::invalid_argument(msg("transpose", "Repeated axis ", axes[i], " in transpose."));
    }
    seen[d] = true;
    sh[i] = a.shape()[d];
    st[i] = a.strides()[d];
  }
  return view(a, sh, st, 0);
}

array transpose(const array& a, StreamOrDevice s) {
  std::vector<int> axes(a.ndim());
  // Filling through reverse iterators writes 0 at the back, so three dimensions give {2, 1, 0},
  // the full reversal.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes, s);
}

// Starts from the identity order and exchanges two entries, leaving the rest to transpose. Naming
// the same axis twice keeps the order unchanged.
array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s) {
  int nd = static_cast<int>(a.ndim());
  int x = normalize_axis(axis1, nd, "swapaxes");
  int y = normalize_axis(axis2, nd, "swapaxes");
  std::vector<int> axes(nd);
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[x], axes[y]);
  return transpose(a, axes, s);
}

// ---- slicing ----

array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice) {
  // Data is not copied: the result addresses the input's elements through new strides and an
  // offset.
  SliceView v = slice_geometry(a, start, stop, strides, "slice");
  return view(a, v.shape, v.strides, v.offset);
}

array slice(const array& a, Shape start, Shape stop, StreamOrDevice s) {
  return slice(a, std::move(start), std::move(stop), Shape(a.ndim(), 1), s);
}

// Leaves src untouched by building the result in a new array. Bounds and broadcasting are checked
// before the copy, so a bad argument throws before that work is done. The whole source is copied
// first and the region written second; the other order would overwrite the update with old values.
array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice) {
  array out = empty(src.shape(), src.dtype());
  // The region's geometry inside the fresh row-contiguous output.
  SliceView v = slice_geometry(out, start, stop, strides, "slice_update");
  array upd = ostrel::engine::stride_broadcast(update, v.shape, "slice_update");
  ostrel::engine::copy_to(src, out.data<void>(), out.dtype());
  write_region(out, upd, v.offset, v.strides);
  return out;
}

array slice_update(const array& src, const array& update, Shape start, Shape stop, StreamOrDevice s) {
  return slice_update(src, update, std::move(start), std::move(stop), Shape(src.ndim(), 1), s);
}

// A target handed over with no other handle or view on its storage is
// written in place and given back, as MLX does when it donates the buffer:
// a cache updated step by step is not copied whole at every step.
array slice_update(array&& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice s) {
  const auto& storage = ArrayAccess::storage(src);
  // Any of these conditions sends the call to the copying overload. The use count is what makes
  // writing in place invisible to others: a second handle, or an update that is itself a view of
  // src, raises it above 1.
  if (!src.flags().row_contiguous || storage == nullptr || storage.use_count() != 1 || src.size() == 0) {
    // A const lvalue reference selects the overload that copies rather than this one.
    const array& whole = src;
    return slice_update(whole, update, std::move(start), std::move(stop), std::move(strides), s);
  }
  // The name storage refers into src, so it is consulted only before this move. From here on the
  // region is worked out from out, which now holds the buffer.
  array out = std::move(src);
  SliceView v = slice_geometry(out, start, stop, strides, "slice_update");
  array upd = ostrel::engine::stride_broadcast(update, v.shape, "slice_update");
  write_region(out, upd, v.offset, v.strides);
  return out;
}

array slice_update(array&& src, const array& update, Shape start, Shape stop, StreamOrDevice s) {
  const Shape steps(src.ndim(), 1);
  // Without std::move, src would be an lvalue here and the call would go to the copying overload.
  return slice_update(std::move(src), update, std::move(start), std::move(stop), steps, s);
}

// The indices are cut points, so k of them give k + 1 parts. An axis of length 10 cut at {3, 7}
// gives [0, 3), [3, 7) and [7, 10). The parts are slices of the input, so cut points follow the
// slice rules for negative and out-of-range bounds, and equal neighbours give an empty part.
std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s) {
  int nd = static_cast<int>(a.ndim());
  int ax = normalize_axis(axis, nd, "split");
  std::vector<array> parts;
  parts.reserve(indices.size() + 1);
  Shape start(nd, 0);
  Shape stop(a.shape());
  int prev = 0;
  for (size_t i = 0; i <= indices.size(); ++i) {
    start[ax] = prev;
    // The extra pass after the last cut point runs to the end of the axis.
    stop[ax] = i < indices.size() ? indices[i] : a.shape()[ax];
    parts.push_back(slice(a, start, stop, s));
    if (i < indices.size()) {
      prev = indices[i];
    }
  }
  return parts;
}

std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s) { return split(a, indices, 0, s); }

std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s) {
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "split");
  int n = a.shape()[ax];
  // A count of zero or less is caught first, which also keeps the modulo from dividing by zero.
  if (num_splits <= 0 || n % num_splits != 0) {
    throw std::invalid_argument(msg("split", "Array split does not result in sub arrays with equal size: axis size ",
                                    n, ", ", num_splits, " splits."));
  }
  // Equal parts are turned into cut points: length 12 in 3 splits gives q = 4 and {4, 8}. A single
  // split gives no cut points and returns the whole array as one part.
  int q = n / num_splits;
  Shape idx;
  for (int i = 1; i < num_splits; ++i) {
    idx.push_back(i * q);
  }
  return split(a, idx, ax, s);
}

std::vector<array> split(const array& a, int num_splits, StreamOrDevice s) { return split(a, num_splits, 0, s); }

// ---- joining ----

array concatenate(std::vector<array> arrays, int axis, StreamOrDevice) {
  if (arrays.empty()) {
    throw std::invalid_argument(msg("concatenate", "No arrays provided for concatenation."));
  }
  // The first array sets the rank and the lengths that the others have to match; only the joined
  // axis may differ.
  int nd = static_cast<int>(arrays[0].ndim());
  if (nd == 0) {
    throw std::invalid_argument(msg("concatenate", "Cannot concatenate zero-dimensional arrays."));
  }
  int ax = normalize_axis(axis, nd, "concatenate");
  Shape sh = arrays[0].shape();
  Dtype dt = arrays[0].dtype();
  int64_t total = 0;
  for (const auto& x : arrays) {
    // The rank is compared first and the loop stops once ok is false, so no axis is read from an
    // array with fewer dimensions.
    bool ok = static_cast<int>(x.ndim()) == nd;
    for (int i = 0; ok && i < nd; ++i) {
      ok = i == ax || x.shape()[i] == sh[i];
    }
    if (!ok) {
      throw std::invalid_argument(msg("concatenate", "All the input array dimensions must match exactly except for the "
                                                     "concatenation axis. However, the provided shapes are ",
                                      shape_str(arrays[0].shape()), " and ", shape_str(x.shape()),
                                      ", and the concatenation axis is ", axis, "."));
    }
    total += x.shape()[ax];
    // The result type is promoted across all inputs, so joining int32 with float32 arrays gives a
    // float32 result.
    dt = promote_types(dt, x.dtype());
  }
  sh[ax] = static_cast<ShapeElem>(total);
  array out = empty(sh, dt);
  ostrel::engine::concatenate_into(out, arrays, ax);
  return out;
}

array concatenate(std::vector<array> arrays, StreamOrDevice s) {
  // The vector was taken by value, so replacing its entries leaves the caller's handles alone.
  // Flattening also turns 0-d arrays into shape {1}, which the joining overload accepts where it
  // would refuse a 0-d array.
  for (auto& x : arrays) {
    x = flatten(x, s);
  }
  return concatenate(std::move(arrays), 0, s);
}

// Gives each array a new axis of length 1 and joins along it: two arrays of shape {3} on axis 0
// become {1, 3} each and {2, 3} together. A negative axis means the same position in both steps,
// because expand_dims and concatenate both count it against the enlarged rank.
array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s) {
  if (arrays.empty()) {
    throw std::invalid_argument(msg("stack", "No arrays provided for stacking."));
  }
  std::vector<array> ex;
  ex.reserve(arrays.size());
  for (const auto& x : arrays) {
    if (x.shape() != arrays[0].shape()) {
      throw std::invalid_argument(msg("stack", "All arrays must have the same shape, got ", shape_str(arrays[0].shape()),
                                      " and ", shape_str(x.shape()), "."));
    }
    ex.push_back(expand_dims(x, axis, s));
  }
  return concatenate(std::move(ex), axis, s);
}

array stack(const std::vector<array>& arrays, StreamOrDevice s) { return stack(arrays, 0, s); }

// ---- padding ----

array pad(const array& a,
          const std::vector<int>& axes,
          const Shape& low_pad_size,
          const Shape& high_pad_size,
          const array& pad_value,
          const std::string& mode,
          StreamOrDevice) {
  if (mode != "constant") {
    throw std::invalid_argument(msg("pad", "Padding mode \"", mode, "\" is not supported; only \"constant\" is."));
  }
  if (axes.size() != low_pad_size.size() || axes.size() != high_pad_size.size()) {
    throw std::invalid_argument(msg("pad", "Invalid number of padding sizes passed to pad with axes of size ",
                                    axes.size(), "."));
  }
  // Only the element count matters, so a value of shape {1} or {1, 1} is accepted as well as a 0-d
  // one.
  if (pad_value.size() != 1) {
    throw std::invalid_argument(msg("pad", "The padding value must be a scalar."));
  }
  int nd = static_cast<int>(a.ndim());
  Shape sh = a.shape();
  Shape low(nd, 0);
  // Amounts are added to what is already there, so an axis listed twice is padded by the sum of
  // its entries.
  for (size_t i = 0; i < axes.size(); ++i) {
    int d = normalize_axis(axes[i], nd, "pad");
    if (low_pad_size[i] < 0 || high_pad_size[i] < 0) {
      throw std::invalid_argument(msg("pad", "Invalid padding size (", low_pad_size[i], ", ", high_pad_size[i],
                                      ") passed to pad for axis ", axes[i], ". Padding sizes must be non-negative."));
    }
    // The sum is formed in 64 bits, so it cannot wrap before it is compared with the largest
    // length a shape can hold.
    int64_t n = static_cast<int64_t>(sh[d]) + low_pad_size[i] + high_pad_size[i];
    if (n > std::numeric_limits<ShapeElem>::max()) {
      throw std::invalid_argument(msg("pad", "Padded size is too large."));
    }
    sh[d] = static_cast<ShapeElem>(n);
    low[d] += low_pad_size[i];
  }
  array out = empty(sh, a.dtype());
  // Position in the output where the input's first element goes. Shape {2, 3} padded by {1, 2}
  // before and {0, 1} after becomes {3, 6} with strides {6, 1}, so off = 1 * 6 + 2 * 1 = 8.
  int64_t off = 0;
  for (int i = 0; i < nd; ++i) {
    off += low[i] * out.strides()[i];
  }
  ostrel::engine::pad_into(out, a, pad_value, off);
  return out;
}

array pad(const array& a,
          const std::vector<std::pair<int, int>>& pad_width,
          const array& pad_value,
          const std::string& mode,
          StreamOrDevice s) {
  // Takes one (low, high) pair per axis in axis order, so the pair count has to equal the rank
  // before the two lists are split apart.
  if (pad_width.size() != a.ndim()) {
    throw std::invalid_argument(msg("pad", "Invalid number of padding sizes ", pad_width.size(),
                                    " for array with ", a.ndim(), " dimensions."));
  }
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  Shape lo, hi;
  for (const auto& [l, h] : pad_width) {
    lo.push_back(l);
    hi.push_back(h);
  }
  return pad(a, axes, lo, hi, pad_value, mode, s);
}

array pad(const array& a,
          const std::pair<int, int>& pad_width,
          const array& pad_value,
          const std::string& mode,
          StreamOrDevice s) {
  return pad(a, std::vector<std::pair<int, int>>(a.ndim(), pad_width), pad_value, mode, s);
}

array pad(const array& a, int pad_width, const array& pad_value, const std::string& mode, StreamOrDevice s) {
  // The same width goes on both sides of every axis; a 0-d array yields no pairs and gains no
  // padding.
  return pad(a, std::vector<std::pair<int, int>>(a.ndim(), {pad_width, pad_width}), pad_value, mode, s);
}

// ---- raw views ----

array as_strided(array a, Shape shape, Strides strides, size_t offset, StreamOrDevice) {
  if (shape.size() != strides.size()) {
    throw std::invalid_argument(msg("as_strided", "Shape ", shape_str(shape), " and ", strides.size(),
                                    " strides do not match."));
  }
  // Also checks the shape, which the range arithmetic below relies on. A count of zero means no
  // element is ever addressed.
  size_t n = ostrel::engine::shape_size(shape, "as_strided");
  // Offsets count from the first element of the row-contiguous input.
  array c = ostrel::engine::contiguous(a);
  const auto& storage = ArrayAccess::storage(c);
  // Counts the elements of the entire storage, which may be larger than the array itself. That is
  // why base, the array's own position in the storage, is added before the comparison.
  int64_t capacity = storage ? static_cast<int64_t>(storage->nbytes / c.itemsize()) : 0;
  int64_t base = ArrayAccess::offset(c);
  // An offset equal to the capacity passes here and is refused below unless the view is empty. The
  // bound also makes the later signed conversion of the offset lossless.
  if (offset > static_cast<size_t>(capacity)) {
    throw std::invalid_argument(msg("as_strided", "Offset ", offset, " is outside the array's buffer."));
  }
  if (n > 0) {
    // Reachable element range, relative to the storage start; overflow-safe
    // since every term is bounded by the (checked) shape and the capacity test.
    __int128 lo = static_cast<__int128>(base) + static_cast<__int128>(offset);
    // Each axis moves only one end of the range: a negative stride lowers lo and a positive one
    // raises hi. With base 0, offset 4, shape {3, 2} and strides {-2, 1}, the spans are -4 and 1,
    // so the range is 0 to 5 and the storage needs at least 6 elements.
    __int128 hi = lo;
    for (size_t i = 0; i < shape.size(); ++i) {
      __int128 span = static_cast<__int128>(strides[i]) * (shape[i] - 1);
      (span < 0 ? lo : hi) += span;
    }
    if (lo < 0 || hi >= capacity) {
      throw std::invalid_argument(msg("as_strided", "A view of shape ", shape_str(shape),
                                      " with these strides and offset ", offset,
                                      " reaches outside the array's buffer."));
    }
  }
  // An empty view takes offset 0, since its offset may lie one past the last element.
  return view(c, std::move(shape), std::move(strides), n > 0 ? static_cast<int64_t>(offset) : 0);
}

}  // namespace mlx::core
