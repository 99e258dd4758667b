// Fused ops: RMS norm, layer norm and scaled dot-product attention, all
// computed in float32 and rounded once to the output type. The attention
// kernels live in attention_kernels.cpp.

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "attention_kernels.h"
#include "internal.h"
#include "kernel_util.h"
#include "mlx/fast.h"
#include "op_profile.h"

namespace mlx::core::fast {

namespace {

using ostrel::engine::contiguous_as;
using ostrel::engine::empty;
using ostrel::engine::lane_sum;
using ostrel::engine::msg;
using ostrel::engine::parallel_for;
using ostrel::engine::shape_str;

// Goes through data<uint8_t>() so that an array of any dtype can be addressed bytewise; callers
// scale their offsets by the element size themselves.
char* bytes_of(array& a) { return static_cast<char*>(static_cast<void*>(a.data<uint8_t>())); }

// ---- Norms ----

void check_norm_param(const char* op, const char* what, const array& p, int64_t dim) {
  if (p.ndim() != 1) {
    throw std::invalid_argument(msg(op, what, " must have 1 dimension but has ", p.ndim(), " dimensions."));
  }
  if (p.shape(0) != dim) {
    throw std::invalid_argument(msg(op, what, " must have the same size as the last dimension of x but has ",
                                    p.shape(0), " elements."));
  }
  if (!issubdtype(p.dtype(), floating)) {
    throw std::invalid_argument(msg(op, what, " must be a floating type, got ", p.dtype(), "."));
  }
}

// A norm parameter as float32, widened once per call: on the stack for the
// usual widths, so a small call allocates nothing beyond its result.
class NormParam {
 public:
  // Expects p to have passed check_norm_param, since dim alone decides how much room the widened
  // copy gets. A missing parameter leaves ptr_ null, which the norms read as "skip this step".
  NormParam(const std::optional<array>& p, int64_t dim) {
    if (!p) {
      return;
    }
    // No copy is made here: ptr_ points into the caller's array, which therefore has to outlive
    // this object.
    if (p->dtype() == float32 && p->flags().row_contiguous) {
      ptr_ = p->data<float>();
      return;
    }
    float* dst = stack_.data();
    // Exactly 4096 elements still fit on the stack; from 4097 on the heap vector takes over.
    if (dim > kStack) {
      heap_.resize(static_cast<size_t>(dim));
      dst = heap_.data();
    }
    ostrel::engine::copy_to(*p, dst, float32);
    ptr_ = dst;
  }
  // Null when the parameter was absent, otherwise dim consecutive floats. They may live inside
  // this object, so the pointer must not be used after it is gone.
  const float* get() const { return ptr_; }

