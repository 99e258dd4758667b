/*
 * Tests how a JSON model config is decoded and validated, along with error texts, an environment
 * switch and the profiling line. Config cases start from minimalConfig, change it through edited
 * and hand the resulting text to decode. Two stages are kept apart: decode throws
 * CohereConfigDecodingError for missing keys and wrong types, while validate throws SaffrinError
 * for values that were read correctly but cannot be used. An entry in a refusal table therefore
 * has to decode, or it fails at the wrong stage.
 */
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "saffrin/CohereModelConfig.h"
#include "saffrin/CohereProfiling.h"
#include "saffrin/SaffrinError.h"

using nlohmann::json;
using saffrin::CohereConfigDecodingError;
using saffrin::CohereModelConfig;
using saffrin::SaffrinError;

namespace {

// The smallest file that decodes: the four required objects, an empty
// preprocessor, and nothing else.
json minimalConfig() {
  // The values depend on each other. The feat_in of 128 equals the default feature count, 4 heads
  // divide both widths of 64, and the head is as wide as the decoder. Changing one side of such a
  // pair breaks the match, which is why some cases below edit two or three keys to reach the rule
  // they are about.
  return json::parse(R"({
    "encoder": {"feat_in": 128, "feat_out": -1, "n_layers": 2, "d_model": 64, "n_heads": 4,
                "ff_expansion_factor": 4, "conv_kernel_size": 9, "subsampling_factor": 8,
                "subsampling_conv_channels": 16, "pos_emb_max_len": 5000,
                "self_attention_model": "rel_pos", "xscaling": true},
    "transf_decoder": {"config_dict": {"hidden_size": 64, "inner_size": 256, "num_attention_heads": 4,
                                        "num_layers": 2, "hidden_act": "relu", "max_sequence_length": 1024}},
    "head": {"hidden_size": 64, "num_classes": 100, "log_softmax": true},
    "preprocessor": {}
  })");
}

// One edit: set the value at a JSON pointer, or remove the key when absent.
struct Edit {
  // A path such as "/encoder/d_model", with a slash before each key.
  std::string pointer;
  // Empty and null are different edits. An empty optional removes the key, as in "no
  // preprocessor", while a JSON null is written into the file as a value, as in "required null".
  std::optional<json> value;
};

// Starts from a fresh minimal config on each call, so cases cannot affect each other. Edits are
// applied in order, and the result is text because decode takes the bytes of a file.
std::string edited(const std::vector<Edit>& edits) {
  json j = minimalConfig();
  for (const Edit& e : edits) {
    json::json_pointer ptr(e.pointer);
    if (e.value) {
      // Creates missing objects on the way: "/quantization_config/bits" works although the minimal
      // config has no quantization_config.
      j[ptr] = *e.value;
    } else {
      // The key is erased from the object that holds it. For a top-level key such as
      // "/preprocessor" the parent pointer is the root, which is j itself.
      j[ptr.parent_pointer()].erase(ptr.back());
    }
  }
  // The dump keeps integers and floats apart: 100.0 is written with its fraction, so the decoder
  // sees a float and not the integer 100.
  return j.dump();
}

}  // namespace

