/*
 * Reduces part of an array by sum, max, min or mean, or finds the position of its first maximum,
 * with the work split over threads. In reduce_into and argmax_into, arrange first turns shape and
 * axes into a Layout, then visit_dtype picks the element type for reduce_kernel or argmax_kernel.
 * When B is 1 the reduced elements are contiguous and go through reduce_run or argmax_run;
 * otherwise the kernels walk down the R rows, handling up to 256 columns at a time. Partial
 * reductions start from identity and are merged with combine, so an empty part changes nothing.
 */
#pragma once

// The CPU kernels of the reductions: the input arranged as [A, R, B] with R
// reduced, and vectorised lanes along R or B. The ops' checks, shapes and
// types are in ops_reduce.cpp.

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "elementwise.h"

namespace ostrel::engine {
namespace reduction {

using mlx::core::bool_;
using mlx::core::float32;
using mlx::core::int32;

enum class Red { sum, max, min };

// Elements per parallel task.
constexpr int64_t kChunk = 1 << 15;

template <typename T>
inline constexpr bool is_complex_v = std::is_same_v<T, complex64_t>;

// Integer sums accumulate in 64 bits of the same signedness, so an int8 sum does not wrap at 127
// on the way; the result is narrowed when it is stored. Other cases accumulate in compute_t<S>.
template <Red K, typename S>
using acc_t = std::conditional_t<
    K == Red::sum && std::is_integral_v<S>,
    std::conditional_t<std::is_signed_v<S>, int64_t, uint64_t>,
    compute_t<S>>;

// The value that combine leaves behind for any first element. Floating types use an infinity
// rather than lowest() or max(), so an input made up of infinities still reduces to the right one.
template <Red K, typename A>
inline A identity() {
  if constexpr (K == Red::sum) {
    return A(0);
  } else if constexpr (K == Red::max) {
    if constexpr (std::is_floating_point_v<A>) {
      return -std::numeric_limits<A>::infinity();
    } else {
      return std::numeric_limits<A>::lowest();
    }
  } else {
    if constexpr (std::is_floating_point_v<A>) {
      return std::numeric_limits<A>::infinity();
    } else {
      return std::numeric_limits<A>::max();
    }
  }
}

// max and min keep a NaN once seen.
template <Red K, typename A>
inline A combine(A acc, A v) {
  if constexpr (K == Red::sum) {
    return acc + v;
  } else if constexpr (K == Red::max) {
    // If acc is NaN, both tests fail for an ordinary v and acc stays; a NaN v is taken through v
    // != v. For integers the second test is always false.
    return (v > acc || v != v) ? v : acc;
  } else {
    return (v < acc || v != v) ? v : acc;
  }
}

// Reduces n contiguous elements. Independent lanes let the compiler keep
// them in vector registers.
// Sums are accumulated in blocks and the block results added, which keeps
// float32 rounding error small on long axes.
constexpr int64_t kBlockRows = 256;

// float32 max / min with explicit vectors: the NaN-keeping select does not
// auto-vectorise, so NaNs are tracked in a separate mask.
template <Red K>
float minmax_f32(const float* x, int64_t n) {
  constexpr int W = 16;
  typedef float vf __attribute__((vector_size(W * 4)));
  typedef int32_t vi __attribute__((vector_size(W * 4)));
  const float init = identity<K, float>();
  vf m0, m1;
  for (int j = 0; j < W; ++j) {
    m0[j] = init;
    m1[j] = init;
  }
  // A vector comparison gives -1 in lanes where it holds and 0 elsewhere, so OR-ing a != a into
  // these masks remembers a NaN from any step of the loop.
  vi n0 = {};
  vi n1 = {};
  int64_t i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {
    vf a;
    vf b;
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&b, x + i + W, sizeof b);
    if constexpr (K == Red::max) {
      // A NaN in a compares false and leaves m0 unchanged, so NaNs never enter the running maxima
      // and must be picked up from the masks.
      m0 = a > m0 ? a : m0;
      m1 = b > m1 ? b : m1;
    } else {
      m0 = a < m0 ? a : m0;
      m1 = b < m1 ? b : m1;
    }
    n0 |= (a != a);
    n1 |= (b != b);
  }
  n0 |= n1;
  float r = init;
  bool nan = false;
  for (int j = 0; j < W; ++j) {
    r = combine<K>(r, m0[j]);
    r = combine<K>(r, m1[j]);
    nan = nan || n0[j] != 0;
  }
  // The last n % 32 elements go through combine, which carries a NaN in r itself; the mask result
  // is applied at the return. For n below 32 this loop does all the work, and for n = 0 the result
  // is the identity.
  for (; i < n; ++i) {
    r = combine<K>(r, x[i]);
  }
  return nan ? std::numeric_limits<float>::quiet_NaN() : r;
}

// Folds one block through 32 independent lanes, except float max and min, which go to minmax_f32.
// Returns the identity when n is 0.
template <Red K, typename S, typename A>
A reduce_block(const S* x, int64_t n) {
  if constexpr (K != Red::sum && std::is_same_v<S, float>) {
    return minmax_f32<K>(x, n);
  }
  constexpr int L = 32;
  A lanes[L];
  for (int j = 0; j < L; ++j) {
    lanes[j] = identity<K, A>();
  }
  int64_t i = 0;
  for (; i + L <= n; i += L) {
    for (int j = 0; j < L; ++j) {
      lanes[j] = combine<K>(lanes[j], static_cast<A>(load(x[i + j])));
    }
  }
  // Folds the lanes pairwise, 32 to 16 and so on down to 1, which leaves the total in lanes[0].
  // Adding in a tree also keeps rounding error lower than a running sum over the lanes.
  for (int w = L / 2; w >= 1; w /= 2) {
    for (int j = 0; j < w; ++j) {
      lanes[j] = combine<K>(lanes[j], lanes[j + w]);
    }
  }
  A r = lanes[0];
  for (; i < n; ++i) {
    r = combine<K>(r, static_cast<A>(load(x[i])));
  }
  return r;
}

// Splits a contiguous run into blocks of 16 * 256 = 4096 elements and merges their results. For n
// = 10000 the blocks hold 4096, 4096 and 1808 elements.
template <Red K, typename S, typename A>
A reduce_run(const S* x, int64_t n) {
  constexpr int64_t kBlock = 16 * kBlockRows;
  if (n <= kBlock) {
    return reduce_block<K, S, A>(x, n);
  }
  A r = identity<K, A>();
  for (int64_t i = 0; i < n; i += kBlock) {
    r = combine<K>(r, reduce_block<K, S, A>(x + i, std::min(kBlock, n - i)));
  }
  return r;
}

// Input viewed as row-contiguous [A, R, B]; R is reduced.
struct Layout {
  array x;
  int64_t A = 1;
  int64_t R = 1;
  int64_t B = 1;
};

// Chooses A, R and B for the given axes, which must be non-negative because they index red
// directly. Size-1 axes are skipped and neighbours of the same kind merged: shape [2, 3, 4, 5]
// over axes 1 and 2 gives A = 2, R = 12, B = 5 without a copy.
Layout arrange(const array& a, const std::vector<int>& axes) {
  int nd = static_cast<int>(a.ndim());
  std::vector<char> red(nd, 0);
  for (int ax : axes) {
    red[ax] = 1;
  }
  if (a.flags().row_contiguous) {
    std::vector<std::pair<int64_t, char>> groups;
    for (int d = 0; d < nd; ++d) {
      if (a.shape()[d] == 1) {
        continue;
      }
      if (!groups.empty() && groups.back().second == red[d]) {
        groups.back().first *= a.shape()[d];
      } else {
        groups.emplace_back(a.shape()[d], red[d]);
      }
    }
    int nred = 0;
    for (auto& g : groups) {
      nred += g.second;
    }
    // One reduced group, or none, already fits [A, R, B]. With none, R stays 1 and all sizes go
    // into A, so the kernels treat each element as its own row.
    if (nred <= 1) {
      Layout l{a};
      bool seen = false;
      for (auto& g : groups) {
        if (g.second) {
          l.R = g.first;
          seen = true;
        } else if (!seen) {
          l.A *= g.first;
        } else {
          l.B *= g.first;
        }
      }
      return l;
    }
  }
  // Kept axes first, reduced axes last, copied into that order.
  Shape sh;
  Strides st;
  Layout l{a};
  // Pass 0 collects the kept axes and pass 1 the reduced ones, both in ascending order, so argmax
  // positions still count in row-major order over the reduced axes. Shape [2, 3, 4] over axes 0
  // and 2 becomes [3, 2, 4] with A = 3, R = 8, B = 1.
  for (int pass = 0; pass < 2; ++pass) {
    for (int d = 0; d < nd; ++d) {
      if (red[d] == pass) {
        sh.push_back(a.shape()[d]);
        st.push_back(a.strides()[d]);
        (pass ? l.R : l.A) *= a.shape()[d];
      }
    }
  }
  l.x = contiguous(view(a, sh, st, 0));
  return l;
}

// S is the element type of both the input and out, which needs room for A * B elements.
template <Red K, bool kMean, typename S>
void reduce_kernel(const Layout& l, S* out) {
  using A = acc_t<K, S>;
  const S* x = l.x.data<S>();
  const int64_t rows = l.A;
  const int64_t R = l.R;
  const int64_t B = l.B;
  // The mean divides once, after all parts are merged; dividing per part would weight unequal
  // parts wrongly. The count passes through float32, which is exact up to 2^24.
  auto finish = [R](A v) -> S {
    if constexpr (kMean) {
      return store<S>(v / static_cast<A>(static_cast<float>(R)));
    } else {
      return store<S>(v);
    }
  };
  if (B == 1) {
    const int64_t nt = num_threads();
    // Rows are split only when there are fewer of them than threads. With 8 threads, 2 rows and R
    // = 100000, chunks is 3 and per is 33334, so the parts of a row hold 33334, 33334 and 33332
    // elements.
    int64_t chunks = rows >= nt ? 1 : std::clamp<int64_t>(R / kChunk, 1, nt);
    if (chunks == 1) {
      parallel_for(rows, std::max<int64_t>(1, kChunk / std::max<int64_t>(R, 1)), [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) {
          out[r] = finish(reduce_run<K, S, A>(x + r * R, R));
        }
      });
      return;
    }
    // Few long rows: split each row, then combine the parts in order.
    std::unique_ptr<A[]> part(new A[rows * chunks]);
    const int64_t per = (R + chunks - 1) / chunks;
    parallel_for(rows * chunks, 1, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        int64_t r = t / chunks;
        int64_t begin = (t % chunks) * per;
        int64_t end = std::min(R, begin + per);
        part[t] = begin < end ? reduce_run<K, S, A>(x + r * R + begin, end - begin) : identity<K, A>();
      }
    });
    for (int64_t r = 0; r < rows; ++r) {
      A acc = part[r * chunks];
      for (int64_t c = 1; c < chunks; ++c) {
        acc = combine<K>(acc, part[r * chunks + c]);
      }
      out[r] = finish(acc);
    }
    return;
  }
  // Reduced axis in the middle: accumulate whole rows of B, vectorised along B.
  constexpr int64_t kBlock = 256;
  // A task is one block of columns within one outer row, so tasks write disjoint parts of out. For
  // B = 600, nb is 3 and task 5 covers outer row 1, columns 512 to 599, with w = 88.
  const int64_t nb = (B + kBlock - 1) / kBlock;
  parallel_for(rows * nb, std::max<int64_t>(1, kChunk / std::max<int64_t>(R * kBlock, 1)), [&](int64_t b, int64_t e) {
    A acc[kBlock];
    A part[kBlock];
    for (int64_t t = b; t < e; ++t) {
      int64_t r0 = t / nb;
      int64_t j0 = (t % nb) * kBlock;
      int64_t w = std::min(kBlock, B - j0);
      for (int64_t j = 0; j < w; ++j) {
        acc[j] = identity<K, A>();
      }
      // Each run of up to 256 rows is summed into part before joining acc, the column-wise
      // counterpart of the blocks in reduce_run.
      for (int64_t rb = 0; rb < R; rb += kBlockRows) {
        for (int64_t j = 0; j < w; ++j) {
          part[j] = identity<K, A>();
        }
        for (int64_t r = rb; r < std::min(R, rb + kBlockRows); ++r) {
          const S* row = x + (r0 * R + r) * B + j0;
          for (int64_t j = 0; j < w; ++j) {
            part[j] = combine<K>(part[j], static_cast<A>(load(row[j])));
          }
        }
        for (int64_t j = 0; j < w; ++j) {
          acc[j] = combine<K>(acc[j], part[j]);
        }
      }
      S* o = out + r0 * B + j0;
      for (int64_t j = 0; j < w; ++j) {
        o[j] = finish(acc[j]);
      }
    }
  });
}

