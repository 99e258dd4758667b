// Fused kernels: RMS norm, layer norm and scaled dot-product attention, all
// computed in float32 and rounded once to the output type.

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "gemm.h"
#include "internal.h"
#include "kernel_util.h"
#include "mlx/fast.h"

namespace mlx::core::fast {

namespace {

using ostrel::engine::contiguous_as;
using ostrel::engine::empty;
using ostrel::engine::msg;
using ostrel::engine::parallel_for;
using ostrel::engine::shape_str;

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

// Runs row_fn(src_row, dst_row_f32) over every row of x and stores the
// results in a fresh array of `out_type`.
template <typename RowFn>
array map_rows(const array& x, Dtype out_type, RowFn&& row_fn) {
  array x32 = contiguous_as(x, float32);
  array out = empty(x.shape(), out_type);
  const int64_t dim = x.shape(-1);
  if (out.size() == 0 || dim == 0) {
    return out;
  }
  const int64_t rows = static_cast<int64_t>(x.size()) / dim;
  const float* src = x32.data<float>();
  char* dst = bytes_of(out);
  const size_t isz = out_type.size;
  const bool direct = out_type == float32;
  parallel_for(rows, std::max<int64_t>(1, 16384 / dim), [&](int64_t rb, int64_t re) {
    float* scratch = direct ? nullptr : ostrel::engine::thread_scratch(dim, 1);
    for (int64_t r = rb; r < re; ++r) {
      float* d = direct ? reinterpret_cast<float*>(dst) + r * dim : scratch;
      row_fn(src + r * dim, d);
      if (!direct) {
        ostrel::engine::convert(d, float32, dst + r * dim * isz, out_type, static_cast<size_t>(dim));
      }
    }
  });
  return out;
}

void check_norm_input(const char* op, const array& x) {
  if (x.ndim() == 0) {
    throw std::invalid_argument(msg(op, "Input must have at least 1 dimension but has 0 dimensions."));
  }
  if (!issubdtype(x.dtype(), floating)) {
    throw std::invalid_argument(msg(op, "Received unsupported type ", x.dtype(), "."));
  }
}

// ---- Attention ----

// Reductions over 16 independent lanes: without -ffast-math the compiler may
// not reorder a single float accumulator, so this is what lets them vectorise.
constexpr int kLanes = 16;

template <typename F>
inline float lane_sum(int64_t n, F&& term) {
  float acc[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      acc[l] += term(i + l);
    }
  }
  for (int l = 0; i < n; ++i, ++l) {
    acc[l] += term(i);
  }
  float total = 0.f;
  for (int l = 0; l < kLanes; ++l) {
    total += acc[l];
  }
  return total;
}

// Largest value, NaN ignored; -inf when there is none.
inline float lane_max(const float* x, int64_t n) {
  float acc[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    acc[l] = -std::numeric_limits<float>::infinity();
  }
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      acc[l] = x[i + l] > acc[l] ? x[i + l] : acc[l];
    }
  }
  for (int l = 0; i < n; ++i, ++l) {
    acc[l] = x[i] > acc[l] ? x[i] : acc[l];
  }
  float m = acc[0];
  for (int l = 1; l < kLanes; ++l) {
    m = acc[l] > m ? acc[l] : m;
  }
  return m;
}

// exp(x) for the softmax, vectorisable: relative error ~2e-7, exactly 0 below
// -87.3, NaN kept. Rounding to an integer goes through the 1.5 * 2^23 trick,
// which also leaves the integer in the low mantissa bits.
inline float softmax_exp(float x) {
  float xc = x < -87.3f ? -87.3f : x;
  xc = xc > 88.f ? 88.f : xc;
  const float magic = 12582912.f;
  float t = xc * 1.44269504f + magic;
  float fn = t - magic;
  int32_t ti;
  std::memcpy(&ti, &t, 4);
  int32_t magic_bits;
  std::memcpy(&magic_bits, &magic, 4);
  const float r = ostrel::engine::exp_reduce(xc, fn);
  float p = ostrel::engine::exp_poly(r) * r * r + r + 1.f;
  uint32_t bits = static_cast<uint32_t>(ti - magic_bits + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, 4);
  float y = p * scale;
  y = x < -87.3f ? 0.f : y;
  return x != x ? x : y;
}

// A float32 view of a rank-4 operand whose rows (last axis) are contiguous:
// the operand itself when it already is float32 with unit last stride (a
// transposed [B, L, H, D] view needs no copy), else a contiguous copy.
struct Rows4 {
  array keep;
  const float* base;
  int64_t sb, sh, sl;
};

