/*
 * Defines the element types an array can hold: two 16-bit float wrappers, the Dtype tag with its
 * size in bytes, and a constant per supported type. C++ types become tags through TypeToDtype,
 * which the array constructors use to label incoming data. From then on code works from the tag,
 * whose implicit conversion to Val lets it stand in a switch. The 16-bit types widen to float for
 * arithmetic and are narrowed again when stored.
 */
#pragma once

#include <complex>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace mlx::core {

// 16-bit float storage types; arithmetic is always done in float32.
struct float16_t {
  uint16_t bits = 0;
  float16_t() = default;
  float16_t(float f);  // NOLINT: implicit like a built-in float type
  operator float() const;  // NOLINT
  static float16_t from_bits(uint16_t b) {
    float16_t h;
    h.bits = b;
    return h;
  }
};

struct bfloat16_t {
  uint16_t bits = 0;
  bfloat16_t() = default;
  bfloat16_t(float f);  // NOLINT
  operator float() const {  // NOLINT
    // A bfloat16 is the top half of a float32, so widening is exact: 0x3f80 becomes 0x3f800000,
    // which is 1.0.
    uint32_t u = static_cast<uint32_t>(bits) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  static bfloat16_t from_bits(uint16_t b) {
    bfloat16_t h;
    h.bits = b;
    return h;
  }
};

inline bfloat16_t::bfloat16_t(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  // NaN is handled apart: 0x7f800001 cut to its top half would turn into 0x7f80, which is
  // infinity, and rounding 0x7fffffff up would carry into the sign bit.
  if ((u & 0x7fffffffu) > 0x7f800000u) {
    bits = static_cast<uint16_t>((u >> 16) | 0x40u);  // quiet NaN
  } else {
    // Adds just under half of the last kept bit, plus one more when that bit is odd. The tie
    // 0x3f808000 becomes 0x3f80ffff and keeps 0x3f80, while 0x3f818000 becomes 0x3f820000 and
    // gives 0x3f82. Infinity stays 0x7f80.
    u += 0x7fffu + ((u >> 16) & 1u);  // round to nearest even
    bits = static_cast<uint16_t>(u >> 16);
  }
}

using complex64_t = std::complex<float>;

struct Dtype {
  enum class Val {
    bool_,
    uint8,
    uint32,
    int32,
    int64,
    float16,
    bfloat16,
    float32,
    complex64,
  };

  enum class Kind { b, u, i, f, V, c };

  enum class Category {
    complexfloating,
    floating,
    inexact,
    signedinteger,
    unsignedinteger,
    integer,
    number,
    generic
  };

  Val val;
  uint8_t size;

  constexpr explicit Dtype(Val v, uint8_t s) : val(v), size(s) {}
  constexpr operator Val() const { return val; }  // NOLINT
};

inline constexpr Dtype bool_{Dtype::Val::bool_, sizeof(bool)};
inline constexpr Dtype uint8{Dtype::Val::uint8, 1};
inline constexpr Dtype uint32{Dtype::Val::uint32, 4};
inline constexpr Dtype int32{Dtype::Val::int32, 4};
inline constexpr Dtype int64{Dtype::Val::int64, 8};
inline constexpr Dtype float16{Dtype::Val::float16, 2};
inline constexpr Dtype bfloat16{Dtype::Val::bfloat16, 2};
inline constexpr Dtype float32{Dtype::Val::float32, 4};
inline constexpr Dtype complex64{Dtype::Val::complex64, 8};

inline constexpr Dtype::Category complexfloating = Dtype::Category::complexfloating;
inline constexpr Dtype::Category floating = Dtype::Category::floating;
inline constexpr Dtype::Category inexact = Dtype::Category::inexact;
inline constexpr Dtype::Category signedinteger = Dtype::Category::signedinteger;
inline constexpr Dtype::Category unsignedinteger = Dtype::Category::unsignedinteger;
inline constexpr Dtype::Category integer = Dtype::Category::integer;
inline constexpr Dtype::Category number = Dtype::Category::number;
inline constexpr Dtype::Category generic = Dtype::Category::generic;

inline bool operator==(const Dtype& a, const Dtype& b) { return a.val == b.val; }
inline bool operator!=(const Dtype& a, const Dtype& b) { return a.val != b.val; }

Dtype promote_types(const Dtype& t1, const Dtype& t2);
Dtype::Kind kindof(const Dtype& t);
bool issubdtype(const Dtype& a, const Dtype::Category& c);
bool issubdtype(const Dtype& a, const Dtype& b);
inline uint8_t size_of(const Dtype& t) { return t.size; }

// Prints the lower-case name, e.g. "float32", "bfloat16".
std::ostream& operator<<(std::ostream& os, const Dtype& t);

// The primary template has no body, so an element type without a specialization below fails to
// compile. The conversion operator lets TypeToDtype<T>() be passed wherever a Dtype is expected.
template <typename T>
struct TypeToDtype;
template <> struct TypeToDtype<bool> { operator Dtype() { return bool_; } };
template <> struct TypeToDtype<uint8_t> { operator Dtype() { return uint8; } };
template <> struct TypeToDtype<uint32_t> { operator Dtype() { return uint32; } };
template <> struct TypeToDtype<int32_t> { operator Dtype() { return int32; } };
template <> struct TypeToDtype<int64_t> { operator Dtype() { return int64; } };
template <> struct TypeToDtype<float16_t> { operator Dtype() { return float16; } };
template <> struct TypeToDtype<bfloat16_t> { operator Dtype() { return bfloat16; } };
template <> struct TypeToDtype<float> { operator Dtype() { return float32; } };
// No float64 on this engine: doubles become float32, as MLX does on the GPU.
template <> struct TypeToDtype<double> { operator Dtype() { return float32; } };
template <> struct TypeToDtype<complex64_t> { operator Dtype() { return complex64; } };

}  // namespace mlx::core
