#include "lumbrac/ConformerConvolution.h"

#include "nn/Activations.h"
#include "nn/GLU.h"

namespace lumbrac {

namespace mx = mlx::core;

ConformerConvolution::ConformerConvolution(int dModel, int kernelSize, bool useBias)
    : pointwiseConv1(std::make_shared<ostrel::nn::Conv1d>(dModel, 2 * dModel, 1, 1, 0, 1, 1, useBias)),
      depthwiseConv(std::make_shared<ostrel::nn::Conv1d>(dModel, dModel, kernelSize, 1, (kernelSize - 1) / 2, 1,
                                                         dModel, useBias)),
      batchNorm(std::make_shared<ostrel::nn::BatchNorm>(dModel, 1e-5f, 0.1f, true, true)),
      pointwiseConv2(std::make_shared<ostrel::nn::Conv1d>(dModel, dModel, 1, 1, 0, 1, 1, useBias)) {
  registerModule("pointwiseConv1", pointwiseConv1);
  registerModule("depthwiseConv", depthwiseConv);
  registerModule("batchNorm", batchNorm);
  registerModule("pointwiseConv2", pointwiseConv2);
}

mx::array ConformerConvolution::operator()(const mx::array& x) {
  mx::array y = (*pointwiseConv1)(x);
  y = ostrel::nn::glu(y, -1);
  y = (*depthwiseConv)(y);
  y = (*batchNorm)(y);
  y = ostrel::nn::silu(y);
  return (*pointwiseConv2)(y);
}

}  // namespace lumbrac
