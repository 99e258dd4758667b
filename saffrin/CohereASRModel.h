#pragma once

// The whole Cohere Transcribe module tree: conformer encoder, optional
// encoder-to-decoder projection, transformer decoder and classifier head,
// and the mapping of checkpoint names and layouts onto its parameters.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <mlx/array.h>

#include "nn/Checkpoint.h"
#include "nn/Linear.h"
#include "nn/Module.h"
#include "saffrin/CohereConformerEncoder.h"
#include "saffrin/CohereModelConfig.h"
#include "saffrin/CohereTransformerDecoder.h"

namespace saffrin {

class CohereClassifierMLP : public ostrel::nn::Module {
 public:
  CohereClassifierMLP(int hiddenSize, int numClasses);
  std::string typeName() const override { return "CohereClassifierMLP"; }
  std::shared_ptr<ostrel::nn::Linear> layer0;
};

// Decoding takes the arg-max of layer0's logits; the log-softmax flag is
// kept but changes no result.
class CohereTokenClassifierHead : public ostrel::nn::Module {
 public:
  CohereTokenClassifierHead(int hiddenSize, int numClasses, bool useLogSoftmax);
  std::string typeName() const override { return "CohereTokenClassifierHead"; }
  std::shared_ptr<CohereClassifierMLP> mlp;
  bool useLogSoftmax;
};

using CheckpointMap = std::map<std::string, mlx::core::array>;

class CohereASRModel : public ostrel::nn::Module {
 public:
  explicit CohereASRModel(const CohereModelConfig& config);
  std::string typeName() const override { return "CohereASRModel"; }

  // The model key of a checkpoint key, or nothing for a tensor that is not
  // loaded (preprocessor state, batch counters, the decoder's fixed table).
  static std::optional<std::string> mapCheckpointKey(const std::string& key);

  // Maps keys and brings 3- and 4-dimensional weights into the layouts of
  // the model's parameters as they are now (after quantization). Never
  // fails: keys and shapes that fit nothing pass through for the verified
  // update to report.
  CheckpointMap sanitize(const CheckpointMap& weights) const;
  // The same rules one entry at a time, for the checkpoint loader (which
  // also refuses two entries that land on one key).
  ostrel::nn::TensorMapping checkpointMapping() const;

  // Token logits [1, T, C] of decoder states [1, T, H].
  mlx::core::array logits(const mlx::core::array& decoderStates);

  CohereModelConfig config;
  std::shared_ptr<CohereConformerEncoder> encoder;
  std::shared_ptr<CohereTransformerDecoderWrapper> transfDecoder;
  std::shared_ptr<ostrel::nn::Linear> encoderDecoderProj;  // null when D = H
  std::shared_ptr<CohereTokenClassifierHead> logSoftmaxHead;
};

}  // namespace saffrin
