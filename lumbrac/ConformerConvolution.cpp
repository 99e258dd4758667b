#include "lumbrac/ConformerConvolution.h"

namespace lumbrac {

// Keys are the members' names.
ConformerConvolution::ConformerConvolution(int dModel, int kernelSize, bool useBias)
    : ConformerConvolutionModule(dModel, kernelSize, useBias, ostrel::nn::kConvolutionMemberNames) {}

}  // namespace lumbrac
