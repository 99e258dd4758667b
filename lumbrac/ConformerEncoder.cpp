/*
 * Builds the encoder from its config and runs it: features are subsampled, given position
 * embeddings, then passed through the conformer blocks in order. The output is paired with the
 * lengths the subsampling step returned. With debugging switched on, a trace hook is handed arrays
 * from the early stages along the way.
 */
#include "lumbrac/ConformerEncoder.h"

#include <cstdlib>
#include <tuple>

#include "lumbrac/TraceFormat.h"
#include "nn/StageHook.h"

namespace lumbrac {

namespace mx = mlx::core;

ConformerEncoder::ConformerEncoder(const ParakeetConfig::EncoderConfig& config) {
  const bool bias = config.useBias();
  const char* debug = std::getenv("PARAKEET_DEBUG_ENCODER");
  // Read once at construction, and only the exact value "1" enables tracing; changing the variable
  // later does not affect this encoder.
  debugEncoder = debug != nullptr && std::string(debug) == "1";

  const int F = static_cast<int>(config.feat_in);
  const int D = static_cast<int>(config.d_model);
  const int H = static_cast<int>(config.n_heads);
  const int E = static_cast<int>(config.ff_expansion_factor);
  const int K = static_cast<int>(config.conv_kernel_size);
  const int C = static_cast<int>(config.subsampling_conv_channels);
  const int S = static_cast<int>(config.subsampling_factor);
  const int M = static_cast<int>(config.pos_emb_max_len);

  // Any other attention model leaves posEnc null, which the forward pass tests for.
  if (config.self_attention_model == "rel_pos") {
    posEnc = std::make_shared<RelPositionalEncoding>(D, M);
  }
  preEncode = std::make_shared<DwStridingSubsampling>(F, D, C, S);
  for (int64_t i = 0; i < config.n_layers; ++i) {
    layers.push_back(std::make_shared<ConformerBlock>(D, H, E, K, bias));
  }
  registerModule("posEnc", posEnc);
  registerModule("preEncode", preEncode);
  registerModule("layers", layers);
}

void ConformerEncoder::setScoreBlockElements(size_t elements) {
  // Writes the same setting into every block's attention, replacing what was there; later calls of
  // the encoder run with it.
  for (auto& layer : layers) {
    layer->selfAttn->scoreBlockElements = elements;
  }
}

std::pair<mx::array, mx::array> ConformerEncoder::operator()(const mx::array& features) {
  ArraySummaryTrace trace;
  ostrel::nn::StageHook* hook = debugEncoder ? &trace : nullptr;
  // One length covering the whole time axis: features with shape(1) of 800 give {800}, so no frame
  // is marked as padding.
  mx::array lengths = mx::array({static_cast<int32_t>(features.shape(1))}, {1});
  auto [x, outLengths] = (*preEncode)(features, lengths);
  ostrel::nn::reportStage(hook, "pre_encode", x);

  // Without a position table the blocks get a placeholder, as the model
  // description has it; validation keeps such models from loading.
  mx::array posEmb = mx::zeros({1}, mx::float32);
  if (posEnc) {
    // The encoding returns x as well as the table, and the blocks must get this x, not the
    // subsampled one.
    std::tie(x, posEmb) = (*posEnc)(x, 0);
    ostrel::nn::reportStage(hook, "pos_emb", posEmb);
  }

  for (size_t i = 0; i < layers.size(); ++i) {
    x = (*layers[i])(x, posEmb);
    // Only blocks 0 and 1 are traced, as encoder_layer_0 and encoder_layer_1, however deep the
    // encoder is.
    if (hook != nullptr && i < 2) {
      hook->stageDone("encoder_layer_" + std::to_string(i), x);
    }
  }
  return {x, outLengths};
}

}  // namespace lumbrac