Rows4 rows_of(const array& a) {
  if (a.dtype() == float32 && (a.strides()[3] == 1 || a.shape(3) == 1) && a.strides()[2] >= std::max(a.shape(3), 1) &&
      a.strides()[2] <= INT32_MAX) {
    return {a, a.data<float>(), a.strides()[0], a.strides()[1], a.strides()[2]};
  }
  array c = contiguous_as(a, float32);
  const int64_t d = a.shape(3);
  const int64_t l = a.shape(2);
  return {c, c.data<float>(), a.shape(1) * l * d, l * d, std::max<int64_t>(d, 1)};
}

enum class MaskKind { none, additive, keep, causal };

// ---- few queries against 16-bit keys and values, read in place ----
//
// A decoding step asks one query row (or a few) of a long cache of bfloat16
// or float16 keys and values. Converting the whole cache to float32 at every
// step would cost more than the attention itself, so each key and value row
// is widened as it is read, once for all query heads that share it.

constexpr int64_t kFewQueries = 8;

bool few_queries_in_place(const array& k, const array& v, int64_t lq) {
  auto sixteen = [](const array& a) { return a.dtype() == bfloat16 || a.dtype() == float16; };
  auto unit_rows = [](const array& a) { return a.strides()[3] == 1 || a.shape(3) == 1; };
  return lq <= kFewQueries && (sixteen(k) || sixteen(v)) && k.dtype() != complex64 && v.dtype() != complex64 &&
         unit_rows(k) && unit_rows(v);
}

// One row of `a` (strides in elements, last axis contiguous) as float32.
inline void widen_row(const array& a, const char* base, int64_t off, int64_t n, float* dst) {
  const char* p = base + off * static_cast<int64_t>(a.itemsize());
  if (a.dtype() == float32) {
    std::memcpy(dst, p, sizeof(float) * static_cast<size_t>(n));
  } else {
    ostrel::engine::convert(p, a.dtype(), dst, float32, static_cast<size_t>(n));
  }
}

}  // namespace

