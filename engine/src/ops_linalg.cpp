#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "cpu.h"
#include "gemm.h"
#include "internal.h"
#include "mlx/ops.h"

// GCC 12's AVX-512 headers build their "undefined" vectors from themselves,
// which the uninitialized-use warnings report at every inlined use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace mlx::core {

using ostrel::engine::msg;
using ostrel::engine::shape_str;

namespace {

bool is_real_float(Dtype t) { return t == float32 || t == float16 || t == bfloat16; }

// One matrix operand as sgemm sees it: float32 data, a transpose flag and a
// leading dimension, plus the element offset of each output batch's matrix.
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

GemmOperand prepare(const array& x, const Shape& batch, int64_t nbatch) {
  GemmOperand op;
  op.data = x.dtype() == float32 ? x : ostrel::engine::contiguous_as(x, float32);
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
// [nbatch, m, n].
void gemm_batches(const GemmOperand& A, const GemmOperand& B, float* C, int64_t nbatch, int64_t m, int64_t n,
                  int64_t k, float alpha, float beta) {
  if (m == 0 || n == 0 || nbatch == 0) {
    return;
  }
  if (k == 0) {
    // An empty sum: only the beta term remains (the operands were not prepared).
    ostrel::engine::sgemm_tile(false, false, nbatch * m, n, 0, alpha, nullptr, 1, nullptr, 1, beta, C, n);
    return;
  }
  const float* pa = A.data.data<float>();
  const float* pb = B.data.data<float>();
  bool shared_b = true;
  for (int64_t i = 1; i < nbatch && shared_b; ++i) {
    shared_b = B.batch_offset[i] == B.batch_offset[0];
  }
  if (nbatch == 1 || (shared_b && nbatch * m <= INT32_MAX && A.batch_fold)) {
    // One tall product.
    ostrel::engine::sgemm(A.trans, B.trans, nbatch * m, n, k, alpha, pa + A.batch_offset[0], A.ld,
                          pb + B.batch_offset[0], B.ld, beta, C, n);
    return;
  }
  ostrel::engine::sgemm_batched(A.trans, B.trans, nbatch, m, n, k, alpha, pa, A.batch_offset.data(), A.ld, pb,
                                B.batch_offset.data(), B.ld, beta, C, m * n, n);
}

// A 2-D 16-bit right operand read in place: either row-major [k, n] or the
// transpose of a row-major [n, k] weight (x @ W^T), with its row stride.
struct Half16Operand {
  bool active = false;
  bool transposed = false;  // columns of B are contiguous rows of W
  bool bf16 = true;
  int64_t ld = 0;
  array a32 = array(0.0f);  // the left operand, float32 row-contiguous
  array b = array(0.0f);
  // Both operands bfloat16 with many rows: the bfloat16 dot-product kernels,
  // on the left operand as it is (row-contiguous bfloat16).
  bool bf16_pair = false;
  array a16 = array(0.0f);
};

struct MatmulPlan {
  Shape batch;
  int64_t nbatch = 1;
  int64_t m = 0, n = 0, k = 0;
  Shape out_shape;  // final shape, vector axes dropped
  GemmOperand A, B;
  Half16Operand H;
};

constexpr int64_t kFewRows = 8;  // up to this many rows: the direct kernel

// Whether b is a 2-D bfloat16/float16 matrix whose rows or columns are
// contiguous; then the product reads it in place instead of converting all of
// it to float32 first.
bool plan_half16(const array& a, const array& b, MatmulPlan& p) {
  if (b.ndim() != 2 || (b.dtype() != bfloat16 && b.dtype() != float16)) {
    return false;
  }
  const int64_t rs = b.strides()[0], cs = b.strides()[1];
  Half16Operand& h = p.H;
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
  if (h.bf16 && a.dtype() == bfloat16 && rows > kFewRows && ostrel::engine::bf16_products_enabled()) {
    h.bf16_pair = true;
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
    p.A = prepare(a, p.batch, p.nbatch);
    p.B = prepare(b, p.batch, p.nbatch);
    p.A.batch_fold = batches_fold(p.A, p.batch, p.m);
  }
  return p;
}

// ---- 16-bit right operands read in place ----

// n 16-bit floats (bfloat16 when BF, else float16) to float32.
template <bool BF>
inline void widen16(const uint16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
#if defined(__AVX2__) && defined(__F16C__)
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if constexpr (BF) {
      _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16)));
    } else {
      _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
  }
