#include "creation_kernels.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "elementwise.h"

namespace ostrel::engine {

namespace {

// Fill pieces: long enough that waking the pool pays for itself.
constexpr int64_t kFillGrain = 1 << 16;

void zero_bytes(void* dst, size_t nbytes, int64_t grain) {
  char* p = static_cast<char*>(dst);
  parallel_for(static_cast<int64_t>(nbytes), grain, [&](int64_t b, int64_t e) { std::memset(p + b, 0, e - b); });
}

}  // namespace

void fill_value(void* dst, Dtype dtype, const array& value, size_t n) {
  if (n == 0) {
    return;
  }
  alignas(16) unsigned char bits[16] = {};
  copy_to(value, bits, dtype);
  const size_t isz = dtype.size;
  if (std::all_of(bits, bits + isz, [](unsigned char c) { return c == 0; })) {
    zero_bytes(dst, n * isz, kFillGrain * static_cast<int64_t>(isz));
    return;
  }
  // By element width only: a fill moves bits, whatever they mean.
  auto run = [&](auto tag) {
    using T = decltype(tag);
    T x;
    std::memcpy(&x, bits, sizeof(T));
    T* p = static_cast<T*>(dst);
    parallel_for(static_cast<int64_t>(n), kFillGrain, [&](int64_t b, int64_t e) { std::fill(p + b, p + e, x); });
  };
  switch (isz) {
    case 1: run(uint8_t{}); break;
    case 2: run(uint16_t{}); break;
    case 4: run(uint32_t{}); break;
    default: run(uint64_t{}); break;
  }
}

void fill_zeros(void* dst, size_t nbytes) { zero_bytes(dst, nbytes, 1 << 20); }

void arange_values(void* dst, Dtype dtype, double start, double step, int64_t n) {
  visit_dtype(dtype, [&](auto tag) {
    using T = decltype(tag);
    T* p = static_cast<T*>(dst);
    // Each value from its index in double, so long float ranges do not drift.
    parallel_for(n, 1 << 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        const double v = start + static_cast<double>(i) * step;
        if constexpr (std::is_same_v<T, complex64_t>) {
          p[i] = complex64_t(static_cast<float>(v), 0.0f);
        } else if constexpr (std::is_integral_v<T>) {
          p[i] = static_cast<T>(static_cast<int64_t>(v));
        } else {
          p[i] = store<T>(static_cast<float>(v));
        }
      }
    });
  });
}

void linspace_values(float* dst, double start, double stop, int num) {
  if (num == 1) {
    dst[0] = static_cast<float>(start);
    return;
  }
  // (1 - t) * start + t * stop in float32, so both ends come out exact.
  const float a = static_cast<float>(start);
  const float b = static_cast<float>(stop);
  const float d = static_cast<float>(num - 1);
  for (int i = 0; i < num; ++i) {
    float t = static_cast<float>(i) / d;
    float u = 1.0f - t;
    float x = u * a;
    float y = t * b;
    dst[i] = x + y;
  }
}

}  // namespace ostrel::engine
