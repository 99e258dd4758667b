// Group-wise quantization: the ops' checks, shapes and types. The kernels
// live in quantized_kernels.cpp.

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal.h"
#include "mlx/ops.h"
#include "op_profile.h"
#include "quantized_kernels.h"
#include "ostrel/fused.h"

namespace ostrel::engine {
namespace {

// Fills in the defaults of the mode and refuses unsupported combinations, so later code can rely
// on a group size of at least 32 and a nonzero bit count when it divides. Affine defaults to
// groups of 64 at 4 bits, mxfp4 to groups of 32 at 4 bits.
QuantSpec resolve_spec(const char* op,
                       std::optional<int> group_size,
                       std::optional<int> bits,
                       const std::string& mode) {
  QuantSpec q;
  if (mode == "affine") {
    q.group = group_size.value_or(64);
    q.bits = bits.value_or(4);
    if (q.group != 32 && q.group != 64 && q.group != 128) {
      throw std::invalid_argument(msg(op, "The requested group size ", q.group,
                                      " is not supported. The supported group sizes are 32, 64, and 128."));
    }
    if (q.bits != 2 && q.bits != 3 && q.bits != 4 && q.bits != 5 && q.bits != 6 && q.bits != 8) {
      throw std::invalid_argument(msg(op, "The requested number of bits ", q.bits,
                                      " is not supported. The supported bits are 2, 3, 4, 5, 6 and 8."));
    }
  } else if (mode == "mxfp4") {
    q.mxfp4 = true;
    q.group = group_size.value_or(32);
    q.bits = bits.value_or(4);
    // The two settings can still be given explicitly in this mode, but only with the values they
    // default to.
    if (q.group != 32 || q.bits != 4) {
      throw std::invalid_argument(msg(op, "mxfp4 quantization requires group size 32 and 4 bits but got group size ",
                                      q.group, " and ", q.bits, " bits."));
    }
  } else {
    throw std::invalid_argument(msg(op, "Invalid quantization mode '", mode, "'."));
  }
  return q;
}

// The three types accepted for inputs, affine scales and dequantized output; float64 and complex
// types are turned away.
bool is_float(Dtype t) {
  return t == mlx::core::float32 || t == mlx::core::float16 || t == mlx::core::bfloat16;
}

// Checks the packed matrix, scales and biases against each other and returns
// the unpacked column count.
int64_t check_packed(const char* op, const array& w, const array& scales, const std::optional<array>& biases,
                     const QuantSpec& q) {
  // The packed data is counted in 32-bit words below, so the element type has to be settled before
  // any column count is derived.
  if (w.dtype() != mlx::core::uint32) {
    throw std::invalid_argument(msg(op, "The matrix should be given as a uint32 but it has type ", w.dtype(), "."));
  }
  if (w.ndim() < 2) {
    throw std::invalid_argument(msg(op, "The matrix to be dequantized must have at least 2 dimensions but it has ",
                                    w.ndim(), "."));
  }
  // The modes differ in what goes with the matrix: mxfp4 has uint8 scales and no biases, while
  // affine needs floating scales and biases of the same shape and type. Later code passes a single
  // type for both on the strength of this.
  if (q.mxfp4) {
    if (scales.dtype() != mlx::core::uint8) {
      throw std::invalid_argument(msg(op, "mxfp4 scales must be uint8 but they have type ", scales.dtype(), "."));
    }
    if (biases) {
      throw std::invalid_argument(msg(op, "mxfp4 quantization takes no biases."));
    }
  } else {
    if (!is_float(scales.dtype())) {
      throw std::invalid_argument(msg(op, "Scales must have a floating type but they have type ", scales.dtype(), "."));
    }
    if (!biases) {
      throw std::invalid_argument(msg(op, "Biases must be provided for affine quantization."));
    }
    if (biases->shape() != scales.shape()) {
      throw std::invalid_argument(msg(op, "Scales of shape ", shape_str(scales.shape()),
                                      " and biases of shape ", shape_str(biases->shape()), " must match."));
    }
    if (biases->dtype() != scales.dtype()) {
      throw std::invalid_argument(msg(op, "Scales of type ", scales.dtype(), " and biases of type ",
                                      biases->dtype(), " must match."));
    }
  }
  // The last axis holds words, so the column count follows from the bits: 16 words at 4 bits are
  // 512 / 4 = 128 columns, which in groups of 64 need 2 scales per row. At 3 bits, 6 words hold
  // exactly 64 columns, while 5 words leave a remainder and are refused.
  int64_t packed = w.shape(-1);
  int64_t cols = packed * 32 / q.bits;
  bool ok = (packed * 32) % q.bits == 0 && cols % q.group == 0 && scales.ndim() == w.ndim();
  // The leading axes are compared only once the ranks are known to agree; otherwise indexing the
  // scales' shape could run past its end.
  if (ok) {
    for (size_t d = 0; d + 1 < w.ndim(); ++d) {
      ok = ok && scales.shape()[d] == w.shape()[d];
    }
    ok = ok && scales.shape(-1) == cols / q.group;
  }
  if (!ok) {
    throw std::invalid_argument(msg(op, "Shape of scales and biases does not match the matrix given the "
                                    "quantization parameters. Provided matrix of shape ", shape_str(w.shape()),
                                    " and scales/biases of shape ", shape_str(scales.shape()),
                                    " with group_size=", q.group, " and bits=", q.bits, "."));
  }
  return cols;
}

// What check_product works out for one product: x is seen as M rows of K values and the result as
// M rows of N. The cols field is the unpacked width of the matrix, which is K or N depending on
// the transpose flag.
struct ProductShape {
  int64_t cols = 0, K = 0, N = 0, M = 0;
  Dtype out_t = mlx::core::float32;
  Shape out_shape;
  std::optional<array> trivial;  // the result when there is nothing to multiply
};

// quantized_matmul's checks, its output's shape and type, and its result when
// a side is empty.
ProductShape check_product(const array& x_in, const array& w_in, const array& scales_in,
                           const std::optional<array>& biases_in, bool transpose, const QuantSpec& q) {
  // Leading axes are allowed in x but not in the matrix, because the row count below is read from
  // its first axis alone.
  if (w_in.ndim() != 2) {
    throw std::invalid_argument(msg("quantized_matmul", "The quantized matrix must be 2-D but has shape ",
                                    shape_str(w_in.shape()), "."));
  }
  ProductShape s;
  s.cols = check_packed("quantized_matmul", w_in, scales_in, biases_in, q);
  if (!is_float(x_in.dtype())) {
    throw std::invalid_argument(msg("quantized_matmul", "Only real floating types are supported but x has type ",
                                    x_in.dtype(), "."));
  }
  if (x_in.ndim() < 1) {
    throw std::invalid_argument(msg("quantized_matmul", "The input must have at least 1 dimension."));
  }
  const int64_t w_rows = w_in.shape(0);
  // The matrix has w_rows rows of cols values. Transposed, x is matched against its columns and
  // gets one output per row; otherwise the roles swap. A matrix of 10 rows and 64 columns gives K
  // = 64 and N = 10 when transposed, and K = 10 and N = 64 when not.
  s.K = transpose ? s.cols : w_rows;
  s.N = transpose ? w_rows : s.cols;
  if (x_in.shape(-1) != s.K) {
    throw std::invalid_argument(msg("quantized_matmul", "Last dimension of first input with shape ",
                                    shape_str(x_in.shape()), " must match the inner dimension ", s.K,
                                    " of the quantized matrix of shape ", shape_str(w_in.shape()),
                                    " (transpose=", transpose ? "true" : "false", ")."));
  }
  s.out_t = promote_types(x_in.dtype(), scales_in.dtype());
  s.out_shape = x_in.shape();
  s.out_shape.back() = static_cast<mlx::core::ShapeElem>(s.N);
  // All leading axes of x fold into one row count, so shape {2, 3, 64} with K = 64 gives M = 6.
  // With K = 0 the size of x is 0 and says nothing about the rows, so they are counted from the
  // output shape; the maximum with 1 avoids dividing by a zero N.
  s.M = s.K == 0 ? static_cast<int64_t>(shape_size(s.out_shape)) / std::max<int64_t>(s.N, 1)
                 : static_cast<int64_t>(x_in.size()) / s.K;
  // An output without elements is settled first. Only after that does K = 0 mean that real output
  // elements exist, each a sum over nothing and therefore 0.
  if (s.M == 0 || s.N == 0) {
    s.trivial = empty(s.out_shape, s.out_t);
  } else if (s.K == 0) {
    // The zeros are written as float32 and then converted, so a single fill covers all output
    // types.
    array out = empty(s.out_shape, mlx::core::float32);
    std::fill(out.data<float>(), out.data<float>() + out.size(), 0.0f);
    s.trivial = contiguous_as(out, s.out_t);
  } else if (s.M > std::numeric_limits<int>::max() || s.N > std::numeric_limits<int>::max() ||
             s.K > std::numeric_limits<int>::max()) {
    // Reached only when M, N and K are all nonzero, and throws when any one of them exceeds the
    // range of an int.
    throw std::invalid_argument(msg("quantized_matmul", "Operands are too large."));
  }
  return s;
}

}  // namespace
}  // namespace ostrel::engine

