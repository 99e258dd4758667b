/*
 * Checks the transcription driver from transcript trimming and prompt assembly to cache reuse and
 * greedy decoding. Replies can be compared id for id because chainModel loads a decoder whose
 * weights hold a successor table, so the reply depends on the prompt's last id and not on the
 * audio. Each such model gets its own subfolder of a TempDir, since a vocab.json found there
 * switches replies from decimal ids to spelled text. The last test uses random weights instead and
 * compares the driver with a decoding loop written out by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "qwen_asr/Qwen3ASR.h"
#include "tests/vortel/fixtures.h"
#include "tests/vortel/model_helpers.h"

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace qwen_asr;

namespace {

using vortel_test::chainModel;
using vortel_test::TempDir;

// Cuts the demo clip to n samples, or pads it with a constant 0.1 when n is longer.
std::vector<float> tone(size_t n) {
  std::vector<float> clip = vortel::demoClip();
  clip.resize(n, 0.1f);
  return clip;
}

}  // namespace

// Without a marker the input comes back untouched, outer spaces included. Line breaks survive in
// the fourth case because they are not horizontal space.
TEST(Transcript, TextAfterTheFirstMarkerTrimmedOfHorizontalSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"language English<asr_text> A sentence. ", "A sentence."},
      {"  no marker here ", "  no marker here "},
      {"<asr_text>one<asr_text>two", "one<asr_text>two"},
      {"x<asr_text>\n line \n", "\n line \n"},
      {"x<asr_text>\t\xC2\xA0text\xE3\x80\x80", "text"},  // tab, no-break space, ideographic space
      {"x<asr_text>", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractTranscript(in), want) << in;
}

// The halves tell the rounding rule apart: 0.5 must give 1 and 12.5 must give 13, where rounding
// to even would give 0 and 12.
TEST(Transcript, ProfileRoundsMillisecondsHalfAwayFromZero) {
  Qwen3ASRProfile p;
  p.audioSamples = 24000;
  p.melMs = 0.4;
  p.encoderMs = 0.5;
  p.decodeMs = 12.49;
  p.totalMs = 12.5;
  const nlohmann::json d = p.dictionary();
  EXPECT_EQ(d.size(), 9u);
  EXPECT_EQ(d["audio_samples"], 24000);
  EXPECT_EQ(d["mel_ms"], 0);
  EXPECT_EQ(d["encoder_ms"], 1);
  EXPECT_EQ(d["decode_ms"], 12);
  EXPECT_EQ(d["total_ms"], 13);
  // The JSON library finds 13 and 13.0 equal, so the integer type needs a check of its own.
  EXPECT_TRUE(d["total_ms"].is_number_integer());
}

TEST(Driver, RepliesFollowTheSuccessorChain) {
  TempDir dir;
  auto withText = chainModel(vortel::DemoModel::standard(true), dir.path / "text");
  auto decimal = chainModel(vortel::DemoModel::standard(false), dir.path / "ids");
  const std::vector<float> clip = tone(3200);

  Qwen3ASRTranscription t = withText->transcribeDetailed(clip, 16000, std::string("English"), 64);
  EXPECT_EQ(t.text, "hello from vortel");
  // The end-of-turn id 151645 counts as a step and as an emitted token; the decimal reply below
  // shows it as the last of seven ids.
  EXPECT_EQ(t.profile.decodeSteps, 7);
  EXPECT_EQ(t.profile.emittedTokens, 7);
  EXPECT_EQ(t.profile.audioSamples, 3200);
  // 3200 samples at 160 per mel frame give 20 frames, and eight mel frames per encoder frame,
  // rounded up, give 3.
  EXPECT_EQ(t.profile.melFrames, 20);
  EXPECT_EQ(t.profile.encoderFrames, 3);

  // Leaving out the language does not alter the chain, because the prompt still ends in 151704,
  // where the chain starts.
  EXPECT_EQ(decimal->transcribe(clip, 16000, std::nullopt, 64), "11528 6364 151690 14990 504 45000 151645");
  // The limit cuts the chain; the last id counts.
  Qwen3ASRTranscription one = decimal->transcribeDetailed(clip, 16000, std::nullopt, 1);
  EXPECT_EQ(one.text, "11528");
  EXPECT_EQ(one.profile.decodeSteps, 1);
  EXPECT_EQ(decimal->transcribe(clip, 16000, std::nullopt, 3), "11528 6364 151690");

  // An end of turn first: one step, its id as the text.
  vortel::DemoModel immediate{{151704, 151645}, {}};
  // The limit of 9 leaves room for more steps, so only the end of turn can have stopped the loop
  // after one.
  EXPECT_EQ(chainModel(immediate, dir.path / "eos")->transcribeDetailed(clip, 16000, std::nullopt, 9).profile.decodeSteps,
            1);

  // 8000 Hz audio is resampled first; the profile counts the samples given.
  Qwen3ASRTranscription slow = decimal->transcribeDetailed(tone(1600), 8000, std::nullopt, 2);
  EXPECT_EQ(slow.profile.audioSamples, 1600);
  // 1600 samples at 8000 Hz last as long as 3200 at 16000 Hz, hence about 20 frames; the margin of
  // one allows for the resampled length.
  EXPECT_NEAR(static_cast<double>(slow.profile.melFrames), 20.0, 1.0);

  // One sample short of a 160-sample mel hop is refused, as is a token limit of zero, rather than
  // answered with an empty text.
  EXPECT_THROW(decimal->transcribe(tone(159), 16000, std::nullopt, 4), std::invalid_argument);
  EXPECT_THROW(decimal->transcribe(clip, 16000, std::nullopt, 0), std::invalid_argument);
}

TEST(Driver, PromptIdsAndWhichPromptsAreKept) {
  TempDir dir;
  auto plain = chainModel(vortel::DemoModel::standard(false), dir.path / "ids");
  // The audio embeddings go between these two lists, so 9 ids come before the audio and 7 after
  // it.
  const std::vector<int32_t> prefix{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669};
  const std::vector<int32_t> suffix{151670, 151645, 198, 151644, 77091, 198, 151704};
  auto english = plain->promptTokenIds(std::string("English"), std::nullopt);
  EXPECT_EQ(english.first, prefix);
  EXPECT_EQ(english.second, suffix);
  // With no tokenizer neither a language name nor a context can be spelled, so the ids stay those
  // of the bare prompt.
  EXPECT_EQ(plain->promptTokenIds(std::nullopt, std::string("some context")).first, prefix);
  EXPECT_EQ(plain->promptCacheSize(), 1u);  // with context: not kept
  (void)plain->promptTokenIds(std::string("English"), std::nullopt);
  (void)plain->promptTokenIds(std::nullopt, std::nullopt);
  // The repeated English request finds its entry; only the prompt without a language is new.
  EXPECT_EQ(plain->promptCacheSize(), 2u);
  // Names outside the table are assembled for each request and not kept.
  (void)plain->promptTokenIds(std::string("Klingon"), std::nullopt);
  EXPECT_EQ(plain->promptCacheSize(), 2u);

  // With a tokenizer the language text is spelled in; ids beyond the
  // embedding table are dropped.
  fs::create_directories(dir.path / "tok");
  // The file must exist before chainModel runs, which loads a tokenizer only if it finds one.
  // U+0120 is how byte-level vocabularies write a space, and 200000 lies beyond the 151936
  // embedding rows.
  std::ofstream(dir.path / "tok" / "vocab.json") << R"({"a": 64, "n": 200000, "b": 65, "\u0120": 220})";
  vortel::DemoModel demo = vortel::DemoModel::standard(false);
  auto spelled = chainModel(demo, dir.path / "tok");
  ASSERT_TRUE(spelled->hasTokenizer());
  qwen_audio_common::Qwen3Tokenizer tokenizer;
  (void)vortel_test::printedBy([&] { tokenizer.load(dir.path / "tok" / "vocab.json"); });
  const std::vector<int64_t> encoded = tokenizer.encode("language b");
  // Without this id in the encoding, the dropping of large ids would go untested.
  ASSERT_NE(std::find(encoded.begin(), encoded.end(), 200000), encoded.end());
  // The spelled language goes before the closing 151704, which must stay last.
  std::vector<int32_t> want(suffix.begin(), suffix.end() - 1);
  for (int64_t id : encoded)
    if (id < 151936) want.push_back(static_cast<int32_t>(id));
  want.push_back(151704);
  EXPECT_EQ(spelled->promptTokenIds(std::string("b"), std::nullopt).second, want);
  // Holds only if at least one spelled id was kept, so dropping all of them would fail here.
  EXPECT_GT(want.size(), suffix.size());
}

TEST(Driver, DecoderCachesAreReusedUpToTheirBound) {
  TempDir dir;
  auto model = chainModel(vortel::DemoModel::standard(false), dir.path / "ids");
  auto first = model->decoderCache(2, 300);
  (void)first[0]->update(mx::zeros({1, 2, 1, 16}), mx::zeros({1, 2, 1, 16}));
  // The update has allocated the key buffer; its address later tells reuse from a fresh
  // allocation.
  const void* buffer = first[0]->keysArray()->data<float>();
  // 200 fits into 300, so the same object returns rewound to offset 0, with its larger capacity
  // and its buffer.
  auto second = model->decoderCache(2, 200);
  EXPECT_EQ(second[0].get(), first[0].get());
  EXPECT_EQ(second[0]->capacity(), 300);
  EXPECT_EQ(second[0]->offset(), 0);
  EXPECT_EQ(second[0]->keysArray()->data<float>(), buffer);
  auto third = model->decoderCache(2, 400);
  // Growing drops the old arrays, and new ones appear only with the next update.
  EXPECT_EQ(third[0]->capacity(), 400);
  EXPECT_FALSE(third[0]->keysArray().has_value());

  // A request past the bound gets caches of its own; none are kept.
  auto large = model->decoderCache(2, kMaxReusedCacheCapacity + 1);
  EXPECT_EQ(large[0]->capacity(), kMaxReusedCacheCapacity + 1);
  EXPECT_FALSE(model->reusableDecoderCache().has_value());
  auto again = model->decoderCache(2, 100);
  // A capacity of 100 rather than 400 shows that the earlier caches were given up with the large
  // request.
  EXPECT_EQ(again[0]->capacity(), 100);
  EXPECT_TRUE(model->reusableDecoderCache().has_value());
}

TEST(Driver, LongPromptPrefilledInPiecesDecodesAsInOneCall) {
  // 2,500 audio positions make a prompt of more than one prefill piece; the
  // greedy reply equals the one decoded after a single prefill call.
  const TextDecoderConfig config = vortel_test::narrowDecoder();
  auto decoder = std::make_shared<QuantizedTextModel>(config);
  vortel_test::randomizeParameters(*decoder, 9);
  // Encoder and feature extractor stay null because the test hands over audio embeddings directly.
  Qwen3ASRModel model(nullptr, nullptr, config);
  model.setTextDecoder(decoder);
  mx::array audio = vortel_test::randomArray({1, 2500, 64}, 4);
  const int maxTokens = 4;

  const std::string pieced = model.generateTextDetailed(audio, *decoder, std::nullopt, maxTokens, std::nullopt).text;
  const QuantizedKVCacheList& used = *model.reusableDecoderCache();
  const int P = 9 + 2500 + 7;
  // The last id is emitted but not fed back: 2516 prompt positions plus 3 fed ids make 2519. An
  // earlier end of turn would leave the offset lower.
  EXPECT_EQ(used[0]->offset(), P + maxTokens - 1);

  auto [prefix, suffix] = model.promptTokenIds(std::nullopt, std::nullopt);
  auto& embed = *decoder->embedTokens;
  auto embedIds = [&](const std::vector<int32_t>& ids) {
    return embed(mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32));
  };
  mx::array prefixEmbeds = embedIds(prefix);
  // The cast keeps the joined input in the embedding's own type, as mixed types would be promoted.
  mx::array input = mx::concatenate(
      {prefixEmbeds, mx::astype(audio, prefixEmbeds.dtype()), embedIds(suffix)}, 1);
  ASSERT_EQ(input.shape(1), P);
  QuantizedKVCacheList caches;
  // One cache per layer. This loop also feeds back its last id, so it needs all of P + maxTokens
  // positions.
  for (int i = 0; i < 2; ++i) caches.push_back(std::make_shared<QuantizedKVCache>(P + maxTokens));
  mx::array hidden = (*decoder)(std::nullopt, input, std::nullopt, &caches);
  std::string whole;
  for (int step = 0; step < maxTokens; ++step) {
    const int last = hidden.shape(1) - 1;
    // Only the last position predicts the next id; the embedding table doubles as the output
    // projection.
    mx::array scores = embed.asLinear(mx::slice(hidden, {0, last, 0}, {1, last + 1, 64}));
    const int32_t id = static_cast<int32_t>(mx::argmax(scores, -1).item<uint32_t>());
    whole += (step ? " " : "") + std::to_string(id);
    // The end id is appended before leaving, as the driver's decimal replies contain it too.
    if (id == Qwen3ASRTokens::eosTokenId) break;
    hidden = (*decoder)(std::nullopt, embed(mx::array(&id, {1, 1}, mx::int32)), std::nullopt, &caches);
  }
  EXPECT_EQ(pieced, whole);
}
