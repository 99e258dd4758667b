// The engine on crafted model folders whose transcript is known in advance:
// loading (files, order of weight files, element types, refusals), the
// prompt's effect, token budgets and the position-table cap, special ids,
// segmentation and joining.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "saffrin/DemoModel.h"
#include "saffrin/SaffrinEngine.h"
#include "saffrin/SaffrinError.h"
#include "saffrin_model_test_util.h"

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace saffrin;
using namespace saffrin::test;

namespace {

// The three leading bytes are U+2581 in UTF-8, the mark SentencePiece puts where a word starts. It
// becomes a space when pieces are joined, so kHello followed by kFrom reads "hello from", while
// "frin", which has no mark, is glued onto "saf".
const std::string kHello = "\xE2\x96\x81hello";
// The literal is split because a hex escape takes in every hex digit that follows: in one piece,
// the f of "from" would be read as part of \x81. The h and s of the neighbouring constants are no
// hex digits, so those need no split.
const std::string kFrom = "\xE2\x96\x81" "from";
const std::string kSaf = "\xE2\x96\x81saf";

// Id of a piece of the default vocabulary.
int idOf(const std::string& text) {
  // An id is the index in this list, and the first match counts. An absent text gives -1, so a
  // misspelt piece makes a comparison fail instead of matching a real id. The ids hold only for
  // models written with the default vocabulary.
  auto pieces = demoDefaultPieces();
  for (size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].text == text) return static_cast<int>(i);
  return -1;
}

// The remaining pieces keep their order but close the gaps: each dropped piece lowers the ids
// behind it by one, so results of idOf may no longer fit a model written from this list.
std::vector<DemoPiece> without(const std::vector<std::string>& drop) {
  std::vector<DemoPiece> out;
  for (const auto& p : demoDefaultPieces())
    if (std::find(drop.begin(), drop.end(), p.text) == drop.end()) out.push_back(p);
  return out;
}