namespace mlx::core {

using namespace ostrel::engine;

// Packs each row group by group and returns the words with their scales, plus biases in affine
// mode. The input is converted to float32 for the work, while its original type wt is passed to
// the kernel and used for the affine scales and biases handed back.
std::vector<array> quantize(const array& w_in, std::optional<int> group_size, std::optional<int> bits,
                            const std::string& mode, StreamOrDevice) {
  QuantSpec q = resolve_spec("quantize", group_size, bits, mode);
  if (!is_float(w_in.dtype())) {
    throw std::invalid_argument(msg("quantize", "Only real floating types can be quantized but w has type ",
                                    w_in.dtype(), "."));
  }
  if (w_in.ndim() < 2) {
    throw std::invalid_argument(msg("quantize", "The matrix to be quantized must have at least 2 dimensions but it has ",
                                    w_in.ndim(), "."));
  }
  const int64_t cols = w_in.shape(-1);
  // Groups never straddle rows, so the columns have to divide evenly. A zero-length last axis
  // passes and leads to empty outputs.
  if (cols % q.group != 0) {
    throw std::invalid_argument(msg("quantize", "The last dimension of the matrix needs to be divisible by the "
                                    "quantization group size ", q.group, ". However the provided matrix has shape ",
                                    shape_str(w_in.shape()), "."));
  }
  const Dtype wt = w_in.dtype();
  array wf = contiguous_as(w_in, float32);
  // Leading axes fold into rows: shape {2, 8, 64} is handled as 16 rows. Zero columns would divide
  // by zero, hence the separate case.
  const int64_t rows = cols == 0 ? 0 : static_cast<int64_t>(wf.size()) / cols;
  const int64_t groups = cols / q.group;
  // Divides exactly, because cols is a multiple of a group size that is itself a multiple of 32.
  // For 64 columns at 3 bits it gives 192 / 32 = 6 words.
  const int64_t words = cols * q.bits / 32;

  Shape pshape = w_in.shape();
  pshape.back() = static_cast<ShapeElem>(words);
  Shape sshape = w_in.shape();
  sshape.back() = static_cast<ShapeElem>(groups);
  array packed = empty(pshape, uint32);
  array scales_f = empty(sshape, float32);
  array biases_f = empty(sshape, float32);
  // Buffers for both kinds of scales are allocated and passed whichever mode is in use; the mode
  // decides which of them are returned.
  array scales_u8 = empty(sshape, uint8);

  quantize_rows(wf.data<float>(), rows, cols, q, wt, packed.data<uint32_t>(), scales_f.data<float>(),
                biases_f.data<float>(), scales_u8.data<uint8_t>());
  if (q.mxfp4) {
    return {packed, scales_u8};
  }
  // Scales and biases go back to the input's type, so quantizing a float16 matrix yields float16
  // scales.
  return {packed, contiguous_as(scales_f, wt), contiguous_as(biases_f, wt)};
}

array dequantize(const array& w_in, const array& scales_in, const std::optional<array>& biases_in,
                 std::optional<int> group_size, std::optional<int> bits, const std::string& mode,
                 const std::optional<array>& global_scale, std::optional<Dtype> dtype, StreamOrDevice) {
  QuantSpec q = resolve_spec("dequantize", group_size, bits, mode);
  if (global_scale) {
    throw std::invalid_argument(msg("dequantize", "A global scale is not supported."));
  }
  const int64_t cols = check_packed("dequantize", w_in, scales_in, biases_in, q);
  const Dtype st = scales_in.dtype();
  // Without a requested type, affine output follows the scales. The uint8 scales of mxfp4 are no
  // floating type, so that mode falls back to bfloat16.
  const Dtype out_t = dtype.value_or(q.mxfp4 ? bfloat16 : st);
  if (!is_float(out_t)) {
    throw std::invalid_argument(msg("dequantize", "The output type must be a floating type but got ", out_t, "."));
  }
  // The kernel gets bare pointers and no strides, so matrix, scales and biases all have to be in
  // row order first.
  array w = contiguous(w_in);
  array scales = contiguous(scales_in);
  std::optional<array> biases;
  if (biases_in) {
    biases = contiguous(*biases_in);
  }
  Shape oshape = w.shape();
  oshape.back() = static_cast<ShapeElem>(cols);
  array out = empty(oshape, out_t);
  const int64_t words = w.shape(-1);
  // Rows are counted in packed words, since w still holds words and not columns. A zero-length
  // last axis gives no rows.
  const int64_t rows = words == 0 ? 0 : static_cast<int64_t>(w.size()) / words;
  dequantize_rows(w.data<uint32_t>(), scales.data<void>(), biases ? biases->data<void>() : nullptr, scales.dtype(), q,
                  rows, cols, out.data<void>(), out_t);
  return out;
}

array quantized_matmul(array x_in, array w_in, array scales_in, std::optional<array> biases_in, bool transpose,
                       std::optional<int> group_size, std::optional<int> bits, const std::string& mode,
                       StreamOrDevice) {
  ostrel::engine::op_profile::Scope timed(ostrel::engine::op_profile::Kind::product);
  const QuantSpec q = resolve_spec("quantized_matmul", group_size, bits, mode);
  const ProductShape s = check_product(x_in, w_in, scales_in, biases_in, transpose, q);
  // Empty operands end here, before any conversion and before the kernel is called with a zero
  // size.
  if (s.trivial) {
    return *s.trivial;
  }
  // The product is computed in float32 whatever the type of x, and converted to the promoted type
  // only at the end.
  array x = contiguous_as(x_in, float32);
  array w = contiguous(w_in);
  array scales = contiguous(scales_in);
  // The contiguous arrays are kept in locals because the kernel call works on raw pointers into
  // their buffers. In mxfp4 mode this stays unset and a null pointer is passed instead.
  std::optional<array> biases;
  if (biases_in) {
    biases = contiguous(*biases_in);
  }
  array y = empty(s.out_shape, float32);
  // Two widths are passed for the matrix: s.cols counts unpacked values per row and w.shape(1)
  // packed words. The choice between N and K near the end gives the matrix's row count in either
  // orientation.
  quantized_product(x.data<float>(), s.M, w.data<uint32_t>(), scales.data<void>(),
                    biases ? biases->data<void>() : nullptr, scales.dtype(), q, s.cols, w.shape(1), transpose,
                    transpose ? s.N : s.K, y.data<float>());
  return contiguous_as(y, s.out_t);
}

}  // namespace mlx::core

