// Special tokens from the two JSON files, the control-token prompt and the
// load-time check that every supported language's prompt can run.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "OstrelCore/ModelFiles.h"
#include "saffrin/CohereAsrTokenizer.h"
#include "saffrin/SaffrinError.h"
#include "saffrin_model_test_util.h"

namespace fs = std::filesystem;
using saffrin::CohereAsrTokenizer;
using saffrin::SaffrinError;

namespace {

// A piece's place in this list is the id the tests below expect for it: <|endoftext|> is 1,
// <|startofcontext|> is 4 and the last piece, <|nodiarize|>, is 12. Inserting or reordering
// entries shifts those expected ids and the num_classes limits that go with them.
const std::vector<std::string> kControlPieces = {
    "<unk>", "<|endoftext|>", "<|startoftranscript|>", "<pad>", "<|startofcontext|>", "<|emo:undefined|>",
    "<|en|>", "<|ja|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>",
};

// Gives each test its own temporary folder holding the three files the tokenizer reads. Writing
// and loading are separate steps, so a test can leave a file out or put something other than a
// regular file in its place.
class TokenizerFolder : public testing::Test {
 protected:
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  CohereAsrTokenizer load() {
    return CohereAsrTokenizer(dir_ / "tokenizer.model", dir_ / "tokenizer_config.json",
                              dir_ / "special_tokens_map.json");
  }

  // Rewrites all three files before loading, so one test can call it repeatedly without carrying
  // over the previous case. The "{}" defaults name no special tokens.
  CohereAsrTokenizer loadWith(const std::vector<std::string>& pieces, const std::string& config = "{}",
                              const std::string& map = "{}") {
    write("tokenizer.model", saffrin::test::tokenizerModelOf(pieces));
    write("tokenizer_config.json", config);
    write("special_tokens_map.json", map);
    return load();
  }

  // Must stay declared before dir_, which is initialised from its path; members are initialised in
  // declaration order.
  saffrin::test::TempDir tmp_{"saffrin-prompt"};
  const fs::path dir_ = tmp_.path;
};

// Sets just the three values the prompt check is tested on: the position table length, the number
// of output classes and the languages to try.
saffrin::CohereModelConfig modelConfig(int64_t maxSequenceLength, int64_t numClasses,
                                       std::vector<std::string> languages) {
  saffrin::CohereModelConfig c;
  c.transfDecoder.configDict.maxSequenceLength = maxSequenceLength;
  c.head.numClasses = numClasses;
  c.supportedLanguages = std::move(languages);
  return c;
}

}  // namespace

TEST_F(TokenizerFolder, NineTokenPrompt) {
  CohereAsrTokenizer t = loadWith(kControlPieces);
  // Reads as startofcontext, startoftranscript, emo:undefined, the language twice, pnc, noitn,
  // notimestamp, nodiarize. Passing false swaps id 8 for 9 and leaves the length at nine.
  EXPECT_EQ(t.buildPromptTokens("en", true), (std::vector<int>{4, 2, 5, 6, 6, 8, 10, 11, 12}));
  EXPECT_EQ(t.buildPromptTokens("en", false), (std::vector<int>{4, 2, 5, 6, 6, 9, 10, 11, 12}));
  EXPECT_EQ(t.buildPromptTokens("ja", true), (std::vector<int>{4, 2, 5, 7, 7, 8, 10, 11, 12}));
  // Missing pieces are left out: no language token for fr, no case folding for EN.
  EXPECT_EQ(t.buildPromptTokens("fr", true), (std::vector<int>{4, 2, 5, 8, 10, 11, 12}));
  // The language piece stands in the prompt twice, so losing it shortens the prompt by two: 9 - 2
  // = 7.
  EXPECT_EQ(t.buildPromptTokens("EN", true).size(), 7u);
  EXPECT_EQ(t.eosTokenId(), 1);
}

