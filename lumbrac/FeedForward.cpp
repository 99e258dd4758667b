#include "lumbrac/FeedForward.h"

#include "nn/Activations.h"

namespace lumbrac {

FeedForward::FeedForward(int dModel, int dFF, bool useBias)
    : linear1(std::make_shared<ostrel::nn::Linear>(dModel, dFF, useBias)),
      linear2(std::make_shared<ostrel::nn::Linear>(dFF, dModel, useBias)) {
  registerModule("linear1", linear1);
  registerModule("linear2", linear2);
}

mlx::core::array FeedForward::operator()(const mlx::core::array& x) {
  return (*linear2)(ostrel::nn::silu((*linear1)(x)));
}

}  // namespace lumbrac