TEST(CohereModelConfig, MinimalFileTakesEveryDefault) {
  // The preprocessor object is present but empty, so each front-end value checked below comes from
  // a default and not from the file.
  CohereModelConfig c = CohereModelConfig::decode(minimalConfig().dump());
  EXPECT_EQ(c.modelType, "cohere_asr");
  EXPECT_EQ(c.vocabSize, 16384);
  EXPECT_EQ(c.maxAudioClipS, 35.0);
  EXPECT_EQ(c.overlapChunkSecond, 5.0);
  EXPECT_EQ(c.minEnergyWindowSamples, 1600);
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.supportedLanguages, (std::vector<std::string>{"en", "fr", "de", "es", "it", "pt", "nl", "pl", "el",
                                                            "ar", "ja", "zh", "vi", "ko"}));
  EXPECT_FALSE(c.codexPointwiseLinearized);
  EXPECT_FALSE(c.quantization.has_value());
  EXPECT_FALSE(c.quantizationConfig.has_value());

  const auto& p = c.preprocessor;
  EXPECT_EQ(p.sampleRate, 16000);
  EXPECT_EQ(p.normalize, "per_feature");
  EXPECT_EQ(p.features, 128);
  EXPECT_EQ(p.nFft, 512);
  EXPECT_EQ(p.windowSize, 0.025);
  EXPECT_EQ(p.windowStride, 0.01);
  EXPECT_EQ(p.window, "hann");
  EXPECT_EQ(p.dither, 0.00001);
  EXPECT_EQ(p.padTo, 0);
  EXPECT_EQ(p.padValue, 0.0f);
  EXPECT_EQ(p.preemph, 0.97f);
  EXPECT_TRUE(p.log);
  EXPECT_EQ(p.logZeroGuardValue, 5.9604645e-08f);
  // Derived from the defaults above: 0.025 s * 16000 = 400 samples for the window, and 0.01 s *
  // 16000 = 160 for the hop.
  EXPECT_EQ(p.winLength(), 400);
  EXPECT_EQ(p.hopLength(), 160);

  EXPECT_EQ(c.encoder.featIn, 128);
  EXPECT_EQ(c.encoder.featOut, -1);
  // A feat_out of -1 names no width of its own, so the output keeps the d_model of 64.
  EXPECT_EQ(c.encoder.outputWidth(), 64);
  // Three halvings take 128 features to 16, and each of the 16 channels carries that many, which
  // gives 256.
  EXPECT_EQ(c.encoder.subsamplingProjectionInput(), 16 * 16);
  EXPECT_EQ(c.encoder.selfAttentionModel, "rel_pos");
  EXPECT_TRUE(c.encoder.xscaling);
  EXPECT_EQ(c.transfDecoder.configDict.hiddenAct, "relu");
  EXPECT_EQ(c.transfDecoder.configDict.maxSequenceLength, 1024);
  EXPECT_EQ(c.head.numClasses, 100);
  EXPECT_TRUE(c.head.logSoftmax);
  // The clip is 35 s * 16000 = 560000 samples, and the overlap is 5 s * 16000 = 80000.
  EXPECT_EQ(c.chunkSamples(), 560000);
  EXPECT_EQ(c.overlapSamples(), 80000);
  // The refusal tables rest on this: if the unedited config were refused, their cases would say
  // nothing about the edits.
  EXPECT_NO_THROW(c.validate());
}

TEST(CohereModelConfig, DecodesEdgeValues) {
  // Covers values at the border of what decoding takes: null for optional keys, an empty list,
  // unknown keys in two objects, a whole number for a real field and a model type other than the
  // default.
  CohereModelConfig c = CohereModelConfig::decode(edited({
      {"/sample_rate", json(nullptr)},
      {"/supported_languages", json::array()},
      {"/quantization", json{{"bits", 4}, {"group_size", 64}}},
      {"/quantization_config", json{{"mode", "mxfp4"}, {"bits", nullptr}}},
      {"/model_type", "something_else"},
      {"/transf_decoder/other_setting", json{{"x", 1}}},
      {"/encoder/unknown", "ignored"},
      {"/preprocessor/preemph", 0.97},
      {"/preprocessor/pad_value", -1.5},
      {"/preprocessor/log", false},
      {"/max_audio_clip_s", 20},
  }));
  // A null behaves like a missing key here and brings back the default.
  EXPECT_EQ(c.sampleRate, 16000);
  // An empty list, unlike a null, is a value of its own and does not bring back the default
  // languages.
  EXPECT_TRUE(c.supportedLanguages.empty());
  ASSERT_TRUE(c.quantization.has_value());
  EXPECT_EQ(c.quantization->bits, 4);
  EXPECT_EQ(c.quantization->groupSize, 64);
  // The two quantization objects are filled independently and each of their fields may be unset,
  // so a caller has to check a field before using it.
  EXPECT_FALSE(c.quantization->mode.has_value());
  ASSERT_TRUE(c.quantizationConfig.has_value());
  EXPECT_EQ(c.quantizationConfig->mode, "mxfp4");
  EXPECT_FALSE(c.quantizationConfig->bits.has_value());
  EXPECT_EQ(c.modelType, "something_else");
  // The field is a 32-bit float, and 0.97000003f names the same float that 0.97 rounds to.
  EXPECT_EQ(c.preprocessor.preemph, 0.97000003f);
  EXPECT_EQ(c.preprocessor.padValue, -1.5f);
  EXPECT_FALSE(c.preprocessor.log);
  EXPECT_EQ(c.maxAudioClipS, 20.0);
}