 private:
  static constexpr int64_t kStack = 4096;
  // Left uninitialised on purpose of cost: only the first dim floats are written, and only when a
  // copy is needed. Because ptr_ can point in here, a copied or moved NormParam would still refer
  // to the source object's buffer.
  std::array<float, kStack> stack_;
  std::vector<float> heap_;
  const float* ptr_ = nullptr;
};

// Runs row_fn(row, src_row_f32, dst_row_f32, extra) over every row of x and
// stores the results in a fresh array of `out_type`; `extra` is `extra_floats`
// of the thread's scratch. Rows of a row-contiguous x are read in place and
// widened one at a time.
template <typename RowFn>
array map_rows(const array& x, Dtype out_type, int64_t extra_floats, RowFn&& row_fn) {
  array out = empty(x.shape(), out_type);
  const int64_t dim = x.shape(-1);
  // Returning early for dim == 0 also protects the two divisions by dim below.
  if (out.size() == 0 || dim == 0) {
    return out;
  }
  // Holds the row-contiguous data for the whole loop, so that row r starts at element r * dim;
  // src_bytes points into it.
  const array src = ostrel::engine::contiguous(x);
  const Dtype src_type = src.dtype();
  const char* src_bytes = static_cast<const char*>(static_cast<const void*>(src.data<uint8_t>()));
  const size_t ssz = src_type.size;
  const int64_t rows = static_cast<int64_t>(x.size()) / dim;
  char* dst = bytes_of(out);
  const size_t isz = out_type.size;
  const bool direct_in = src_type == float32;
  const bool direct = out_type == float32;
  // The grain aims at about 16384 elements per chunk: dim 512 gives 32 rows, and a dim above 16384
  // would give 0, which the max lifts to one row.
  parallel_for(rows, std::max<int64_t>(1, 16384 / dim), [&](int64_t rb, int64_t re) {
    // Scratch layout in floats: [0, dim) the widened input row, [dim, 2 * dim) the result row
    // before rounding, and from 2 * dim on the extra space handed to row_fn. The regions do not
    // overlap, so row_fn may write its output while still reading its input.
    float* scratch = ostrel::engine::thread_scratch(2 * dim + extra_floats, 1);
    for (int64_t r = rb; r < re; ++r) {
      // This pointer is only meaningful for float32 input; for other types it is replaced by the
      // scratch row before anything reads it.
      const float* s = reinterpret_cast<const float*>(src_bytes) + r * dim;
      if (!direct_in) {
        ostrel::engine::convert(src_bytes + r * dim * ssz, src_type, scratch, float32, static_cast<size_t>(dim));
        s = scratch;
      }
      // For float32 output row_fn writes straight into the result; otherwise it writes to scratch
      // and the single rounding to out_type happens in the convert after it.
      float* d = direct ? reinterpret_cast<float*>(dst) + r * dim : scratch + dim;
      row_fn(r, s, d, scratch + 2 * dim);
      if (!direct) {
        ostrel::engine::convert(d, float32, dst + r * dim * isz, out_type, static_cast<size_t>(dim));
      }
    }
  });
  return out;
}

// Runs before x.shape(-1) is read in the norms, which needs at least one dimension.
void check_norm_input(const char* op, const array& x) {
  if (x.ndim() == 0) {
    throw std::invalid_argument(msg(op, "Input must have at least 1 dimension but has 0 dimensions."));
  }
  if (!issubdtype(x.dtype(), floating)) {
    throw std::invalid_argument(msg(op, "Received unsupported type ", x.dtype(), "."));
  }
}

// ---- Rotary positions ----

// theta_i = base^(-2i / dims) for i < half, in float32.
std::vector<float> base_frequencies(int half, float base) {
  std::vector<float> inv(static_cast<size_t>(half));
  // Since 2i / dims equals i / half, each exponent is a multiple of one step. With half = 4 and
  // base = 10000 the results are about 1, 0.1, 0.01 and 0.001.
  const float step = -std::log(base) / static_cast<float>(half);
  for (int i = 0; i < half; ++i) {
    inv[i] = std::exp(static_cast<float>(i) * step);
  }
  return inv;
}

// Both the shared table and the per-call path compute angles here, with the same order of float
// operations, so a position gets the same angle whichever path serves it.
inline float rope_angle(int64_t position, float scale, float inv) {
  return static_cast<float>(position) * scale * inv;
}

// cos and sin of the angles of positions 0 ..< rows, rows x half each.
struct RopeTable {
  int64_t rows = 0;
  std::vector<float> cos, sin;
};

// Largest table kept (floats in each of cos and sin); positions past it are
// computed per call.
constexpr int64_t kRopeTableFloats = int64_t{1} << 22;

// One table per (half, base, scale), shared by every call: a decoding step
// asks the same position of every layer, and the next step one more, so each
// angle is computed once for the process. Grown geometrically; a grown table
// replaces the old one, which callers still holding it keep alive.
std::shared_ptr<const RopeTable> shared_rope_table(int half, float base, float scale, int64_t rows) {
  // The lock also covers building a table, so threads asking for the same missing table wait for
  // one build instead of each doing their own.
  static std::mutex lock;
  static std::map<std::tuple<int, uint32_t, uint32_t>, std::shared_ptr<const RopeTable>> tables;
  std::lock_guard<std::mutex> guard(lock);
  // Keying on the bit patterns gives the map a strict order for any float, NaN included, which
  // comparing the floats directly would not.
  auto& table = tables[{half, std::bit_cast<uint32_t>(base), std::bit_cast<uint32_t>(scale)}];
  if (!table || table->rows < rows) {
    auto grown = std::make_shared<RopeTable>();
    // Doubling keeps rebuilds rare as positions advance one by one: a first request for 10 rows
    // builds 256, and a later one for 257 builds 512. The cap would cut a larger request short, so
    // callers must not ask for more than kRopeTableFloats / half rows; with half = 32 that is
    // 131072.
    grown->rows = std::min(std::max({rows, table ? 2 * table->rows : 0, int64_t{256}}), kRopeTableFloats / half);
    grown->cos.resize(static_cast<size_t>(grown->rows * half));
    grown->sin.resize(grown->cos.size());
    const std::vector<float> inv = base_frequencies(half, base);
    // A grown table is filled again from position 0 rather than extended in place, because other
    // threads may be reading the old one.
    for (int64_t p = 0; p < grown->rows; ++p) {
      for (int i = 0; i < half; ++i) {
        const float a = rope_angle(p, scale, inv[i]);
        grown->cos[p * half + i] = std::cos(a);
        grown->sin[p * half + i] = std::sin(a);
      }
    }
    table = grown;
  }
  return table;
}

// Shared body of both rope overloads. It validates, picks a source for the angles (shared table,
// inverted freqs or computed frequencies), then lets map_rows rotate each row. The last two axes
// are position and feature, axis 0 is the batch, and axes in between share their batch entry's
// offset.
array rope_at(const array& x,
              int dims,
              bool traditional,
              std::optional<float> base,
              float scale,
              const std::vector<int64_t>& offsets,
              const std::optional<array>& freqs) {
  const char* op = "rope";
  if (x.ndim() < 3) {
    throw std::invalid_argument(
        msg(op, "Input must have at least 3 dimensions but got input with ", x.ndim(), " dimensions."));
  }
  if (!issubdtype(x.dtype(), floating)) {
    throw std::invalid_argument(msg(op, "Input must be a floating type but got ", x.dtype(), "."));
  }
  const int64_t D = x.shape(-1);
  const int64_t L = x.shape(-2);
  const int64_t B = x.shape(0);
  // dims may be smaller than D; only the first dims features are then rotated. It has to be even
  // because features rotate in pairs.
  if (dims <= 0 || dims % 2 != 0 || dims > D) {
    throw std::invalid_argument(msg(op, "dims must be positive, even and at most the last dimension (", D,
                                    ") but got ", dims, "."));
  }
  // Equality means both or neither were given. Past this point a missing base implies freqs is
  // present, which the later branches rely on.
  if (base.has_value() == freqs.has_value()) {
    throw std::invalid_argument(msg(op, "Exactly one of base and freqs must be given."));
  }
  const int half = dims / 2;
  if (freqs) {
    if (freqs->ndim() != 1 || freqs->shape(0) != half || !issubdtype(freqs->dtype(), floating)) {
      throw std::invalid_argument(msg(op, "freqs must be a floating vector of dims / 2 = ", half,
                                      " entries but has shape ", shape_str(freqs->shape()), " and type ",
                                      freqs->dtype(), "."));
    }
  }
  // A single offset serves the whole batch; otherwise entry b belongs to batch entry b.
  if (offsets.size() != 1 && static_cast<int64_t>(offsets.size()) != B) {
    throw std::invalid_argument(msg(op, "offset must be one integer or one per batch entry (", B, ") but has ",
                                    offsets.size(), " entries."));
  }
  // Leaves before the code below divides by B and D and takes offsets' minimum and maximum. From
  // here on offsets has at least one entry.
  if (x.size() == 0) {
    return empty(x.shape(), x.dtype());
  }

  const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
  std::shared_ptr<const RopeTable> table;
  std::vector<float> inv;  // the frequencies, for angles not in a table
  // The table is used only if it covers every position of the call, from *lo up to *hi + L - 1.
  // Negative positions have no row, and explicit freqs are not part of the table's key, so both
  // take the per-call path.
  if (base && *lo >= 0 && *hi + L <= kRopeTableFloats / half) {
    table = shared_rope_table(half, *base, scale, *hi + L);
  } else if (freqs) {
    array f32 = contiguous_as(*freqs, float32);
    inv.resize(static_cast<size_t>(half));
    for (int i = 0; i < half; ++i) {
      // freqs holds the reciprocals of the multipliers that rope_angle expects: an entry of 100
      // turns into 0.01 per position.
      inv[i] = 1.f / f32.data<float>()[i];
    }
  } else {
    inv = base_frequencies(half, *base);
  }

  const int64_t rows = static_cast<int64_t>(x.size()) / D;
  // Counts the rows of all middle axes together. For x of shape [2, 8, 10, 64] there are 160 rows,
  // 80 per batch entry.
  const int64_t rows_per_batch = rows / B;
  // Pair i is (a, b) = (x[i], x[i + half]), or (x[2i], x[2i + 1]).
  const int64_t step = traditional ? 2 : 1;
  // With dims = 8, traditional pairs features (0,1), (2,3), (4,5), (6,7); otherwise the pairs are
  // (0,4), (1,5), (2,6), (3,7).
  const int64_t second = traditional ? 1 : half;
  return map_rows(x, x.dtype(), 2 * half, [&](int64_t r, const float* xr, float* d, float* extra) {
    // Continuing the [2, 8, 10, 64] example, row 95 belongs to batch entry 1 (95 / 80) and to
    // position 5 (95 % 10), so its angle uses offsets[1] + 5.
    const int64_t pos = offsets[offsets.size() == 1 ? 0 : r / rows_per_batch] + r % L;
    // Without a table, the extra scratch holds half cosines followed by half sines, which is why
    // map_rows is asked for 2 * half floats.
    const float* c = extra;
    const float* s = extra + half;
    if (table) {
      c = table->cos.data() + pos * half;
      s = table->sin.data() + pos * half;
    } else {
      for (int i = 0; i < half; ++i) {
        const float a = rope_angle(pos, scale, inv[i]);
        extra[i] = std::cos(a);
        extra[half + i] = std::sin(a);
      }
    }
    for (int i = 0; i < half; ++i) {
      const float a = xr[i * step], b = xr[i * step + second];
      // Plane rotation of (a, b) by the pair's angle: at angle 0 the pair is unchanged, and at a
      // quarter turn (1, 0) becomes (0, 1).
      d[i * step] = a * c[i] - b * s[i];
      d[i * step + second] = a * s[i] + b * c[i];
    }
    // Features past dims are copied, since the output row starts out uninitialised.
    for (int64_t i = dims; i < D; ++i) {
      d[i] = xr[i];
    }
  });
}

}  // namespace

array rope(const array& x,
           int dims,
           bool traditional,
           std::optional<float> base,
           float scale,
           int offset,
           const std::optional<array>& freqs,
           StreamOrDevice) {
  // The braces build a one-entry vector, so every batch entry starts at the same position.
  return rope_at(x, dims, traditional, base, scale, {offset}, freqs);
}

array rope(const array& x,
           int dims,
           bool traditional,
           std::optional<float> base,
           float scale,
           const array& offset,
           const std::optional<array>& freqs,
           StreamOrDevice) {
  // A scalar becomes a one-entry vector below, and rope_at checks a vector's length against the
  // batch size.
  if (offset.ndim() > 1 || !issubdtype(offset.dtype(), integer)) {
    throw std::invalid_argument(msg("rope", "offset must be an integer scalar or vector but has shape ",
                                    shape_str(offset.shape()), " and type ", offset.dtype(), "."));
  }
  // The named array keeps the converted offsets alive while p is read.
  array o = contiguous_as(offset, int64);
  const int64_t* p = o.data<int64_t>();
  return rope_at(x, dims, traditional, base, scale, std::vector<int64_t>(p, p + o.size()), freqs);
}

array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice) {
  const char* op = "rms_norm";
  check_norm_input(op, x);
  const int64_t dim = x.shape(-1);
  Dtype out_type = x.dtype();
  if (weight) {
    check_norm_param(op, "weight", *weight, dim);
    // The result takes the wider type: a float16 x with a float32 weight gives float32. The
    // arithmetic is float32 either way.
    out_type = promote_types(out_type, weight->dtype());
  }
  // Widened once here, outside the row loop, and then only read by the worker threads.
  const NormParam w32(weight, dim);
  const float* w = w32.get();
  return map_rows(x, out_type, 0, [&](int64_t, const float* s, float* d, float*) {
    // For s = [3, 4] and eps = 0 the sum is 25, the mean square 12.5 and inv about 0.283, giving
    // about [0.849, 1.131].
    float acc = lane_sum(dim, [s](int64_t i) { return s[i] * s[i]; });
    // eps is added inside the root, so with a positive eps an all-zero row gets a finite inv and
    // stays zero.
    float inv = 1.f / std::sqrt(acc / static_cast<float>(dim) + eps);
    if (w != nullptr) {
      for (int64_t i = 0; i < dim; ++i) {
        d[i] = s[i] * inv * w[i];
      }
    } else {
      for (int64_t i = 0; i < dim; ++i) {
        d[i] = s[i] * inv;
      }
    }
  });
}