array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice) {
  const char* op = "rms_norm";
  check_norm_input(op, x);
  const int64_t dim = x.shape(-1);
  Dtype out_type = x.dtype();
  array w32 = array(1.f);
  if (weight) {
    check_norm_param(op, "weight", *weight, dim);
    out_type = promote_types(out_type, weight->dtype());
    w32 = contiguous_as(*weight, float32);
  }
  const float* w = weight ? w32.data<float>() : nullptr;
  return map_rows(x, out_type, [&](const float* s, float* d) {
    float acc = lane_sum(dim, [s](int64_t i) { return s[i] * s[i]; });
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
  array w32 = array(1.f);
  array b32 = array(0.f);
  if (weight) {
    check_norm_param(op, "weight", *weight, dim);
    out_type = promote_types(out_type, weight->dtype());
    w32 = contiguous_as(*weight, float32);
  }
  if (bias) {
    check_norm_param(op, "bias", *bias, dim);
    out_type = promote_types(out_type, bias->dtype());
    b32 = contiguous_as(*bias, float32);
  }
  const float* w = weight ? w32.data<float>() : nullptr;
  const float* b = bias ? b32.data<float>() : nullptr;
  return map_rows(x, out_type, [&](const float* s, float* d) {
    const float mean = lane_sum(dim, [s](int64_t i) { return s[i]; }) / static_cast<float>(dim);
    const float var = lane_sum(dim, [s, mean](int64_t i) { return (s[i] - mean) * (s[i] - mean); });
    const float inv = 1.f / std::sqrt(var / static_cast<float>(dim) + eps);
    for (int64_t i = 0; i < dim; ++i) {
      d[i] = (s[i] - mean) * inv;
    }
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
  const char* op = "scaled_dot_product_attention";
  if (queries.ndim() != 4 || keys.ndim() != 4 || values.ndim() != 4) {
    throw std::invalid_argument(msg(op, "Queries, keys and values must be rank 4, got shapes ",
                                    shape_str(queries.shape()), ", ", shape_str(keys.shape()), " and ",
                                    shape_str(values.shape()), "."));
  }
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
  if (hkv < 1 || hq % hkv != 0) {
    throw std::invalid_argument(msg(op, "The number of query heads (", hq,
                                    ") must be a multiple of the number of key/value heads (", hkv, ")."));
  }
  if (dk > INT32_MAX || dv > INT32_MAX || lk > INT32_MAX) {
    throw std::invalid_argument(msg(op, "Inputs are too large."));
  }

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
    const int64_t off = 4 - static_cast<int64_t>(m.ndim());
    Strides rs = ostrel::engine::row_strides(m.shape());
    for (int64_t i = 0; i < static_cast<int64_t>(m.ndim()); ++i) {
      int64_t dsz = m.shape(static_cast<int>(i));
      if (dsz != target[off + i] && dsz != 1) {
        throw std::invalid_argument(msg(op, "Mask with shape ", shape_str(m.shape()),
                                        " does not broadcast to the scores' shape [", batch, ", ", hq, ", ", lq,
                                        ", ", lk, "]."));
      }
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
  if (out.size() == 0) {
    return out;
  }
  if (lk == 0) {
    // Softmax over no keys: NaN, as a plain softmax gives.
    array nan32 = empty(out_shape, float32);
    std::fill(nan32.data<float>(), nan32.data<float>() + nan32.size(), std::numeric_limits<float>::quiet_NaN());
    ostrel::engine::convert(nan32.data<float>(), float32, bytes_of(out), out_type, out.size());
    return out;
  }

  const int64_t group = hq / hkv;
  const int64_t q_off = std::max<int64_t>(0, lk - lq);  // causal: query i sees keys <= i + q_off
  const float lowest = std::numeric_limits<float>::lowest();
  const float* madd = kind == MaskKind::additive ? mask_data.data<float>() : nullptr;
  const uint8_t* mkeep = kind == MaskKind::keep ? mask_data.data<uint8_t>() : nullptr;
  char* out_bytes = bytes_of(out);
  const size_t osz = out_type.size;

  if (few_queries_in_place(keys, values, lq)) {
    const array q32 = contiguous_as(queries, float32);
    const float* qbase = q32.data<float>();
    const char* kbase = static_cast<const char*>(keys.data<void>());
    const char* vbase = static_cast<const char*>(values.data<void>());
    const int64_t rows = group * lq;  // query rows that share one kv head
    // One task per (batch, kv head): its keys and values are read once.
    parallel_for(batch * hkv, 1, [&](int64_t tb, int64_t te) {
      float* scores = ostrel::engine::thread_scratch(rows * lk + rows * dv + dk + dv + rows, 1);
      float* acc = scores + rows * lk;
      float* krow = acc + rows * dv;
      float* vrow = krow + dk;
      float* sums = vrow + dv;
      for (int64_t t = tb; t < te; ++t) {
        const int64_t b = t / hkv, kh = t % hkv;
        for (int64_t j = 0; j < lk; ++j) {
          widen_row(keys, kbase, b * keys.strides()[0] + kh * keys.strides()[1] + j * keys.strides()[2], dk, krow);
          for (int64_t r = 0; r < rows; ++r) {
            const int64_t h = kh * group + r / lq, qi = r % lq;
            const float* qp = qbase + ((b * hq + h) * lq + qi) * dk;
            scores[r * lk + j] = scale * lane_sum(dk, [qp, krow](int64_t i) { return qp[i] * krow[i]; });
          }
        }
        for (int64_t r = 0; r < rows; ++r) {
          const int64_t h = kh * group + r / lq, qi = r % lq;
          float* s = scores + r * lk;
          if (madd != nullptr) {
            const float* mrow = madd + b * ms[0] + h * ms[1] + qi * ms[2];
            for (int64_t j = 0; j < lk; ++j) {
              s[j] += mrow[j * ms[3]];
            }
          } else if (mkeep != nullptr) {
            const uint8_t* mrow = mkeep + b * ms[0] + h * ms[1] + qi * ms[2];
            for (int64_t j = 0; j < lk; ++j) {
              s[j] = mrow[j * ms[3]] != 0 ? s[j] : lowest;
            }
          } else if (kind == MaskKind::causal) {
            for (int64_t j = qi + q_off + 1; j < lk; ++j) {
              s[j] = lowest;
            }
          }
          const float mx = lane_max(s, lk);
          for (int64_t j = 0; j < lk; ++j) {
            s[j] = std::isfinite(mx) ? softmax_exp(s[j] - mx) : std::exp(s[j] - mx);
          }
          sums[r] = 1.f / lane_sum(lk, [s](int64_t j) { return s[j]; });
        }
        std::fill(acc, acc + rows * dv, 0.f);
        for (int64_t j = 0; j < lk; ++j) {
          widen_row(values, vbase, b * values.strides()[0] + kh * values.strides()[1] + j * values.strides()[2], dv,
                    vrow);
          for (int64_t r = 0; r < rows; ++r) {
            const float p = scores[r * lk + j];
            float* o = acc + r * dv;
            for (int64_t i = 0; i < dv; ++i) {
              o[i] += p * vrow[i];
            }
          }
        }
        for (int64_t r = 0; r < rows; ++r) {
          const int64_t h = kh * group + r / lq, qi = r % lq;
          float* o = acc + r * dv;
          for (int64_t i = 0; i < dv; ++i) {
            o[i] *= sums[r];
          }
          ostrel::engine::convert(o, float32, out_bytes + ((b * hq + h) * lq + qi) * dv * osz, out_type,
                                  static_cast<size_t>(dv));
        }
      }
    });
    return out;
  }

  Rows4 q = rows_of(queries);
  Rows4 k = rows_of(keys);
  Rows4 v = rows_of(values);

  // Query rows per tile: enough to keep sgemm efficient, few enough that the
  // score block stays small for long key sequences.
  int64_t block = std::clamp<int64_t>((int64_t{1} << 20) / lk, 8, 128);
  block = std::min(block, lq);
  const int64_t qblocks = (lq + block - 1) / block;
  const int64_t tasks = batch * hq * qblocks;
  const bool direct = out_type == float32;

  const int64_t per_worker = block * lk + (direct ? 0 : block * dv) + block;
  parallel_for(tasks, 1, [&](int64_t tb, int64_t te) {
    {
      float* scores = ostrel::engine::thread_scratch(per_worker, 1);
      float* otile = direct ? nullptr : scores + block * lk;
      float* sums = scores + block * lk + (direct ? 0 : block * dv);
      for (int64_t t = tb; t < te; ++t) {
        const int64_t qb = t % qblocks;
        const int64_t h = (t / qblocks) % hq;
        const int64_t b = t / (qblocks * hq);
        const int64_t kh = h / group;
        const int64_t r0 = qb * block;
        const int64_t rows = std::min(block, lq - r0);
        // Keys any row of this tile can see.
        const int64_t ncols = kind == MaskKind::causal ? std::min(lk, r0 + rows - 1 + q_off + 1) : lk;
        const float* qp = q.base + b * q.sb + h * q.sh + r0 * q.sl;
        const float* kp = k.base + b * k.sb + kh * k.sh;
        const float* vp = v.base + b * v.sb + kh * v.sh;
        ostrel::engine::sgemm_tile(false, true, rows, ncols, dk, scale, qp, q.sl, kp, k.sl, 0.f, scores, ncols);
        for (int64_t i = 0; i < rows; ++i) {
          float* s = scores + i * ncols;
          const int64_t qi = r0 + i;
          if (madd != nullptr) {
            const float* mrow = madd + b * ms[0] + h * ms[1] + qi * ms[2];
            const int64_t mj = ms[3];
            for (int64_t j = 0; j < ncols; ++j) {
              s[j] += mrow[j * mj];
            }
          } else if (mkeep != nullptr) {
            const uint8_t* mrow = mkeep + b * ms[0] + h * ms[1] + qi * ms[2];
            const int64_t mj = ms[3];
            for (int64_t j = 0; j < ncols; ++j) {
              s[j] = mrow[j * mj] != 0 ? s[j] : lowest;
            }
          } else if (kind == MaskKind::causal) {
            for (int64_t j = qi + q_off + 1; j < ncols; ++j) {
              s[j] = lowest;
            }
          }
          const float mx = lane_max(s, ncols);
          if (std::isfinite(mx)) {
            for (int64_t j = 0; j < ncols; ++j) {
              s[j] = softmax_exp(s[j] - mx);
            }
          } else {
            for (int64_t j = 0; j < ncols; ++j) {
              s[j] = std::exp(s[j] - mx);
            }
          }
          sums[i] = 1.f / lane_sum(ncols, [s](int64_t j) { return s[j]; });
        }
        float* op_rows = direct ? reinterpret_cast<float*>(out_bytes) + ((b * hq + h) * lq + r0) * dv : otile;
        ostrel::engine::sgemm_tile(false, false, rows, dv, ncols, 1.f, scores, ncols, vp, v.sl, 0.f, op_rows, dv);
        for (int64_t i = 0; i < rows; ++i) {
          float inv = sums[i];
          float* o = op_rows + i * dv;
          for (int64_t j = 0; j < dv; ++j) {
            o[j] *= inv;
          }
        }
        if (!direct) {
          ostrel::engine::convert(otile, float32, out_bytes + ((b * hq + h) * lq + r0) * dv * osz, out_type,
                                  static_cast<size_t>(rows * dv));
        }
      }
    }
  });
  return out;
}

}  // namespace mlx::core::fast
