#include "lumbrac/ConformerConvolution.h"

namespace lumbrac {

using ostrel::nn::ConvolutionMember;

ConformerConvolution::ConformerConvolution(int dModel, int kernelSize, bool useBias)
    : ConformerConvolutionModule(dModel, kernelSize, useBias,
                                 {{ConvolutionMember::pointwiseConv1, "pointwiseConv1"},
                                  {ConvolutionMember::depthwiseConv, "depthwiseConv"},
                                  {ConvolutionMember::batchNorm, "batchNorm"},
                                  {ConvolutionMember::pointwiseConv2, "pointwiseConv2"}}) {}

}  // namespace lumbrac
