#pragma once

#include <string>

#include "nn/Conformer.h"

namespace lumbrac {

// linear2(SiLU(linear1(x))): D -> dFF -> D.
class FeedForward : public ostrel::nn::ConformerFeedForward {
 public:
  FeedForward(int dModel, int dFF, bool useBias);
  std::string typeName() const override { return "FeedForward"; }
};

}  // namespace lumbrac
