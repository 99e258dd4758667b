// config.json bytes through decoding and the load-time checks: any input
// decodes and passes, or fails with the decoding error or "Invalid Cohere
// config"; a configuration that passes keeps the sizes the model relies on
// and cuts audio into contiguous, non-empty segments of at most one clip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "saffrin/CohereModelConfig.h"
#include "saffrin/CohereSegmentation.h"
#include "saffrin/SaffrinError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  saffrin::CohereModelConfig config;
  try {
    config = saffrin::CohereModelConfig::decode(bytes);
  } catch (const saffrin::CohereConfigDecodingError&) {
    return 0;
  }
  try {
    config.validate();
  } catch (const saffrin::SaffrinError& e) {
    if (e.kind() != saffrin::SaffrinError::Kind::invalidConfig) std::abort();
    return 0;
  }
  const auto& p = config.preprocessor;
  const auto& e = config.encoder;
  if (p.winLength() < 1 || p.hopLength() < 1 || p.features != e.featIn || e.dModel % e.nHeads != 0 ||
      e.convKernelSize % 2 == 0 || config.overlapSamples() >= config.chunkSamples() ||
      config.chunkSamples() > INT32_MAX || config.minEnergyWindowSamples < 1 ||
      config.head.hiddenSize != config.transfDecoder.configDict.hiddenSize) {
    std::abort();
  }

  // A short clip in samples keeps the run fast; longer clips cut nothing.
  const int64_t n = std::min<int64_t>(3 * config.chunkSamples() + 7, 4096);
  std::vector<float> samples(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(data[i % size]) - 128.0f;
  const auto segments = saffrin::cohereSegmentRanges(samples, config);
  int64_t at = 0;
  for (const auto& s : segments) {
    if (s.start != at || s.end <= s.start || s.end - s.start > config.chunkSamples()) std::abort();
    at = s.end;
  }
  if (at != n) std::abort();
  return 0;
}
