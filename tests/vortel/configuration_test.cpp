/*
 * Pins the preset values of the model configurations and their conversion to and from JSON. The
 * first test checks the presets against fixed numbers and against each other. The second writes a
 * configuration, reads it back and compares whole records, including optional parts that are
 * absent. The third damages one valid document in many ways and checks that the error names the
 * full dotted path of the offending key.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OstrelCore/JSONConfigReader.h"
#include "qwen_asr/Configuration.h"

using namespace qwen_asr;
using nlohmann::json;

TEST(Configuration, PresetsDescribeTheShippedModels) {
  // The default head size differs from the 128 of the presets, so a preset that forgot to set it
  // would fail in the loop below.
  EXPECT_EQ(TextDecoderConfig().headDim, 64);
  for (const TextDecoderConfig* c : {&TextDecoderConfig::small, &TextDecoderConfig::small8bit,
                                     &TextDecoderConfig::large, &TextDecoderConfig::large8bit}) {
    EXPECT_EQ(c->headDim, 128);
    EXPECT_EQ(c->vocabSize, 151936);
    EXPECT_EQ(c->numLayers, 28);
    EXPECT_EQ(c->numHeads, 16);
    EXPECT_EQ(c->numKVHeads, 8);
    EXPECT_EQ(c->groupSize, 64);
    EXPECT_FALSE(c->ropeScaling.has_value());
    EXPECT_TRUE(c->tieWordEmbeddings);
  }
  EXPECT_EQ(TextDecoderConfig::small.hiddenSize, 1024);
  EXPECT_EQ(TextDecoderConfig::small.intermediateSize, 3072);
  EXPECT_EQ(TextDecoderConfig::large.hiddenSize, 2048);
  EXPECT_EQ(TextDecoderConfig::large.intermediateSize, 6144);

  // The 8-bit presets differ from their 4-bit twins in the width alone.
  TextDecoderConfig small8 = TextDecoderConfig::small8bit;
  TextDecoderConfig large8 = TextDecoderConfig::large8bit;
  EXPECT_EQ(small8.bits, 8);
  EXPECT_EQ(large8.bits, 8);
  EXPECT_EQ(TextDecoderConfig::small.bits, 4);
  // Once the width is set back on these copies, comparing whole records shows that no other field
  // differs, including fields added later that take part in the comparison.
  small8.bits = 4;
  large8.bits = 4;
  EXPECT_EQ(small8, TextDecoderConfig::small);
  EXPECT_EQ(large8, TextDecoderConfig::large);

  EXPECT_EQ(AudioEncoderConfig::small.hiddenDim, 768);
  EXPECT_EQ(AudioEncoderConfig::small.numLayers, 12);
  EXPECT_EQ(AudioEncoderConfig::small.numHeads, 12);
  EXPECT_EQ(AudioEncoderConfig::small.ffnDim, 3072);
  AudioEncoderConfig large = AudioEncoderConfig::large;
  EXPECT_EQ(large.numLayers, 24);
  // The large encoder is the default one with 24 layers in place of 18, so undoing that change
  // must give equality.
  large.numLayers = 18;
  EXPECT_EQ(large, AudioEncoderConfig());

  for (const Qwen3ASRConfig* c : {&Qwen3ASRConfig::small, &Qwen3ASRConfig::large}) {
    EXPECT_EQ(c->audioTokenIndex, 151646);
    EXPECT_EQ(c->eosTokenId, 151645);
    EXPECT_EQ(c->padTokenId, 151643);
    EXPECT_EQ(c->classifyNum, 5000);
    // 0.08 has no exact binary form, so the comparison allows a few units in the last place.
    EXPECT_FLOAT_EQ(c->timestampSegmentTime, 0.08f);
  }
  // Ties each combined preset to its own parts, so a small model cannot end up with the large
  // encoder or decoder.
  EXPECT_EQ(Qwen3ASRConfig::small.audioEncoder, AudioEncoderConfig::small);
  EXPECT_EQ(Qwen3ASRConfig::small.textDecoder, TextDecoderConfig::small);
  EXPECT_EQ(Qwen3ASRConfig::large.audioEncoder, AudioEncoderConfig::large);
  EXPECT_EQ(Qwen3ASRConfig::large.textDecoder, TextDecoderConfig::large);
}

TEST(Configuration, RoundTripsThroughItsKeyedForm) {
  // Changes several fields away from their preset values, so that a field lost on the way is not
  // hidden by a default filling in for it.
  Qwen3ASRConfig whole = Qwen3ASRConfig::large;
  whole.audioEncoder.layerNormEps = 3.3e-7f;
  whole.textDecoder.ropeScaling = RopeScaling("yarn", 4.5f, 32768);
  whole.textDecoder.tieWordEmbeddings = false;
  whole.timestampSegmentTime = 0.1f;
  const json written = whole.toJSON();
  // Going through text, not just the JSON object, shows that the printed floats parse back to
  // exactly the same values.
  EXPECT_EQ(Qwen3ASRConfig::fromJSON(json::parse(written.dump())), whole);

  // Keys are the field names; floats are written in their shortest form.
  EXPECT_EQ(written["textDecoder"]["numKVHeads"], 8);
  // The members of this nested record use snake case, unlike the keys around it.
  EXPECT_EQ(written["textDecoder"]["ropeScaling"]["original_max_position_embeddings"], 32768);
  EXPECT_EQ(written["textDecoder"]["tieWordEmbeddings"], false);
  // The JSON library compares numbers by value, so this holds whether the zero is written as 0 or
  // 0.0.
  EXPECT_EQ(written["audioEncoder"]["layerdrop"], 0);
  EXPECT_EQ(written["audioEncoder"]["projectorHiddenAct"], "silu");
  // Widening the float 1e-5 to double before printing would give 9.999999747378752e-06, so finding
  // the short form proves that it is printed at float precision.
  EXPECT_EQ(AudioEncoderConfig().toJSON().dump().find("1e-05") != std::string::npos, true);

  // An absent optional is left out, and reads back absent.
  const json plain = TextDecoderConfig::small.toJSON();
  EXPECT_FALSE(plain.contains("ropeScaling"));
  EXPECT_EQ(TextDecoderConfig::fromJSON(plain), TextDecoderConfig::small);
  // Counts the keys written when ropeScaling is absent; adding a required field to the decoder
  // changes this number.
  EXPECT_EQ(plain.size(), 13u);

  // Only the type is required here. The other two must stay absent and not be filled with
  // defaults, or writing the record again would add keys.
  const RopeScaling onlyType = RopeScaling::fromJSON(json{{"type", "linear"}});
  EXPECT_EQ(onlyType.type, "linear");
  EXPECT_FALSE(onlyType.factor.has_value());
  EXPECT_FALSE(onlyType.originalMaxPositionEmbeddings.has_value());
  EXPECT_EQ(onlyType.toJSON(), (json{{"type", "linear"}}));

  // Unknown keys are ignored; null optionals read as absent.
  json extra = plain;
  extra["somethingElse"] = {1, 2};
  extra["ropeScaling"] = nullptr;
  EXPECT_EQ(TextDecoderConfig::fromJSON(extra), TextDecoderConfig::small);
}

// Each case damages a fresh copy of a valid document, so one mutation cannot affect the next. Keys
// are read in field order, not in the order they were removed or by name.
TEST(Configuration, ReportsTheFirstBadKeyInFieldOrder) {
  enum Kind { missing, wrongType };
  struct Case {
    const char* name;
    std::function<void(json&)> mutate;
    std::string key;
    Kind kind;
  };
  // Numbers are checked strictly: 64.0 is a real and not accepted as an integer,
  // 18446744073709551615 is 2^64 - 1 and exceeds a signed 64-bit integer, and 1e39 exceeds the
  // float limit of about 3.4e38. A null counts as missing for a required key. Errors inside an
  // optional record are still reported, with its name in the path.
  const std::vector<Case> cases = {
      {"missing, first in field order wins",
       [](json& j) {
         j["textDecoder"].erase("bits");
         j["textDecoder"].erase("numKVHeads");
       },
       "textDecoder.numKVHeads", missing},
      {"integer as text", [](json& j) { j["textDecoder"]["hiddenSize"] = "1024"; }, "textDecoder.hiddenSize",
       wrongType},
      {"fraction for an integer", [](json& j) { j["audioEncoder"]["numHeads"] = 1.5; }, "audioEncoder.numHeads",
       wrongType},
      {"real for an integer", [](json& j) { j["textDecoder"]["groupSize"] = 64.0; }, "textDecoder.groupSize",
       wrongType},
      {"integer beyond 64 bits", [](json& j) { j["classifyNum"] = json::parse("18446744073709551615"); },
       "classifyNum", wrongType},
      {"boolean for a real", [](json& j) { j["audioEncoder"]["dropoutRate"] = true; },
       "audioEncoder.dropoutRate", wrongType},
      {"real beyond a float", [](json& j) { j["textDecoder"]["ropeTheta"] = 1e39; }, "textDecoder.ropeTheta",
       wrongType},
      {"number for a boolean", [](json& j) { j["textDecoder"]["tieWordEmbeddings"] = 1; },
       "textDecoder.tieWordEmbeddings", wrongType},
      {"null for a required key", [](json& j) { j["eosTokenId"] = nullptr; }, "eosTokenId", missing},
      {"number for a text", [](json& j) { j["audioEncoder"]["projectorHiddenAct"] = 3; },
       "audioEncoder.projectorHiddenAct", wrongType},
      {"nested record not an object", [](json& j) { j["audioEncoder"] = json::array(); }, "audioEncoder",
       wrongType},
      {"nested record missing", [](json& j) { j.erase("textDecoder"); }, "textDecoder", missing},
      {"optional record of the wrong shape", [](json& j) { j["textDecoder"]["ropeScaling"] = "x"; },
       "textDecoder.ropeScaling", wrongType},
      {"optional member of the wrong type",
       [](json& j) { j["textDecoder"]["ropeScaling"] = {{"type", "yarn"}, {"factor", "2"}}; },
       "textDecoder.ropeScaling.factor", wrongType},
      {"required member of an optional record", [](json& j) { j["textDecoder"]["ropeScaling"] = {{"factor", 2}}; },
       "textDecoder.ropeScaling.type", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = Qwen3ASRConfig::small.toJSON();
    c.mutate(j);
    try {
      Qwen3ASRConfig::fromJSON(j);
      // Reached only if decoding succeeded; it records a failure and lets the remaining cases run.
      ADD_FAILURE() << "decoded";
    } catch (const ostrel::ConfigDecodingError& e) {
      const std::string message = e.what();
      if (c.kind == missing) {
        EXPECT_EQ(message, "Qwen3ASRConfig: missing required key \"" + c.key + "\"");
      } else {
        // Searching backwards from position 0 tests for a prefix. What follows "must be" depends
        // on the expected type and is left open.
        EXPECT_EQ(message.rfind("Qwen3ASRConfig: \"" + c.key + "\" must be ", 0), 0u) << message;
      }
    }
  }
  // With an array at the top there is no key to name, so only the error type is checked.
  EXPECT_THROW(TextDecoderConfig::fromJSON(json::array()), ostrel::ConfigDecodingError);
}
