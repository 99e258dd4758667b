#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "internal.h"
#include "strided_plan.h"

namespace ostrel::engine {

// Element conversion between dtypes, alone or while copying between layouts.

uint16_t float_to_half_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) {  // inf or NaN
    return static_cast<uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0u));
  }
  if (absx >= 0x477ff000u) {  // rounds to >= 65520: overflow to inf
    return static_cast<uint16_t>(sign | 0x7c00u);
  }
  if (absx < 0x38800000u) {  // subnormal half (or zero)
    float af;
    std::memcpy(&af, &absx, 4);
    // Scale so the half subnormal unit (2^-24) becomes 1, round to nearest even.
    float scaled = af * 16777216.0f;
    uint32_t m = static_cast<uint32_t>(std::nearbyint(scaled));
    return static_cast<uint16_t>(sign | m);
  }
  uint32_t mant = absx & 0x7fffffu;
  uint32_t exp = (absx >> 23) - 112;  // rebias 127 -> 15
  uint32_t h = (exp << 10) | (mant >> 13);
  uint32_t rest = mant & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) {
    ++h;
  }
  return static_cast<uint16_t>(sign | h);
}

float half_bits_to_float(uint16_t h) {
  uint32_t sign = (static_cast<uint32_t>(h) & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  uint32_t out;
  if (exp == 0) {
    if (mant == 0) {
      out = sign;
    } else {
      float f = static_cast<float>(mant) / 16777216.0f;
      std::memcpy(&out, &f, 4);
      out |= sign;
    }
  } else if (exp == 31) {
    out = sign | 0x7f800000u | (mant << 13);
  } else {
    out = sign | ((exp + 112) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &out, 4);
  return f;
}

namespace {

using mlx::core::bfloat16_t;
using mlx::core::complex64_t;
using mlx::core::float16_t;

template <typename D, typename S>
inline D cast_one(S v) {
  if constexpr (std::is_same_v<S, complex64_t>) {
    if constexpr (std::is_same_v<D, complex64_t>) {
      return v;
    } else {
      return cast_one<D>(v.real());
    }
  } else if constexpr (std::is_same_v<D, complex64_t>) {
    return complex64_t(static_cast<float>(v), 0.0f);
  } else if constexpr (std::is_same_v<D, bool>) {
    return static_cast<float>(v) != 0.0f;
  } else if constexpr (std::is_same_v<D, float16_t> || std::is_same_v<D, bfloat16_t>) {
    return D(static_cast<float>(v));
  } else if constexpr (std::is_same_v<S, float16_t> || std::is_same_v<S, bfloat16_t>) {
    return static_cast<D>(static_cast<float>(v));
  } else {
    return static_cast<D>(v);
  }
}

}  // namespace

void convert(const void* src, Dtype src_dtype, void* dst, Dtype dst_dtype, size_t n) {
  if (src_dtype == dst_dtype) {
    const char* s = static_cast<const char*>(src);
    char* d = static_cast<char*>(dst);
    parallel_for(static_cast<int64_t>(n * src_dtype.size), 1 << 20,
                 [&](int64_t b, int64_t e) { std::memcpy(d + b, s + b, static_cast<size_t>(e - b)); });
    return;
  }
  visit_dtype(src_dtype, [&](auto s) {
    using S = decltype(s);
    visit_dtype(dst_dtype, [&](auto d) {
      using D = decltype(d);
      const S* sp = static_cast<const S*>(src);
      D* dp = static_cast<D*>(dst);
      parallel_for(static_cast<int64_t>(n), 1 << 16, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          dp[i] = cast_one<D>(sp[i]);
        }
      });
    });
  });
}