namespace ostrel::fused {

using namespace ostrel::engine;

// Multiplies one x by several transposed matrices in a single kernel call when they are alike
// enough, and otherwise one at a time. Results come back in the order of the matrices either way.
std::vector<array> quantized_matmuls(const array& x_in, const std::vector<array>& w,
                                     const std::vector<array>& scales,
                                     const std::vector<std::optional<array>>& biases, std::optional<int> group_size,
                                     std::optional<int> bits, const std::string& mode) {
  if (scales.size() != w.size() || biases.size() != w.size()) {
    throw std::invalid_argument(msg("quantized_matmuls", "Each matrix needs its scales and its biases (or none)."));
  }
  // The fallback handles what the joint path cannot. It passes transpose as true, matching the
  // joint path, so both routes compute the same products.
  auto one_by_one = [&] {
    std::vector<array> out;
    out.reserve(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
      out.push_back(mlx::core::quantized_matmul(x_in, w[i], scales[i], biases[i], true, group_size, bits, mode));
    }
    return out;
  };
  // An empty list comes back as an empty result through this route. The upper limit has to hold
  // because the sets are kept in a fixed array of kMaxPackedSets entries.
  if (w.size() < 2 || w.size() > kMaxPackedSets) {
    return one_by_one();
  }
  ostrel::engine::op_profile::Scope timed(ostrel::engine::op_profile::Kind::product);
  const QuantSpec q = resolve_spec("quantized_matmul", group_size, bits, mode);
  std::vector<ProductShape> shapes;
  shapes.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    shapes.push_back(check_product(x_in, w[i], scales[i], biases[i], true, q));
    // The kernel call takes one scale type and one word count for all sets, so a matrix that
    // differs from the first, or has an empty product, sends the entire list to the fallback. No
    // output has been allocated for the joint call by then.
    if (shapes[i].trivial || scales[i].dtype() != scales[0].dtype() || w[i].shape(1) != w[0].shape(1)) {
      return one_by_one();
    }
  }
  array x = contiguous_as(x_in, mlx::core::float32);
  std::vector<array> held, ys;
  // Each matrix adds up to three entries: itself, its scales and its biases. The space has to be
  // reserved because wi and si are references into this vector and are still used after later
  // insertions; a reallocation would leave them dangling.
  held.reserve(3 * w.size());
  ys.reserve(w.size());
  std::array<PackedRows, kMaxPackedSets> sets{};
  for (size_t i = 0; i < w.size(); ++i) {
    const array& wi = held.emplace_back(contiguous(w[i]));
    const array& si = held.emplace_back(contiguous(scales[i]));
    // Stays null for a set without biases, as in mxfp4 mode.
    const void* bi = nullptr;
    if (biases[i]) {
      bi = held.emplace_back(contiguous(*biases[i])).data<void>();
    }
    array& y = ys.emplace_back(empty(shapes[i].out_shape, mlx::core::float32));
    // Pointers are stored without ownership; held and ys keep the buffers alive until the kernel
    // call is over.
    sets[i] = {wi.data<uint32_t>(), si.data<void>(), bi, shapes[i].N, y.data<float>()};
  }
  // The first set's M and cols stand for all: every check was made against the same x, whose last
  // axis equals cols in the transposed case. Only the row count N varies, and it is stored per
  // set.
  quantized_products(x.data<float>(), shapes[0].M, sets.data(), w.size(), scales[0].dtype(), q, shapes[0].cols,
                     w[0].shape(1));
  for (size_t i = 0; i < ys.size(); ++i) {
    // The kernel wrote float32, so each result is converted to the type promoted from x and its
    // scales, as in the single product.
    ys[i] = contiguous_as(ys[i], shapes[i].out_t);
  }
  return ys;
}

}  // namespace ostrel::fused
