// Channels-last convolution. Everything is computed in float32; conv1d is a
// conv2d with a height of one.
//
// Three kernels:
//  - dense (one group): im2col tiles times the weight through the product kernels, or
//    the input itself when the kernel is 1x1 without stride or padding;
//  - depthwise (groups == Cin == Cout): a direct loop vectorised over channels;
//  - any other grouping: im2col tiles and one sgemm per group.

#include <algorithm>
#include <cstring>
#include <vector>

#include "gemm.h"
#include "internal.h"
#include "mlx/ops.h"

namespace mlx::core {

namespace {

using ostrel::engine::contiguous_as;
using ostrel::engine::empty;
using ostrel::engine::msg;
using ostrel::engine::parallel_for;
using ostrel::engine::shape_str;

struct ConvGeom {
  int64_t n, h, w, cin;        // input
  int64_t cout, kh, kw, cg;    // weight; cg = input channels per group
  int64_t sh, sw, ph, pw, dh, dw;
  int64_t groups;
  int64_t oh, ow;              // output
};

int64_t out_len(int64_t in, int64_t k, int64_t s, int64_t p, int64_t d) {
  int64_t span = in + 2 * p - d * (k - 1) - 1;
  return span < 0 ? 0 : span / s + 1;
}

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

// Output [M, cout] for M = n * oh * ow positions; `out` is float32.
void conv_gemm(const float* in, const float* wt, const ConvGeom& g, float* out) {
  const int64_t m_total = g.n * g.oh * g.ow;
  const int64_t cog = g.cout / g.groups;
  const int64_t kdim = g.kh * g.kw * g.cg;
  if (g.groups == 1 && g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.ph == 0 && g.pw == 0) {
    // The input rows already are the im2col matrix.
    ostrel::engine::sgemm(false, true, m_total, g.cout, g.cin, 1.f, in, g.cin, wt, kdim, 0.f, out, g.cout);
    return;
  }
  // Tiles of output positions, several per thread: each builds its im2col
  // rows in the thread's own buffer and multiplies them there.
  const int64_t threads = ostrel::engine::num_threads();
  const int64_t want = ostrel::engine::kPiecesPerThread * threads;
  const int64_t tile = std::clamp<int64_t>((m_total + want - 1) / want, 16, 256);
  const int64_t tiles = (m_total + tile - 1) / tile;
  ostrel::engine::parallel_for(tiles * g.groups, 1, [&](int64_t b, int64_t e) {
    float* cols = ostrel::engine::thread_scratch(tile * kdim, 1);
    for (int64_t w = b; w < e; ++w) {
      const int64_t grp = w % g.groups;
      const int64_t m0 = (w / g.groups) * tile;
      const int64_t m1 = std::min(m_total, m0 + tile);
      im2col_rows(in, g, grp * g.cg, m0, m1, cols);
      ostrel::engine::sgemm_tile(false, true, m1 - m0, cog, kdim, 1.f, cols, kdim, wt + grp * cog * kdim, kdim, 0.f,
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

array conv_impl(const char* op,
                const array& input,
                const array& weight,
                int rank,
                std::pair<int, int> stride,
                std::pair<int, int> padding,
                std::pair<int, int> dilation,
                int groups) {
  const size_t nd = static_cast<size_t>(rank) + 2;
  if (input.ndim() != nd) {
    throw std::invalid_argument(msg(op, "Expected input to have ", nd, " dimensions, got shape ",
                                    shape_str(input.shape()), "."));
  }
  if (weight.ndim() != nd) {
    throw std::invalid_argument(msg(op, "Expected weight to have ", nd, " dimensions, got shape ",
                                    shape_str(weight.shape()), "."));
  }
  Dtype out_type = promote_types(input.dtype(), weight.dtype());
  if (!issubdtype(out_type, floating)) {
    throw std::invalid_argument(msg(op, "Only real floating types are supported, got ", out_type, "."));
  }
  if (stride.first < 1 || stride.second < 1) {
    throw std::invalid_argument(msg(op, "Stride must be positive."));
  }
  if (dilation.first < 1 || dilation.second < 1) {
    throw std::invalid_argument(msg(op, "Dilation must be positive."));
  }
  if (padding.first < 0 || padding.second < 0) {
    throw std::invalid_argument(msg(op, "Padding must be non-negative."));
  }
  if (groups < 1) {
    throw std::invalid_argument(msg(op, "Groups must be positive, got ", groups, "."));
  }

  ConvGeom g{};
  const Shape& is = input.shape();
  const Shape& ws = weight.shape();
  g.n = is[0];
  g.h = rank == 2 ? is[1] : 1;
  g.w = is[nd - 2];
  g.cin = is[nd - 1];
  g.cout = ws[0];
  g.kh = rank == 2 ? ws[1] : 1;
  g.kw = ws[nd - 2];
  g.cg = ws[nd - 1];
  g.sh = rank == 2 ? stride.first : 1;
  g.sw = rank == 2 ? stride.second : stride.first;
  g.ph = rank == 2 ? padding.first : 0;
  g.pw = rank == 2 ? padding.second : padding.first;
  g.dh = rank == 2 ? dilation.first : 1;
  g.dw = rank == 2 ? dilation.second : dilation.first;
  g.groups = groups;

  if (g.cin % groups != 0) {
    throw std::invalid_argument(msg(op, "The number of input channels (", g.cin,
                                    ") must be divisible by the number of groups (", groups, ")."));
  }
  if (g.cout % groups != 0) {
    throw std::invalid_argument(msg(op, "The number of output channels (", g.cout,
                                    ") must be divisible by the number of groups (", groups, ")."));
  }
  if (g.cg * groups != g.cin) {
    throw std::invalid_argument(msg(op, "Expected weight with ", g.cin / groups,
                                    " input channels per group for input with shape ", shape_str(is),
                                    " and groups ", groups, ", got weight with shape ", shape_str(ws), "."));
  }
  if (g.kh < 1 || g.kw < 1 || g.cout < 1) {
    throw std::invalid_argument(msg(op, "Weight must be non-empty, got shape ", shape_str(ws), "."));
  }
  if (g.kh * g.kw * g.cg > INT32_MAX) {
    throw std::invalid_argument(msg(op, "Weight with shape ", shape_str(ws), " is too large."));
  }
  g.oh = out_len(g.h, g.kh, g.sh, g.ph, g.dh);
  g.ow = out_len(g.w, g.kw, g.sw, g.pw, g.dw);
  if (g.oh < 1 || g.ow < 1) {
    throw std::invalid_argument(msg(op, "The kernel (", shape_str(ws), ") with the given dilation and padding "
                                    "does not fit the input with shape ", shape_str(is), "."));
  }

  if (g.oh > INT32_MAX || g.ow > INT32_MAX) {
    throw std::invalid_argument(msg(op, "Output of the convolution is too large."));
  }
  Shape out_shape = rank == 2 ? Shape{is[0], static_cast<ShapeElem>(g.oh), static_cast<ShapeElem>(g.ow),
                                      static_cast<ShapeElem>(g.cout)}
                              : Shape{is[0], static_cast<ShapeElem>(g.ow), static_cast<ShapeElem>(g.cout)};
  array out32 = empty(out_shape, float32);
  if (out32.size() == 0) {
    return out_type == float32 ? out32 : empty(out_shape, out_type);
  }
  array in32 = contiguous_as(input, float32);
  array wt32 = contiguous_as(weight, float32);
  const float* in = in32.data<float>();
  const float* wt = wt32.data<float>();
  float* out = out32.data<float>();

  if (groups > 1 && groups == g.cin && g.cout == g.cin) {
    conv_depthwise(in, wt, g, out);
  } else {
    conv_gemm(in, wt, g, out);
  }

  if (out_type == float32) {
    return out32;
  }
  array res = empty(out_shape, out_type);
  const size_t total = res.size();
  const size_t isz = out_type.size;
  auto* dst = static_cast<char*>(static_cast<void*>(res.data<uint8_t>()));
  parallel_for(static_cast<int64_t>(total), 1 << 16, [&](int64_t b, int64_t e) {
    ostrel::engine::convert(out + b, float32, dst + b * isz, out_type, static_cast<size_t>(e - b));
  });
  return res;
}

}  // namespace

array conv1d(const array& input,
             const array& weight,
             int stride,
             int padding,
             int dilation,
             int groups,
             StreamOrDevice) {
  return conv_impl("conv1d", input, weight, 1, {stride, 1}, {padding, 0}, {dilation, 1}, groups);
}

array conv2d(const array& input,
             const array& weight,
             const std::pair<int, int>& stride,
             const std::pair<int, int>& padding,
             const std::pair<int, int>& dilation,
             int groups,
             StreamOrDevice) {
  return conv_impl("conv2d", input, weight, 2, stride, padding, dilation, groups);
}

}  // namespace mlx::core
