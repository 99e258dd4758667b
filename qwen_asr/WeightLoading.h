#pragma once

// Applies a Qwen3-ASR checkpoint: the audio encoder from the "audio_tower."
// tensors (plain), the text decoder from the "model." tensors (already
// quantized). Tensors are mapped from their files and read at first use;
// the folder is read once and both parts take their tensors from it.

#include <filesystem>
#include <string>

#include "nn/Checkpoint.h"
#include "nn/Module.h"
#include "qwen_asr/AudioEncoder.h"
#include "qwen_asr/QuantizedTextDecoder.h"
#include "vortel_common/WeightLoading.h"

namespace qwen_asr {

namespace WeightLoader {

// Every checkpoint file of the folder merged in name order, a later file
// winning a name; announces the files and the tensor count. Throws
// vortel_common::WeightLoadingError for a folder without checkpoint files
// and the reader's errors for unreadable files.
ostrel::nn::TensorMap loadCheckpoint(const std::filesystem::path& directory);

// Both throw CheckpointMismatchError for a tensor that does not fit.
void loadWeights(Qwen3AudioEncoder& encoder, const ostrel::nn::TensorMap& checkpoint);
void loadTextDecoderWeights(QuantizedTextModel& decoder, const ostrel::nn::TensorMap& checkpoint);

void applyConv2dWeights(ostrel::nn::Module& conv, const std::string& prefix,
                        const vortel_common::CheckpointWeights& weights);
void applyEncoderLayerWeights(AudioEncoderLayer& layer, const std::string& prefix,
                              const vortel_common::CheckpointWeights& weights);
void applyQuantizedDecoderLayerWeights(QuantizedTextDecoderLayer& layer, const std::string& prefix,
                                       const vortel_common::CheckpointWeights& weights);

}  // namespace WeightLoader

}  // namespace qwen_asr
