/*
 * Tests how the model configuration is read in its two stages: decode turns JSON text into records
 * and rejects missing keys and wrong types, then validate rejects values that disagree or lie out
 * of range. Nearly every case starts from a new copy of the demo configuration, edits a key or two
 * and looks for a fragment of the resulting message. The demo configuration therefore has to pass
 * both stages itself, and its sizes appear as numbers in the expected texts. The last test covers
 * the separate quantization reader, which answers bad input with an empty result instead of an
 * error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lumbrac/DemoModel.h"
#include "lumbrac/ParakeetConfig.h"

using lumbrac::ConfigConsistencyError;
using lumbrac::ConfigDecodingError;
using lumbrac::ParakeetConfig;
using lumbrac::QuantConfig;
using nlohmann::json;

namespace {

json baseConfig() { return lumbrac::demoConfigJSON(); }

// Goes through text rather than handing the JSON value over, so parsing is tested as well and
// number forms survive: 32.0 is written with its fraction and comes back as a real.
ParakeetConfig decodeJSON(const json& j) { return ParakeetConfig::decode(j.dump()); }

// Runs the decoding stage alone, so values that decode but disagree give "<no error>". That text
// contains none of the expected fragments, so a case that wrongly passes still fails its
// comparison.
std::string decodingError(const json& j) {
  try {
    decodeJSON(j);
  } catch (const ConfigDecodingError& e) {
    return e.what();
  }
  return "<no error>";
}

// Runs both stages and returns the message of the second. An edit used with this helper must leave
// JSON that still decodes, or validate is not reached.
std::string consistencyError(const json& j) {
  try {
    decodeJSON(j).validate();
  } catch (const ConfigConsistencyError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(ParakeetConfig, DecodesEveryRecordAndRoundTrips) {
  ParakeetConfig c = decodeJSON(baseConfig());
  EXPECT_EQ(c.preprocessor.sample_rate, 16000);
  EXPECT_DOUBLE_EQ(c.preprocessor.window_size, 0.025);
  EXPECT_EQ(c.preprocessor.n_fft, 512);
  // The key is absent from the record, yet the accessor on the next line supplies 0.97; the record
  // keeps the difference between absent and set.
  EXPECT_FALSE(c.preprocessor.preemph.has_value());
  EXPECT_DOUBLE_EQ(c.preemphasis(), 0.97);
  EXPECT_EQ(c.encoder.subsampling_factor, 4);
  EXPECT_EQ(c.decoder.prednet.pred_rnn_layers, 2);
  EXPECT_EQ(c.joint.vocabulary.size(), 6u);
  // Six tokens, one more output and five durations make 12.
  EXPECT_EQ(c.jointOutputWidth(), 12);
  EXPECT_EQ(c.maxSymbols(), 10);
  // Seconds times sample rate: 0.025 x 16000 = 400 samples.
  EXPECT_EQ(c.winLength(), 400);
  EXPECT_EQ(c.hopLength(), 160);
  EXPECT_NO_THROW(c.validate());

  ParakeetConfig again = ParakeetConfig::fromJSON(c.toJSON());
  // Compares the two JSON forms, so a member that toJSON writes but fromJSON drops or changes
  // shows up here.
  EXPECT_EQ(again.toJSON(), c.toJSON());
}

TEST(ParakeetConfig, OptionalMembersTakeTheirDefaultsWhenAbsentOrNull) {
  json j = baseConfig();
  j["decoding"].erase("durations");
  j["decoding"].erase("greedy");
  j["joint"].erase("num_extra_outputs");
  j["encoder"].erase("use_bias");
  ParakeetConfig c = decodeJSON(j);
  // The default table has five entries, although the erased num_extra_outputs now counts as 0.
  // Decoding accepts that mismatch; validate is what reports it.
  EXPECT_EQ(c.durationTable(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(c.maxSymbols().has_value());
  // With num_extra_outputs gone, the width falls from 12 to 6 + 1 + 0 = 7.
  EXPECT_EQ(c.jointOutputWidth(), 7);
  EXPECT_TRUE(c.encoderUseBias());
  // A default is applied when read and not stored, so writing the configuration back does not
  // invent the key.
  EXPECT_FALSE(c.toJSON()["decoding"].contains("durations"));

  j = baseConfig();
  // For an optional member an explicit null means the same as leaving it out; the error cases
  // below show that a required member rejects null.
  j["decoding"]["durations"] = nullptr;
  j["decoding"]["greedy"] = nullptr;
  c = decodeJSON(j);
  EXPECT_EQ(c.durationTable(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(c.maxSymbols().has_value());

  j = baseConfig();
  // The optional object may be present and still lack its own optional member.
  j["decoding"]["greedy"] = json::object();
  EXPECT_FALSE(decodeJSON(j).maxSymbols().has_value());

  // A real key takes a JSON integer.
  j = baseConfig();
  // The leniency goes one way: the error cases below reject 32.0 for an integer key.
  j["preprocessor"]["window_size"] = 1;
  EXPECT_DOUBLE_EQ(decodeJSON(j).preprocessor.window_size, 1.0);
}

// Each message must give the full dotted path of the key, so that a user can find it in the file.
TEST(ParakeetConfig, DecodingErrorsNameTheKey) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* expected;
  };
  // Most edits break one key at one depth: a section, a member or a list entry. A bad list entry
  // is reported under the name of its list, without its position. 32.0 is refused for an integer
  // key although its value is whole, and 1 is not taken as true.
  const Case cases[] = {
      {"missing section", [](json& j) { j.erase("joint"); }, "missing required key \"joint\""},
      {"missing carried-only key", [](json& j) { j["preprocessor"].erase("window"); },
       "missing required key \"preprocessor.window\""},
      {"missing nested key", [](json& j) { j["decoder"]["prednet"].erase("pred_hidden"); },
       "\"decoder.prednet.pred_hidden\""},
      {"required null", [](json& j) { j["encoder"]["subsampling"] = nullptr; }, "\"encoder.subsampling\""},
      {"real for integer", [](json& j) { j["encoder"]["d_model"] = 32.0; }, "\"encoder.d_model\" must be an integer"},
      {"text for integer", [](json& j) { j["preprocessor"]["n_fft"] = "512"; }, "\"preprocessor.n_fft\" must be an integer"},
      {"number for text", [](json& j) { j["preprocessor"]["normalize"] = 1; }, "\"preprocessor.normalize\" must be a string"},
      {"integer for boolean", [](json& j) { j["decoder"]["blank_as_pad"] = 1; }, "\"decoder.blank_as_pad\" must be true or false"},
      {"vocabulary entry", [](json& j) { j["joint"]["vocabulary"][2] = 5; }, "\"joint.vocabulary\" must be a list of strings"},
      {"durations entry", [](json& j) { j["decoding"]["durations"] = {0, 1.5}; }, "\"decoding.durations\" must be a list of integers"},
      {"section not object", [](json& j) { j["encoder"] = json::array(); }, "\"encoder\" must be an object"},
      {"optional wrong type", [](json& j) { j["decoding"]["greedy"]["max_symbols"] = "ten"; },
       "\"decoding.greedy.max_symbols\" must be an integer"},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one edit from leaking into the next.
    json j = baseConfig();
    c.edit(j);
    EXPECT_NE(decodingError(j).find(c.expected), std::string::npos) << c.name << ": " << decodingError(j);
  }
  // Malformed text and a top level that is not an object must give the same error type as a bad
  // key, so a caller needs one handler.
  EXPECT_THROW(ParakeetConfig::decode("{not json"), ConfigDecodingError);
  EXPECT_THROW(ParakeetConfig::decode("[1, 2]"), ConfigDecodingError);
}

// Every edit here decodes without error; the values are wrong only in relation to each other or to
// a limit.
TEST(ParakeetConfig, ConsistencyBreachesAreNamed) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    const char* expected;
  };
  // Some edits break a derived size rather than the key itself. A window of 0.05 s is 0.05 x 16000
  // = 800 samples, more than n_fft 512, and a stride of 0.00001 s is 0.16 samples, less than one.
  // The 1e300 window must be refused before it is used as an integer, since it fits no integer
  // type. A vocab_size of 4 gives 4 + 1 = 5 embedding rows.
  const Case cases[] = {
      {"features vs feat_in", [](json& j) { j["preprocessor"]["features"] = 80; },
       "preprocessor.features 80 must equal encoder.feat_in 16"},
      {"encoder_hidden", [](json& j) { j["joint"]["jointnet"]["encoder_hidden"] = 64; },
       "joint.jointnet.encoder_hidden 64 must equal encoder.d_model 32"},
      {"joint pred_hidden", [](json& j) { j["joint"]["jointnet"]["pred_hidden"] = 16; },
       "joint.jointnet.pred_hidden 16 must equal decoder.prednet.pred_hidden 32"},
      {"embedding too small", [](json& j) { j["decoder"]["vocab_size"] = 4; }, "the token embedding has 5 rows"},
      {"no duration outputs", [](json& j) { j["joint"].erase("num_extra_outputs"); },
       "joint.num_extra_outputs 0 must equal the number of durations 5"},
      {"num_classes", [](json& j) { j["joint"]["num_classes"] = 7; }, "joint.num_classes 7 must equal the vocabulary size 6"},
      {"empty durations", [](json& j) { j["decoding"]["durations"] = json::array(); }, "decoding.durations is empty"},
      {"negative duration", [](json& j) { j["decoding"]["durations"] = {0, -1, 2, 3, 4}; }, "non-negative"},
      {"no LSTM layers", [](json& j) { j["decoder"]["prednet"]["pred_rnn_layers"] = 0; }, "pred_rnn_layers"},
      {"window longer than n_fft", [](json& j) { j["preprocessor"]["window_size"] = 0.05; },
       "window length 800 samples is longer than n_fft 512"},
      {"zero hop", [](json& j) { j["preprocessor"]["window_stride"] = 0.00001; }, "hop length"},
      {"zero window", [](json& j) { j["preprocessor"]["window_size"] = 0; }, "window length"},
      {"huge window", [](json& j) { j["preprocessor"]["window_size"] = 1e300; }, "window length"},
      {"odd n_fft", [](json& j) { j["preprocessor"]["n_fft"] = 511; }, "n_fft must be even"},
      {"subsampling 1", [](json& j) { j["encoder"]["subsampling_factor"] = 1; },
       "encoder.subsampling_factor must lie between 2 and 1024, got 1"},
      {"heads", [](json& j) { j["encoder"]["n_heads"] = 3; }, "encoder.n_heads 3 does not divide encoder.d_model 32"},
      {"zero heads", [](json& j) { j["encoder"]["n_heads"] = 0; }, "encoder.n_heads"},
      {"even kernel", [](json& j) { j["encoder"]["conv_kernel_size"] = 4; }, "conv_kernel_size must be odd"},
      {"attention model", [](json& j) { j["encoder"]["self_attention_model"] = "abs_pos"; },
       "self_attention_model must be \"rel_pos\""},
      {"position table", [](json& j) { j["encoder"]["pos_emb_max_len"] = 0; }, "pos_emb_max_len"},
      {"negative layers", [](json& j) { j["encoder"]["n_layers"] = -1; }, "n_layers"},
  };
  for (const auto& c : cases) {
    json j = baseConfig();
    c.edit(j);
    std::string message = consistencyError(j);
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(message.rfind("Inconsistent configuration: ", 0), 0u) << c.name;
  }

  // The limits themselves are accepted.
  json j = baseConfig();
  // Zero blocks and a cap of zero symbols are legal, unlike zero heads or zero LSTM layers. The
  // three edits stay in j together and are checked in one call.
  j["encoder"]["n_layers"] = 0;
  j["decoding"]["greedy"]["max_symbols"] = 0;
  // 0.032 x 16000 = 512, so the window may equal n_fft but not exceed it.
  j["preprocessor"]["window_size"] = 0.032;  // exactly n_fft samples
  EXPECT_EQ(consistencyError(j), "<no error>");
  // Any subsampling factor of at least 2 (6 gives two stages).
  for (int factor : {2, 3, 6, 8, 1024}) {
    // Covers both ends of the allowed range, 2 and 1024, and factors that are not powers of two.
    j["encoder"]["subsampling_factor"] = factor;
    EXPECT_EQ(consistencyError(j), "<no error>") << factor;
  }
}

TEST(ParakeetConfig, SizesAndDecodingWorkAreBoundedAtLoad) {
  // Each of these decoded and passed the checks once, then hung the warm-up
  // (a zero-advance cap of 2^40 over zero durations) or allocated gigabytes
  // at start-up.
  const int64_t huge = int64_t{1} << 24;
  // The shared value 2^24 = 16777216 is above the limits it is tried against. The kernel case adds
  // 1 to keep the size odd, so the range is what it breaks and not the parity rule.
  const struct {
    const char* name;
    std::function<void(json&)> edit;
    const char* expected;
  } cases[] = {
      {"zero-advance cap", [](json& j) {
         // Five zeros keep the count equal to num_extra_outputs, so the table itself stays
         // consistent and the cap of 2^40 = 1099511627776 is what must be refused.
         j["decoding"]["durations"] = {0, 0, 0, 0, 0};
         j["decoding"]["greedy"]["max_symbols"] = int64_t{1} << 40;
       },
       "decoding.greedy.max_symbols must be at most 100, got 1099511627776"},
      {"position table length", [&](json& j) { j["encoder"]["pos_emb_max_len"] = huge; },
       "encoder.pos_emb_max_len must lie between 1 and 65536, got 16777216"},
      {"model width", [&](json& j) { j["encoder"]["d_model"] = huge; }, "encoder.d_model must lie between 1 and 8192"},
      {"position table size", [](json& j) {
         // Each value is within its own limit, and only the product is too large: (2 x 5000 - 1) x
         // 8192 = 81911808. The width also stops matching jointnet.encoder_hidden, which is 32, so
         // this case needs the size to be reported before that mismatch.
         j["encoder"]["d_model"] = 8192;
         j["encoder"]["pos_emb_max_len"] = 5000;
       },
       "the position table of (2 x encoder.pos_emb_max_len - 1) x encoder.d_model = 81911808 values is more than "
       "67108864"},
      {"feed-forward width", [](json& j) {
         // Again a product limit: 8192 x 16 = 131072. As above, the message must come ahead of the
         // encoder_hidden mismatch, so moving the checks in validate can break this case.
         j["encoder"]["d_model"] = 8192;
         j["encoder"]["ff_expansion_factor"] = 16;
       },
       "d_model x ff_expansion_factor is 131072, more than 65536"},
      {"sample rate", [&](json& j) { j["preprocessor"]["sample_rate"] = huge; }, "preprocessor.sample_rate must lie"},
      {"FFT size", [&](json& j) { j["preprocessor"]["n_fft"] = huge; }, "preprocessor.n_fft must lie"},
      {"mel bins", [&](json& j) { j["preprocessor"]["features"] = huge; }, "preprocessor.features must lie"},
      {"channels", [&](json& j) { j["encoder"]["subsampling_conv_channels"] = huge; }, "subsampling_conv_channels must lie"},
      {"blocks", [&](json& j) { j["encoder"]["n_layers"] = huge; }, "encoder.n_layers must lie between 0 and 512"},
      {"heads", [&](json& j) { j["encoder"]["n_heads"] = huge; }, "encoder.n_heads must lie"},
      {"kernel", [&](json& j) { j["encoder"]["conv_kernel_size"] = huge + 1; }, "encoder.conv_kernel_size must lie"},
      {"prediction width", [&](json& j) { j["decoder"]["prednet"]["pred_hidden"] = huge; }, "pred_hidden must lie"},
      {"joint width", [&](json& j) { j["joint"]["jointnet"]["joint_hidden"] = huge; }, "joint_hidden must lie"},
      {"embedding rows", [&](json& j) { j["decoder"]["vocab_size"] = huge; }, "decoder.vocab_size must lie"},
      {"subsampling", [](json& j) { j["encoder"]["subsampling_factor"] = 2048; }, "subsampling_factor must lie"},
  };
  for (const auto& c : cases) {
    json j = baseConfig();
    c.edit(j);
    std::string message = consistencyError(j);
    // The error must come from validate; a limit enforced during decoding would raise the other
    // error type and not produce this text.
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
  }
  // The bound itself is accepted.
  json j = baseConfig();
  // Uses the constant, while the case above spells out 100 in its text; changing the limit means
  // updating that text too.
  j["decoding"]["greedy"]["max_symbols"] = lumbrac::kMaxMaxSymbols;
  EXPECT_EQ(consistencyError(j), "<no error>");
}

// Quantization is optional, so a block that is incomplete or of the wrong type reads as no
// quantization and raises nothing.
TEST(QuantConfig, OnlyAWellFormedObjectQuantizes) {
  // Places q under the top-level "quantization" key of a complete configuration, as it would stand
  // in config.json. The nested braces passed in below become JSON objects, because each inner pair
  // starts with a string.
  auto decode = [](const json& q) {
    json j = baseConfig();
    j["quantization"] = q;
    return QuantConfig::decode(j.dump());
  };
  QuantConfig q = decode({{"bits", 4}, {"group_size", 64}});
  // Stops the test here if nothing was decoded, since the next lines dereference the optional.
  ASSERT_TRUE(q.quantization);
  EXPECT_EQ(q.quantization->bits, 4);
  EXPECT_EQ(q.quantization->group_size, 64);
  // No mode was given, so the effective one falls back to "affine".
  EXPECT_EQ(q.quantization->effectiveMode(), "affine");
  EXPECT_EQ(decode({{"bits", 4}, {"group_size", 32}, {"mode", "mxfp4"}}).quantization->effectiveMode(), "mxfp4");
  // Mode names are case-sensitive: "MXFP4" is not recognized, and it gives the default instead of
  // an error.
  EXPECT_EQ(decode({{"bits", 4}, {"group_size", 32}, {"mode", "MXFP4"}}).quantization->effectiveMode(), "affine");

  // Both bits and group_size are required; one alone does not quantize.
  EXPECT_FALSE(decode({{"bits", 4}}).quantization);
  // The string "4" is not converted to a number.
  EXPECT_FALSE(decode({{"bits", "4"}, {"group_size", 64}}).quantization);
  EXPECT_FALSE(decode(nullptr).quantization);
  EXPECT_FALSE(QuantConfig::decode(baseConfig().dump()).quantization);
  // Text that is not JSON also gives an empty result here, whereas ParakeetConfig::decode throws
  // on it.
  EXPECT_FALSE(QuantConfig::decode("garbage").quantization);
}
