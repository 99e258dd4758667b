#pragma once

// Where long audio is cut: contiguous segments no longer than the clip
// length, each but the last ending at the quietest window (smallest RMS)
// of the last overlap_chunk_second seconds of its nominal clip.

#include <cstdint>
#include <span>
#include <vector>

#include "saffrin/CohereModelConfig.h"

namespace saffrin {

// Samples [start, end) of one segment.
struct CohereSegmentRange {
  int64_t start = 0;
  int64_t end = 0;

  bool operator==(const CohereSegmentRange&) const = default;
};

// The segments of the samples at the configuration's top-level sample rate,
// in order, covering every sample once. Audio of at most
// max(max_audio_clip_s - overlap_chunk_second, 0) seconds, or not longer
// than one clip, is one segment (an empty list gives one empty segment).
// Expects a configuration that passed CohereModelConfig::validate().
std::vector<CohereSegmentRange> cohereSegmentRanges(std::span<const float> samples, const CohereModelConfig& config);

}  // namespace saffrin