#endif
  for (; i < n; ++i) {
    if constexpr (BF) {
      uint32_t u = static_cast<uint32_t>(src[i]) << 16;
      std::memcpy(dst + i, &u, sizeof u);
    } else {
      dst[i] = ostrel::engine::half_bits_to_float(src[i]);
    }
  }
}

constexpr int64_t kStrip = 512;     // elements of B widened at a time (L1)

inline void store_c(float* c, float v, float alpha, float beta) {
  *c = beta == 0.0f ? alpha * v : alpha * v + beta * *c;
}

// 16 weights widened in registers.
template <bool BF>
OSTREL_TARGET_AVX512 inline __m512 widen16x16(const uint16_t* src) {
  __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  if constexpr (BF) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  } else {
    return _mm512_cvtph_ps(h);
  }
}

// M rows of a against the columns [jb, je) of W^T, widening in registers.
// U independent accumulators per row keep the multiply-add chains from
// waiting on each other when M is small.
template <bool BF, int M>
OSTREL_TARGET_AVX512 void few_rows_transposed_simd(const float* a, const uint16_t* w, int64_t ld, float* c, int64_t n, int64_t k,
                              float alpha, float beta, int64_t jb, int64_t je) {
  constexpr int U = M == 1 ? 4 : M == 2 ? 2 : 1;
  const int64_t step = 16 * U;
  const int64_t full = k / step * step;
  for (int64_t j = jb; j < je; ++j) {
    const uint16_t* wr = w + j * ld;
    __m512 acc[M][U];
    for (int i = 0; i < M; ++i) {
      for (int u = 0; u < U; ++u) {
        acc[i][u] = _mm512_setzero_ps();
      }
    }
    for (int64_t t = 0; t < full; t += step) {
      for (int u = 0; u < U; ++u) {
        __m512 wv = widen16x16<BF>(wr + t + 16 * u);
        for (int i = 0; i < M; ++i) {
          acc[i][u] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(a + i * k + t + 16 * u), acc[i][u]);
        }
      }
    }
    for (int i = 0; i < M; ++i) {
      __m512 v = acc[i][0];
      for (int u = 1; u < U; ++u) {
        v = _mm512_add_ps(v, acc[i][u]);
      }
      float s = _mm512_reduce_add_ps(v);
      for (int64_t t = full; t < k; ++t) {
        float wt;
        widen16<BF>(wr + t, &wt, 1);
        s += wt * a[i * k + t];
      }
      store_c(c + i * n + j, s, alpha, beta);
    }
  }
}

