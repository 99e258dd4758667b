#pragma once

// The core of the branch-free float32 e^x shared by the element-wise kernels
// and the attention softmax; each caller keeps its own range handling.

namespace ostrel::engine {

// r = x - n ln 2 with ln 2 split in two (Cody-Waite), so r keeps full
// precision for the polynomial.
inline float exp_reduce(float x, float n) {
  float r = x - n * 0.693359375f;
  return r - n * -2.12194440e-4f;
}

// p(r) with e^r ~= 1 + r + p(r) r^2 on |r| <= ln 2 / 2 (degree 6 overall).
inline float exp_poly(float r) {
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  return p;
}

}  // namespace ostrel::engine