// Holds the complete text instead of edits, so that input which is no JSON at all fits in the same
// table. The mentions text has to occur somewhere in the error message.
struct DecodeFailure {
  const char* name;
  std::string bytes;
  const char* mentions;
};

TEST(CohereModelConfig, DecodingFailuresNameTheKey) {
  // Nested keys are expected as dotted paths from the root, such as
  // "transf_decoder.config_dict.hidden_act". Types are strict: 100.0 is no integer although it is
  // whole, 1 is no boolean, and "16000" is no number. Ranges count too: 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer holds, and 1e40 is beyond the largest 32-bit
  // float, about 3.4e38.
  const std::vector<DecodeFailure> cases = {
      {"no preprocessor", edited({{"/preprocessor", std::nullopt}}), "\"preprocessor\""},
      {"no self_attention_model", edited({{"/encoder/self_attention_model", std::nullopt}}),
       "encoder.self_attention_model"},
      {"required null", edited({{"/encoder/feat_in", nullptr}}), "encoder.feat_in"},
      {"sample rate as text", edited({{"/sample_rate", "16000"}}), "sample_rate"},
      {"fractional integer", edited({{"/encoder/d_model", 64.5}}), "encoder.d_model"},
      {"integral float for an integer", edited({{"/head/num_classes", 100.0}}), "head.num_classes"},
      {"integer beyond 64 bits", edited({{"/encoder/n_layers", 9223372036854775808ull}}), "encoder.n_layers"},
      {"language list with a number", edited({{"/supported_languages", json::array({"en", 1})}}),
       "supported_languages"},
      {"language list as text", edited({{"/supported_languages", "en"}}), "supported_languages"},
      {"boolean as text", edited({{"/preprocessor/log", "true"}}), "preprocessor.log"},
      {"boolean as number", edited({{"/head/log_softmax", 1}}), "head.log_softmax"},
      {"real32 out of range", edited({{"/preprocessor/preemph", 1e40}}), "preprocessor.preemph"},
      {"quantization bits as text", edited({{"/quantization_config/bits", "4"}}), "quantization_config.bits"},
      {"quantization as text", edited({{"/quantization", "affine"}}), "quantization"},
      {"no config_dict", edited({{"/transf_decoder/config_dict", std::nullopt}}), "transf_decoder.config_dict"},
      {"config_dict key missing", edited({{"/transf_decoder/config_dict/hidden_act", std::nullopt}}),
       "transf_decoder.config_dict.hidden_act"},
      {"preprocessor as list", edited({{"/preprocessor", json::array()}}), "preprocessor"},
      {"top level a list", "[1, 2]", "the root must be an object"},
      {"not JSON", "{\"encoder\": ", "not valid JSON"},
      {"empty file", "", "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      CohereModelConfig::decode(c.bytes);
      // Records the failure without leaving the function, so the remaining cases still run.
      ADD_FAILURE() << "decoded";
    } catch (const CohereConfigDecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

// Holds edits rather than text, because these configs must be valid JSON with the right types.
// What is wrong with them is a value or a combination of values.
struct Refusal {
  const char* name;
  std::vector<Edit> edits;
  const char* mentions;
};

// Shared by both refusal tests. It asks for the right kind of error and also for the right reason,
// since a config can break several rules and the wrong one might answer first.
void expectEachRefused(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays outside the try block, so an error from decoding is not mistaken for the refusal that
    // validate is meant to give.
    CohereModelConfig config = CohereModelConfig::decode(edited(c.edits));
    try {
      config.validate();
      ADD_FAILURE() << "accepted";
    } catch (const SaffrinError& e) {
      EXPECT_EQ(e.kind(), SaffrinError::Kind::invalidConfig);
      const std::string text = e.what();
      // Searching backwards from position 0 can only match at the very start, so this tests the
      // prefix.
      EXPECT_EQ(text.rfind("Invalid Cohere config: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    }
  }
}

// Lengths in seconds are judged after conversion to samples. At 16000 Hz a clip of 200000 s is
// 3.2e9 samples, more than 2147483647. An overlap of 34.99999 s is 559999.84 samples, which rounds
// to the 560000 of the clip and leaves no progress between segments. A clip of 1e-9 s rounds to 0
// samples, so the overlap of 80000 is what gets reported. A window of 0.00001 s is 0.16 of a
// sample.
TEST(CohereModelConfig, RefusesWhatCannotRun) {
  // Integers must be checked at 64 bits before they are narrowed. An n_fft of 4294967296 is 2^32
  // and would become 0, and a pad_to of 2147483648 would turn negative, which is an accepted
  // value. Products need the same care: 100000000 * 64 is a feed-forward width of 6.4e9 although
  // each factor fits in 32 bits. A subsampling factor of 4 expects 128 / 4 = 32 features, while
  // the three halvings leave 16.
  const std::vector<Refusal> cases = {
      {"sample rate 0", {{"/sample_rate", 0}}, "sample_rate must be at least 1"},
      {"negative sample rate", {{"/sample_rate", -16000}}, "sample_rate must be at least 1"},
      {"energy window 0", {{"/min_energy_window_samples", 0}}, "min_energy_window_samples"},
      {"clip length 0", {{"/max_audio_clip_s", 0}}, "max_audio_clip_s must be finite and positive"},
      {"negative clip length", {{"/max_audio_clip_s", -35}}, "max_audio_clip_s must be finite and positive"},
      {"clip beyond 32-bit samples", {{"/max_audio_clip_s", 200000}}, "max_audio_clip_s"},
      {"clip beyond 64-bit samples", {{"/max_audio_clip_s", 1e300}}, "max_audio_clip_s"},
      {"overlap equal to clip", {{"/overlap_chunk_second", 35}}, "overlap_chunk_second"},
      {"overlap equal once rounded", {{"/overlap_chunk_second", 34.99999}}, "overlap_chunk_second"},
      {"clip rounding to nothing", {{"/max_audio_clip_s", 1e-9}}, "overlap_chunk_second"},
      {"overlap beyond 64-bit samples", {{"/overlap_chunk_second", -1e300}}, "overlap_chunk_second"},
      {"front-end sample rate 0", {{"/preprocessor/sample_rate", 0}}, "preprocessor.sample_rate"},
      {"window below one sample", {{"/preprocessor/window_size", 0.00001}}, "preprocessor.window_size"},
      {"negative window", {{"/preprocessor/window_size", -0.025}}, "preprocessor.window_size"},
      {"hop of zero", {{"/preprocessor/window_stride", 0}}, "preprocessor.window_stride"},
      {"hop beyond 64 bits", {{"/preprocessor/window_stride", 1e300}}, "preprocessor.window_stride"},
      {"n_fft 0", {{"/preprocessor/n_fft", 0}}, "preprocessor.n_fft"},
      {"n_fft beyond 32 bits", {{"/preprocessor/n_fft", 4294967296ll}}, "preprocessor.n_fft"},
      {"n_fft beyond its bound", {{"/preprocessor/n_fft", 1 << 30}}, "preprocessor.n_fft must be at most 16384"},
      {"pad_to beyond 32 bits", {{"/preprocessor/pad_to", 2147483648ll}}, "preprocessor.pad_to"},
      {"features differ from feat_in", {{"/preprocessor/features", 80}}, "must equal encoder.feat_in"},
      {"subsampling output does not fit", {{"/encoder/subsampling_factor", 4}}, "three stride-2 stages"},
      {"subsampling factor 0", {{"/encoder/subsampling_factor", 0}}, "encoder.subsampling_factor"},
      {"subsampling channels 0", {{"/encoder/subsampling_conv_channels", 0}}, "subsampling_conv_channels"},
      {"feat_out neither below 1 nor d_model", {{"/encoder/feat_out", 128}}, "encoder.feat_out"},
      {"heads not dividing d_model", {{"/encoder/n_heads", 3}}, "must divide encoder.d_model"},
      {"zero heads", {{"/encoder/n_heads", 0}}, "encoder.n_heads"},
      {"even kernel", {{"/encoder/conv_kernel_size", 8}}, "conv_kernel_size must be odd"},
      {"kernel 0", {{"/encoder/conv_kernel_size", 0}}, "conv_kernel_size"},
      {"pos_emb_max_len 0", {{"/encoder/pos_emb_max_len", 0}}, "encoder.pos_emb_max_len"},
      {"position table beyond 32 bits", {{"/encoder/pos_emb_max_len", 1500000000}}, "relative position table"},
      {"negative layer count", {{"/encoder/n_layers", -1}}, "encoder.n_layers"},
      {"d_model beyond 32 bits", {{"/encoder/d_model", 2147483648ll}, {"/encoder/feat_out", 0}}, "encoder.d_model"},
      {"feed-forward beyond 32 bits", {{"/encoder/ff_expansion_factor", 100000000}}, "feed-forward width"},
      {"decoder heads not dividing", {{"/transf_decoder/config_dict/num_attention_heads", 3}},
       "must divide transf_decoder.config_dict.hidden_size"},
      {"decoder inner size 0", {{"/transf_decoder/config_dict/inner_size", 0}}, "inner_size"},
      {"position table 0", {{"/transf_decoder/config_dict/max_sequence_length", 0}}, "max_sequence_length"},
      {"head width differs", {{"/head/hidden_size", 32}}, "head.hidden_size (32) must equal"},
      {"no classes", {{"/head/num_classes", 0}}, "head.num_classes"},
      {"classes beyond 32 bits", {{"/head/num_classes", 3000000000ll}}, "head.num_classes"},
  };
  expectEachRefused(cases);
}

// Each of these passed the checks once: sizes no model of this family has,
// which made start-up or every request allocate without measure, and values
// that leave every clip without meaningful features or segments unbounded.
TEST(CohereModelConfig, RefusesSizesBeyondTheFamily) {
  // Where rules overlap, the extra edits clear the way to the intended one: 8192 heads need a
  // d_model they divide, and a wider decoder needs a head of the same width. Some limits apply to
  // products: 65536 positions * 2048 is refused although each number is within its own bound. A
  // clip of 1000 s gives 100000 hops, or 12500 encoder frames after the factor of 8, which makes
  // otherwise acceptable widths too large. An overlap of -1e-9 s rounds to 0 samples, so its sign
  // must be tested in seconds.
  const std::vector<Refusal> cases = {
      {"millions of encoder layers", {{"/encoder/n_layers", 5000000}}, "encoder.n_layers must be at most 512"},
      {"2^31 - 1 encoder layers", {{"/encoder/n_layers", 2147483647}}, "encoder.n_layers must be at most 512"},
      {"millions of decoder layers", {{"/transf_decoder/config_dict/num_layers", 5000000}},
       "transf_decoder.config_dict.num_layers must be at most 512"},
      {"encoder width 2^20", {{"/encoder/d_model", 1048576}}, "encoder.d_model must be at most 8192"},
      {"encoder heads", {{"/encoder/d_model", 8192}, {"/encoder/n_heads", 8192}},
       "encoder.n_heads must be at most 256"},
      {"encoder feed-forward width", {{"/encoder/ff_expansion_factor", 2048}}, "feed-forward width"},
      {"convolution kernel", {{"/encoder/conv_kernel_size", 1001}}, "encoder.conv_kernel_size must be at most 255"},
      {"subsampling channels", {{"/encoder/subsampling_conv_channels", 4096}},
       "encoder.subsampling_conv_channels must be at most 1024"},
      {"position table at load", {{"/encoder/pos_emb_max_len", 1000000}}, "relative position table"},
      {"mel bins", {{"/preprocessor/features", 1024}, {"/encoder/feat_in", 1024}},
       "preprocessor.features must be at most 512"},
      {"decoder width", {{"/transf_decoder/config_dict/hidden_size", 16384}, {"/head/hidden_size", 16384}},
       "transf_decoder.config_dict.hidden_size must be at most 8192"},
      {"decoder heads", {{"/transf_decoder/config_dict/num_attention_heads", 512},
                         {"/transf_decoder/config_dict/hidden_size", 1024}, {"/head/hidden_size", 1024}},
       "num_attention_heads must be at most 256"},
      {"decoder feed-forward", {{"/transf_decoder/config_dict/inner_size", 1000000}},
       "inner_size must be at most 65536"},
      {"10,000,000 decoder positions", {{"/transf_decoder/config_dict/max_sequence_length", 10000000}},
       "max_sequence_length must be at most 65536"},
      {"4,000,000 decoder positions", {{"/transf_decoder/config_dict/max_sequence_length", 4000000}},
       "max_sequence_length must be at most 65536"},
      {"decoder position table", {{"/transf_decoder/config_dict/max_sequence_length", 65536},
                                  {"/transf_decoder/config_dict/hidden_size", 2048}, {"/head/hidden_size", 2048}},
       "decoder position table"},
      {"vocabulary", {{"/head/num_classes", 2000000}}, "head.num_classes must be at most 1048576"},
      {"pad_to 2^31 - 1", {{"/preprocessor/pad_to", 2147483647}}, "preprocessor.pad_to must be at most 4096"},
      {"n_fft", {{"/preprocessor/n_fft", 65536}}, "preprocessor.n_fft must be at most 16384"},
      {"front-end sample rate", {{"/preprocessor/sample_rate", 1000000}},
       "preprocessor.sample_rate must be at most 96000"},
      {"window of 10 s", {{"/preprocessor/window_size", 10}}, "preprocessor.window_size"},
      {"hop of 10 s", {{"/preprocessor/window_stride", 10}}, "preprocessor.window_stride"},
      {"clip of 100000 s", {{"/max_audio_clip_s", 100000}}, "one segment of max_audio_clip_s"},
      {"hop of one sample", {{"/preprocessor/window_stride", 0.0001}}, "one segment of max_audio_clip_s"},
      {"position table grown by a long segment",
       {{"/max_audio_clip_s", 1000}, {"/encoder/d_model", 4096}}, "relative position table"},
      {"feed-forward activations of a long segment",
       {{"/max_audio_clip_s", 1000}, {"/encoder/ff_expansion_factor", 128}},
       "encoder frames of the feed-forward width"},
      {"negative overlap", {{"/overlap_chunk_second", -1.0}}, "overlap_chunk_second must not be negative"},
      {"overlap just below zero", {{"/overlap_chunk_second", -1e-9}}, "overlap_chunk_second must not be negative"},
      {"huge overlap below zero", {{"/overlap_chunk_second", -1e9}}, "overlap_chunk_second must not be negative"},
      {"pre-emphasis 1e38", {{"/preprocessor/preemph", 1e38}}, "preprocessor.preemph must be at most"},
      {"pre-emphasis 2e9", {{"/preprocessor/preemph", 2e9}}, "preprocessor.preemph must be at most"},
      {"negative log guard", {{"/preprocessor/log_zero_guard_value", -1}},
       "log_zero_guard_value must be greater than 0"},
      {"zero log guard", {{"/preprocessor/log_zero_guard_value", 0}}, "log_zero_guard_value must be greater than 0"},
  };
  // Each bound in the table also has to appear in the message, so changing a limit means changing
  // the text expected here and the accepting case that sits on it.
  expectEachRefused(cases);
}

// The counterpart of the refusals, which guards against rules that are too strict. Several entries
// sit right beside a refused one: a pre-emphasis of -1e38 passes while 1e38 does not, and a log
// guard of -1 passes once the logarithm is off.
TEST(CohereModelConfig, AcceptsWhatTheModelDefines) {
  // A window of 0.05 s is 800 samples, longer than the n_fft of 512, and is still accepted. In the
  // case with sizes at their bounds, the products matter as much as the single values: 8 * 8192 is
  // exactly 65536 for the feed-forward width, and 65536 positions * 1024 stays acceptable where
  // 2048 was refused. Its pad_to is only 16, so the bound of 4096 has a case of its own.
  const std::vector<std::pair<const char*, std::vector<Edit>>> cases = {
      {"feat_out 0 means d_model", {{"/encoder/feat_out", 0}}},
      {"feat_out equal to d_model", {{"/encoder/feat_out", 64}}},
      {"window longer than n_fft is cut", {{"/preprocessor/window_size", 0.05}}},
      {"independent sample rates", {{"/sample_rate", 8000}, {"/preprocessor/sample_rate", 24000}}},
      {"no overlap", {{"/overlap_chunk_second", 0}}},
      {"80 features, factor 8", {{"/preprocessor/features", 80}, {"/encoder/feat_in", 80}}},
      {"one feature", {{"/preprocessor/features", 1}, {"/encoder/feat_in", 1}}},
      {"no layers", {{"/encoder/n_layers", 0}, {"/transf_decoder/config_dict/num_layers", 0}}},
      {"one decoder position", {{"/transf_decoder/config_dict/max_sequence_length", 1}}},
      {"kernel 1", {{"/encoder/conv_kernel_size", 1}}},
      {"other names", {{"/preprocessor/window", "Blackman"}, {"/preprocessor/normalize", "none"},
                       {"/transf_decoder/config_dict/hidden_act", "gelu"}}},
      {"negative pad_to", {{"/preprocessor/pad_to", -5}}},
      {"energy window longer than the overlap", {{"/min_energy_window_samples", 1000000}}},
      {"small clip", {{"/max_audio_clip_s", 0.5}, {"/overlap_chunk_second", 0.25}}},
      {"log guard unused without the logarithm",
       {{"/preprocessor/log", false}, {"/preprocessor/log_zero_guard_value", -1}}},
      {"pre-emphasis off", {{"/preprocessor/preemph", -1e38}}},
      {"Cohere Transcribe's shape",
       {{"/encoder/n_layers", 48}, {"/encoder/d_model", 1280}, {"/encoder/n_heads", 8},
        {"/encoder/subsampling_conv_channels", 256}, {"/transf_decoder/config_dict/hidden_size", 1024},
        {"/transf_decoder/config_dict/inner_size", 4096}, {"/transf_decoder/config_dict/num_attention_heads", 8},
        {"/transf_decoder/config_dict/num_layers", 8}, {"/head/hidden_size", 1024}, {"/head/num_classes", 16384}}},
      {"every size at its bound",
       {{"/encoder/n_layers", 512}, {"/encoder/d_model", 8192}, {"/encoder/n_heads", 256},
        {"/encoder/ff_expansion_factor", 8}, {"/encoder/conv_kernel_size", 255},
        {"/encoder/subsampling_conv_channels", 1024}, {"/encoder/pos_emb_max_len", 4096},
        {"/encoder/feat_in", 512}, {"/preprocessor/features", 512}, {"/preprocessor/n_fft", 16384},
        {"/preprocessor/sample_rate", 96000}, {"/preprocessor/pad_to", 16}, {"/preprocessor/preemph", 1e9},
        {"/transf_decoder/config_dict/hidden_size", 1024}, {"/head/hidden_size", 1024},
        {"/transf_decoder/config_dict/inner_size", 65536}, {"/transf_decoder/config_dict/num_attention_heads", 256},
        {"/transf_decoder/config_dict/num_layers", 512}, {"/transf_decoder/config_dict/max_sequence_length", 65536},
        {"/head/num_classes", 1 << 20}}},
      {"pad_to at its bound", {{"/preprocessor/pad_to", 4096}}},
  };
  for (const auto& [name, edits] : cases) {
    SCOPED_TRACE(name);
    // Decoding stays outside the check below, so a case that does not even decode stops the test
    // instead of being reported as a refusal.
    CohereModelConfig config = CohereModelConfig::decode(edited(edits));
    EXPECT_NO_THROW(config.validate());
  }
}

TEST(SaffrinError, Descriptions) {
  // Goes through what(), the others through description(), so both ways of reading the text are
  // covered.
  EXPECT_STREQ(SaffrinError::unsupportedLanguage("xx").what(), "Unsupported language 'xx' for Cohere Transcribe");
  EXPECT_EQ(SaffrinError::missingFile("/m/config.json").description(), "Required model file is missing: /m/config.json");
  EXPECT_EQ(SaffrinError::invalidModelSpec("a/b").description(), "Unable to resolve Cohere model spec: a/b");
  EXPECT_EQ(SaffrinError::invalidConfig("x").description(), "Invalid Cohere config: x");
  EXPECT_EQ(SaffrinError::invalidAudio("PCM payload was empty").description(),
            "Invalid audio payload: PCM payload was empty");
  // The payload is the bare detail, without the prefix that description() puts in front of it.
  EXPECT_EQ(SaffrinError::invalidAudio("p").payload(), "p");
}

// The environment belongs to the whole process, so the variable is cleared before the first check,
// in case it was inherited, and again at the end for tests that run later.
TEST(CohereSwitches, FlagSyntax) {
  const char* name = "SAFFRIN_TEST_SWITCH";
  unsetenv(name);
  EXPECT_TRUE(saffrin::cohereEnvFlag(name, true));
  EXPECT_FALSE(saffrin::cohereEnvFlag(name, false));
  // Mixed spellings show that case does not matter. The fallback passed below is the opposite of
  // the expected answer, so a true can only come from the value itself.
  for (const char* on : {"TRUE", "On", "1", "yes"}) {
    // The last argument makes setenv overwrite the value left by the previous round.
    setenv(name, on, 1);
    EXPECT_TRUE(saffrin::cohereEnvFlag(name, false)) << on;
  }
  for (const char* off : {"FALSE", "off", "0", "No"}) {
    setenv(name, off, 1);
    EXPECT_FALSE(saffrin::cohereEnvFlag(name, true)) << off;
  }
  // Values outside the two word lists give back the fallback, whichever it is, so a typing error
  // does not switch anything. The leading space in " 1" is enough to make it unknown, since blanks
  // are not trimmed.
  for (const char* other : {" 1", "", "2", "enabled"}) {
    setenv(name, other, 1);
    EXPECT_FALSE(saffrin::cohereEnvFlag(name, false)) << other;
    EXPECT_TRUE(saffrin::cohereEnvFlag(name, true)) << other;
  }
  unsetenv(name);
}

TEST(CohereSwitches, ProfileLine) {
  // The time is printed with one decimal, so 12.34 appears as 12.3.
  EXPECT_EQ(saffrin::cohereProfileLine("pre_encode", 12.34), "[saffrin] encoder_profile pre_encode 12.3ms");
  // Read before the call, because the reported time is measured from this moment.
  const double started = saffrin::cohereWallClockSeconds();
  // Capturing has to begin before the call that prints, and it lasts until GetCapturedStderr
  // returns the text and restores the stream.
  testing::internal::CaptureStderr();
  const double ms = saffrin::cohereProfileEval("layer_0", mlx::core::array(1.0f), started);
  const std::string line = testing::internal::GetCapturedStderr();
  // The duration differs from run to run, so only its sign is checked, and below only the parts of
  // the line around the number.
  EXPECT_GE(ms, 0.0);
  EXPECT_EQ(line.rfind("[saffrin] encoder_profile layer_0 ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 3), "ms\n");
}
