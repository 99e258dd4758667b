#pragma once

// The conformer encoder: subsampling, relative position table, layers.
// Batch 1, no padding mask: every frame takes part in attention.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <mlx/array.h>

#include "nn/Module.h"
#include "saffrin/CohereConformerLayer.h"
#include "saffrin/CohereConvSubsampling.h"
#include "saffrin/CohereModelConfig.h"
#include "saffrin/CohereRelPositionalEncoding.h"

namespace saffrin {

class CohereConformerEncoder : public ostrel::nn::Module {
 public:
  explicit CohereConformerEncoder(const CohereModelConfig& config);

  // features [1, T, F] and the valid frame count -> states [1, T', D] and
  // min(T', valid length after subsampling).
  std::pair<mlx::core::array, int64_t> operator()(const mlx::core::array& features, int64_t length);
  std::string typeName() const override { return "CohereConformerEncoder"; }

  std::shared_ptr<CohereConvSubsampling> preEncode;
  std::vector<std::shared_ptr<CohereConformerLayer>> layers;
  CohereRelPositionalEncoding posEncoding;
};

}  // namespace saffrin