namespace {

// A copy problem as the planner leaves it (size-1 axes dropped, mergeable
// neighbours merged), so the kernels below see as few, as long, axes as
// possible.
struct CopyPlan {
  std::vector<int64_t> shape;
  std::vector<int64_t> sst;  // source strides, elements
  std::vector<int64_t> dst;  // destination strides, elements
};

CopyPlan plan_copy(const Shape& shape, const Strides& sst, const Strides& dst) {
  const StridedPlan<2> sp = make_plan<2>(shape, {&sst, &dst});
  CopyPlan p;
  for (size_t d = 0; d < sp.outer_shape.size(); ++d) {
    p.shape.push_back(sp.outer_shape[d]);
    p.sst.push_back(sp.outer_strides[d][0]);
    p.dst.push_back(sp.outer_strides[d][1]);
  }
  // No axis left at all: a single element.
  if (!(p.shape.empty() && sp.inner == 1)) {
    p.shape.push_back(sp.inner);
    p.sst.push_back(sp.inner_stride[0]);
    p.dst.push_back(sp.inner_stride[1]);
  }
  return p;
}

// Walks the multi-index of `nd` outer axes, keeping the element offsets of
// both sides; starts at linear index `start`.
struct Odometer {
  const CopyPlan& p;
  int nd;
  std::vector<int64_t> idx;
  int64_t so = 0;
  int64_t dof = 0;
  Odometer(const CopyPlan& plan, int n, int64_t start) : p(plan), nd(n), idx(n, 0) {
    for (int d = nd - 1; d >= 0; --d) {
      idx[d] = start % p.shape[d];
      start /= p.shape[d];
      so += idx[d] * p.sst[d];
      dof += idx[d] * p.dst[d];
    }
  }
  void next() {
    for (int d = nd - 1; d >= 0; --d) {
      ++idx[d];
      so += p.sst[d];
      dof += p.dst[d];
      if (idx[d] < p.shape[d]) {
        return;
      }
      so -= idx[d] * p.sst[d];
      dof -= idx[d] * p.dst[d];
      idx[d] = 0;
    }
  }
};

template <typename D, typename S>
inline void row_kernel(const S* s, int64_t ss, D* d, int64_t ds, int64_t n) {
  if (ss == 1 && ds == 1) {
    if constexpr (std::is_same_v<D, S>) {
      std::memcpy(d, s, static_cast<size_t>(n) * sizeof(S));
    } else {
      for (int64_t j = 0; j < n; ++j) {
        d[j] = cast_one<D>(s[j]);
      }
    }
  } else if (ds == 1) {
    for (int64_t j = 0; j < n; ++j) {
      d[j] = cast_one<D>(s[j * ss]);
    }
  } else {
    for (int64_t j = 0; j < n; ++j) {
      d[j * ds] = cast_one<D>(s[j * ss]);
    }
  }
}

// Rows along the last planned axis; parallel over rows, and over pieces of
// each row when there are only a few long ones.
template <typename D, typename S>
void copy_rows(const CopyPlan& p, const S* src, D* dst) {
  int nd = static_cast<int>(p.shape.size());
  int64_t inner = p.shape[nd - 1];
  int64_t ss = p.sst[nd - 1];
  int64_t ds = p.dst[nd - 1];
  int64_t rows = 1;
  for (int d = 0; d < nd - 1; ++d) {
    rows *= p.shape[d];
  }
  const int64_t nt = num_threads();
  int64_t pieces = 1;
  if (rows < 4 * nt && inner >= (1 << 15)) {
    pieces = std::min((inner + (1 << 14) - 1) >> 14, (4 * nt + rows - 1) / rows);
  }
  const int64_t plen = (inner + pieces - 1) / pieces;
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(plen, 1));
  parallel_for(rows * pieces, grain, [&](int64_t b, int64_t e) {
    int64_t r = b / pieces;
    Odometer od(p, nd - 1, r);
    for (int64_t w = b; w < e; ++w) {
      for (; r < w / pieces; ++r) {
        od.next();
      }
      int64_t j0 = (w % pieces) * plen;
      int64_t n = std::min(inner, j0 + plen) - j0;
      if (n > 0) {
        row_kernel<D, S>(src + od.so + j0 * ss, ss, dst + od.dof + j0 * ds, ds, n);
      }
    }
  });
}

