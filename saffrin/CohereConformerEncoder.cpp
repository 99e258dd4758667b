/*
 * Runs features through subsampling, scales them and obtains one relative position table, then
 * passes the states through the layers in order, each layer receiving that same table. Profiling
 * is chosen once per call and only adds stage reports around the same computation.
 */
#include "saffrin/CohereConformerEncoder.h"

#include <algorithm>
#include <optional>

#include "saffrin/CohereProfiling.h"

namespace saffrin {

namespace mx = mlx::core;

CohereConformerEncoder::CohereConformerEncoder(const CohereModelConfig& config)
    : preEncode(std::make_shared<CohereConvSubsampling>(config.encoder)),
      posEncoding(config.encoder.dModel, config.encoder.posEmbMaxLen, config.encoder.xscaling) {
  for (int64_t i = 0; i < config.encoder.nLayers; ++i) {
    layers.push_back(std::make_shared<CohereConformerLayer>(config.encoder));
  }
  registerModule("pre_encode", preEncode);
  registerModule("layers", layers);
}

std::pair<mx::array, int64_t> CohereConformerEncoder::operator()(const mx::array& features, int64_t length) {
  const bool profile = cohereEncoderProfileEnabled();
  std::optional<CohereEncoderProfile> stages;
  if (profile) stages.emplace();
  // The hook points into the local optional and stays null when profiling is off. The layers do
  // not use it: profiled() makes its own profile for each layer.
  ostrel::nn::StageHook* hook = stages ? &*stages : nullptr;
  auto [x, subsampled] = (*preEncode)(features, length);
  ostrel::nn::reportStage(hook, "pre_encode", x);
  auto [scaled, posEmb] = posEncoding(x);
  x = scaled;
  ostrel::nn::reportStage(hook, "pos_encoding", x);
  for (size_t i = 0; i < layers.size(); ++i) {
    x = profile ? layers[i]->profiled(x, posEmb, static_cast<int>(i)) : (*layers[i])(x, posEmb);
  }
  // The valid length is computed apart from the tensor. For a length of 0 it is still 1, so it is
  // capped by the frames that exist.
  return {x, std::min<int64_t>(x.shape(1), subsampled)};
}

}  // namespace saffrin
