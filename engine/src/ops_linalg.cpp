#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "cpu.h"
#include "gemm.h"
#include "half_products.h"
#include "internal.h"
#include "mlx/ops.h"
#include "op_profile.h"

namespace mlx::core {

using ostrel::engine::msg;
using ostrel::engine::shape_str;

namespace {

bool is_real_float(Dtype t) { return t == float32 || t == float16 || t == bfloat16; }

// One matrix operand as sgemm sees it: float32 data (or bfloat16, for a pair
// the bfloat16 products take), a transpose flag and a leading dimension, plus
// the element offset of each output batch's matrix.
struct GemmOperand {
  array data = array(0.0f);
  bool trans = false;
  int64_t ld = 1;
  std::vector<int64_t> batch_offset;
  bool batch_fold = false;  // batches stack into one tall matrix
};

// Leading dimension for a [rows, cols] matrix with strides (rs, cs) in the
// requested orientation, or -1 when sgemm cannot read it directly.
int64_t direct_ld(int64_t rows, int64_t cols, int64_t rs, int64_t cs, bool trans) {
  if (!trans) {
    bool inner_ok = cols == 1 || cs == 1;
    int64_t ld = rows == 1 ? std::max<int64_t>(cols, 1) : rs;
    return inner_ok && ld >= std::max<int64_t>(cols, 1) ? ld : -1;
  }
  bool inner_ok = rows == 1 || rs == 1;
  int64_t ld = cols == 1 ? std::max<int64_t>(rows, 1) : cs;
  return inner_ok && ld >= std::max<int64_t>(rows, 1) ? ld : -1;
}

GemmOperand prepare(const array& x, const Shape& batch, int64_t nbatch, bool keep_bf16 = false) {
  GemmOperand op;
  op.data = x.dtype() == float32 || (keep_bf16 && x.dtype() == bfloat16) ? x : ostrel::engine::contiguous_as(x, float32);
  int nd = static_cast<int>(op.data.ndim());
  int64_t rows = op.data.shape()[nd - 2], cols = op.data.shape()[nd - 1];
  int64_t rs = op.data.strides()[nd - 2], cs = op.data.strides()[nd - 1];
  bool trans = false;
  int64_t ld = direct_ld(rows, cols, rs, cs, false);
  if (ld <= 0) {
    trans = true;
    ld = direct_ld(rows, cols, rs, cs, true);
  }
  if (ld > 0 && ld <= INT32_MAX) {  // the BLAS takes int leading dimensions
    op.trans = trans;
    op.ld = ld;
  } else {
    op.data = ostrel::engine::contiguous(op.data);
    op.ld = std::max<int64_t>(cols, 1);
  }
  // Batch offsets with broadcasting: axes of size 1 (or missing) repeat.
  int bnd = static_cast<int>(batch.size());
  int lead = bnd - (nd - 2);
  op.batch_offset.assign(nbatch, 0);
  for (int64_t b = 0; b < nbatch; ++b) {
    int64_t rem = b, off = 0;
    for (int d = bnd - 1; d >= 0; --d) {
      int64_t i = rem % batch[d];
      rem /= batch[d];
      int xd = d - lead;
      if (xd >= 0 && op.data.shape()[xd] != 1) {
        off += i * op.data.strides()[xd];
      }
    }
    op.batch_offset[b] = off;
  }
  return op;
}

// True when all batches of `a` stack into one tall row-major matrix: the
// batch axes and the row axis form a single run of rows with stride ld.
bool batches_fold(const GemmOperand& a, const Shape& batch, int64_t m) {
  if (a.trans) {
    return false;
  }
  const array& x = a.data;
  int nd = static_cast<int>(x.ndim());
  if (nd - 2 != static_cast<int>(batch.size())) {
    return false;
  }
  int64_t expect = a.ld * m;
  for (int d = nd - 3; d >= 0; --d) {
    if (x.shape()[d] != batch[d]) {
      return false;
    }
    if (x.shape()[d] != 1 && x.strides()[d] != expect) {
      return false;
    }
    expect *= x.shape()[d];
  }
  return true;
}

// C[b] = alpha * A[b] @ B[b] + beta * C[b] for every batch, C row-contiguous
// [nbatch, m, n]: float32, or bfloat16 (beta 0) for a bfloat16 pair.
template <typename Out>
void gemm_batches(const GemmOperand& A, const GemmOperand& B, Out* C, int64_t nbatch, int64_t m, int64_t n,
                  int64_t k, float alpha, float beta = 0.0f) {
  if (m == 0 || n == 0 || nbatch == 0) {
    return;
  }
  if constexpr (std::is_same_v<Out, float>) {
    if (k == 0) {
      // An empty sum: only the beta term remains (the operands were not prepared).
      ostrel::engine::sgemm_tile(false, false, nbatch * m, n, 0, alpha, nullptr, 1, nullptr, 1, beta, C, n);
      return;
    }
  }
  bool shared_b = true;
  for (int64_t i = 1; i < nbatch && shared_b; ++i) {
    shared_b = B.batch_offset[i] == B.batch_offset[0];
  }
  // One tall product when the batches stack.
  const bool tall = nbatch == 1 || (shared_b && nbatch * m <= INT32_MAX && A.batch_fold);
  const int64_t batches = tall ? 1 : nbatch;
  const int64_t rows = tall ? nbatch * m : m;
  const int64_t a0 = tall ? A.batch_offset[0] : 0, b0 = tall ? B.batch_offset[0] : 0;
  const int64_t* a_off = tall ? nullptr : A.batch_offset.data();
  const int64_t* b_off = tall ? nullptr : B.batch_offset.data();
  if constexpr (std::is_same_v<Out, bfloat16_t>) {
    ostrel::engine::bf16gemm_batched(A.trans, B.trans, batches, rows, n, k, alpha, A.data.data<uint16_t>() + a0,
                                     a_off, A.ld, B.data.data<uint16_t>() + b0, b_off, B.ld, C, m * n, n);
  } else if (A.data.dtype() == bfloat16) {
    ostrel::engine::bf16gemm_batched(A.trans, B.trans, batches, rows, n, k, alpha, A.data.data<uint16_t>() + a0,
                                     a_off, A.ld, B.data.data<uint16_t>() + b0, b_off, B.ld, beta, C, m * n, n);
  } else {
    ostrel::engine::sgemm_batched(A.trans, B.trans, batches, rows, n, k, alpha, A.data.data<float>() + a0, a_off,
                                  A.ld, B.data.data<float>() + b0, b_off, B.ld, beta, C, m * n, n);
  }
}

struct MatmulPlan {
  Shape batch;
  int64_t nbatch = 1;
  int64_t m = 0, n = 0, k = 0;
  Shape out_shape;  // final shape, vector axes dropped
  GemmOperand A, B;
  ostrel::engine::Half16Operand H;
};

// Whether b is a 2-D bfloat16/float16 matrix whose rows or columns are
// contiguous; then the product reads it in place instead of converting all of
// it to float32 first.
bool plan_half16(const array& a, const array& b, MatmulPlan& p) {
  if (b.ndim() != 2 || (b.dtype() != bfloat16 && b.dtype() != float16)) {
    return false;
  }
  const int64_t rs = b.strides()[0], cs = b.strides()[1];
  ostrel::engine::Half16Operand& h = p.H;
  if (cs == 1 && (p.k == 1 || rs >= p.n)) {
    h.transposed = false;
    h.ld = p.k == 1 ? p.n : rs;
  } else if (rs == 1 && (p.n == 1 || cs >= p.k)) {
    h.transposed = true;
    h.ld = p.n == 1 ? p.k : cs;
  } else {
    return false;
  }
  const int64_t rows = p.nbatch * p.m;
  if (h.ld > INT32_MAX || rows > INT32_MAX) {
    return false;
  }
  h.active = true;
  h.bf16 = b.dtype() == bfloat16;
  h.b = b;
  // b is 2-D, so the batches of a stack into one tall row-major matrix.
  const bool pair = h.bf16 && a.dtype() == bfloat16 && ostrel::engine::bf16_products_enabled();
  if (pair && rows > ostrel::engine::kFewRows) {
    h.bf16_pair = true;
    h.a16 = ostrel::engine::contiguous(a);
  } else if (pair && h.transposed && ostrel::engine::cpu_target() == ostrel::engine::CpuTarget::avx512) {
    h.bf16_few = true;
    h.a16 = ostrel::engine::contiguous(a);
  } else {
    h.a32 = ostrel::engine::contiguous_as(a, float32);
  }
  return true;
}

MatmulPlan plan_matmul(const array& a_in, const array& b_in, Dtype out_dtype, const char* op) {
  if (a_in.ndim() == 0 || b_in.ndim() == 0) {
    throw std::invalid_argument(msg(op, "Got 0 dimension input. Inputs must have at least one dimension."));
  }
  if (!is_real_float(out_dtype)) {
    throw std::invalid_argument(msg(op, "Only real floating point types are supported but ", a_in.dtype(), " and ",
                                    b_in.dtype(), " were provided which results in ", out_dtype,
                                    ", which is not a real floating point type."));
  }
  array a = a_in.ndim() == 1 ? reshape(a_in, {1, a_in.shape()[0]}) : a_in;
  array b = b_in.ndim() == 1 ? reshape(b_in, {b_in.shape()[0], 1}) : b_in;
  int an = static_cast<int>(a.ndim()), bn = static_cast<int>(b.ndim());
  if (a.shape()[an - 1] != b.shape()[bn - 2]) {
    throw std::invalid_argument(msg(op, "Last dimension of first input with shape ", shape_str(a_in.shape()),
                                    " must match second to last dimension of second input with shape ",
                                    shape_str(b_in.shape()), "."));
  }
  MatmulPlan p;
  int nb = std::max(an, bn) - 2;
  p.batch.assign(nb, 1);
  for (int d = 0; d < nb; ++d) {
    int ad = d - (nb - (an - 2));
    int bd = d - (nb - (bn - 2));
    int x = ad >= 0 ? a.shape()[ad] : 1;
    int y = bd >= 0 ? b.shape()[bd] : 1;
    if (x != y && x != 1 && y != 1) {
      throw std::invalid_argument(msg(op, "Batch dimensions of inputs with shapes ", shape_str(a_in.shape()), " and ",
                                      shape_str(b_in.shape()), " cannot be broadcast."));
    }
    p.batch[d] = x == 1 ? y : x;
    p.nbatch *= p.batch[d];
  }
  p.m = a.shape()[an - 2];
  p.k = a.shape()[an - 1];
  p.n = b.shape()[bn - 1];
  p.out_shape = p.batch;
  if (a_in.ndim() > 1) {
    p.out_shape.push_back(static_cast<ShapeElem>(p.m));
  }
  if (b_in.ndim() > 1) {
    p.out_shape.push_back(static_cast<ShapeElem>(p.n));
  }
  if (p.nbatch * p.m * p.n > 0 && p.k > 0 && plan_half16(a, b, p)) {
    return p;
  }
  if (p.nbatch * p.m * p.n > 0 && p.k > 0) {
    // A bfloat16 pair of batches (attention's products of heads) keeps its
    // operands and takes the bfloat16 dot products, as a pair with a 2-D B
    // does; a few rows stay with the widening path, where the library's
    // per-call cost would dominate.
    const bool pair = a.dtype() == bfloat16 && b.dtype() == bfloat16 && ostrel::engine::bf16_products_enabled() &&
                      p.nbatch * p.m > ostrel::engine::kFewRows;
    p.A = prepare(a, p.batch, p.nbatch, pair);
    p.B = prepare(b, p.batch, p.nbatch, pair);
    p.A.batch_fold = batches_fold(p.A, p.batch, p.m);
  }
  return p;
}

// A bfloat16 pair's product with no beta term, written in bfloat16 tile by
// tile; nothing when the plan is not one (an empty sum prepares no operands).
std::optional<array> finish_bf16(MatmulPlan& p, float alpha) {
  const bool pair2d = p.H.active && p.H.bf16_pair;
  const bool batched = !p.H.active && p.A.data.dtype() == bfloat16;
  if (!pair2d && !batched) {
    return std::nullopt;
  }
  array out = ostrel::engine::empty(p.out_shape, bfloat16);
  auto* o = out.data<bfloat16_t>();
  if (pair2d) {
    ostrel::engine::gemm_half16(p.H, o, p.nbatch * p.m, p.n, p.k, alpha);
  } else {
    gemm_batches(p.A, p.B, o, p.nbatch, p.m, p.n, p.k, alpha);
  }
  return out;
}

// Runs the plan into a float32 buffer that already holds the beta term (when
// beta is non-zero), then gives the result in `out_dtype`.
array finish(MatmulPlan& p, array acc, Dtype out_dtype, float alpha, float beta) {
  if (p.H.active) {
    ostrel::engine::gemm_half16(p.H, acc.data<float>(), p.nbatch * p.m, p.n, p.k, alpha, beta);
  } else {
    gemm_batches(p.A, p.B, acc.data<float>(), p.nbatch, p.m, p.n, p.k, alpha, beta);
  }
  if (out_dtype == float32) {
    return acc;
  }
  return ostrel::engine::contiguous_as(acc, out_dtype);
}

}  // namespace

array matmul(const array& a, const array& b, StreamOrDevice) {
  ostrel::engine::op_profile::Scope timed(ostrel::engine::op_profile::Kind::product);
  Dtype dt = promote_types(a.dtype(), b.dtype());
  MatmulPlan p = plan_matmul(a, b, dt, "matmul");
  if (dt == bfloat16) {
    if (std::optional<array> out = finish_bf16(p, 1.0f)) {
      return *out;
    }
  }
  array acc = ostrel::engine::empty(p.out_shape, float32);
  return finish(p, acc, dt, 1.0f, 0.0f);
}

array addmm(array c, array a, array b, const float& alpha, const float& beta, StreamOrDevice) {
  ostrel::engine::op_profile::Scope timed(ostrel::engine::op_profile::Kind::product);
  Dtype dt = promote_types(c.dtype(), promote_types(a.dtype(), b.dtype()));
  MatmulPlan p = plan_matmul(a, b, dt, "addmm");
  array acc = ostrel::engine::empty(p.out_shape, float32);
  array cb = ostrel::engine::stride_broadcast(c, p.out_shape, "addmm");
  if (beta != 0.0f) {
    ostrel::engine::copy_to(cb, acc.data<void>(), float32);
  }
  return finish(p, acc, dt, alpha, beta);
}

array outer(const array& a, const array& b, StreamOrDevice) {
  Dtype dt = promote_types(a.dtype(), b.dtype());
  const int64_t n = static_cast<int64_t>(a.size()), m = static_cast<int64_t>(b.size());
  array out = ostrel::engine::empty({static_cast<ShapeElem>(n), static_cast<ShapeElem>(m)}, dt);
  // Work type: float32 for the floats, int64 for integers and bool (the
  // product wraps like the narrower type), complex64 for complex.
  auto run = [&](auto tag, Dtype work) {
    using T = decltype(tag);
    array x = ostrel::engine::contiguous_as(reshape(a, {-1}), work);
    array y = ostrel::engine::contiguous_as(reshape(b, {-1}), work);
    const T* xp = x.template data<T>();
    const T* yp = y.template data<T>();
    if (dt == work) {
      T* op = out.template data<T>();
      ostrel::engine::parallel_for(n, std::max<int64_t>(1, 16384 / std::max<int64_t>(m, 1)), [&](int64_t rb, int64_t re) {
        for (int64_t i = rb; i < re; ++i) {
          for (int64_t j = 0; j < m; ++j) {
            op[i * m + j] = xp[i] * yp[j];
          }
        }
      });
    } else {
      ostrel::engine::parallel_for(n, std::max<int64_t>(1, 16384 / std::max<int64_t>(m, 1)), [&](int64_t rb, int64_t re) {
        std::vector<T> row(m);
        for (int64_t i = rb; i < re; ++i) {
          for (int64_t j = 0; j < m; ++j) {
            row[j] = xp[i] * yp[j];
          }
          ostrel::engine::convert(row.data(), work, out.data<char>() + i * m * dt.size, dt, m);
        }
      });
    }
  };
  if (dt == complex64) {
    run(complex64_t{}, complex64);
  } else if (issubdtype(dt, floating)) {
    run(float{}, float32);
  } else {
    run(int64_t{}, int64);
  }
  return out;
}

}  // namespace mlx::core
