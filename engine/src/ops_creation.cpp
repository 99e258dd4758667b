#include <climits>
#include <cmath>

#include "elementwise.h"
#include "mlx/ops.h"

namespace ostrel::engine {
namespace {

// Fills a fresh array of `shape` with the single value of `value` (any type),
// converted to `dtype`.
array fill(const Shape& shape, const array& value, Dtype dtype, const char* op) {
  shape_size(shape, op);
  array out = empty(shape, dtype);
  alignas(16) unsigned char bits[16] = {};
  array v = contiguous(value);
  convert(v.data<void>(), v.dtype(), bits, dtype, 1);
  auto run = [&](auto tag) {
    using T = decltype(tag);
    T x;
    std::memcpy(&x, bits, sizeof(T));
    T* p = out.data<T>();
    parallel_for(static_cast<int64_t>(out.size()), 1 << 16,
                 [&](int64_t b, int64_t e) { std::fill(p + b, p + e, x); });
  };
  switch (dtype.size) {
    case 1: run(uint8_t{}); break;
    case 2: run(uint16_t{}); break;
    case 4: run(uint32_t{}); break;
    default: run(uint64_t{}); break;
  }
  return out;
}

}  // namespace
}  // namespace ostrel::engine

namespace mlx::core {

namespace eng = ostrel::engine;
using eng::msg;

array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice) {
  if (dtype == bool_) {
    throw std::invalid_argument(msg("arange", "Cannot use bool as dtype."));
  }
  if (std::isinf(start) || std::isinf(stop)) {
    throw std::invalid_argument(msg("arange", "Cannot use infinity for start or stop."));
  }
  double real_size = std::ceil((stop - start) / step);
  if (step == 0 || std::isnan(real_size)) {
    throw std::invalid_argument(msg("arange", "Cannot compute length."));
  }
  if (real_size > INT_MAX) {
    throw std::invalid_argument(msg("arange", "Maximum size exceeded."));
  }
  int n = std::max(static_cast<int>(real_size), 0);
  array out = eng::empty({n}, dtype);
  eng::visit_dtype(dtype, [&](auto tag) {
    using T = decltype(tag);
    T* p = out.data<T>();
    // Each value from its index in double, so long float ranges do not drift.
    eng::parallel_for(n, 1 << 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const double v = start + static_cast<double>(i) * step;
        if constexpr (std::is_same_v<T, complex64_t>) {
          p[i] = complex64_t(static_cast<float>(v), 0.0f);
        } else if constexpr (std::is_integral_v<T>) {
          p[i] = static_cast<T>(static_cast<int64_t>(v));
        } else {
          p[i] = eng::store<T>(static_cast<float>(v));
        }
      }
    });
  });
  return out;
}

array arange(double start, double stop, double step, StreamOrDevice s) {
  return arange(start, stop, step, float32, s);
}
array arange(double start, double stop, Dtype dtype, StreamOrDevice s) {
  return arange(start, stop, 1.0, dtype, s);
}
array arange(double start, double stop, StreamOrDevice s) { return arange(start, stop, 1.0, float32, s); }
array arange(double stop, Dtype dtype, StreamOrDevice s) { return arange(0.0, stop, 1.0, dtype, s); }
array arange(double stop, StreamOrDevice s) { return arange(0.0, stop, 1.0, float32, s); }
array arange(int start, int stop, int step, StreamOrDevice s) {
  return arange(static_cast<double>(start), static_cast<double>(stop), static_cast<double>(step), int32, s);
}
array arange(int start, int stop, StreamOrDevice s) { return arange(start, stop, 1, s); }
array arange(int stop, StreamOrDevice s) { return arange(0, stop, 1, s); }

array linspace(double start, double stop, int num, Dtype dtype, StreamOrDevice) {
  if (num < 0) {
    throw std::invalid_argument(msg("linspace", "number of samples, ", num, ", must be non-negative."));
  }
  array out = eng::empty({num}, float32);
  float* p = out.data<float>();
  if (num == 1) {
    p[0] = static_cast<float>(start);
  } else {
    // (1 - t) * start + t * stop in float32, so both ends come out exact.
    const float a = static_cast<float>(start);
    const float b = static_cast<float>(stop);
    const float d = static_cast<float>(num - 1);
    for (int i = 0; i < num; ++i) {
      float t = static_cast<float>(i) / d;
      float u = 1.0f - t;
      float x = u * a;
      float y = t * b;
      p[i] = x + y;
    }
  }
  return dtype == float32 ? out : eng::contiguous_as(out, dtype);
}

array astype(array a, Dtype dtype, StreamOrDevice) {
  if (a.dtype() == dtype) {
    return a;
  }
  return eng::contiguous_as(a, dtype);
}

array copy(array a, StreamOrDevice) {
  if (!a.flags().row_contiguous) {
    return eng::contiguous(a);
  }
  array out = eng::empty(a.shape(), a.dtype());
  if (a.nbytes() > 0) {
    const char* src = a.data<char>();
    char* dst = out.data<char>();
    eng::parallel_for(static_cast<int64_t>(a.nbytes()), 1 << 20,
                      [&](int64_t b, int64_t e) { std::memcpy(dst + b, src + b, e - b); });
  }
  return out;
}

array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s) {
  eng::shape_size(shape, "full");
  array b = broadcast_to(vals, shape, s);
  if (vals.size() == 1) {
    return eng::fill(shape, vals, dtype, "full");
  }
  return eng::contiguous_as(b, dtype);
}

array full(Shape shape, array vals, StreamOrDevice s) {
  Dtype t = vals.dtype();
  return full(std::move(shape), std::move(vals), t, s);
}

array zeros(const Shape& shape, Dtype dtype, StreamOrDevice) {
  eng::shape_size(shape, "zeros");
  array out = eng::empty(shape, dtype);
  // All-zero bits are zero in every element type.
  char* p = out.data<char>();
  eng::parallel_for(static_cast<int64_t>(out.nbytes()), 1 << 20,
                    [&](int64_t b, int64_t e) { std::memset(p + b, 0, e - b); });
  return out;
}

array ones(const Shape& shape, Dtype dtype, StreamOrDevice) {
  return eng::fill(shape, array(1.0f), dtype, "ones");
}

array zeros_like(const array& a, StreamOrDevice s) { return zeros(a.shape(), a.dtype(), s); }
array ones_like(const array& a, StreamOrDevice s) { return ones(a.shape(), a.dtype(), s); }

}  // namespace mlx::core