array layer_norm(const array& x,
                 const std::optional<array>& weight,
                 const std::optional<array>& bias,
                 float eps,
                 StreamOrDevice) {
  const char* op = "layer_norm";
  check_norm_input(op, x);
  const int64_t dim = x.shape(-1);
  Dtype out_type = x.dtype();
  if (weight) {
    check_norm_param(op, "weight", *weight, dim);
    out_type = promote_types(out_type, weight->dtype());
  }
  // The bias takes part in type promotion as well, so it alone can widen the result.
  if (bias) {
    check_norm_param(op, "bias", *bias, dim);
    out_type = promote_types(out_type, bias->dtype());
  }
  const NormParam w32(weight, dim), b32(bias, dim);
  const float* w = w32.get();
  const float* b = b32.get();
  return map_rows(x, out_type, 0, [&](int64_t, const float* s, float* d, float*) {
    // The mean has to be finished before the second pass, which sums squared distances from it.
    const float mean = lane_sum(dim, [s](int64_t i) { return s[i]; }) / static_cast<float>(dim);
    const float var = lane_sum(dim, [s, mean](int64_t i) { return (s[i] - mean) * (s[i] - mean); });
    // Divides by dim, not dim - 1. For s = [1, 3] and eps = 0 the mean is 2, var is 2, inv is 1
    // and the row becomes [-1, 1]. A row of length 1 has zero variance and relies on eps to keep
    // inv finite.
    const float inv = 1.f / std::sqrt(var / static_cast<float>(dim) + eps);
    for (int64_t i = 0; i < dim; ++i) {
      d[i] = (s[i] - mean) * inv;
    }
    // The weight comes before the bias so that the bias is not scaled by it.
    if (w != nullptr) {
      for (int64_t i = 0; i < dim; ++i) {
        d[i] *= w[i];
      }
    }
    if (b != nullptr) {
      for (int64_t i = 0; i < dim; ++i) {
        d[i] += b[i];
      }
    }
  });
}

