#pragma once

// The prediction network of the transducer: a token embedding and a stack
// of LSTM layers that summarise the tokens emitted so far.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

#include "lumbrac/ParakeetConfig.h"
#include "nn/Embedding.h"
#include "nn/LSTM.h"
#include "nn/Module.h"

namespace lumbrac {

// (h, c), each [layers, 1, hidden].
using LSTMState = std::pair<mlx::core::array, mlx::core::array>;

class LSTMLayer : public ostrel::nn::Module {
 public:
  LSTMLayer(int inputSize, int hiddenSize, int numLayers);

  // x [1, 1, inputSize]; a missing state acts as zeros. Returns the last
  // layer's output [1, 1, hiddenSize] and the new state.
  std::pair<mlx::core::array, LSTMState> operator()(const mlx::core::array& x,
                                                    const std::optional<LSTMState>& hidden = std::nullopt);
  std::string typeName() const override { return "LSTMLayer"; }

  std::vector<std::shared_ptr<ostrel::nn::LSTM>> lstm;
  int numLayers;
  int hiddenSize;
};

class PredictNetwork : public ostrel::nn::Module {
 public:
  explicit PredictNetwork(const ParakeetConfig::DecoderConfig& config);
  std::string typeName() const override { return "PredictNetwork"; }

  int predHidden;
  // "vocab_size" rows, one more with "blank_as_pad"; the blank is never
  // looked up.
  std::shared_ptr<ostrel::nn::Embedding> embed;
  std::shared_ptr<LSTMLayer> decRNN;
};

}  // namespace lumbrac
