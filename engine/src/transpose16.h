#pragma once

// A 16 x 16 block of 32-bit words transposed in registers, for kernels that
// lay out rows of a matrix as its columns. AVX-512: call only where
// cpu_target() allows.

#include <immintrin.h>

#include <cstdint>

#include "cpu.h"

namespace ostrel::engine {

// r[i] lane j becomes r[j] lane i (16 x 16 words): pairs of words, then
// pairs of pairs, then the 4 x 4 grid of 128-bit quarters.
OSTREL_TARGET_AVX512 inline void transpose16x16(__m512i r[16]) {
  __m512i t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // u[4q + j], quarter L: column 4L + j of rows 4q .. 4q + 3.
  for (int q = 0; q < 4; ++q) {
    r[4 * q] = _mm512_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
    r[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
    r[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
    r[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i v0 = _mm512_shuffle_i32x4(r[j], r[4 + j], 0x44), v1 = _mm512_shuffle_i32x4(r[j], r[4 + j], 0xEE);
    const __m512i v2 = _mm512_shuffle_i32x4(r[8 + j], r[12 + j], 0x44);
    const __m512i v3 = _mm512_shuffle_i32x4(r[8 + j], r[12 + j], 0xEE);
    t[j] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    t[4 + j] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
    t[8 + j] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    t[12 + j] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
  }
  for (int i = 0; i < 16; ++i) r[i] = t[i];
}

// A 16 x 16 word block read from rows `stride` bytes apart, rows from `live`
// on read as zeros, transposed: r[j] lane c is word j of row c.
OSTREL_TARGET_AVX512 inline void load_transposed16(const void* base, int64_t stride, int64_t live, __m512i r[16]) {
  const char* p = static_cast<const char*>(base);
  for (int c = 0; c < 16; ++c) {
    r[c] = c < live ? _mm512_loadu_si512(p + c * stride) : _mm512_setzero_si512();
  }
  transpose16x16(r);
}

}  // namespace ostrel::engine
