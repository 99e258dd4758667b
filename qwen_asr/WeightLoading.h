#pragma once

// Applies a Qwen3-ASR checkpoint: the audio encoder from the "audio_tower."
// tensors (plain), the text decoder from the "model." tensors (already
// quantized). Tensors are mapped from their files and read at first use.

#include <filesystem>
#include <string>

#include "nn/Module.h"
#include "qwen_asr/AudioEncoder.h"
#include "qwen_asr/QuantizedTextDecoder.h"
#include "vortel_common/WeightLoading.h"

namespace qwen_asr {

namespace WeightLoader {

// Both throw vortel_common::WeightLoadingError for a folder without
// checkpoint files, CheckpointMismatchError for a tensor that does not fit,
// and the reader's errors for unreadable files.
void loadWeights(Qwen3AudioEncoder& encoder, const std::filesystem::path& directory);
void loadTextDecoderWeights(QuantizedTextModel& decoder, const std::filesystem::path& directory);

void applyConv2dWeights(ostrel::nn::Module& conv, const std::string& prefix,
                        const vortel_common::CheckpointWeights& weights);
void applyEncoderLayerWeights(AudioEncoderLayer& layer, const std::string& prefix,
                              const vortel_common::CheckpointWeights& weights);
void applyQuantizedDecoderLayerWeights(QuantizedTextDecoderLayer& layer, const std::string& prefix,
                                       const vortel_common::CheckpointWeights& weights);

}  // namespace WeightLoader

}  // namespace qwen_asr
