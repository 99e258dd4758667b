/*
 * Turns raw little-endian float32 bytes into samples. Both decoders run the same assembling loop
 * and differ in how they treat a length that is not a multiple of 4: one throws, the other drops
 * the remainder. A request body takes the strict path and then the finiteness check.
 */
#include "OstrelCore/AudioPCM.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "OstrelCore/HTTPMessage.h"
#include "OstrelCore/RuntimeConfig.h"

namespace ostrel {

namespace {

// The body need not be aligned, so samples are assembled byte by byte.
void readSamples(const std::uint8_t* bytes, std::size_t count, float* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = bytes + 4 * i;
    // The shifts fix the byte order whatever the host's: 00 00 80 3F becomes 0x3F800000, which is
    // 1.0f.
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                               (static_cast<std::uint32_t>(p[2]) << 16) |
                               (static_cast<std::uint32_t>(p[3]) << 24);
    out[i] = std::bit_cast<float>(bits);
  }
}

}  // namespace

std::vector<float> decodeFloat32LEPCM(std::span<const std::uint8_t> from) {
  if (from.size() % 4 != 0) {
    throw HelperRuntimeError::badRequest("expected little-endian float32 PCM bytes");
  }
  std::vector<float> samples(from.size() / 4);
  readSamples(from.data(), samples.size(), samples.data());
  return samples;
}

mlx::core::array loadAudioPCM(std::span<const std::uint8_t> from) {
  // Integer division drops the partial sample: 10 bytes give 2 samples, and the last 2 bytes are
  // not read.
  std::vector<float> samples(from.size() / 4);
  readSamples(from.data(), samples.size(), samples.data());
  return mlx::core::array(samples.data(), {static_cast<mlx::core::ShapeElem>(samples.size())},
                          mlx::core::float32);
}

void requireFiniteSamples(std::span<const float> samples) {
  bool finite = true;
  for (float s : samples) finite &= std::isfinite(s);
  if (!finite) throw HTTPHandlerError(400, "audio contains non-finite samples");
}

std::vector<float> decodeRequestSamples(std::span<const std::uint8_t> body) {
  std::vector<float> samples;
  try {
    samples = decodeFloat32LEPCM(body);
  } catch (const HelperRuntimeError& e) {
    // Rethrown as the handler's own error type so that the status 400 travels with the decoder's
    // text.
    throw HTTPHandlerError(400, e.description());
  }
  requireFiniteSamples(samples);
  return samples;
}

}  // namespace ostrel