// Few rows, B = W^T with W [n, ld] row-major: each output column is a dot
// product with one contiguous row of W, read once for all rows of a.
template <bool BF>
void few_rows_transposed(const float* a, int64_t m, const uint16_t* w, int64_t ld, float* c, int64_t n, int64_t k,
                         float alpha, float beta) {
  const int64_t grain = std::max<int64_t>(4, 32768 / k);
  if (ostrel::engine::cpu_target() == ostrel::engine::CpuTarget::avx512) {
  ostrel::engine::parallel_for(n, grain, [&](int64_t jb, int64_t je) {
    switch (m) {
      case 1: few_rows_transposed_simd<BF, 1>(a, w, ld, c, n, k, alpha, beta, jb, je); break;
      case 2: few_rows_transposed_simd<BF, 2>(a, w, ld, c, n, k, alpha, beta, jb, je); break;
      case 3: few_rows_transposed_simd<BF, 3>(a, w, ld, c, n, k, alpha, beta, jb, je); break;
      case 4: few_rows_transposed_simd<BF, 4>(a, w, ld, c, n, k, alpha, beta, jb, je); break;
      case 5: few_rows_transposed_simd<BF, 5>(a, w, ld, c, n, k, alpha, beta, jb, je); break;
      case 6: few_rows_transposed_simd<BF, 6>(a, w, ld, c, n, k, alpha, beta, jb, je); break;
      case 7: few_rows_transposed_simd<BF, 7>(a, w, ld, c, n, k, alpha, beta, jb, je); break;
      default: few_rows_transposed_simd<BF, 8>(a, w, ld, c, n, k, alpha, beta, jb, je); break;
    }
  });
  return;
  }
  ostrel::engine::parallel_for(n, grain, [&](int64_t jb, int64_t je) {
    alignas(64) float buf[kStrip];
    for (int64_t j = jb; j < je; ++j) {
      alignas(64) float lane[kFewRows][16] = {};
      float tail[kFewRows] = {};
      const uint16_t* wr = w + j * ld;
      for (int64_t k0 = 0; k0 < k; k0 += kStrip) {
        const int64_t len = std::min(kStrip, k - k0);
        widen16<BF>(wr + k0, buf, len);
        const int64_t full = len & ~int64_t{15};
        for (int64_t i = 0; i < m; ++i) {
          const float* x = a + i * k + k0;
          float* l = lane[i];
          for (int64_t t = 0; t < full; t += 16) {
            for (int q = 0; q < 16; ++q) {
              l[q] += buf[t + q] * x[t + q];
            }
          }
          for (int64_t t = full; t < len; ++t) {
            tail[i] += buf[t] * x[t];
          }
        }
      }
      for (int64_t i = 0; i < m; ++i) {
        float s = tail[i];
        for (int q = 0; q < 16; ++q) {
          s += lane[i][q];
        }
        store_c(c + i * n + j, s, alpha, beta);
      }
    }
  });
}

// Few rows, B [k, n] row-major: parallel over strips of output columns, each
// strip accumulating over k with its slice of B widened row by row.
template <bool BF>
void few_rows_plain(const float* a, int64_t m, const uint16_t* b, int64_t ld, float* c, int64_t n, int64_t k,
                    float alpha, float beta) {
  constexpr int64_t JB = 256;
  const int64_t strips = (n + JB - 1) / JB;
  const int64_t grain = std::max<int64_t>(1, 32768 / (k * JB));
  ostrel::engine::parallel_for(strips, grain, [&](int64_t sb, int64_t se) {
    alignas(64) float buf[JB];
    alignas(64) float acc[kFewRows][JB];
    for (int64_t s = sb; s < se; ++s) {
      const int64_t j0 = s * JB, len = std::min(JB, n - j0);
      for (int64_t i = 0; i < m; ++i) {
        std::fill(acc[i], acc[i] + len, 0.0f);
      }
      for (int64_t kk = 0; kk < k; ++kk) {
        widen16<BF>(b + kk * ld + j0, buf, len);
        for (int64_t i = 0; i < m; ++i) {
          const float xv = a[i * k + kk];
          float* r = acc[i];
          for (int64_t t = 0; t < len; ++t) {
            r[t] += xv * buf[t];
          }
        }
      }
      for (int64_t i = 0; i < m; ++i) {
        for (int64_t t = 0; t < len; ++t) {
          store_c(c + i * n + j0 + t, acc[i][t], alpha, beta);
        }
      }
    }
  });
}

// Widens columns [j0, j0 + nb) of B into `dst`: [nb, k] rows (transposed) or
// [k, nb] rows (plain).
template <bool BF>
void widen_block(const Half16Operand& h, const uint16_t* b, int64_t j0, int64_t nb, int64_t k, float* dst) {
  if (h.transposed) {
    for (int64_t j = 0; j < nb; ++j) {
      widen16<BF>(b + (j0 + j) * h.ld, dst + j * k, k);
    }
  } else {
    for (int64_t kk = 0; kk < k; ++kk) {
      widen16<BF>(b + kk * h.ld + j0, dst + kk * nb, nb);
    }
  }
}

