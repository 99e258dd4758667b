#include "lumbrac/ConformerBlock.h"

namespace lumbrac {

namespace mx = mlx::core;
using ostrel::nn::LayerNorm;

ConformerBlock::ConformerBlock(int dModel, int nHeads, int ffExpansion, int convKernelSize, bool useBias)
    : normFF1(std::make_shared<LayerNorm>(dModel, 1e-5f)),
      ff1(std::make_shared<FeedForward>(dModel, dModel * ffExpansion, useBias)),
      normSelfAtt(std::make_shared<LayerNorm>(dModel, 1e-5f)),
      selfAttn(std::make_shared<RelPositionMultiHeadAttention>(nHeads, dModel, useBias)),
      normConv(std::make_shared<LayerNorm>(dModel, 1e-5f)),
      conv(std::make_shared<ConformerConvolution>(dModel, convKernelSize, useBias)),
      normFF2(std::make_shared<LayerNorm>(dModel, 1e-5f)),
      ff2(std::make_shared<FeedForward>(dModel, dModel * ffExpansion, useBias)),
      normOut(std::make_shared<LayerNorm>(dModel, 1e-5f)) {
  registerModule("normFF1", normFF1);
  registerModule("ff1", ff1);
  registerModule("normSelfAtt", normSelfAtt);
  registerModule("selfAttn", selfAttn);
  registerModule("normConv", normConv);
  registerModule("conv", conv);
  registerModule("normFF2", normFF2);
  registerModule("ff2", ff2);
  registerModule("normOut", normOut);
}

mx::array ConformerBlock::operator()(const mx::array& input, const mx::array& posEmb) {
  mx::array x = input + 0.5f * (*ff1)((*normFF1)(input));
  mx::array y = (*normSelfAtt)(x);
  x = x + (*selfAttn)(y, y, y, posEmb);
  x = x + (*conv)((*normConv)(x));
  x = x + 0.5f * (*ff2)((*normFF2)(x));
  return (*normOut)(x);
}

}  // namespace lumbrac
