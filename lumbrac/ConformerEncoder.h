#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

#include "lumbrac/ConformerBlock.h"
#include "lumbrac/DwStridingSubsampling.h"
#include "lumbrac/ParakeetConfig.h"
#include "lumbrac/RelPositionalEncoding.h"
#include "lumbrac/TraceFormat.h"
#include "nn/Module.h"

namespace lumbrac {

// Log-mel features to encoder frames: subsampling, relative position table,
// conformer blocks. Expects a configuration that passed
// ParakeetConfig::validate(). Set PARAKEET_DEBUG_ENCODER=1 (read at
// construction) for summary lines of the early stages on standard error.
class ConformerEncoder : public ostrel::nn::Module {
 public:
  explicit ConformerEncoder(const ParakeetConfig::EncoderConfig& config);

  // features [1, T, F] -> (frames [1, T', D] in the features' type,
  // int32 lengths [1] holding T'). Grows the position table when T' exceeds
  // its length: callers serialise calls.
  std::pair<mlx::core::array, mlx::core::array> operator()(const mlx::core::array& features);
  std::string typeName() const override { return "ConformerEncoder"; }

  // Bounds the attention score elements held at once in every block.
  void setScoreBlockElements(size_t elements);

  std::shared_ptr<RelPositionalEncoding> posEnc;  // null unless "rel_pos"
  std::shared_ptr<DwStridingSubsampling> preEncode;
  std::vector<std::shared_ptr<ConformerBlock>> layers;
  bool debugEncoder = false;
};

// debugArraySummary (TraceFormat.h) writes the encoder's summary lines.

}  // namespace lumbrac