// Many rows: each thread widens its own blocks of B's columns into a reused
// buffer and runs a single-threaded sgemm on them, so the conversion is a
// small share of the product and nothing is converted twice.
template <bool BF>
void many_rows(const Half16Operand& h, const float* a, int64_t m, const uint16_t* b, float* c, int64_t n, int64_t k,
               float alpha, float beta) {
  const int64_t nt = ostrel::engine::num_threads();
  constexpr int64_t kCap = int64_t{1} << 20;  // floats per widened block
  if (k * 16 > kCap) {
    // Too deep to widen in blocks: widen all of B, then one product.
    array wide = ostrel::engine::empty({static_cast<ShapeElem>(n), static_cast<ShapeElem>(k)}, float32);
    float* dst = wide.data<float>();
    if (h.transposed) {
      ostrel::engine::parallel_for(n, std::max<int64_t>(1, 16384 / k), [&](int64_t jb, int64_t je) {
        for (int64_t j = jb; j < je; ++j) {
          widen16<BF>(b + j * h.ld, dst + j * k, k);
        }
      });
    } else {
      ostrel::engine::parallel_for(k, std::max<int64_t>(1, 16384 / n), [&](int64_t kb, int64_t ke) {
        for (int64_t kk = kb; kk < ke; ++kk) {
          widen16<BF>(b + kk * h.ld, dst + kk * n, n);
        }
      });
    }
    ostrel::engine::sgemm(false, h.transposed, m, n, k, alpha, a, k, dst, h.transposed ? k : n, beta, c, n);
    return;
  }
  // Blocks of B's columns, several per thread, each widened into the
  // thread's own buffer and multiplied there: nothing is converted twice.
  int64_t nb = std::max<int64_t>(16, (n + ostrel::engine::kPiecesPerThread * nt - 1) /
                                         (ostrel::engine::kPiecesPerThread * nt));
  nb = std::min<int64_t>((nb + 15) / 16 * 16, std::max<int64_t>(16, kCap / k / 16 * 16));
  nb = std::min(nb, n);
  const int64_t blocks = (n + nb - 1) / nb;
  ostrel::engine::parallel_for(blocks, 1, [&](int64_t bb, int64_t be) {
    float* buf = ostrel::engine::thread_scratch(nb * k, 1);
    for (int64_t blk = bb; blk < be; ++blk) {
      const int64_t j0 = blk * nb, len = std::min(nb, n - j0);
      widen_block<BF>(h, b, j0, len, k, buf);
      ostrel::engine::sgemm_tile(false, h.transposed, m, len, k, alpha, a, k, buf, h.transposed ? k : len, beta,
                                 c + j0, n);
    }
  });
}

// C[rows, n] = alpha * A @ B + beta * C with B the 16-bit operand.
void gemm_half16(const Half16Operand& h, float* c, int64_t rows, int64_t n, int64_t k, float alpha, float beta) {
  const uint16_t* b = h.b.data<uint16_t>();
  if (h.bf16_pair) {
    ostrel::engine::bf16gemm(false, h.transposed, rows, n, k, alpha, h.a16.data<uint16_t>(), k, b, h.ld, beta, c, n);
    return;
  }
  const float* a = h.a32.data<float>();
  auto run = [&](auto bf) {
    constexpr bool BF = decltype(bf)::value;
    if (rows <= kFewRows) {
      if (h.transposed) {
        few_rows_transposed<BF>(a, rows, b, h.ld, c, n, k, alpha, beta);
      } else {
        few_rows_plain<BF>(a, rows, b, h.ld, c, n, k, alpha, beta);
      }
    } else {
      many_rows<BF>(h, a, rows, b, c, n, k, alpha, beta);
    }
  };
  if (h.bf16) {
    run(std::true_type{});
  } else {
    run(std::false_type{});
  }
}

// Runs the plan into a float32 buffer that already holds the beta term (when
// beta is non-zero), then gives the result in `out_dtype`.
array finish(MatmulPlan& p, array acc, Dtype out_dtype, float alpha, float beta) {
  if (p.H.active) {
    gemm_half16(p.H, acc.data<float>(), p.nbatch * p.m, p.n, p.k, alpha, beta);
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
  Dtype dt = promote_types(a.dtype(), b.dtype());
  MatmulPlan p = plan_matmul(a, b, dt, "matmul");
  array acc = ostrel::engine::empty(p.out_shape, float32);
  return finish(p, acc, dt, 1.0f, 0.0f);
}

array addmm(array c, array a, array b, const float& alpha, const float& beta, StreamOrDevice) {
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
