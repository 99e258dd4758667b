/*
 * Applies one operation, fixed at compile time, to whole arrays, so the inner loops never branch
 * on operation or element type. binary_into and unary_into turn the run-time dtype into a storage
 * type and skip pairings that have no meaning; the kernels below them plan the strides, split the
 * output into runs and pick a loop by inner stride. Elements are loaded in their compute type,
 * passed through bin_apply or un_apply and stored back. Outputs are addressed by linear offset, so
 * they must be allocated and row-contiguous beforehand.
 */
#pragma once

// The CPU kernels of the element-wise ops: the operations per element type,
// and the strided walks that apply them over broadcast operands. The ops'
// checks, shapes and types are in ops_elementwise.cpp.

#include <cmath>

#include "elementwise.h"

namespace ostrel::engine {
namespace elementwise {

// Outputs per parallel chunk: cheap ops need big chunks to pay for a thread,
// transcendental ones less.
constexpr int64_t kGrainCheap = 1 << 15;
constexpr int64_t kGrainCostly = 1 << 12;

template <typename T>
inline constexpr bool is_complex_v = std::is_same_v<T, complex64_t>;

template <typename C>
inline constexpr bool is_signed_int_v = std::is_integral_v<C> && std::is_signed_v<C>;

// ---- binary ----

enum class Bin { add, sub, mul, div, max, min, pow, eq, ne, gt, ge, lt, le };

// Depends on the enumerator order: comparisons run from eq to the end, so a new arithmetic
// operation has to go before eq.
constexpr bool is_comparison(Bin k) { return k >= Bin::eq; }
// eq and ne are left out because they are defined for complex values, which have no order.
constexpr bool is_ordering(Bin k) { return k == Bin::max || k == Bin::min || k >= Bin::gt; }

// Signed integer arithmetic wraps like the hardware instead of being undefined.
template <typename C, typename F>
inline C wrapping(C x, C y, F f) {
  if constexpr (is_signed_int_v<C>) {
    using U = std::make_unsigned_t<C>;
    // Unsigned arithmetic is modular: for int32, 2147483647 + 1 becomes 2147483648 and casts back
    // to -2147483648.
    return static_cast<C>(f(static_cast<U>(x), static_cast<U>(y)));
  } else {
    return static_cast<C>(f(x, y));
  }
}

// Raises by repeated squaring, one loop pass per bit of the exponent. For 3 to the 5th (binary
// 101), r becomes 3, b goes to 9 and then 81, and the last bit gives 3 * 81 = 243. A zero exponent
// skips the loop and yields 1, even for base 0.
template <typename C>
inline C int_power(C base, C e) {
  if constexpr (std::is_same_v<C, bool>) {
    // False only for false to the power true, matching 0^1 = 0 and 0^0 = 1.
    return base || !e;
  } else {
    if constexpr (std::is_signed_v<C>) {
      if (e < 0) {
        // A negative power is a fraction truncated to 0 unless the base is 1 or -1; for -1 the
        // exponent's parity sets the sign, so -3 gives -1. Base 0 also yields 0.
        return base == 1 ? C(1) : base == -1 ? ((e & 1) ? C(-1) : C(1)) : C(0);
      }
    }
    using U = std::make_unsigned_t<C>;
    U r = 1;
    U b = static_cast<U>(base);
    auto n = static_cast<std::make_unsigned_t<C>>(e);
    while (n) {
      if (n & 1) {
        r *= b;
      }
      b *= b;
      n >>= 1;
    }
    return static_cast<C>(r);
  }
}

template <Bin K, typename C>
inline auto bin_apply(C x, C y) {
  if constexpr (K == Bin::add) {
    return wrapping(x, y, [](auto u, auto v) { return u + v; });
  } else if constexpr (K == Bin::sub) {
    return wrapping(x, y, [](auto u, auto v) { return u - v; });
  } else if constexpr (K == Bin::mul) {
    return wrapping(x, y, [](auto u, auto v) { return u * v; });
  } else if constexpr (K == Bin::div) {
    return static_cast<C>(x / y);
  } else if constexpr (K == Bin::max) {
    if constexpr (std::is_floating_point_v<C>) {
      // NaN in either operand comes through: x != x picks a NaN x, and a NaN y makes x > y false,
      // which picks y. min below mirrors this.
      return (x > y || x != x) ? x : y;
    } else {
      return x > y ? x : y;
    }
  } else if constexpr (K == Bin::min) {
    if constexpr (std::is_floating_point_v<C>) {
      return (x < y || x != x) ? x : y;
    } else {
      return x < y ? x : y;
    }
  } else if constexpr (K == Bin::pow) {
    if constexpr (std::is_integral_v<C>) {
      return int_power(x, y);
    } else {
      return static_cast<C>(std::pow(x, y));
    }
  } else if constexpr (K == Bin::eq) {
    return x == y;
  } else if constexpr (K == Bin::ne) {
    return x != y;
  } else if constexpr (K == Bin::gt) {
    return x > y;
  } else if constexpr (K == Bin::ge) {
    return x >= y;
  } else if constexpr (K == Bin::lt) {
    return x < y;
  } else {
    return x <= y;
  }
}

// A multiple of the 8 lanes load_block and store_block convert at once, so only a run's last block
// can need their scalar tail. A run of 600 splits into 256, 256 and 88.
constexpr int64_t kHalfBlock = 256;

// 16-bit float runs go through float32 blocks so the conversions vectorise.
// Strides are 0 (a repeated value) or 1.
template <Bin K, typename H, typename O>
void half_binary_run(const H* x, int64_t s0, const H* y, int64_t s1, O* z, int64_t n) {
  float bx[kHalfBlock];
  float by[kHalfBlock];
  float bz[kHalfBlock];
  for (int64_t b = 0; b < n; b += kHalfBlock) {
    const int64_t m = std::min(kHalfBlock, n - b);
    if (s0) {
      load_block(x + b, bx, m);
    } else {
      // Stride 0 means x never advances, so the first element is spread over the block and the
      // loops below need just one form.
      std::fill(bx, bx + m, load(*x));
    }
    if (s1) {
      load_block(y + b, by, m);
    } else {
      std::fill(by, by + m, load(*y));
    }
    // Bool results need no narrowing and go straight to z, leaving bz unused.
    if constexpr (std::is_same_v<O, bool>) {
      for (int64_t j = 0; j < m; ++j) {
        z[b + j] = bin_apply<K>(bx[j], by[j]);
      }
    } else {
      for (int64_t j = 0; j < m; ++j) {
        bz[j] = bin_apply<K>(bx[j], by[j]);
      }
      store_block(bz, z + b, m);
    }
  }
}

// out = op(a, b) over the broadcast of a and b, both of storage type S.
template <Bin K, typename S, typename O>
void binary_kernel(const array& a, const array& b, array& out) {
  // Broadcast axes get stride 0, which rereads the same element. Only the inputs enter the plan;
  // out is indexed as o + i.
  Strides sa = broadcast_strides(a, out.shape());
  Strides sb = broadcast_strides(b, out.shape());
  auto plan = make_plan<2>(out.shape(), {&sa, &sb});
  const S* pa = a.data<S>();
  const S* pb = b.data<S>();
  O* po = out.data<O>();
  const int64_t s0 = plan.inner_stride[0];
  const int64_t s1 = plan.inner_stride[1];
  constexpr int64_t grain = K == Bin::pow ? kGrainCostly : kGrainCheap;
  for_each_run<2>(plan, grain, [&](int64_t o, const std::array<int64_t, 2>& off, int64_t n) {
    const S* x = pa + off[0];
    const S* y = pb + off[1];
    O* z = po + o;
    if constexpr (is_half_v<S>) {
      // Other strides, such as 2 from a sliced view, fall through to the element-wise loops,
      // because half_binary_run reads consecutive elements.
      if ((s0 == 0 || s0 == 1) && (s1 == 0 || s1 == 1)) {
        half_binary_run<K>(x, s0, y, s1, z, n);
        return;
      }
    }
    if (s0 == 1 && s1 == 1) {
      for (int64_t i = 0; i < n; ++i) {
        z[i] = store<O>(bin_apply<K>(load(x[i]), load(y[i])));
      }
    } else if (s0 == 1 && s1 == 0) {
      // The repeated operand is loaded and widened once, outside the loop.
      const auto yv = load(*y);
      for (int64_t i = 0; i < n; ++i) {
        z[i] = store<O>(bin_apply<K>(load(x[i]), yv));
      }
    } else if (s0 == 0 && s1 == 1) {
      const auto xv = load(*x);
      for (int64_t i = 0; i < n; ++i) {
        z[i] = store<O>(bin_apply<K>(xv, load(y[i])));
      }
    } else {
      for (int64_t i = 0; i < n; ++i) {
        z[i] = store<O>(bin_apply<K>(load(x[i * s0]), load(y[i * s1])));
      }
    }
  });
}

// out = op(x, y) for x and y of type t (already broadcastable to out).
template <Bin K>
void binary_into(Dtype t, const array& x, const array& y, array& out) {
  visit_dtype(t, [&](auto tag) {
    using S = decltype(tag);
    // visit_dtype instantiates this body for complex64 too, where the ordering operators would not
    // compile. Such a call writes nothing to out, so callers have to reject it first.
    if constexpr (!(is_complex_v<S> && (K == Bin::max || K == Bin::min || K >= Bin::gt))) {
      if constexpr (K >= Bin::eq) {
        binary_kernel<K, S, bool>(x, y, out);
      } else {
        binary_kernel<K, S, S>(x, y, out);
      }
    }
  });
}

// ---- unary ----

enum class Un { neg, abs, square, sqrt, rsqrt, exp, log, sin, cos, tanh, sigmoid, erf, floor, round };

// Functions whose integer and bool inputs are computed in float32.
constexpr bool is_float_function(Un k) { return k >= Un::sqrt && k <= Un::erf; }
// Also tied to the enumerator order; sqrt and rsqrt are float functions but keep the larger cheap
// grain.
constexpr bool is_costly(Un k) { return k >= Un::exp && k <= Un::erf; }

template <Un K, typename C>
inline auto un_apply(C x) {
  if constexpr (K == Un::neg) {
    if constexpr (std::is_integral_v<C>) {
      // Negating as unsigned keeps the most negative value defined: int32 -2147483648 maps to
      // itself.
      return static_cast<C>(-static_cast<std::make_unsigned_t<C>>(x));
    } else {
      return -x;
    }
  } else if constexpr (K == Un::abs) {
    if constexpr (is_complex_v<C>) {
      // The result is the real magnitude, so unary_into gives this case a float output.
      return std::abs(x);
    } else if constexpr (std::is_unsigned_v<C>) {
      return x;
    } else if constexpr (std::is_integral_v<C>) {
      return x < 0 ? static_cast<C>(-static_cast<std::make_unsigned_t<C>>(x)) : x;
    } else {
      return std::fabs(x);
    }
  } else if constexpr (K == Un::square) {
    return wrapping(x, x, [](auto u, auto v) { return u * v; });
  } else if constexpr (K == Un::sqrt) {
    return std::sqrt(x);
  } else if constexpr (K == Un::rsqrt) {
    return C(1) / std::sqrt(x);
  } else if constexpr (K == Un::exp) {
    if constexpr (std::is_same_v<C, float>) {
      return vexp(x);
    } else {
      return std::exp(x);
    }
  } else if constexpr (K == Un::log) {
    return std::log(x);
  } else if constexpr (K == Un::sin) {
    return std::sin(x);
  } else if constexpr (K == Un::cos) {
    return std::cos(x);
  } else if constexpr (K == Un::tanh) {
    if constexpr (std::is_same_v<C, float>) {
      return vtanh(x);
    } else {
      return std::tanh(x);
    }
  } else if constexpr (K == Un::sigmoid) {
    if constexpr (std::is_same_v<C, float>) {
      return vsigmoid(x);
    } else {
      return C(1) / (C(1) + std::exp(-x));
    }
  } else if constexpr (K == Un::erf) {
    if constexpr (std::is_same_v<C, float>) {
      return verf(x);
    } else {
      return std::erf(x);
    }
  } else if constexpr (K == Un::floor) {
    return std::floor(x);
  } else {
    // Follows the current rounding mode; under the default, ties go to even, so 2.5 gives 2 and
    // 3.5 gives 4.
    return std::nearbyint(x);
  }
}

// K only selects the grain here; the computation is f, which takes and returns compute-type
// values. out must have the shape of a.
template <Un K, typename S, typename O, typename F>
void unary_kernel(const array& a, array& out, F f) {
  auto plan = make_plan<1>(a.shape(), {&a.strides()});
  const S* pa = a.data<S>();
  O* po = out.data<O>();
  const int64_t s0 = plan.inner_stride[0];
  for_each_run<1>(plan, is_costly(K) ? kGrainCostly : kGrainCheap,
                  [&](int64_t o, const std::array<int64_t, 1>& off, int64_t n) {
                    const S* x = pa + off[0];
                    O* z = po + o;
                    // One buffer is enough because f overwrites each widened value in place before
                    // the block is narrowed again.
                    if constexpr (is_half_v<S> && std::is_same_v<O, S>) {
                      if (s0 == 1) {
                        float buf[kHalfBlock];
                        for (int64_t b = 0; b < n; b += kHalfBlock) {
                          const int64_t m = std::min(kHalfBlock, n - b);
                          load_block(x + b, buf, m);
                          for (int64_t j = 0; j < m; ++j) {
                            buf[j] = f(buf[j]);
                          }
                          store_block(buf, z + b, m);
                        }
                        return;
                      }
                    }
                    if (s0 == 1) {
                      for (int64_t i = 0; i < n; ++i) {
                        z[i] = store<O>(f(load(x[i])));
                      }
                    } else {
                      for (int64_t i = 0; i < n; ++i) {
                        z[i] = store<O>(f(load(x[i * s0])));
                      }
                    }
                  });
}

// out = op(x) for x of type t.
template <Un K>
void unary_into(Dtype t, const array& x, array& out) {
  visit_dtype(t, [&](auto tag) {
    using S = decltype(tag);
    using C = compute_t<S>;
    // Pairings left uninstantiated, some because they would not compile, such as erf of a complex
    // value. Integers must be converted to float32 before a float function, while 16-bit floats
    // pass because their compute type is float. An excluded pairing leaves out untouched, so abs
    // of an unsigned array has to be handled by the caller.
    constexpr bool invalid =
        (K == Un::neg && std::is_same_v<S, bool>) ||
        (is_complex_v<S> && (K == Un::erf || K == Un::floor || K == Un::round)) ||
        (is_float_function(K) && !std::is_floating_point_v<C> && !is_complex_v<C>) ||
        ((K == Un::floor || K == Un::round) && std::is_integral_v<C>) ||
        (K == Un::abs && (std::is_unsigned_v<C>));
    if constexpr (!invalid) {
      auto f = [](C v) { return un_apply<K>(v); };
      if constexpr (K == Un::abs && is_complex_v<S>) {
        unary_kernel<K, S, float>(x, out, f);
      } else {
        unary_kernel<K, S, S>(x, out, f);
      }
    }
  });
}

}  // namespace elementwise
}  // namespace ostrel::engine