// out = the reduction of x (of type t) over `axes` (normalised, sorted).
template <Red K, bool kMean>
void reduce_into(Dtype t, const array& x, const std::vector<int>& axes, array& out) {
  Layout l = arrange(x, axes);
  visit_dtype(t, [&](auto tag) {
    using S = decltype(tag);
    // For complex max and min no kernel is instantiated and out is left unwritten.
    if constexpr (!(is_complex_v<S> && K != Red::sum)) {
      reduce_kernel<K, kMean, S>(l, out.data<S>());
    }
  });
}

// ---- argmax ----

template <typename C>
struct Best {
  C v;
  int64_t i;
};

template <typename C>
inline bool is_nan(C v) {
  return v != v;
}

// The first maximum of n contiguous elements; the first NaN wins outright.
template <typename S>
Best<compute_t<S>> argmax_run(const S* x, int64_t n, int64_t base) {
  using C = compute_t<S>;
  if constexpr (std::is_same_v<S, float>) {
    // Two vectorised passes: the maximum, then its first position.
    const float m = minmax_f32<Red::max>(x, n);
    if (m != m) {
      for (int64_t i = 0; i < n; ++i) {
        if (x[i] != x[i]) {
          return {x[i], base + i};
        }
      }
    }
    for (int64_t i = 0; i < n; ++i) {
      if (x[i] == m) {
        return {m, base + i};
      }
    }
  }
  // Needs n of at least 1, since the first element seeds the search. The strict comparison below
  // keeps the earliest of equal maxima.
  C best = load(x[0]);
  int64_t bi = 0;
  if (is_nan(best)) {
    return {best, base};
  }
  for (int64_t i = 1; i < n; ++i) {
    C v = load(x[i]);
    if (v > best) {
      best = v;
      bi = i;
    } else if (is_nan(v)) {
      return {v, base + i};
    }
  }
  return {best, base + bi};
}

