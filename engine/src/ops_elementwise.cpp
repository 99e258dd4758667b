/*
 * Computes elementwise arithmetic, comparisons, unary functions and selection, and runs some
 * common chains of them in one pass. The plain ops go through two templates that settle shape and
 * working type, convert the operands, allocate the output and hand over to a kernel chosen at
 * compile time. The fused functions first test whether their inputs suit the single pass and
 * otherwise compose the ordinary ops. In the single pass, rows are widened to float32 in a scratch
 * buffer, worked on there and stored back, with intermediate results rounded to the storage type
 * at each step to follow the op-by-op chain.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "elementwise_kernels.h"
#include "mlx/ops.h"
#include "ostrel/fused.h"

namespace ostrel::engine {
namespace {

using namespace elementwise;

// Returns the array itself when the type already matches, so the result can share a's data and
// keep its strides.
array as_type(const array& a, Dtype t) { return a.dtype() == t ? a : contiguous_as(a, t); }

bool is_inexact(Dtype t) { return mlx::core::issubdtype(t, mlx::core::inexact); }

// The operands are converted to the working type but not expanded; the kernel gets them with their
// own shapes beside the broadcast output. Shapes {3,1} and {4} give an output of {3,4}.
template <Bin K>
array binary(const char* name, const array& a, const array& b) {
  Shape shape = broadcast_shapes(a.shape(), b.shape(), name);
  Dtype t = mlx::core::promote_types(a.dtype(), b.dtype());
  // Two integer or bool operands divide in float32, so 7 / 2 gives 3.5 rather than 3.
  if (K == Bin::div && !is_inexact(t)) {
    t = mlx::core::float32;
  }
  // Tested on the promoted type, so one complex operand is enough to be refused.
  if (is_ordering(K) && t == mlx::core::complex64) {
    throw std::invalid_argument(msg(name, "Not supported for complex64."));
  }
  array x = as_type(a, t);
  array y = as_type(b, t);
  // Comparisons still run in t and only their output is bool, which is why the kernel is told t
  // separately.
  array out = empty(shape, is_comparison(K) ? mlx::core::bool_ : t);
  binary_into<K>(t, x, y, out);
  return out;
}

// ---- unary ----

template <Un K>
array unary(const char* name, const array& a) {
  using mlx::core::bool_;
  using mlx::core::complex64;
  using mlx::core::float32;
  Dtype t = a.dtype();
  // Has to precede the checks and the conversion below, since they all work from the final t.
  if (is_float_function(K) && !is_inexact(t)) {
    t = float32;
  }
  if (K == Un::neg && t == bool_) {
    throw std::invalid_argument(msg(name, "Not supported for bool, use logical_not instead."));
  }
  if ((K == Un::erf || K == Un::floor || K == Un::round) && t == complex64) {
    throw std::invalid_argument(msg(name, "Not supported for complex64."));
  }
  // Returns the input without allocating, so the result shares a's data.
  if ((K == Un::floor || K == Un::round) && !is_inexact(t)) {
    return a;  // already whole numbers
  }
  if (K == Un::abs && (t == bool_ || mlx::core::issubdtype(t, mlx::core::unsignedinteger))) {
    return a;
  }
  array x = as_type(a, t);
  // The magnitude of a complex number is real, so 3+4i yields the float32 value 5. The kernel is
  // still selected by the input type t.
  Dtype ot = (K == Un::abs && t == complex64) ? float32 : t;
  array out = empty(a.shape(), ot);
  unary_into<K>(t, x, out);
  return out;
}

}  // namespace
}  // namespace ostrel::engine

namespace mlx::core {

namespace eng = ostrel::engine;
using eng::Bin;
using eng::Un;
using eng::msg;

// The stream argument is unnamed and ignored in these wrappers; the string is the op name used in
// error messages.
array add(const array& a, const array& b, StreamOrDevice) { return eng::binary<Bin::add>("add", a, b); }
array subtract(const array& a, const array& b, StreamOrDevice) {
  return eng::binary<Bin::sub>("subtract", a, b);
}
array multiply(const array& a, const array& b, StreamOrDevice) {
  return eng::binary<Bin::mul>("multiply", a, b);
}
array divide(const array& a, const array& b, StreamOrDevice) { return eng::binary<Bin::div>("divide", a, b); }
array maximum(const array& a, const array& b, StreamOrDevice) {
  return eng::binary<Bin::max>("maximum", a, b);
}
array minimum(const array& a, const array& b, StreamOrDevice) {
  return eng::binary<Bin::min>("minimum", a, b);
}
array power(const array& a, const array& b, StreamOrDevice) { return eng::binary<Bin::pow>("power", a, b); }
array equal(const array& a, const array& b, StreamOrDevice) { return eng::binary<Bin::eq>("equal", a, b); }
array not_equal(const array& a, const array& b, StreamOrDevice) {
  return eng::binary<Bin::ne>("not_equal", a, b);
}
array greater(const array& a, const array& b, StreamOrDevice) { return eng::binary<Bin::gt>("greater", a, b); }
array greater_equal(const array& a, const array& b, StreamOrDevice) {
  return eng::binary<Bin::ge>("greater_equal", a, b);
}
array less(const array& a, const array& b, StreamOrDevice) { return eng::binary<Bin::lt>("less", a, b); }
array less_equal(const array& a, const array& b, StreamOrDevice) {
  return eng::binary<Bin::le>("less_equal", a, b);
}

array negative(const array& a, StreamOrDevice) { return eng::unary<Un::neg>("negative", a); }
array abs(const array& a, StreamOrDevice) { return eng::unary<Un::abs>("abs", a); }
array square(const array& a, StreamOrDevice) { return eng::unary<Un::square>("square", a); }
array sqrt(const array& a, StreamOrDevice) { return eng::unary<Un::sqrt>("sqrt", a); }
array rsqrt(const array& a, StreamOrDevice) { return eng::unary<Un::rsqrt>("rsqrt", a); }
array exp(const array& a, StreamOrDevice) { return eng::unary<Un::exp>("exp", a); }
array log(const array& a, StreamOrDevice) { return eng::unary<Un::log>("log", a); }
array sin(const array& a, StreamOrDevice) { return eng::unary<Un::sin>("sin", a); }
array cos(const array& a, StreamOrDevice) { return eng::unary<Un::cos>("cos", a); }
array tanh(const array& a, StreamOrDevice) { return eng::unary<Un::tanh>("tanh", a); }
array sigmoid(const array& a, StreamOrDevice) { return eng::unary<Un::sigmoid>("sigmoid", a); }
array erf(const array& a, StreamOrDevice) { return eng::unary<Un::erf>("erf", a); }
array floor(const array& a, StreamOrDevice) { return eng::unary<Un::floor>("floor", a); }
array round(const array& a, StreamOrDevice) { return eng::unary<Un::round>("round", a); }

// With decimals 2, 0.125 scales to 12.5, rounds to the even 12 and returns as 0.12. Negative
// decimals round to the left of the point: 1234 with -2 becomes 12.34, then 12, then 1200.
array round(const array& a, int decimals, StreamOrDevice s) {
  if (decimals == 0) {
    return round(a, s);
  }
  // Scale in float32, round half to even, scale back and return a's type.
  Dtype t = issubdtype(a.dtype(), inexact) ? a.dtype() : float32;
  if (t == complex64) {
    throw std::invalid_argument(msg("round", "Not supported for complex64."));
  }
  float scale = static_cast<float>(std::pow(10.0, decimals));
  array x = eng::as_type(a, float32);
  array out = eng::empty(a.shape(), float32);
  const float* px = x.data<float>();
  float* po = out.data<float>();
  eng::parallel_for(static_cast<int64_t>(x.size()), eng::kGrainCheap, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      po[i] = std::nearbyint(px[i] * scale) / scale;
    }
  });
  // Integer inputs were worked on as float32 and are turned back into their own type here.
  return out.dtype() == a.dtype() ? out : eng::contiguous_as(out, a.dtype());
}

// Takes x where condition is true and y elsewhere. All three shapes broadcast together, while the
// result type comes from x and y alone.
array where(const array& condition, const array& x, const array& y, StreamOrDevice) {
  Shape shape = eng::broadcast_shapes(x.shape(), y.shape(), "where");
  shape = eng::broadcast_shapes(condition.shape(), shape, "where");
  Dtype t = promote_types(x.dtype(), y.dtype());
  // Converting to bool first gives the selection below a flag of 0 or 1, which its mask arithmetic
  // depends on.
  array c = eng::as_type(condition, bool_);
  array a = eng::as_type(x, t);
  array b = eng::as_type(y, t);
  array out = eng::empty(shape, t);
  Strides sc = eng::broadcast_strides(c, shape);
  Strides sa = eng::broadcast_strides(a, shape);
  Strides sb = eng::broadcast_strides(b, shape);
  // The order of the strides fixes the index used below: 0 is the condition, 1 is x and 2 is y.
  auto plan = eng::make_plan<3>(shape, {&sc, &sa, &sb});
  // Selection moves bits, so dispatch on the element size only.
  auto run = [&](auto tag) {
    using T = decltype(tag);
    const bool* pc = c.data<bool>();
    const T* pa = a.data<T>();
    const T* pb = b.data<T>();
    T* po = out.data<T>();
    const int64_t s0 = plan.inner_stride[0];
    const int64_t s1 = plan.inner_stride[1];
    const int64_t s2 = plan.inner_stride[2];
    eng::for_each_run<3>(plan, eng::kGrainCheap, [&](int64_t o, const std::array<int64_t, 3>& off, int64_t n) {
      const bool* cc = pc + off[0];
      const T* xa = pa + off[1];
      const T* xb = pb + off[2];
      T* z = po + o;
      // A mask select rather than a branch, so it vectorises.
      if (s0 == 1 && s1 == 1 && s2 == 1) {
        // Unit strides get their own loop, without index multiplications, so that the compiler can
        // use plain vector loads.
        for (int64_t i = 0; i < n; ++i) {
          T u = xa[i];
          T v = xb[i];
          // A flag of 1 wraps to all ones and 0 stays all zeros, so T must be unsigned. With u = 5
          // and v = 3, u ^ v is 6: a full mask gives 3 ^ 6 = 5, which is u, and an empty one
          // leaves 3.
          T m = T(0) - static_cast<T>(cc[i]);
          z[i] = v ^ ((u ^ v) & m);
        }
      } else {
        // The general loop also serves broadcast operands, whose stride of 0 reads the same
        // element again.
        for (int64_t i = 0; i < n; ++i) {
          T u = xa[i * s1];
          T v = xb[i * s2];
          T m = T(0) - static_cast<T>(cc[i * s0]);
          z[i] = v ^ ((u ^ v) & m);
        }
      }
    });
  };
  switch (t.size) {
    case 1: run(uint8_t{}); break;
    case 2: run(uint16_t{}); break;
    case 4: run(uint32_t{}); break;
    // Takes the 8-byte types, complex64 among them, whose two float halves move together as one
    // word.
    default: run(uint64_t{}); break;
  }
  return out;
}

namespace detail {

// Gives a plain number a type that disturbs the array's type as little as possible. Beside a
// float16 array, 2.0 becomes float16, so the result is not widened.
array weak_scalar(double value, bool is_float, const array& like) {
  Dtype t = like.dtype();
  if (issubdtype(t, inexact)) {
    return array(static_cast<float>(value), t);
  }
  // A fractional number beside an integer or bool array becomes float32, so 1.5 is not truncated
  // to 1.
  if (is_float) {
    return array(static_cast<float>(value), float32);
  }
  // Integers adopt the array's integer type, but beside bool they become int32, since bool could
  // not hold a value such as 2.
  return array(static_cast<int64_t>(value), t == bool_ ? int32 : t);
}

}  // namespace detail

}  // namespace mlx::core

// ---- one-pass chains (ostrel/fused.h) ----

namespace ostrel::fused {

namespace {

namespace mx = mlx::core;
using engine::elementwise::kGrainCostly;
using engine::bf16_bits;
using engine::load_block;
using engine::store_block;
using engine::verf;
using engine::vsigmoid;

// v rounded to storage type T and back, as each op of a chain rounds its result.
template <typename T>
inline float rnd(float v) {
  if constexpr (std::is_same_v<T, mx::bfloat16_t>) {
    // A bfloat16 is the upper half of a float32, so shifting its bits up by 16 widens it exactly.
    return std::bit_cast<float>(static_cast<uint32_t>(bf16_bits(v)) << 16);
  } else if constexpr (std::is_same_v<T, mx::float16_t>) {
    return engine::load(engine::store<mx::float16_t>(v));
  } else {
    return v;
  }
}

bool real_float(mx::Dtype t) { return t == mx::float32 || t == mx::bfloat16 || t == mx::float16; }

// Whether the one pass applies: x row-contiguous of a real floating type
// with `c` elements in its last axis, every vector 1-D of `c` elements and
// of x's type.
bool one_pass(const array& x, int64_t c, std::initializer_list<const std::optional<array>*> vectors) {
  // The dimension test must precede shape(-1), which has no axis to read on a scalar.
  // Row-contiguity is required because rows() finds row r at r * cin elements from the start.
  if (!real_float(x.dtype()) || x.ndim() == 0 || x.shape(-1) != c || !x.flags().row_contiguous) {
    return false;
  }
  for (const std::optional<array>* v : vectors) {
    // Absent vectors pass. A vector of another type goes to the ordinary ops, where promotion may
    // change the result type.
    if (*v && ((*v)->dtype() != x.dtype() || (*v)->ndim() != 1 || (*v)->shape(0) != c)) {
      return false;
    }
  }
  return true;
}

// A vector as float32 values (empty when absent).
std::vector<float> widen(const std::optional<array>& v) {
  // The empty vector is the mark for an absent operand that the row loops test with empty().
  if (!v) {
    return {};
  }
  // Made contiguous even if already float32, because the copy below reads the elements in
  // sequence.
  array w = engine::contiguous_as(*v, mx::float32);
  return std::vector<float>(w.data<float>(), w.data<float>() + w.size());
}

// Calls f(T{}) with the storage type of a real floating type.
template <typename F>
void visit_real(mx::Dtype t, F&& f) {
  // Whatever is not one of the two half formats is treated as float, so callers must have passed
  // one_pass first.
  if (t == mx::bfloat16) {
    f(mx::bfloat16_t{});
  } else if (t == mx::float16) {
    f(mx::float16_t{});
  } else {
    f(float{});
  }
}

// out row r = row_fn(r, y, out row) over rows of `cin` inputs and `cout`
// outputs, computed in float32 buffers, with y = in row r + bias (when not
// empty) already rounded to T.
template <typename T, typename RowFn>
void rows(const array& in, int64_t cin, const std::vector<float>& bias, array& out, int64_t cout, RowFn&& row_fn) {
  // A last axis of length 0 would divide by zero, so it counts as no rows.
  const int64_t n = cin == 0 ? 0 : static_cast<int64_t>(in.size()) / cin;
  const T* src = in.data<T>();
  T* dst = out.data<T>();
  // The grain is in rows and shrinks as rows get wider, to keep the work per task similar, but is
  // never below one row.
  engine::parallel_for(n, std::max<int64_t>(1, 2 * kGrainCostly / std::max<int64_t>(cin, 1)), [&](int64_t b, int64_t e) {
    // Taken inside the task so that each thread has its own buffer. The first cin floats hold the
    // input row and the next cout the output row, so the two never overlap.
    float* buf = engine::thread_scratch(cin + cout, 1);
    for (int64_t r = b; r < e; ++r) {
      load_block(src + r * cin, buf, cin);
      if (!bias.empty()) {
        // The bias first, rounded as its add rounds (a loop of its own, so
        // each loop vectorises).
        for (int64_t j = 0; j < cin; ++j) {
          buf[j] = rnd<T>(buf[j] + bias[j]);
        }
      }
      // The row index is passed along so that a callback can locate the matching row of another
      // array, as residual does.
      row_fn(r, buf, buf + cin);
      store_block(buf + cin, dst + r * cout, cout);
    }
  });
}

}  // namespace

// Computes y * sigmoid(y) with y = x + bias. A scalar x has no last axis and takes the composed
// path.
array silu(const array& x, const std::optional<array>& bias) {
  const int64_t c = x.ndim() == 0 ? 0 : x.shape(-1);
  if (!one_pass(x, c, {&bias})) {
    const array y = bias ? mx::add(x, *bias) : x;
    return mx::multiply(y, mx::sigmoid(y));
  }
  array out = engine::empty(x.shape(), x.dtype());
  const std::vector<float> b = widen(bias);
  visit_real(x.dtype(), [&](auto tag) {
    using T = decltype(tag);
    rows<T>(x, c, b, out, c, [&](int64_t, const float* y, float* o) {
      for (int64_t j = 0; j < c; ++j) {
        // One rnd for each op of the composed path: the inner for the sigmoid, the outer for the
        // product. Dropping one could change the low bits of half-precision results.
        o[j] = rnd<T>(y[j] * rnd<T>(vsigmoid(y[j])));
      }
    });
  });
  return out;
}

// Computes x * (1 + erf(x / sqrt(2))) / 2. For x = 1, erf(0.7071) is about 0.6827, giving 1.6827 /
// 2, or about 0.8413.
array gelu(const array& x) {
  const int64_t c = x.ndim() == 0 ? 0 : x.shape(-1);
  if (!one_pass(x, c, {})) {
    return x * (1.0f + mx::erf(x / std::sqrt(2.0))) / 2.0f;
  }
  array out = engine::empty(x.shape(), x.dtype());
  visit_real(x.dtype(), [&](auto tag) {
    using T = decltype(tag);
    // The constant is rounded to T as well, so the division uses the divisor at storage precision.
    const float root2 = rnd<T>(static_cast<float>(std::sqrt(2.0)));
    rows<T>(x, c, {}, out, c, [&](int64_t, const float* y, float* o) {
      for (int64_t j = 0; j < c; ++j) {
        const float e = rnd<T>(verf(rnd<T>(y[j] / root2)));
        // Keeps the order add, multiply, halve of the composed expression, since regrouping would
        // round differently.
        o[j] = rnd<T>(rnd<T>(y[j] * rnd<T>(1.0f + e)) / 2.0f);
      }
    });
  });
  return out;
}

// Multiplies the first half of the last axis by the sigmoid of the second half. The bias spans the
// full axis and is added before the halves are separated.
array glu(const array& x, const std::optional<array>& bias) {
  const int64_t c2 = x.ndim() == 0 ? 0 : x.shape(-1);
  // An odd axis cannot be halved by index, so it is left to split on the composed path.
  if (c2 % 2 != 0 || !one_pass(x, c2, {&bias})) {
    const array y = bias ? mx::add(x, *bias) : x;
    auto halves = mx::split(y, 2, -1);
    return halves[0] * mx::sigmoid(halves[1]);
  }
  const int64_t c = c2 / 2;
  mx::Shape shape = x.shape();
  shape.back() = static_cast<mx::ShapeElem>(c);
  array out = engine::empty(shape, x.dtype());
  const std::vector<float> b = widen(bias);
  visit_real(x.dtype(), [&](auto tag) {
    using T = decltype(tag);
    rows<T>(x, c2, b, out, c, [&](int64_t, const float* y, float* o) {
      for (int64_t j = 0; j < c; ++j) {
        // With a last axis of 6, c is 3 and output 0 is y[0] * sigmoid(y[3]).
        o[j] = rnd<T>(y[j] * rnd<T>(vsigmoid(y[c + j])));
      }
    });
  });
  return out;
}

// Computes x + scale * (h + bias). The single pass does no broadcasting between x and h.
array residual(const array& x, const array& h, const std::optional<array>& bias, float scale) {
  const int64_t c = h.ndim() == 0 ? 0 : h.shape(-1);
  // one_pass vouches for h and the bias only, so x needs its own type, shape and contiguity tests
  // before its rows are read by offset.
  if (!one_pass(h, c, {&bias}) || x.dtype() != h.dtype() || x.shape() != h.shape() || !x.flags().row_contiguous) {
    const array y = bias ? mx::add(h, *bias) : h;
    return scale == 1.0f ? x + y : x + scale * y;
  }
  array out = engine::empty(x.shape(), x.dtype());
  const std::vector<float> b = widen(bias);
  visit_real(x.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const float s = rnd<T>(scale);
    const T* xs = x.data<T>();
    rows<T>(h, c, b, out, c, [&](int64_t r, const float* y, float* o) {
      // The output row starts as the matching row of x and the scaled y is then added in place.
      load_block(xs + r * c, o, c);
      // Scale 1 skips the multiplication in both paths, saving a loop step and leaving y
      // unchanged.
      if (scale != 1.0f) {
        for (int64_t j = 0; j < c; ++j) {
          o[j] = rnd<T>(o[j] + rnd<T>(s * y[j]));
        }
      } else {
        for (int64_t j = 0; j < c; ++j) {
          o[j] = rnd<T>(o[j] + y[j]);
        }
      }
    });
  });
  return out;
}

// Normalises with the given mean and variance, applies the optional weight and shift, then
// multiplies the result by its own sigmoid. All vectors run along the last axis.
array batch_norm_silu(const array& x, const std::optional<array>& bias, const array& mean, const array& var,
                      float eps, const std::optional<array>& weight, const std::optional<array>& shift) {
  const int64_t c = x.ndim() == 0 ? 0 : x.shape(-1);
  // Wrapped as optionals so that one_pass can check them in the same list as the truly optional
  // vectors.
  const std::optional<array> m(mean), v(var);
  if (!one_pass(x, c, {&bias, &m, &v, &weight, &shift})) {
    array y = bias ? mx::add(x, *bias) : x;
    y = mx::multiply(mx::subtract(y, mean), mx::rsqrt(var + eps));
    if (weight) y = mx::multiply(y, *weight);
    if (shift) y = mx::add(y, *shift);
    return mx::multiply(y, mx::sigmoid(y));
  }
  array out = engine::empty(x.shape(), x.dtype());
  const std::vector<float> b = widen(bias), mu = widen(m), w = widen(weight), sh = widen(shift);
  // Holds the variances at first and is overwritten below with their inverse square roots.
  std::vector<float> inv = widen(v);
  visit_real(x.dtype(), [&](auto tag) {
    using T = decltype(tag);
    const float e = rnd<T>(eps);
    for (float& iv : inv) {
      // Done once per column before the rows, which then only multiply. A variance of 0.25 with
      // eps near 0 gives about 2. The sum and the inverse root are rounded separately, matching
      // the two ops of the composed path.
      iv = rnd<T>(1.0f / std::sqrt(rnd<T>(iv + e)));
    }
    rows<T>(x, c, b, out, c, [&](int64_t, const float* y, float* o) {
      for (int64_t j = 0; j < c; ++j) {
        o[j] = rnd<T>(rnd<T>(y[j] - mu[j]) * inv[j]);
      }
      // Weight must come before shift. Each has its own loop, so an absent one costs a single test
      // per row.
      if (!w.empty()) {
        for (int64_t j = 0; j < c; ++j) {
          o[j] = rnd<T>(o[j] * w[j]);
        }
      }
      if (!sh.empty()) {
        for (int64_t j = 0; j < c; ++j) {
          o[j] = rnd<T>(o[j] + sh[j]);
        }
      }
      for (int64_t j = 0; j < c; ++j) {
        // Runs last, because both factors need the fully scaled and shifted value.
        o[j] = rnd<T>(o[j] * rnd<T>(vsigmoid(o[j])));
      }
    });
  });
  return out;
}

}  // namespace ostrel::fused
