/*
 * Builds the speech model's module tree and fits checkpoint tensors to it. The constructor
 * registers each part under the name that begins its parameters' keys; mapCheckpointKey rewrites
 * checkpoint names towards those keys, and checkpointMapping compares shapes with the current
 * parameters to reorder or drop axes where needed. sanitize runs that mapping over a whole map, so
 * both ways of loading follow one set of rules.
 */
#include "saffrin/CohereASRModel.h"

#include <unordered_map>

#include <mlx/mlx.h>

namespace saffrin {

namespace mx = mlx::core;
namespace nn = ostrel::nn;

namespace {

// The search resumes behind the inserted text, so a replacement containing the search text is not
// replaced again. The search text must not be empty, or it would match without end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

CohereClassifierMLP::CohereClassifierMLP(int hiddenSize, int numClasses)
    : layer0(std::make_shared<nn::Linear>(hiddenSize, numClasses)) {
  registerModule("layer0", layer0);
}

CohereTokenClassifierHead::CohereTokenClassifierHead(int hiddenSize, int numClasses, bool useLogSoftmax)
    : mlp(std::make_shared<CohereClassifierMLP>(hiddenSize, numClasses)), useLogSoftmax(useLogSoftmax) {
  registerModule("mlp", mlp);
}

CohereASRModel::CohereASRModel(const CohereModelConfig& config)
    : config(config),
      encoder(std::make_shared<CohereConformerEncoder>(config)),
      transfDecoder(std::make_shared<CohereTransformerDecoderWrapper>(config)),
      logSoftmaxHead(std::make_shared<CohereTokenClassifierHead>(
          static_cast<int>(config.head.hiddenSize), static_cast<int>(config.head.numClasses), config.head.logSoftmax)) {
  const int64_t D = config.encoder.dModel;
  const int64_t H = config.transfDecoder.configDict.hiddenSize;
  if (D != H) encoderDecoderProj = std::make_shared<nn::Linear>(static_cast<int>(D), static_cast<int>(H));
  registerModule("encoder", encoder);
  registerModule("transf_decoder", transfDecoder);
  registerModule("encoder_decoder_proj", encoderDecoderProj);
  registerModule("log_softmax", logSoftmaxHead);
}

// Calls the linear layer directly, so the scores are not normalised and useLogSoftmax is not
// consulted.
mx::array CohereASRModel::logits(const mx::array& decoderStates) { return (*logSoftmaxHead->mlp->layer0)(decoderStates); }

std::optional<std::string> CohereASRModel::mapCheckpointKey(const std::string& key) {
  if (key.starts_with("preprocessor.") || key.ends_with("num_batches_tracked") ||
      key.find("transf_decoder._embedding.position_embedding.") != std::string::npos ||
      key.find("transf_decoder.embedding.position_embedding.") != std::string::npos) {
    return std::nullopt;
  }
  std::string mapped = key;
  if (key.starts_with("transf_decoder._embedding.")) {
    replaceAll(mapped, "transf_decoder._embedding.", "transf_decoder.embedding.");
  } else if (key.starts_with("transf_decoder._decoder.")) {
    replaceAll(mapped, "transf_decoder._decoder.", "transf_decoder.decoder.");
  } else if (key.starts_with("encoder.pre_encode.conv.")) {
    for (const char* n : {"0", "2", "3", "5", "6"}) {
      // Folds the index into the module name, "conv.2.weight" to "conv2.weight". The dot after the
      // digit keeps "conv.20." from matching; indices not listed pass unchanged.
      replaceAll(mapped, std::string("encoder.pre_encode.conv.") + n + ".", std::string("encoder.pre_encode.conv") + n + ".");
    }
  }
  return mapped;
}

nn::TensorMapping CohereASRModel::checkpointMapping() const {
  // The shapes of the parameters as they are now, after any quantization.
  auto expected = std::make_shared<std::unordered_map<std::string, mx::Shape>>();
  for (const auto& [key, value] : parameters()) expected->emplace(key, value.shape());
  // The table is held by shared pointer because the returned function outlives this call. Its
  // shapes are fixed here, so a model quantized afterwards needs a new mapping.
  return [expected](const std::string& rawKey, const mx::array& value) -> std::optional<nn::MappedTensor> {
    std::optional<std::string> mapped = mapCheckpointKey(rawKey);
    if (!mapped) return std::nullopt;
    const std::string& key = *mapped;
    auto it = expected->find(key);
    mx::array a = value;
    const mx::Shape s = value.shape();
    if (it != expected->end() && it->second != s && key.ends_with("weight")) {
      const mx::Shape& e = it->second;
      // Kernels of width 1 can stand as plain matrices in the model: [512, 256, 1] loses its last
      // axis to fit [512, 256], and [512, 1, 256] its middle one.
      if (s.size() == 3 && (key.ends_with("pointwise_conv1.weight") || key.ends_with("pointwise_conv2.weight"))) {
        if (s[2] == 1 && mx::Shape{s[0], s[1]} == e) {
          a = mx::squeeze(value, 2);
        } else if (s[1] == 1 && mx::Shape{s[0], s[2]} == e) {
          a = mx::squeeze(value, 1);
        }
      } else if (s.size() == 3) {
        // Moves the input channels last, as MLX convolutions expect: [256, 1, 9] becomes [256, 9,
        // 1]. A shape that still would not fit stays unchanged.
        if (mx::Shape{s[0], s[2], s[1]} == e) a = mx::transpose(value, {0, 2, 1});
      } else if (s.size() == 4) {
        // Same for two-dimensional kernels: [256, 1, 3, 3] becomes [256, 3, 3, 1].
        if (mx::Shape{s[0], s[2], s[3], s[1]} == e) a = mx::transpose(value, {0, 2, 3, 1});
      }
    }
    return nn::MappedTensor{key, a};
  };
}

CheckpointMap CohereASRModel::sanitize(const CheckpointMap& weights) const {
  const nn::TensorMapping mapping = checkpointMapping();
  CheckpointMap out;
  for (const auto& [rawKey, value] : weights) {
    // Keys run in sorted order, so when two land on one name the later wins:
    // "transf_decoder.embedding.x" replaces what "transf_decoder._embedding.x" stored, as "_"
    // sorts before "e".
    if (auto mapped = mapping(rawKey, value)) out.insert_or_assign(mapped->key, mapped->value);
  }
  return out;
}

}  // namespace saffrin