// Writes one index per kept position, counted within R. R must be at least 1, because the first
// row seeds the search when B is above 1.
template <typename S>
void argmax_kernel(const Layout& l, uint32_t* out) {
  using C = compute_t<S>;
  const S* x = l.x.data<S>();
  const int64_t rows = l.A;
  const int64_t R = l.R;
  const int64_t B = l.B;
  if (B == 1) {
    const int64_t nt = num_threads();
    int64_t chunks = rows >= nt ? 1 : std::clamp<int64_t>(R / kChunk, 1, nt);
    const int64_t per = (R + chunks - 1) / chunks;
    std::vector<Best<C>> part(rows * chunks);
    parallel_for(rows * chunks, std::max<int64_t>(1, kChunk / std::max<int64_t>(per, 1)), [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        int64_t r = t / chunks;
        int64_t begin = (t % chunks) * per;
        int64_t end = std::min(R, begin + per);
        // Passing begin as the base makes the index relative to the whole row rather than to the
        // part. Index -1 marks an empty part, whose value 0 must not compete with real elements.
        part[t] = begin < end ? argmax_run(x + r * R + begin, end - begin, begin) : Best<C>{C(0), -1};
      }
    });
    for (int64_t r = 0; r < rows; ++r) {
      Best<C> cur = part[r * chunks];
      // Parts are visited in order and replaced only by a strictly larger value or a NaN, so ties
      // keep the lower index. Stopping at a NaN keeps the first one.
      for (int64_t c = 1; c < chunks && !is_nan(cur.v); ++c) {
        const Best<C>& p = part[r * chunks + c];
        if (p.i >= 0 && (p.v > cur.v || is_nan(p.v))) {
          cur = p;
        }
      }
      out[r] = static_cast<uint32_t>(cur.i);
    }
    return;
  }
  constexpr int64_t kBlock = 256;
  const int64_t nb = (B + kBlock - 1) / kBlock;
  parallel_for(rows * nb, std::max<int64_t>(1, kChunk / std::max<int64_t>(R * kBlock, 1)), [&](int64_t b, int64_t e) {
    C best[kBlock];
    uint32_t idx[kBlock];
    for (int64_t t = b; t < e; ++t) {
      int64_t r0 = t / nb;
      int64_t j0 = (t % nb) * kBlock;
      int64_t w = std::min(kBlock, B - j0);
      const S* first = x + r0 * R * B + j0;
      for (int64_t j = 0; j < w; ++j) {
        best[j] = load(first[j]);
        idx[j] = 0;
      }
      for (int64_t r = 1; r < R; ++r) {
        const S* row = first + r * B;
        for (int64_t j = 0; j < w; ++j) {
          C v = load(row[j]);
          // Once best[j] is NaN, its column takes nothing more. Columns settle at different rows,
          // so the loop uses selects instead of leaving early.
          bool take = !is_nan(best[j]) && (v > best[j] || is_nan(v));
          best[j] = take ? v : best[j];
          idx[j] = take ? static_cast<uint32_t>(r) : idx[j];
        }
      }
      std::copy(idx, idx + w, out + r0 * B + j0);
    }
  });
}

// out (uint32) = the index of the first maximum of `a` over `axes`.
inline void argmax_into(const array& a, const std::vector<int>& axes, array& out) {
  // Over several axes the index refers to the reduced axes flattened together: with reduced sizes
  // 3 and 4, index 6 means position 1 on the first and 2 on the second.
  Layout l = arrange(a, axes);
  visit_dtype(a.dtype(), [&](auto tag) {
    using S = decltype(tag);
    if constexpr (!is_complex_v<S>) {
      argmax_kernel<S>(l, out.data<uint32_t>());
    }
  });
}

}  // namespace reduction
}  // namespace ostrel::engine
