#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <mlx/mlx.h>

namespace ostrel {

// Little-endian float32 samples; throws HelperRuntimeError::badRequest("expected
// little-endian float32 PCM bytes") when the length is not a multiple of 4.
std::vector<float> decodeFloat32LEPCM(std::span<const std::uint8_t> from);

// The whole 4-byte samples as a one-dimensional float32 array; a trailing
// partial sample is ignored. Never fails.
mlx::core::array loadAudioPCM(std::span<const std::uint8_t> from);

// A NaN or infinite sample would silently empty a whole transcript, so every
// service refuses it: throws HTTPHandlerError 400 "audio contains non-finite samples".
void requireFiniteSamples(std::span<const float> samples);

// A request body as the samples a handler transcribes: HTTPHandlerError 400
// with the decoder's message when it is not whole float32 samples, and as
// requireFiniteSamples for a NaN or infinite one.
std::vector<float> decodeRequestSamples(std::span<const std::uint8_t> body);

}  // namespace ostrel