TEST_F(TokenizerFolder, SpecialTokensAreLenient) {
  // Ids again follow the order: <eos2> is 2, <bos2> 3, <x> 4, <y> 5, word 6 and <pad> 7. The
  // default bos piece is absent, which is why the default set is {0, 1, 7} with no id for it.
  const std::vector<std::string> pieces = {"<unk>", "<|endoftext|>", "<eos2>", "<bos2>", "<x>", "<y>", "word", "<pad>"};
  struct Case {
    const char* name;
    std::string config;
    std::string map;
    int eos;
    std::set<int> special;
  };
  // Each token is looked up in the first file, then the second, then taken from the default, and a
  // value that is not a string is passed over. In the last case unk becomes word (6), pad skips
  // the number 5 and takes <x> (4), and eos stays at 1, giving {1, 4, 6}.
  const std::vector<Case> cases = {
      {"defaults", "{}", "{}", 1, {0, 1, 7}},
      {"the first file wins", R"({"eos_token": "<eos2>"})", R"({"eos_token": "<bos2>"})", 2, {0, 2, 7}},
      {"an object falls through", R"({"eos_token": {"content": "<bos2>"}})", R"({"eos_token": "<eos2>"})", 2,
       {0, 2, 7}},
      {"objects and nulls give the default", R"({"eos_token": {"content": "<eos2>"}})", R"({"eos_token": null})", 1,
       {0, 1, 7}},
      {"a missing piece has no id", R"({"eos_token": "<none>", "bos_token": "<bos2>"})", "{}", -1, {0, 3, 7}},
      {"additional tokens from the second file", R"({"additional_special_tokens": [{"content": "<x>"}]})",
       R"({"additional_special_tokens": ["<x>", "<y>", "<absent>"]})", 1, {0, 1, 4, 5, 7}},
      {"additional tokens from the first file", R"({"additional_special_tokens": ["<y>"]})",
       R"({"additional_special_tokens": ["<x>"]})", 1, {0, 1, 5, 7}},
      {"malformed first file", "{\"eos_token\": ", R"({"eos_token": "<eos2>"})", 2, {0, 2, 7}},
      {"a list at the top", R"(["<eos2>"])", "{}", 1, {0, 1, 7}},
      {"unk and pad renamed", R"({"unk_token": "word", "pad_token": 5})", R"({"pad_token": "<x>"})", 1, {1, 4, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CohereAsrTokenizer t = loadWith(pieces, c.config, c.map);
    EXPECT_EQ(t.eosTokenId(), c.eos);
    EXPECT_EQ(t.specialTokenIds, c.special);
  }
}

TEST_F(TokenizerFolder, UnreadableJSONFilesAreEmpty) {
  write("tokenizer.model", saffrin::test::tokenizerModelOf({"<|endoftext|>", "a"}));
  // These two bytes are not valid JSON, so the tokens must come from the defaults and not from an
  // error.
  write("tokenizer_config.json", "\xFF\xFE");
  // special_tokens_map.json is a FIFO, which must not block the load
  ASSERT_EQ(mkfifo((dir_ / "special_tokens_map.json").c_str(), 0600), 0);
  // Nothing writes to the FIFO, so an ordinary blocking open would hang here; returning at all is
  // part of what is tested.
  CohereAsrTokenizer t = load();
  EXPECT_EQ(t.eosToken, "<|endoftext|>");
  EXPECT_EQ(t.bosToken, "<|startoftranscript|>");
  EXPECT_EQ(t.padToken, "<pad>");
  EXPECT_EQ(t.unkToken, "<unk>");
  EXPECT_EQ(t.eosTokenId(), 0);
}

TEST_F(TokenizerFolder, DecodingDropsSpecialIdsAnywhere) {
  // The bytes E2 96 81 are the SentencePiece word-boundary mark, decoded as a space and dropped at
  // the start of the text. The literal is split after them because a following a or b would be
  // read as another hex digit of the escape.
  CohereAsrTokenizer t = loadWith({"<|endoftext|>", "\xE2\x96\x81" "a", "<tag>", "\xE2\x96\x81" "b"},
                                  R"({"additional_special_tokens": ["<tag>"]})");
  // Ids 2 and 0 are special and vanish from the middle and the end, leaving 1 and 3. With false,
  // as below, <tag> stays in the text as an ordinary piece.
  EXPECT_EQ(t.decode({1, 2, 0, 3, 0}, true), "a b");
  EXPECT_EQ(t.decode({1, 2, 3}, false), "a<tag> b");
}

TEST_F(TokenizerFolder, ModelFileFailuresPassOn) {
  write("tokenizer.model", "");
  // An empty file can be read but is not a usable model, so the error type differs from the two
  // cases below, where reading itself fails.
  EXPECT_THROW(load(), saffrin::SentencePieceModelError);
  // The file has to go first, since a directory cannot be created under a name that is already
  // taken.
  fs::remove(dir_ / "tokenizer.model");
  EXPECT_THROW(load(), ostrel::ModelFileError);
  fs::create_directory(dir_ / "tokenizer.model");
  EXPECT_THROW(load(), ostrel::ModelFileError);
}

TEST_F(TokenizerFolder, PromptsMustRunForEverySupportedLanguage) {
  CohereAsrTokenizer t = loadWith(kControlPieces);
  // Both limits are met exactly: nine tokens in a table of nine, and a largest id of 12 below 13
  // classes.
  EXPECT_NO_THROW(validateCoherePrompts(t, modelConfig(9, 13, {"en", "ja"})));
  EXPECT_NO_THROW(validateCoherePrompts(t, modelConfig(9, 13, {})));
  // A language without its token gives a shorter prompt, which fits.
  EXPECT_NO_THROW(validateCoherePrompts(t, modelConfig(7, 13, {"fr"})));

  struct Case {
    const char* name;
    saffrin::CohereModelConfig config;
    const char* mentions;
  };
  // In the second case the fr prompt has seven tokens and fits a table of eight, so the error has
  // to name ja and not the first language. In the third, id 12 fails against 12 classes because
  // the bound is exclusive.
  const std::vector<Case> cases = {
      {"table too short", modelConfig(8, 13, {"en"}), "holds 9 tokens, more than"},
      {"one language too long", modelConfig(8, 13, {"fr", "ja"}), "'ja' holds 9 tokens"},
      {"id not below num_classes", modelConfig(1024, 12, {"en"}), "holds token id 12, not below head.num_classes (12)"},
      {"nopnc beyond num_classes", modelConfig(1024, 9, {"en"}), "not below head.num_classes (9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      validateCoherePrompts(t, c.config);
      // Records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const SaffrinError& e) {
      EXPECT_EQ(e.kind(), SaffrinError::Kind::invalidConfig);
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }

  // An empty prompt would pass both the length and the id limit, so it needs an error of its own.
  CohereAsrTokenizer bare = loadWith({"<unk>", "a", "b"});
  try {
    validateCoherePrompts(bare, modelConfig(1024, 3, {"en"}));
    ADD_FAILURE() << "accepted an empty prompt";
  } catch (const SaffrinError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid Cohere config: the prompt for language 'en' is empty: tokenizer.model holds none of its "
                 "control tokens");
  }
}

TEST(CohereSegmentTokenLimit, StaysInsideThePositionTable) {
  EXPECT_EQ(saffrin::cohereSegmentTokenLimit(256, 9, 1024), 256);
  // The result is the smaller of the requested limit and table - prompt + 1, here 1024 - 9 + 1 =
  // 1016.
  EXPECT_EQ(saffrin::cohereSegmentTokenLimit(2000, 9, 1024), 1016);  // positions 0 .. 9 + 1016 - 2 = 1023
  // A prompt that fills the table still leaves one token. Adding the prompt length to this limit
  // would overflow, as subtracting from INT64_MIN below would; zero and negative limits come back
  // unchanged.
  EXPECT_EQ(saffrin::cohereSegmentTokenLimit(INT64_MAX, 9, 9), 1);
  EXPECT_EQ(saffrin::cohereSegmentTokenLimit(0, 9, 1024), 0);
  EXPECT_EQ(saffrin::cohereSegmentTokenLimit(INT64_MIN, 9, 1024), INT64_MIN);
}
