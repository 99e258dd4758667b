/*
 * Normalisation layers that register their arrays with Module in the constructor and apply them in
 * the call operator. LayerNorm and RMSNorm hand the work to MLX's fast kernels, while BatchNorm
 * computes it from basic operations. BatchNorm is also the one with state: a forward pass in
 * training mode rewrites its running statistics, and a pass outside training reads them.
 */
#include "nn/Norm.h"

#include <numeric>
#include <vector>

#include <mlx/fast.h>
#include <mlx/ops.h>

#include "nn/Internal.h"

namespace ostrel::nn {

namespace mx = mlx::core;

LayerNorm::LayerNorm(int dimensions, float eps, bool affine, bool bias) : eps(eps) {
  if (affine) {
    weight = detail::placeholder({dimensions}, 1.0f);
    // The flag hides the member of the same name, hence this->bias. It has no effect when affine
    // is false.
    if (bias) this->bias = detail::placeholder({dimensions});
  }
  // Both are registered even when empty; the parameter walk skips them while they hold no value.
  registerParameter("weight", weight);
  registerParameter("bias", this->bias);
}

array LayerNorm::operator()(const array& x) { return mx::fast::layer_norm(x, weight, bias, eps); }

RMSNorm::RMSNorm(int dimensions, float eps) : weight(detail::placeholder({dimensions}, 1.0f)), eps(eps) {
  registerParameter("weight", weight);
}

array RMSNorm::operator()(const array& x) { return mx::fast::rms_norm(x, weight, eps); }

BatchNorm::BatchNorm(int numFeatures, float eps, float momentum, bool affine, bool trackRunningStats)
    : eps(eps), momentum(momentum) {
  if (affine) {
    weight = detail::placeholder({numFeatures}, 1.0f);
    bias = detail::placeholder({numFeatures});
  }
  if (trackRunningStats) {
    running_mean = detail::placeholder({numFeatures});
    running_var = detail::placeholder({numFeatures}, 1.0f);
  }
  registerParameter("weight", weight);
  registerParameter("bias", bias);
  registerParameter("running_mean", running_mean);
  registerParameter("running_var", running_var);
  // The running statistics are state, not trainable parameters.
  freeze(std::vector<std::string>{"running_mean", "running_var"});
}

array BatchNorm::operator()(const array& x) {
  // Both branches below assign mean and var again, so x is only a starting value.
  array mean = x;
  array var = x;
  if (!training() && running_mean && running_var) {
    mean = *running_mean;
    var = *running_var;
  } else {
    // Lists every axis but the last: four dimensions give {0, 1, 2}, leaving one value per
    // feature. The test stops the unsigned subtraction from wrapping for a scalar.
    std::vector<int> axes(x.ndim() > 0 ? x.ndim() - 1 : 0);
    std::iota(axes.begin(), axes.end(), 0);
    mean = mx::mean(x, axes);
    var = mx::mean(mx::square(mx::subtract(x, mean)), axes);
    if (training() && running_mean && running_var) {
      // With momentum 0.1, a running mean of 0 and a batch mean of 5 give 0.9 * 0 + 0.1 * 5 = 0.5.
      running_mean = (1.0f - momentum) * *running_mean + momentum * mean;
      running_var = (1.0f - momentum) * *running_var + momentum * var;
    }
  }
  // eps keeps the reciprocal root finite for a feature whose variance is zero.
  array y = mx::multiply(mx::subtract(x, mean), mx::rsqrt(var + eps));
  if (weight) y = mx::multiply(y, *weight);
  if (bias) y = mx::add(y, *bias);
  return y;
}

}  // namespace ostrel::nn
