/*
 * Sets up the embedding and the LSTM stack of the prediction network and runs the stack. LSTMLayer
 * holds no recurrent state between calls: the caller passes in the previous (h, c) and gets the
 * new pair back, so a proposed state can be dropped by not passing it on.
 */
#include "lumbrac/PredictNetwork.h"

namespace lumbrac {

namespace mx = mlx::core;

LSTMLayer::LSTMLayer(int inputSize, int hiddenSize, int numLayers)
    : numLayers(numLayers), hiddenSize(hiddenSize) {
  for (int n = 0; n < numLayers; ++n) {
    lstm.push_back(std::make_shared<ostrel::nn::LSTM>(n == 0 ? inputSize : hiddenSize, hiddenSize, true));
  }
  registerModule("lstm", lstm);
}

std::pair<mx::array, LSTMState> LSTMLayer::operator()(const mx::array& input,
                                                     const std::optional<LSTMState>& hidden) {
  // Axis 0 of the input is the time axis, while the layers step along the second to last, hence
  // this swap and the one that undoes it below.
  mx::array x = mx::swapaxes(input, 0, 1);
  std::vector<mx::array> hs;
  std::vector<mx::array> cs;
  hs.reserve(lstm.size());
  cs.reserve(lstm.size());
  for (size_t n = 0; n < lstm.size(); ++n) {
    std::optional<mx::array> h0;
    std::optional<mx::array> c0;
    if (hidden) {
      // Taking one index drops the layer axis, [layers, 1, hidden] to [1, hidden]; the stack in
      // the return value restores it.
      h0 = mx::take(hidden->first, static_cast<int>(n), 0);
      c0 = mx::take(hidden->second, static_cast<int>(n), 0);
    }
    auto [allH, allC] = (*lstm[n])(x, h0, c0);
    x = allH;
    // The final state is the last position along the recurrence axis.
    int last = allH.shape(-2) - 1;
    hs.push_back(mx::take(allH, last, -2));
    cs.push_back(mx::take(allC, last, -2));
  }
  mx::array out = mx::swapaxes(x, 0, 1);
  return {out, LSTMState{mx::stack(hs, 0), mx::stack(cs, 0)}};
}

PredictNetwork::PredictNetwork(const ParakeetConfig::DecoderConfig& config)
    : predHidden(static_cast<int>(config.prednet.pred_hidden)) {
  // A vocab_size of 1024 gives 1025 rows with blank_as_pad, else 1024.
  int rows = static_cast<int>(config.vocab_size + (config.blank_as_pad ? 1 : 0));
  embed = std::make_shared<ostrel::nn::Embedding>(rows, predHidden);
  decRNN = std::make_shared<LSTMLayer>(predHidden, predHidden,
                                       static_cast<int>(config.prednet.pred_rnn_layers));
  registerModule("embed", embed);
  registerModule("decRNN", decRNN);
}

}  // namespace lumbrac
