#include "conv_kernels.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gemm.h"
#include "internal.h"

namespace ostrel::engine {

namespace {

// Row r of `cols` is output position m0 + r (flattened over batch, oh, ow);
// its columns run over (kh, kw, channel) like the weight's last three axes,
// for the channels [c0, c0 + g.cg).
void im2col_rows(const float* in, const ConvGeom& g, int64_t c0, int64_t m0, int64_t m1, float* cols) {
  const int64_t kdim = g.kh * g.kw * g.cg;
  for (int64_t m = m0; m < m1; ++m) {
    int64_t ox = m % g.ow;
    int64_t t = m / g.ow;
    int64_t oy = t % g.oh;
    int64_t nb = t / g.oh;
    float* dst = cols + (m - m0) * kdim;
    for (int64_t ky = 0; ky < g.kh; ++ky) {
      int64_t iy = oy * g.sh - g.ph + ky * g.dh;
      for (int64_t kx = 0; kx < g.kw; ++kx) {
        int64_t ix = ox * g.sw - g.pw + kx * g.dw;
        float* d = dst + (ky * g.kw + kx) * g.cg;
        if (iy < 0 || iy >= g.h || ix < 0 || ix >= g.w) {
          std::memset(d, 0, sizeof(float) * g.cg);
        } else {
          std::memcpy(d, in + ((nb * g.h + iy) * g.w + ix) * g.cin + c0, sizeof(float) * g.cg);
        }
      }
    }
  }
}

}  // namespace

// Output [M, cout] for M = n * oh * ow positions; `out` is float32.
void conv_gemm(const float* in, const float* wt, const ConvGeom& g, float* out) {
  const int64_t m_total = g.n * g.oh * g.ow;
  const int64_t cog = g.cout / g.groups;
  const int64_t kdim = g.kh * g.kw * g.cg;
  if (g.groups == 1 && g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.ph == 0 && g.pw == 0) {
    // The input rows already are the im2col matrix.
    sgemm(false, true, m_total, g.cout, g.cin, 1.f, in, g.cin, wt, kdim, 0.f, out, g.cout);
    return;
  }
  // Tiles of output positions, several per thread: each builds its im2col
  // rows in the thread's own buffer and multiplies them there.
  const int64_t threads = num_threads();
  const int64_t want = kPiecesPerThread * threads;
  const int64_t tile = std::clamp<int64_t>((m_total + want - 1) / want, 16, 256);
  const int64_t tiles = (m_total + tile - 1) / tile;
  parallel_for(tiles * g.groups, 1, [&](int64_t b, int64_t e) {
    float* cols = thread_scratch(tile * kdim, 1);
    for (int64_t w = b; w < e; ++w) {
      const int64_t grp = w % g.groups;
      const int64_t m0 = (w / g.groups) * tile;
      const int64_t m1 = std::min(m_total, m0 + tile);
      im2col_rows(in, g, grp * g.cg, m0, m1, cols);
      sgemm_tile(false, true, m1 - m0, cog, kdim, 1.f, cols, kdim, wt + grp * cog * kdim, kdim, 0.f,
                                 out + m0 * g.cout + grp * cog, g.cout);
    }
  });
}

// groups == cin == cout: each channel convolves with its own kernel.
void conv_depthwise(const float* in, const float* wt, const ConvGeom& g, float* out) {
  const int64_t c = g.cin;
  const int64_t taps = g.kh * g.kw;
  // Taps-major weight so the inner loop runs over contiguous channels.
  std::vector<float> wtt(static_cast<size_t>(taps * c));
  for (int64_t ch = 0; ch < c; ++ch) {
    for (int64_t t = 0; t < taps; ++t) {
      wtt[t * c + ch] = wt[ch * taps + t];
    }
  }
  const float* wp0 = wtt.data();
  // Parallel over output positions: a conv1d has a single output row.
  const int64_t positions = g.n * g.oh * g.ow;
  const int64_t work = std::max<int64_t>(1, taps * c);
  parallel_for(positions, std::max<int64_t>(1, 32768 / work), [&](int64_t b, int64_t e) {
    for (int64_t m = b; m < e; ++m) {
      const int64_t ox = m % g.ow;
      const int64_t oy = (m / g.ow) % g.oh;
      const int64_t nb = m / (g.ow * g.oh);
      float* o = out + m * c;
      for (int64_t ch = 0; ch < c; ++ch) {
        o[ch] = 0.f;
      }
      for (int64_t ky = 0; ky < g.kh; ++ky) {
        const int64_t iy = oy * g.sh - g.ph + ky * g.dh;
        if (iy < 0 || iy >= g.h) {
          continue;
        }
        for (int64_t kx = 0; kx < g.kw; ++kx) {
          const int64_t ix = ox * g.sw - g.pw + kx * g.dw;
          if (ix < 0 || ix >= g.w) {
            continue;
          }
          const float* ip = in + ((nb * g.h + iy) * g.w + ix) * c;
          const float* wp = wp0 + (ky * g.kw + kx) * c;
          for (int64_t ch = 0; ch < c; ++ch) {
            o[ch] += ip[ch] * wp[ch];
          }
        }
      }
    }
  });
}

}  // namespace ostrel::engine
