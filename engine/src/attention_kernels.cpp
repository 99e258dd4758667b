#include "attention_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "gemm.h"
#include "kernel_util.h"

namespace ostrel::engine {

namespace {

using mlx::core::bfloat16;
using mlx::core::complex64;
using mlx::core::float16;
using mlx::core::float32;

char* bytes_of(array& a) { return static_cast<char*>(static_cast<void*>(a.data<uint8_t>())); }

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

// Work is split into (batch, query head, block of query rows) tiles handed
// out dynamically; each tile computes its [rows, Lk] scores with one product
// into the thread's own buffer, a plain softmax and a second product with V.
// Masked positions (false in a bool mask, or past the causal edge) take the
// lowest float as their score, like MLX, so a row masked entirely by a bool
// mask averages V; an additive mask of -inf over a whole row gives NaN, as a
// plain softmax does.
void attention(const AttentionProblem& p, array& out) {
  const array& queries = p.queries;
  const array& keys = p.keys;
  const array& values = p.values;
  const float scale = p.scale;
  const MaskKind kind = p.kind;
  const array& mask_data = p.mask;
  const int64_t* ms = p.ms;
  const int64_t batch = p.batch, hq = p.hq, lq = p.lq, dk = p.dk, hkv = p.hkv, lk = p.lk, dv = p.dv;
  const Dtype out_type = out.dtype();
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
      float* scores = thread_scratch(rows * lk + rows * dv + dk + dv + rows, 1);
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
          convert(o, float32, out_bytes + ((b * hq + h) * lq + qi) * dv * osz, out_type,
                                  static_cast<size_t>(dv));
        }
      }
    });
    return;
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
      float* scores = thread_scratch(per_worker, 1);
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
        sgemm_tile(false, true, rows, ncols, dk, scale, qp, q.sl, kp, k.sl, 0.f, scores, ncols);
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
        sgemm_tile(false, false, rows, dv, ncols, 1.f, scores, ncols, vp, v.sl, 0.f, op_rows, dv);
        for (int64_t i = 0; i < rows; ++i) {
          float inv = sums[i];
          float* o = op_rows + i * dv;
          for (int64_t j = 0; j < dv; ++j) {
            o[j] *= inv;
          }
        }
        if (!direct) {
          convert(otile, float32, out_bytes + ((b * hq + h) * lq + r0) * dv * osz, out_type,
                                  static_cast<size_t>(rows * dv));
        }
      }
    }
  });
}

}  // namespace ostrel::engine
