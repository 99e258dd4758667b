#include "conv_kernels.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "elementwise.h"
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

namespace {

// The depthwise loop over input type I and output type O (float32 or 16-bit
// floats): products and sums in float32, one rounding at the end.
template <typename I, typename O>
void depthwise_typed(const I* in, const float* wp0, const ConvGeom& g, O* out) {
  const int64_t c = g.cin;
  const int64_t taps = g.kh * g.kw;
  // Parallel over output positions: a conv1d has a single output row.
  const int64_t positions = g.n * g.oh * g.ow;
  const int64_t work = std::max<int64_t>(1, taps * c);
  parallel_for(positions, std::max<int64_t>(1, 32768 / work), [&](int64_t b, int64_t e) {
    float* row = std::is_same_v<O, float> ? nullptr : thread_scratch(c, 1);
    for (int64_t m = b; m < e; ++m) {
      const int64_t ox = m % g.ow;
      const int64_t oy = (m / g.ow) % g.oh;
      const int64_t nb = m / (g.ow * g.oh);
      float* o;
      if constexpr (std::is_same_v<O, float>) {
        o = out + m * c;
      } else {
        o = row;
      }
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
          const I* ip = in + ((nb * g.h + iy) * g.w + ix) * c;
          const float* wp = wp0 + (ky * g.kw + kx) * c;
          for (int64_t ch = 0; ch < c; ++ch) {
            o[ch] += load(ip[ch]) * wp[ch];
          }
        }
      }
      if constexpr (!std::is_same_v<O, float>) {
        O* d = out + m * c;
        for (int64_t ch = 0; ch < c; ++ch) {
          d[ch] = store<O>(o[ch]);
        }
      }
    }
  });
}

// Calls f(T{}) for a real floating type.
template <typename F>
void visit_float(mlx::core::Dtype t, F&& f) {
  if (t == mlx::core::bfloat16) {
    f(bfloat16_t{});
  } else if (t == mlx::core::float16) {
    f(float16_t{});
  } else {
    f(float{});
  }
}

}  // namespace

void conv_depthwise(const array& input, const array& weight, const ConvGeom& g, array& out) {
  const int64_t c = g.cin;
  const int64_t taps = g.kh * g.kw;
  const array w32 = contiguous_as(weight, mlx::core::float32);
  const float* wt = w32.data<float>();
  // Taps-major weight so the inner loop runs over contiguous channels.
  std::vector<float> wtt(static_cast<size_t>(taps * c));
  for (int64_t ch = 0; ch < c; ++ch) {
    for (int64_t t = 0; t < taps; ++t) {
      wtt[t * c + ch] = wt[ch * taps + t];
    }
  }
  const mlx::core::Dtype it = input.dtype();
  const array in = it == mlx::core::float32 || it == mlx::core::bfloat16 || it == mlx::core::float16
                       ? contiguous(input)
                       : contiguous_as(input, mlx::core::float32);
  visit_float(in.dtype(), [&](auto itag) {
    using I = decltype(itag);
    visit_float(out.dtype(), [&](auto otag) {
      using O = decltype(otag);
      depthwise_typed<I, O>(in.data<I>(), wtt.data(), g, out.data<O>());
    });
  });
}

}  // namespace ostrel::engine