// The destination runs along the last axis while the source runs along axis
// `ax`: move square tiles through a small buffer, so every cache line on
// either side is read or written whole at once (large power-of-two strides
// would otherwise make the lines of one tile evict each other).
template <typename D, typename S>
void copy_tiled(const CopyPlan& p, int ax, const S* src, D* dst) {
  constexpr int64_t T = std::clamp<int64_t>(64 / std::min(sizeof(S), sizeof(D)), 16, 64);
  int nd = static_cast<int>(p.shape.size());
  // Outer axes: all but `ax` and the last one.
  CopyPlan outer;
  for (int d = 0; d < nd - 1; ++d) {
    if (d != ax) {
      outer.shape.push_back(p.shape[d]);
      outer.sst.push_back(p.sst[d]);
      outer.dst.push_back(p.dst[d]);
    }
  }
  int ond = static_cast<int>(outer.shape.size());
  int64_t nouter = 1;
  for (auto v : outer.shape) {
    nouter *= v;
  }
  const int64_t P = p.shape[ax], L = p.shape[nd - 1];
  const int64_t sl = p.sst[nd - 1];  // the source's stride along `ax` is 1
  const int64_t dp = p.dst[ax];      // the destination's stride along the last axis is 1
  const int64_t ptiles = (P + T - 1) / T;
  parallel_for(nouter * ptiles, std::max<int64_t>(1, 8192 / (T * std::max<int64_t>(L, 1))), [&](int64_t b, int64_t e) {
    alignas(64) S buf[T * T];
    int64_t o = b / ptiles;
    Odometer od(outer, ond, o);
    for (int64_t w = b; w < e; ++w) {
      int64_t oi = w / ptiles;
      while (o < oi) {
        od.next();
        ++o;
      }
      const int64_t i0 = (w % ptiles) * T;
      const int64_t ti = std::min(P - i0, T);
      const S* sb = src + od.so + i0;
      D* db = dst + od.dof + i0 * dp;
      for (int64_t j0 = 0; j0 < L; j0 += T) {
        const int64_t tj = std::min(L - j0, T);
        for (int64_t jj = 0; jj < tj; ++jj) {
          const S* s = sb + (j0 + jj) * sl;
          for (int64_t ii = 0; ii < ti; ++ii) {
            buf[jj * T + ii] = s[ii];
          }
        }
        for (int64_t ii = 0; ii < ti; ++ii) {
          D* d = db + ii * dp + j0;
          for (int64_t jj = 0; jj < tj; ++jj) {
            d[jj] = cast_one<D>(buf[jj * T + ii]);
          }
        }
      }
    }
  });
}

template <typename D, typename S>
void copy_planned(const CopyPlan& p, const S* src, D* dst) {
  int nd = static_cast<int>(p.shape.size());
  if (nd == 0) {
    dst[0] = cast_one<D>(src[0]);
    return;
  }
  if (p.sst[nd - 1] != 1 && p.dst[nd - 1] == 1 && p.shape[nd - 1] >= 4) {
    for (int d = nd - 2; d >= 0; --d) {
      if (p.sst[d] == 1 && p.shape[d] >= 4) {
        copy_tiled<D, S>(p, d, src, dst);
        return;
      }
    }
  }
  copy_rows<D, S>(p, src, dst);
}

}  // namespace

void copy_to_strided(const array& src, void* dst, const Strides& dst_strides, Dtype dst_dtype) {
  if (src.size() == 0) {
    return;
  }
  CopyPlan p = plan_copy(src.shape(), src.strides(), dst_strides);
  const void* s = src.data<void>();
  if (src.dtype() == dst_dtype) {
    // Same type: move raw bytes of the right width.
    auto run = [&](auto tag) {
      using B = decltype(tag);
      copy_planned<B, B>(p, static_cast<const B*>(s), static_cast<B*>(dst));
    };
    switch (dst_dtype.size) {
      case 1: run(uint8_t{}); break;
      case 2: run(uint16_t{}); break;
      case 4: run(uint32_t{}); break;
      case 8: run(uint64_t{}); break;
      default: throw std::runtime_error(msg("copy", "Unsupported element size."));
    }
    return;
  }
  visit_dtype(src.dtype(), [&](auto sv) {
    using S = decltype(sv);
    visit_dtype(dst_dtype, [&](auto dv) {
      using D = decltype(dv);
      copy_planned<D, S>(p, static_cast<const S*>(s), static_cast<D*>(dst));
    });
  });
}

void copy_to(const array& src, void* dst, Dtype dst_dtype) {
  if (src.size() == 0) {
    return;
  }
  if (src.flags().row_contiguous) {
    convert(src.data<void>(), src.dtype(), dst, dst_dtype, src.size());
    return;
  }
  copy_to_strided(src, dst, row_strides(src.shape()), dst_dtype);
}

}  // namespace ostrel::engine

namespace mlx::core {

float16_t::float16_t(float f) : bits(ostrel::engine::float_to_half_bits(f)) {}
float16_t::operator float() const { return ostrel::engine::half_bits_to_float(bits); }

}  // namespace mlx::core