// Work is split into (batch, query head, block of query rows) tiles handed
// out dynamically; each tile computes its [rows, Lk] scores with sgemm into
// a per-worker buffer, a plain softmax and a second sgemm with V. Masked
// positions (false in a bool mask, or past the causal edge) take the lowest
// float as their score, like MLX, so a row masked entirely by a bool mask
// averages V; an additive mask of -inf over a whole row gives NaN, as a plain
// softmax does.
array scaled_dot_product_attention(const array& queries,
                                   const array& keys,
                                   const array& values,
                                   const float scale,
                                   const std::string& mask_mode,
                                   std::optional<array> mask_arr,
                                   StreamOrDevice) {
  ostrel::engine::op_profile::Scope timed(ostrel::engine::op_profile::Kind::attention);
  const char* op = "scaled_dot_product_attention";
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4) {
    throw std::invalid_argument(msg(op, "Queries, keys and values must be rank 4, got shapes ",
                                    shape_str(queries.shape()), ", ", shape_str(keys.shape()), " and ",
                                    shape_str(values.shape()), "."));
  }
  // Only the three inputs decide the result type; an additive mask of a wider type does not change
  // it.
  Dtype out_type = promote_types(promote_types(queries.dtype(), keys.dtype()), values.dtype());
  if (!issubdtype(out_type, floating)) {
    throw std::invalid_argument(msg(op, "Received unsupported type ", out_type, "."));
  }
  const int64_t batch = queries.shape(0);
  const int64_t hq = queries.shape(1);
  const int64_t lq = queries.shape(2);
  const int64_t dk = queries.shape(3);
  const int64_t hkv = keys.shape(1);
  const int64_t lk = keys.shape(2);
  const int64_t dv = values.shape(3);
  if (keys.shape(0) != batch || values.shape(0) != batch) {
    throw std::invalid_argument(msg(op, "Batch sizes differ: queries ", shape_str(queries.shape()), ", keys ",
                                    shape_str(keys.shape()), ", values ", shape_str(values.shape()), "."));
  }
  if (keys.shape(3) != dk) {
    throw std::invalid_argument(msg(op, "Keys head dimension ", keys.shape(3),
                                    " does not match queries head dimension ", dk, "."));
  }
  if (values.shape(1) != hkv || values.shape(2) != lk) {
    throw std::invalid_argument(msg(op, "Keys with shape ", shape_str(keys.shape()),
                                    " and values with shape ", shape_str(values.shape()), " do not match."));
  }
  // hkv is tested first so the remainder never divides by zero. With hq = 8 and hkv = 2 there are
  // four query heads to each key/value head; equal counts are the ordinary multi-head case.
  if (hkv < 1 || hq % hkv != 0) {
    throw std::invalid_argument(msg(op, "The number of query heads (", hq,
                                    ") must be a multiple of the number of key/value heads (", hkv, ")."));
  }
  // Keeps the head widths and the key count within a 32-bit int.
  if (dk > INT32_MAX || dv > INT32_MAX || lk > INT32_MAX) {
    throw std::invalid_argument(msg(op, "Inputs are too large."));
  }

  using ostrel::engine::MaskKind;
  MaskKind kind = MaskKind::none;
  if (mask_mode == "causal") {
    kind = MaskKind::causal;
    if (mask_arr) {
      throw std::invalid_argument(msg(op, "A mask array cannot be combined with the \"causal\" mask mode."));
    }
  } else if (mask_mode == "array") {
    if (!mask_arr) {
      throw std::invalid_argument(msg(op, "The \"array\" mask mode needs a mask array."));
    }
    // Only a bool array selects positions to keep. Any other accepted type, integers included, is
    // converted to float32 and treated as additive, so an integer 0/1 mask does not act as a bool
    // one.
    kind = mask_arr->dtype() == bool_ ? MaskKind::keep : MaskKind::additive;
  } else if (mask_mode.empty()) {
    if (mask_arr) {
      throw std::invalid_argument(msg(op, "A mask array was given without the \"array\" mask mode."));
    }
  } else {
    throw std::invalid_argument(msg(op, "Invalid mask_mode \"", mask_mode, "\"; expected \"\", \"array\" or \"causal\"."));
  }

  // The mask as float32 (additive) or uint8 (keep) with broadcast strides.
  array mask_data = array(0.f);
  // A stride of 0 repeats the mask along that axis, so axes the mask lacks need no further
  // handling.
  int64_t ms[4] = {0, 0, 0, 0};
  if (kind == MaskKind::additive || kind == MaskKind::keep) {
    const array& m = *mask_arr;
    if (m.ndim() > 4) {
      throw std::invalid_argument(msg(op, "The mask can have at most 4 dimensions, got shape ", shape_str(m.shape()), "."));
    }
    if (kind == MaskKind::additive && (m.dtype() == complex64)) {
      throw std::invalid_argument(msg(op, "Mask type ", m.dtype(), " does not promote to the output type."));
    }
    const int64_t target[4] = {batch, hq, lq, lk};
    // Aligns the mask's axes to the right, as broadcasting does: a [lq, lk] mask has off = 2 and
    // fills only ms[2] and ms[3].
    const int64_t off = 4 - static_cast<int64_t>(m.ndim());
    // Computed from the shape instead of taken from m, because the strides will index the
    // row-contiguous mask_data and m itself may be laid out differently.
    Strides rs = ostrel::engine::row_strides(m.shape());
    for (int64_t i = 0; i < static_cast<int64_t>(m.ndim()); ++i) {
      int64_t dsz = m.shape(static_cast<int>(i));
      if (dsz != target[off + i] && dsz != 1) {
        throw std::invalid_argument(msg(op, "Mask with shape ", shape_str(m.shape()),
                                        " does not broadcast to the scores' shape [", batch, ", ", hq, ", ", lq,
                                        ", ", lk, "]."));
      }
      // A mask of shape [2, 1, 5, 7] has row strides [35, 35, 7, 1] and ends up with ms = [35, 0,
      // 7, 1], so all heads read the same 5 x 7 block.
      ms[off + i] = dsz == 1 ? 0 : rs[i];
    }
    if (kind == MaskKind::additive) {
      mask_data = contiguous_as(m, float32);
    } else {
      mask_data = contiguous_as(m, uint8);
    }
  }

  Shape out_shape{static_cast<ShapeElem>(batch), static_cast<ShapeElem>(hq), static_cast<ShapeElem>(lq),
                  static_cast<ShapeElem>(dv)};
  array out = empty(out_shape, out_type);
  // Tested before the no-keys case, so the NaN fill below runs only when there are elements to
  // fill.
  if (out.size() == 0) {
    return out;
  }
  if (lk == 0) {
    // Softmax over no keys: NaN, as a plain softmax gives.
    array nan32 = empty(out_shape, float32);
    std::fill(nan32.data<float>(), nan32.data<float>() + nan32.size(), std::numeric_limits<float>::quiet_NaN());
    // Filled as float32 and then converted, so one path serves every output type.
    ostrel::engine::convert(nan32.data<float>(), float32, bytes_of(out), out_type, out.size());
    return out;
  }

  // The initialisers are positional, so their order has to follow AttentionProblem's.
  ostrel::engine::AttentionProblem problem{queries, keys, values, scale, kind, mask_data, {ms[0], ms[1], ms[2], ms[3]},
                                           batch, hq, lq, dk, hkv, lk, dv};
  ostrel::engine::attention(problem, out);
  return out;
}

}  // namespace mlx::core::fast
