/*
 * Reads safetensors files into one tensor map and applies its entries to the audio encoder and the
 * text decoder. loadCheckpoint comes first, and its map can serve both loaders. Each loader
 * selects the tensors under its own prefix, applies them module by module under names written
 * without that prefix, and ends with finishLoading. The modules must be built beforehand, because
 * the number of layers comes from them and not from the checkpoint.
 */
#include "qwen_asr/WeightLoading.h"

#include "OstrelCore/Console.h"

namespace qwen_asr {

namespace fs = std::filesystem;
using namespace vortel_common;
using namespace vortel_common::CommonWeightLoader;

namespace WeightLoader {

ostrel::nn::TensorMap loadCheckpoint(const fs::path& directory) {
  std::vector<fs::path> files = checkpointFiles(directory);
  ostrel::printLine("Found " + std::to_string(files.size()) + " safetensor files");
  // Tensors of all files go into one map without filtering, so neither loader needs to know which
  // file holds its weights.
  ostrel::nn::TensorMap all = ostrel::nn::loadSafetensors(
      files, [](const fs::path& file) { ostrel::printLine("Loading: " + file.filename().string()); });
  ostrel::printLine("Loaded " + std::to_string(all.size()) + " weight tensors from files");
  return all;
}

void applyConv2dWeights(ostrel::nn::Module& conv, const std::string& prefix, const CheckpointWeights& weights) {
  applyNamedWeights(conv, prefix, {"weight", "bias"}, weights);
}

void applyEncoderLayerWeights(AudioEncoderLayer& layer, const std::string& prefix, const CheckpointWeights& weights) {
  applyLinearWeights(*layer.selfAttn->qProj, prefix + ".self_attn.q_proj", weights);
  applyLinearWeights(*layer.selfAttn->kProj, prefix + ".self_attn.k_proj", weights);
  applyLinearWeights(*layer.selfAttn->vProj, prefix + ".self_attn.v_proj", weights);
  // The output projection is "out_proj" in the encoder but "o_proj" in the decoder, so the two
  // layer functions cannot share their names.
  applyLinearWeights(*layer.selfAttn->outProj, prefix + ".self_attn.out_proj", weights);
  applyLayerNormWeights(*layer.selfAttnLayerNorm, prefix + ".self_attn_layer_norm", weights);
  applyLayerNormWeights(*layer.finalLayerNorm, prefix + ".final_layer_norm", weights);
  applyLinearWeights(*layer.fc1, prefix + ".fc1", weights);
  applyLinearWeights(*layer.fc2, prefix + ".fc2", weights);
}

void applyQuantizedDecoderLayerWeights(QuantizedTextDecoderLayer& layer, const std::string& prefix,
                                       const CheckpointWeights& weights) {
  auto& attn = *layer.selfAttn;
  applyQuantizedLinearWeights(*attn.qProj, prefix + ".self_attn.q_proj", weights);
  applyQuantizedLinearWeights(*attn.kProj, prefix + ".self_attn.k_proj", weights);
  applyQuantizedLinearWeights(*attn.vProj, prefix + ".self_attn.v_proj", weights);
  applyQuantizedLinearWeights(*attn.oProj, prefix + ".self_attn.o_proj", weights);
  // Queries and keys have norms and values have none, just as the attention applies them.
  applyRMSNormWeights(*attn.qNorm, prefix + ".self_attn.q_norm", weights);
  applyRMSNormWeights(*attn.kNorm, prefix + ".self_attn.k_norm", weights);
  applyRMSNormWeights(*layer.inputLayerNorm, prefix + ".input_layernorm", weights);
  applyRMSNormWeights(*layer.postAttentionLayerNorm, prefix + ".post_attention_layernorm", weights);
  // The gated feed-forward block has three projections where the encoder layer has fc1 and fc2.
  applyQuantizedLinearWeights(*layer.mlp->gateProj, prefix + ".mlp.gate_proj", weights);
  applyQuantizedLinearWeights(*layer.mlp->upProj, prefix + ".mlp.up_proj", weights);
  applyQuantizedLinearWeights(*layer.mlp->downProj, prefix + ".mlp.down_proj", weights);
}

void loadWeights(Qwen3AudioEncoder& encoder, const ostrel::nn::TensorMap& checkpoint) {
  // The prefix keeps the decoder's tensors out, and the count printed next covers the selected
  // ones alone.
  const CheckpointWeights weights = CheckpointWeights::select(checkpoint, "audio_tower.");
  ostrel::printLine("Found " + std::to_string(weights.tensors.size()) + " audio_tower weights");
  applyConv2dWeights(*encoder.conv2d1, "conv2d1", weights);
  applyConv2dWeights(*encoder.conv2d2, "conv2d2", weights);
  applyConv2dWeights(*encoder.conv2d3, "conv2d3", weights);
  applyLinearWeights(*encoder.convOut, "conv_out", weights);
  applyLayerNormWeights(*encoder.lnPost, "ln_post", weights);
  applyLinearWeights(*encoder.proj1, "proj1", weights);
  applyLinearWeights(*encoder.proj2, "proj2", weights);
  for (size_t j = 0; j < encoder.layers.size(); ++j) {
    // For j = 3 the query projection is looked up as "layers.3.self_attn.q_proj" among the
    // selected tensors.
    applyEncoderLayerWeights(*encoder.layers[j], "layers." + std::to_string(j), weights);
  }
  // This must follow the last apply call, so that the encoder is finished with its weights in
  // place.
  ostrel::nn::finishLoading(encoder, false);
  ostrel::printLine("Applied weights to audio encoder (" + std::to_string(encoder.layers.size()) + " layers)");
}

void loadTextDecoderWeights(QuantizedTextModel& decoder, const ostrel::nn::TensorMap& checkpoint) {
  const CheckpointWeights weights = CheckpointWeights::select(checkpoint, "model.");
  ostrel::printLine("Found " + std::to_string(weights.tensors.size()) + " text decoder weights");
  // No separate output head is loaded: the driver scores tokens with this same embedding through
  // asLinear.
  applyQuantizedEmbeddingWeights(*decoder.embedTokens, "embed_tokens", weights);
  applyRMSNormWeights(*decoder.norm, "norm", weights);
  for (size_t j = 0; j < decoder.layers.size(); ++j) {
    // The layer names repeat those of the encoder, such as "layers.0"; the "model." selection
    // keeps the two sets apart.
    applyQuantizedDecoderLayerWeights(*decoder.layers[j], "layers." + std::to_string(j), weights);
  }
  ostrel::nn::finishLoading(decoder, false);
  ostrel::printLine("Applied weights to text decoder (" + std::to_string(decoder.layers.size()) + " layers)");
}

}  // namespace WeightLoader

}  // namespace qwen_asr
