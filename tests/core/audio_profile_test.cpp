/*
 * Checks how raw request bytes become float samples and how a transcription's timings are
 * reported. The strict decoder throws on a leftover partial sample, while the array loader drops
 * it. The request path decodes strictly, refuses NaN and infinity as well, and turns both failures
 * into 400 handler errors. The profile is rendered in two ways: a log line with one decimal and a
 * dictionary with whole milliseconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "OstrelCore/AudioPCM.h"
#include "OstrelCore/HTTPMessage.h"
#include "OstrelCore/Profiling.h"
#include "OstrelCore/RuntimeConfig.h"

using namespace ostrel;

TEST(AudioPCM, DecodesLittleEndianFloats) {
  // Offset by one so the samples are unaligned in memory.
  const std::vector<std::uint8_t> raw{0xAA, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0xBF,
                                      0x00, 0x00, 0xC0, 0x7F, 0x00, 0x00, 0x80, 0x7F};
  const std::span<const std::uint8_t> body(raw.data() + 1, raw.size() - 1);
  // Low byte first, 00 00 80 3F reads as 0x3F800000, which is 1.0. The last two patterns are a
  // quiet NaN and positive infinity: decoding keeps them, and refusing them is the job of
  // requireFiniteSamples.
  const auto samples = decodeFloat32LEPCM(body);
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0], 1.0f);
  EXPECT_EQ(samples[1], -1.0f);
  EXPECT_TRUE(std::isnan(samples[2]));
  EXPECT_TRUE(std::isinf(samples[3]));

  const auto array = loadAudioPCM(body);
  ASSERT_EQ(array.shape(), mlx::core::Shape{4});
  EXPECT_EQ(array.dtype(), mlx::core::float32);
  EXPECT_EQ(array.data<float>()[1], -1.0f);
  EXPECT_TRUE(std::isnan(array.data<float>()[2]));
}

TEST(AudioPCM, PartialSamples) {
  const std::vector<std::uint8_t> six{0x00, 0x00, 0x80, 0x3F, 0x01, 0x02};
  try {
    decodeFloat32LEPCM(six);
    FAIL() << "decoded a partial sample";
  } catch (const HelperRuntimeError& error) {
    EXPECT_EQ(error.kind(), HelperRuntimeError::Kind::badRequest);
    EXPECT_EQ(error.description(), "expected little-endian float32 PCM bytes");
  }
  // The same six bytes hold 6 / 4 = 1 whole sample; the two bytes left over are ignored here
  // instead of refused.
  const auto one = loadAudioPCM(six);
  ASSERT_EQ(one.shape(), mlx::core::Shape{1});
  EXPECT_EQ(one.data<float>()[0], 1.0f);

  EXPECT_TRUE(decodeFloat32LEPCM({}).empty());
  // Less than one sample, whether 0 or 3 bytes, loads as an array of shape {0}, not as an error.
  for (std::size_t n : {0u, 3u}) {
    const std::vector<std::uint8_t> body(n, 0x11);
    EXPECT_EQ(loadAudioPCM(body).shape(), mlx::core::Shape{0});
  }
}

TEST(AudioPCM, NonFiniteSamplesRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float big = std::numeric_limits<float>::max();
  // Being finite is the whole condition: an empty clip, the largest magnitudes, a subnormal and
  // negative zero must pass.
  const std::vector<std::vector<float>> finite = {{}, {0.0f}, {-big, big, 1e-45f, -0.0f}};
  for (const auto& samples : finite) EXPECT_NO_THROW(requireFiniteSamples(samples)) << samples.size();

  // Anywhere in the clip, the last sample of a long one included.
  std::vector<float> longClip(16001, 0.25f);
  longClip.back() = nan;
  const std::vector<std::vector<float>> refused = {{nan}, {inf}, {-inf}, {0.5f, -nan, 0.5f}, longClip};
  for (const auto& samples : refused) {
    try {
      requireFiniteSamples(samples);
      ADD_FAILURE() << "accepted " << samples.size() << " samples";
    } catch (const HTTPHandlerError& error) {
      EXPECT_EQ(error.status, 400);
      EXPECT_EQ(error.message, "audio contains non-finite samples");
    }
  }
}

TEST(AudioPCM, RequestBodyRefusalsAreBadRequests) {
  const std::vector<std::uint8_t> one{0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(decodeRequestSamples(one), std::vector<float>{1.0f});
  EXPECT_TRUE(decodeRequestSamples({}).empty());

  const std::vector<std::uint8_t> nan{0x00, 0x00, 0xC0, 0x7F};
  // A partial sample keeps the decoder's message but arrives as an HTTPHandlerError, not as the
  // HelperRuntimeError the decoder throws when called directly.
  const std::pair<std::vector<std::uint8_t>, std::string> refused[] = {
      {{0x00, 0x00, 0x80, 0x3F, 0x01, 0x02}, "expected little-endian float32 PCM bytes"},
      {nan, "audio contains non-finite samples"},
  };
  for (const auto& [body, message] : refused) {
    try {
      decodeRequestSamples(body);
      ADD_FAILURE() << "accepted " << message;
    } catch (const HTTPHandlerError& error) {
      EXPECT_EQ(error.status, 400);
      EXPECT_EQ(error.message, message);
    }
  }
}

TEST(TranscriptionProfile, DictionaryAndLogLine) {
  const TranscriptionProfile profile{16000, 100, 13, 5, 4, 1.5, 20, 30, 51.5};
  EXPECT_EQ(profile.logLine(),
            "profile audio_samples=16000 mel_frames=100 encoder_frames=13 decode_steps=5 emitted_tokens=4 "
            "mel=1.5ms encoder=20.0ms decode=30.0ms total=51.5ms");
  // The dictionary rounds where the log line does not: 1.5 ms becomes 2 and 51.5 ms becomes 52.
  const nlohmann::json expected = {{"audio_samples", 16000}, {"mel_frames", 100}, {"encoder_frames", 13},
                                   {"decode_steps", 5},      {"emitted_tokens", 4}, {"mel_ms", 2},
                                   {"encoder_ms", 20},       {"decode_ms", 30},     {"total_ms", 52}};
  EXPECT_EQ(profile.dictionary(), expected);

  // Halves round away from zero: 12.5 gives 13, where rounding to even would give 12, and -12.5
  // gives -13.
  const std::pair<double, long long> roundings[] = {{12.5, 13}, {-12.5, -13}, {12.49, 12}, {0.5, 1}, {-0.4, 0}};
  for (const auto& [ms, rounded] : roundings) {
    TranscriptionProfile p;
    p.decodeMs = ms;
    EXPECT_EQ(p.dictionary()["decode_ms"].get<long long>(), rounded) << ms;
    // get<long long>() also converts a stored real number, so the JSON type needs a check of its
    // own.
    EXPECT_TRUE(p.dictionary()["decode_ms"].is_number_integer());
  }
}