// Builds an engine only to see whether loading throws. The catch takes any std::exception, so
// errors raised by the libraries below come back as text too; an empty string stands for a load
// that succeeded.
std::string loadError(const fs::path& folder, const ostrel::Environment& env = {}) {
  try {
    SaffrinEngine engine(folder.string(), env);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Dense, affine and mxfp4 checkpoints must give the same text and the same ids, so quantization
// may change the weights but not one choice of token. Each mode gets its own folder, which keeps
// files of one pass out of the next.
TEST(SaffrinEngine, DemoModelTranscribesDenseAndQuantized) {
  for (std::optional<std::string> mode : {std::optional<std::string>(), std::optional<std::string>("affine"),
                                          std::optional<std::string>("mxfp4")}) {
    TempDir dir;
    DemoModelOptions options;
    options.quantMode = mode;
    writeDemoModel(dir.path.string(), options);
    SaffrinEngine engine(dir.path.string(), {});
    // The count is zero for a dense checkpoint and the same 25 for both quantized modes, as the
    // mode alters how a module is stored and not which modules are chosen.
    EXPECT_EQ(engine.quantizedModuleCount, mode ? 25 : 0);
    EXPECT_EQ(engine.inferenceDType, mx::float32);
    EXPECT_EQ(engine.modelDirectory, dir.path);
    auto result = engine.transcribePCM(clip(1.5), "en", true, 256);
    EXPECT_EQ(result.text, kDemoTranscript) << mode.value_or("dense");
    EXPECT_EQ(result.tokenIds, (std::vector<int64_t>{idOf(kHello), idOf(kFrom), idOf(kSaf), idOf("frin")}));
    EXPECT_EQ(result.segmentCount, 1);
    EXPECT_DOUBLE_EQ(result.audioSeconds, 1.5);
    // One step more than there are tokens: four steps yield the pieces of the transcript, and the
    // fifth yields the end token, which is counted as work but not emitted.
    EXPECT_EQ(result.profile.decodeSteps, 5);
    EXPECT_EQ(result.profile.emittedTokens, 4);
    // 1.5 seconds at 16000 samples per second are 24000 samples.
    EXPECT_EQ(result.profile.audioSamples, 24000);
    EXPECT_EQ(result.profile.totalMs, result.totalTimeMs);
    auto dict = result.profile.dictionary();
    EXPECT_EQ(dict.size(), 8u);
    EXPECT_EQ(dict["decode_steps"], 5);
  }
}

TEST(SaffrinEngine, PromptEndingOnPunctuationOrLanguageChangesTheText) {
  {
    TempDir dir;
    DemoModelOptions options;
    // Both calls below use the same language and audio, so the punctuation flag alone accounts for
    // the different capital.
    applyPromptEndVariant(options, "punctuation");  // <|pnc|> -> Hello, <|nopnc|> -> hello
    writeDemoModel(dir.path.string(), options);
    SaffrinEngine engine(dir.path.string(), {});
    EXPECT_EQ(engine.transcribePCM(clip(0.5), "en", true, 256).text, "Hello");
    EXPECT_EQ(engine.transcribePCM(clip(0.5), "en", false, 256).text, "hello");
  }
  {
    TempDir dir;
    DemoModelOptions options;
    // Here the language decides. The last call repeats French with the flag turned off and must
    // still give "bonjour", which shows that the flag has no effect on this variant.
    applyPromptEndVariant(options, "language");  // <|en|> -> hello, <|fr|> -> bonjour
    writeDemoModel(dir.path.string(), options);
    SaffrinEngine engine(dir.path.string(), {});
    EXPECT_EQ(engine.transcribePCM(clip(0.5), "en", true, 256).text, "hello");
    EXPECT_EQ(engine.transcribePCM(clip(0.5), "fr", true, 256).text, "bonjour");
    EXPECT_EQ(engine.transcribePCM(clip(0.5), "fr", false, 256).text, "bonjour");
  }
}

TEST(SaffrinEngine, BudgetsTableCapAndSpecialIds) {
  TempDir dir;
  DemoModelOptions options;
  // hello -> <pad> (special: kept in the ids, not in the text) -> from -> saf -> frin -> hello ...
  options.successors = {{"<|nodiarize|>", kHello}, {kHello, "<pad>"}, {"<pad>", kFrom},
                        {kFrom, kSaf},             {kSaf, "frin"},    {"frin", kHello}};
  // The small table makes the cap reachable. The nine prompt tokens take positions 0 to 8 and
  // already yield the first token; feeding tokens one to four back takes positions 9 to 12 and
  // yields the other four. The fifth token is never fed back, so it needs no position.
  options.configPatch = {{"transf_decoder", {{"config_dict", {{"max_sequence_length", 13}}}}}};
  writeDemoModel(dir.path.string(), options);
  SaffrinEngine engine(dir.path.string(), {});
  auto samples = clip(0.5);
  // The ids and the text are checked apart because <pad> uses up budget without showing: budgets 1
  // and 2 both read "hello", but with one and two ids. A negative budget acts like zero and runs
  // no step. The largest int64_t must still end at five, so the limit may not come from a sum that
  // overflows.
  struct Case {
    int64_t maxTokens;
    std::string text;
    size_t ids;
    int64_t steps;
  };
  // Nine prompt tokens and thirteen positions: at most 13 - 9 + 1 = 5 tokens.
  const std::vector<Case> cases = {{0, "", 0, 0},
                                   {-5, "", 0, 0},
                                   {1, "hello", 1, 1},
                                   {2, "hello", 2, 2},
                                   {3, "hello from", 3, 3},
                                   {4, "hello from saf", 4, 4},
                                   {5, "hello from saffrin", 5, 5},
                                   {6, "hello from saffrin", 5, 5},
                                   {std::numeric_limits<int64_t>::max(), "hello from saffrin", 5, 5}};
  for (const auto& c : cases) {
    auto r = engine.transcribePCM(samples, "en", true, c.maxTokens);
    EXPECT_EQ(r.text, c.text) << c.maxTokens;
    EXPECT_EQ(r.tokenIds.size(), c.ids) << c.maxTokens;
    EXPECT_EQ(r.profile.decodeSteps, c.steps) << c.maxTokens;
  }
  // The third id is "from" and the second is the special one, so special ids keep their place in
  // the sequence instead of being filtered out or moved.
  EXPECT_EQ(engine.transcribePCM(samples, "en", true, 3).tokenIds,
            (std::vector<int64_t>{idOf(kHello), idOf("<pad>"), idOf(kFrom)}));
}

TEST(SaffrinEngine, WithoutAnEndTokenEverySegmentRunsToItsBudget) {
  TempDir dir;
  DemoModelOptions options;
  // With no end token in the vocabulary nothing ends a segment early, and the budget is the one
  // limit that this short run meets.
  options.pieces = without({"<|endoftext|>"});
  writeDemoModel(dir.path.string(), options);  // "frin" is then followed by itself
  SaffrinEngine engine(dir.path.string(), {});
  auto r = engine.transcribePCM(clip(0.5), "en", true, 7);
  // Seven tokens are hello, from, saf and four times frin, which joins up to "saffrin" and three
  // more "frin". Only the number of ids is checked, since idOf looks in the default vocabulary and
  // this model has a shorter one.
  EXPECT_EQ(r.tokenIds.size(), 7u);
  EXPECT_EQ(r.text, "hello from saffrinfrinfrinfrin");
  EXPECT_EQ(r.profile.decodeSteps, 7);
}

TEST(SaffrinEngine, SegmentsJoinWithASpaceExceptJapaneseAndChinese) {
  TempDir dir;
  DemoModelOptions options;
  // Segments last at most one second, so 2.5 seconds need at least three. The small energy window
  // leaves room to look for a cut inside such short segments.
  options.configPatch = {{"max_audio_clip_s", 1.0}, {"overlap_chunk_second", 0.25}, {"min_energy_window_samples", 400}};
  writeDemoModel(dir.path.string(), options);
  SaffrinEngine engine(dir.path.string(), {});
  auto en = engine.transcribePCM(clip(2.5), "en", true, 256);
  EXPECT_EQ(en.segmentCount, 3);
  EXPECT_EQ(en.text, "hello from saffrin hello from saffrin hello from saffrin");
  // The counters add up over the segments: three times four tokens make 12, and three times five
  // steps, each including the end token, make 15.
  EXPECT_EQ(en.tokenIds.size(), 12u);
  EXPECT_EQ(en.profile.segmentCount, 3);
  EXPECT_EQ(en.profile.emittedTokens, 12);
  EXPECT_EQ(en.profile.decodeSteps, 15);
  // Only the joint between segments loses its space. The spaces within a segment come from the
  // word marks of the pieces and stay.
  auto ja = engine.transcribePCM(clip(2.5), "ja", true, 256);
  EXPECT_EQ(ja.text, "hello from saffrinhello from saffrinhello from saffrin");
  // Budget 0: every segment empty, no separators.
  EXPECT_EQ(engine.transcribePCM(clip(2.5), "en", true, 0).text, "");
}

TEST(SaffrinEngine, RequestFailures) {
  TempDir dir;
  writeDemoModel(dir.path.string());
  SaffrinEngine engine(dir.path.string(), {});
  // The language code is matched exactly: "EN" is refused although "en" is known, and an empty
  // code is an error rather than a default. The message quotes the code as it was given.
  for (const char* language : {"xx", "EN", ""}) {
    try {
      engine.transcribePCM(clip(0.5), language, true, 256);
      ADD_FAILURE() << language;
    } catch (const SaffrinError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported language '") + language + "' for Cohere Transcribe");
    }
  }
  try {
    engine.transcribePCM({}, "en", true, 256);
    ADD_FAILURE() << "empty audio";
  } catch (const SaffrinError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid audio payload: PCM payload was empty");
  }
}

TEST(SaffrinEngine, InferenceElementType) {
  TempDir dir;
  writeDemoModel(dir.path.string());
  // An unset variable and an empty one differ: the first picks float32 silently, the second does
  // so with a warning. Known names are accepted in any mix of case shown here, and an unknown name
  // falls back instead of failing the load.
  struct Case {
    std::optional<std::string> value;
    mx::Dtype dtype;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {std::nullopt, mx::float32, ""},
      {"BF16", mx::bfloat16, ""},
      {"float16", mx::float16, ""},
      {"Fp32", mx::float32, ""},
      {"half", mx::float32, "Unknown SAFFRIN_INFERENCE_DTYPE='half'; using float32\n"},
      {"", mx::float32, "Unknown SAFFRIN_INFERENCE_DTYPE=''; using float32\n"},
  };
  for (const auto& c : cases) {
    ostrel::Environment env;
    if (c.value) env["SAFFRIN_INFERENCE_DTYPE"] = *c.value;
    // Capturing has to begin before the constructor, which is where the warning is written. The
    // whole of stderr is compared, so a valid value must leave it empty.
    testing::internal::CaptureStderr();
    SaffrinEngine engine(dir.path.string(), env);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(engine.inferenceDType, c.dtype);
    EXPECT_EQ(engine.transcribePCM(clip(0.5), "en", true, 256).text, kDemoTranscript) << c.value.value_or("-");
  }
  // "Yes" with a capital turns profiling on, while "2" does not: a value that is merely non-empty
  // is not enough.
  EXPECT_TRUE(SaffrinEngine(dir.path.string(), {{"SAFFRIN_PROFILE", "Yes"}}).profileEnabled);
  EXPECT_FALSE(SaffrinEngine(dir.path.string(), {{"SAFFRIN_PROFILE", "2"}}).profileEnabled);
}

TEST(SaffrinEngine, WeightFilesInNameOrderLaterWins) {
  TempDir dir;
  writeDemoModel(dir.path.string());
  CheckpointMap good = demoCheckpoint();
  // A copy, so replacing the bias below leaves the good map as it was. Both maps hold the full set
  // of tensors, so whichever file is loaded last decides the whole model.
  CheckpointMap bad = good;
  // A head bias that makes "frin" win every step.
  std::vector<float> bias(static_cast<size_t>(demoDefaultPieces().size()), 0.0f);
  // The bias is added to the scores of every step, and 1000 outweighs whatever the decoder
  // computes. The text therefore tells which file won: "frin" repeated for the bad one, the usual
  // transcript for the good one.
  bias[static_cast<size_t>(idOf("frin"))] = 1000.0f;
  bad.insert_or_assign("log_softmax.mlp.layer0.bias", mx::array(bias.begin(), {static_cast<int>(bias.size())}));
  fs::remove(dir.path / "model.safetensors");

  // A hyphen sorts before a dot: model-00001-of-00001 loads first, model.safetensors wins.
  writeTensors(dir.path / "model-00001-of-00001.safetensors", bad);
  writeTensors(dir.path / "model.safetensors", good);
  // This name sorts after model.safetensors, so if it were loaded its bias would win and the text
  // would change.
  writeTensors(dir.path / "weights.safetensors", bad);        // not a weight file
  writeTensors(dir.path / ".model-hidden.safetensors", bad);  // hidden
  EXPECT_EQ(SaffrinEngine(dir.path.string(), {}).transcribePCM(clip(0.5), "en", true, 4).text, "hello from saffrin");

  fs::remove(dir.path / "model.safetensors");
  fs::remove(dir.path / "model-00001-of-00001.safetensors");
  writeTensors(dir.path / "model-00001-of-00002.safetensors", good);
  writeTensors(dir.path / "model-00002-of-00002.safetensors", bad);
  // The bad file now has the later name, and four steps give "frin" four times, as the end token
  // can no longer win.
  EXPECT_EQ(SaffrinEngine(dir.path.string(), {}).transcribePCM(clip(0.5), "en", true, 4).text, "frinfrinfrinfrin");
  // The list also proves that the two decoys are left out. The hidden one needs this check,
  // because its name sorts first and the good weights would cover it.
  EXPECT_EQ(SaffrinEngine::resolveWeightURLs(dir.path),
            (std::vector<fs::path>{dir.path / "model-00001-of-00002.safetensors",
                                   dir.path / "model-00002-of-00002.safetensors"}));
}

TEST(SaffrinEngine, LoadRefusals) {
  TempDir dir;
  writeDemoModel(dir.path.string());
  const fs::path d = dir.path;
  // Deletes the folder and writes the default model anew, so that each group of cases starts from
  // a folder that loads.
  auto restore = [&] {
    fs::remove_all(d);
    writeDemoModel(d.string());
  };

  // A file named as the model folder: the listing fails before any file is looked for.
  EXPECT_EQ(loadError(d / "config.json").rfind("Cannot list " + (d / "config.json").string(), 0), 0u)
      << loadError(d / "config.json");

  fs::remove(d / "tokenizer_config.json");
  // Two files are gone but the message names one, which fixes the order of the checks. The next
  // case does the same with config.json and tokenizer.model.
  fs::remove(d / "special_tokens_map.json");
  EXPECT_EQ(loadError(d), "Required model file is missing: " + (d / "tokenizer_config.json").string());
  restore();
  fs::remove(d / "config.json");
  fs::remove(d / "tokenizer.model");
  EXPECT_EQ(loadError(d), "Required model file is missing: " + (d / "config.json").string());
  restore();
  fs::rename(d / "model.safetensors", d / "weights.safetensors");
  EXPECT_EQ(loadError(d), "Required model file is missing: " + (d / "model.safetensors").string());
  restore();

  // An extra tensor the model has no parameter for, after key mapping.
  CheckpointMap extra = demoCheckpoint();
  // The raw key has "_decoder" while the message is searched for "decoder", so leftovers are
  // reported under the mapped name.
  extra.insert_or_assign("transf_decoder._decoder.layers.0.extra.weight", mx::zeros({2}, mx::float32));
  writeTensors(d / "model.safetensors", extra);
  EXPECT_NE(loadError(d).find("transf_decoder.decoder.layers.0.extra.weight"), std::string::npos) << loadError(d);

  // Two names of one parameter.
  CheckpointMap twice = demoCheckpoint();
  // Both spellings carry the same values, yet the load is refused rather than letting one of them
  // win.
  twice.insert_or_assign("transf_decoder.embedding.layer_norm.bias", twice.at("transf_decoder._embedding.layer_norm.bias"));
  writeTensors(d / "model.safetensors", twice);
  EXPECT_EQ(loadError(d),
            "Checkpoint keys 'transf_decoder._embedding.layer_norm.bias' and 'transf_decoder.embedding.layer_norm.bias' "
            "both map to the model key 'transf_decoder.embedding.layer_norm.bias'");

  // A missing tensor and a wrong shape.
  CheckpointMap missing = demoCheckpoint();
  missing.erase("log_softmax.mlp.layer0.bias");
  writeTensors(d / "model.safetensors", missing);
  EXPECT_NE(loadError(d).find("log_softmax.mlp.layer0.bias"), std::string::npos) << loadError(d);
  CheckpointMap shape = demoCheckpoint();
  shape.insert_or_assign("log_softmax.mlp.layer0.bias", mx::zeros({3}, mx::float32));
  writeTensors(d / "model.safetensors", shape);
  EXPECT_NE(loadError(d).find("log_softmax.mlp.layer0.bias"), std::string::npos) << loadError(d);
  restore();

  // Encoder width equal to the decoder's: the projection's tensors are left over.
  {
    TempDir same;
    DemoModelOptions options;
    options.configPatch = {{"encoder", {{"d_model", 64}}}};
    writeDemoModel(same.path.string(), options);
    CheckpointMap withProjection = demoCheckpoint(options);
    // The shape would suit a projection from 64 to 64, so it is the name that is refused: with
    // equal widths the model has no such module.
    withProjection.insert_or_assign("encoder_decoder_proj.weight", mx::zeros({64, 64}, mx::float32));
    writeTensors(same.path / "model.safetensors", withProjection);
    EXPECT_NE(loadError(same.path).find("encoder_decoder_proj.weight"), std::string::npos);
  }

  // A vocabulary without any prompt piece.
  {
    TempDir bare;
    DemoModelOptions options;
    options.pieces = {{"<unk>", 2}, {"<|endoftext|>", 3}, {kHello, 1}};
    writeDemoModel(bare.path.string(), options);
    EXPECT_EQ(loadError(bare.path).rfind("Invalid Cohere config: ", 0), 0u) << loadError(bare.path);
  }
  // A quantized module under a checkpoint name the planner cannot place.
  {
    TempDir quantized;
    DemoModelOptions options;
    options.quantMode = "affine";
    writeDemoModel(quantized.path.string(), options);
    CheckpointMap moved = demoCheckpoint(options);
    const std::string base = "transf_decoder.decoder.layers.0.third_sub_layer.dense_in";
    for (const char* p : {".weight", ".scales", ".biases", ".bias"}) {
      // Moves the module's four tensors to the underscore spelling. The new entry is made before
      // the old one is erased because it reads from it. The message below shows the stored
      // spelling, so the key mapping used for dense tensors does not rescue a quantized module.
      moved.insert_or_assign("transf_decoder._decoder.layers.0.third_sub_layer.dense_in" + std::string(p),
                             moved.at(base + p));
      moved.erase(base + p);
    }
    writeTensors(quantized.path / "model.safetensors", moved);
    EXPECT_EQ(loadError(quantized.path),
              "Invalid Cohere config: Quantized checkpoint references unknown module "
              "'transf_decoder._decoder.layers.0.third_sub_layer.dense_in'");
  }
  // The folder was restored before the blocks above, which work in folders of their own. That it
  // loads shows the refusals came from the edits and not from the demo model.
  EXPECT_EQ(loadError(d), "");
}
