/*
 * Implements 1-D and 2-D convolution layers over channels-last arrays. Constructors size
 * placeholder weights and register them; the calls pass the stored settings to MLX and add the
 * bias if there is one.
 */
#include "nn/Conv.h"

#include <mlx/ops.h>

#include "nn/Internal.h"

namespace ostrel::nn {

namespace mx = mlx::core;

// Each filter sees only its group's channels: 512 inputs in 512 groups give a last weight axis of
// 1. The groups > 0 test avoids dividing by zero.
Conv1d::Conv1d(int inChannels, int outChannels, int kernelSize, int stride, int padding, int dilation, int groups,
               bool bias)
    : weight(detail::placeholder({outChannels, kernelSize, groups > 0 ? inChannels / groups : inChannels})),
      stride(stride),
      padding(padding),
      dilation(dilation),
      groups(groups) {
  // The parameter hides the member of the same name, hence this->bias; without a bias the member
  // stays empty.
  if (bias) this->bias = detail::placeholder({outChannels});
  registerParameter("weight", weight);
  registerParameter("bias", this->bias);
}

array Conv1d::operator()(const array& x) {
  array y = mx::conv1d(x, weight, stride, padding, dilation, groups);
  return bias ? mx::add(y, *bias) : y;
}

Conv2d::Conv2d(int inChannels, int outChannels, Pair kernelSize, Pair stride, Pair padding, Pair dilation,
               int groups, bool bias)
    : weight(detail::placeholder(
          {outChannels, kernelSize.first, kernelSize.second, groups > 0 ? inChannels / groups : inChannels})),
      stride(stride),
      padding(padding),
      dilation(dilation),
      groups(groups) {
  if (bias) this->bias = detail::placeholder({outChannels});
  registerParameter("weight", weight);
  registerParameter("bias", this->bias);
}

// Repeats each number for height and width, then delegates, so registration happens once.
Conv2d::Conv2d(int inChannels, int outChannels, int kernelSize, int stride, int padding, int dilation, int groups,
               bool bias)
    : Conv2d(inChannels, outChannels, Pair{kernelSize, kernelSize}, Pair{stride, stride}, Pair{padding, padding},
             Pair{dilation, dilation}, groups, bias) {}

array Conv2d::operator()(const array& x) {
  array y = mx::conv2d(x, weight, stride, padding, dilation, groups);
  return bias ? mx::add(y, *bias) : y;
}

}  // namespace ostrel::nn
