#pragma once

// Helpers shared by the layer implementations (not part of the API).

#include <mlx/array.h>
#include <mlx/ops.h>

namespace ostrel::nn::detail {

// Placeholder parameter: `value` broadcast to `shape` without storage of its
// own, since a checkpoint update replaces it before any real use.
inline mlx::core::array placeholder(const mlx::core::Shape& shape, float value = 0.0f,
                                    mlx::core::Dtype dtype = mlx::core::float32) {
  return mlx::core::broadcast_to(mlx::core::array(value, dtype), shape);
}

// x · wᵀ over the last axis of x, for w [out, in] and x [..., in].
// Leading axes are folded into rows so the product is one matrix multiply.
inline mlx::core::array linearProduct(const mlx::core::array& x, const mlx::core::array& w) {
  namespace mx = mlx::core;
  mx::array wt = mx::transpose(w);
  if (x.ndim() == 2) return mx::matmul(x, wt);
  mx::Shape outShape = x.shape();
  int in = x.ndim() == 0 ? 1 : x.shape(-1);
  if (!outShape.empty()) outShape.pop_back();
  outShape.push_back(w.shape(0));
  mx::array y = mx::matmul(mx::reshape(x, {-1, in}), wt);
  return mx::reshape(y, outShape);
}

}  // namespace ostrel::nn::detail
