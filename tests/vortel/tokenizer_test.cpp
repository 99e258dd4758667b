#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OstrelCore/JSONConfigReader.h"
#include "OstrelCore/ModelFiles.h"
#include "qwen_audio_common/Tokenizer.h"
#include "qwen_audio_common/UnicodeText.h"
#include "tests/vortel/fixtures.h"

using namespace qwen_audio_common;
namespace fs = std::filesystem;
using nlohmann::json;
using Ids = std::vector<int64_t>;

namespace {

// The byte alphabet written out independently: printable bytes stand for
// themselves, the 68 others take U+0100 onwards in increasing order.
std::string byteLevel(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    int code = b;
    if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174))) {
      int extra = 0;
      for (int k = 0; k < b; ++k) {
        if (!((k >= 33 && k <= 126) || (k >= 161 && k <= 172) || (k >= 174))) ++extra;
      }
      code = 256 + extra;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

const std::string G = "\xC4\xA0";  // U+0120, the byte-level space

class TokenizerFolder : public testing::Test {
 protected:
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }

  // Loads the folder and returns what the load printed.
  std::string load(Qwen3Tokenizer& tokenizer) {
    return vortel_test::printedBy([&] { tokenizer.load(dir / "vocab.json"); });
  }

  vortel_test::TempDir temp;
  fs::path dir = temp.path;
};

// Single bytes of the alphabet for a few letters, and the ids 1000+ for
// whole pieces the tests build.
json letters(const std::string& chars) {
  json vocab = json::object();
  int id = 1;
  for (char c : chars) vocab[std::string(1, c)] = id++;
  vocab[G] = 100;
  return vocab;
}

}  // namespace

TEST_F(TokenizerFolder, MergeRanksCountEveryLine) {
  // "x x" then "y y": the first rule applies first when both could.
  json vocab = letters("xy");
  vocab["xx"] = 1001;
  vocab["xy"] = 1002;
  vocab["yy"] = 1003;
  write("vocab.json", vocab.dump());

  struct Case {
    const char* name;
    std::string merges;
    size_t mergeCount;
  };
  const std::vector<Case> cases = {
      {"comment, rule, empty line, rule", "#version: 0.2\nx y\n\ny y\n", 2},
      {"the same with CR LF", "#version: 0.2\r\nx y\r\n\r\ny y\r\n", 2},
      {"malformed lines skipped", "#version: 0.2\nx y\nx  y\nx y z\n x y\n\ny y\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("merges.txt", c.merges);
    Qwen3Tokenizer t;
    const std::string printed = load(t);
    EXPECT_EQ(printed, "Loaded tokenizer with 6 tokens, " + std::to_string(c.mergeCount) + " merges\n");
    // "xyy": "x y" (earlier rank) wins over "y y".
    EXPECT_EQ(t.encode("xyy"), (Ids{1002, 2}));
    EXPECT_EQ(t.encode("yyx"), (Ids{1003, 1}));
    EXPECT_EQ(t.encode(""), Ids{});
  }

  // A rule given twice is counted twice and keeps the later line's rank,
  // which now comes after "y y".
  write("merges.txt", "#v\nx y\ny y\nx y\n");
  Qwen3Tokenizer t;
  EXPECT_EQ(load(t), "Loaded tokenizer with 6 tokens, 3 merges\n");
  EXPECT_EQ(t.encode("xyy"), (Ids{1, 1003}));
}

TEST_F(TokenizerFolder, EncodesPiecesLedByOneWhiteSpace) {
  json vocab = letters("abcdxy,");
  vocab[G + "ab"] = 1001;
  vocab[G + "cd"] = 1002;
  vocab[G + G] = 1003;
  vocab["a,"] = 1004;
  vocab[G + "b"] = 1005;
  vocab[",\xC4\xA0"] = 1006;
  vocab["xx"] = 1007;
  vocab["\xC4\x8A"] = 1008;  // U+010A, a line feed
  write("vocab.json", vocab.dump());
  // "Ġ Ġ" and ", Ġ" come first, so a piece holding two white spaces or a
  // comma before a space would show.
  write("merges.txt", "#v\n" + G + " " + G + "\n, " + G + "\n" + G + " a\n" + G + "a b\n" + G + " c\n" +
                          G + "c d\na ,\n" + G + " b\nx x\n");
  Qwen3Tokenizer t;
  load(t);

  EXPECT_EQ(t.encode(" ab  cd"), (Ids{1001, 100, 1002}));
  EXPECT_EQ(t.encode("a, b"), (Ids{1004, 1005}));
  EXPECT_EQ(t.encode("xxx"), (Ids{1007, 5}));
  // A trailing white space stands alone; a line feed starts a piece too.
  EXPECT_EQ(t.encode("a "), (Ids{1, 100}));
  EXPECT_EQ(t.encode("a\nb"), (Ids{1, 1008, 2}));
  // Characters the vocabulary cannot spell vanish without a trace.
  EXPECT_EQ(t.encode("a\xE2\x82\xAC"), (Ids{1}));
}

TEST_F(TokenizerFolder, SpecialTokensInTextAreSpelledNotMatched) {
  json vocab = json::object();
  const std::string text = "<|im_start|>";
  for (size_t i = 0; i < text.size(); ++i) vocab[std::string(1, text[i])] = static_cast<int>(i) + 1;
  write("vocab.json", vocab.dump());
  write("merges.txt", "#v\nq q\n");
  write("tokenizer_config.json",
        json{{"added_tokens_decoder", {{"151644", {{"content", "<|im_start|>"}}}}}}.dump());
  Qwen3Tokenizer t;
  load(t);
  const Ids ids = t.encode(text);
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 151644), 0);
}

TEST_F(TokenizerFolder, WithoutMergesOnlyWholeCharactersCount) {
  write("vocab.json", letters("abc").dump());
  Qwen3Tokenizer t;
  EXPECT_EQ(load(t), "Loaded tokenizer with 4 tokens, 0 merges\n");
  EXPECT_EQ(t.encode("ab c"), (Ids{1, 2, 3}));
  // "c" followed by a combining mark is one character the vocabulary lacks.
  EXPECT_EQ(t.encode("ac\xCC\x81"), (Ids{1}));
}

TEST_F(TokenizerFolder, DecodesBytesAndDropsSpecialTokens) {
  json vocab = json::object();
  vocab[G + "hello"] = 1;
  vocab["\xC4\x8A"] = 2;                                 // U+010A, a line feed
  vocab[byteLevel("\xE2\x82")] = 3;                      // first two bytes of U+20AC
  vocab[byteLevel("\xE3\x80\x80")] = 4;                  // U+3000, a space separator
  vocab["\xE2\x82\xAC"] = 5;                             // U+20AC itself, outside the alphabet
  vocab[G + "\xCC\x81"] = 6;                             // U+0120 with a combining mark
  vocab["<asr_text>"] = 151704;
  vocab["<|im_start|>"] = 151644;
  vocab["<x|y>"] = 7;
  vocab[byteLevel("\t")] = 8;
  write("vocab.json", vocab.dump());
  Qwen3Tokenizer t;
  load(t);

  struct Case {
    const char* name;
    Ids ids;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"special dropped, marker kept", {151644, 1, 151704}, "hello<asr_text>"},
      {"leading space trimmed, line feed kept", {1, 2}, "hello\n"},
      {"bytes cut inside a character", {1, 3}, "hello\xEF\xBF\xBD"},
      {"space separators and tabs trimmed", {4, 8, 1, 8, 4}, "hello"},
      {"character outside the alphabet kept", {5}, "\xE2\x82\xAC"},
      {"a combined character is not a byte", {6}, "\xC4\xA0\xCC\x81"},
      {"angle brackets with a bar are byte-level text", {7}, "<x|y>"},
      {"unknown ids skipped", {999, 1, -3}, "hello"},
      {"nothing", {}, ""},
      {"only unknown ids", {999}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.decode(c.ids), c.text);
  }
}

TEST_F(TokenizerFolder, AddedTokensTakeDecimalKeysWithText) {
  write("vocab.json", letters("ab").dump());
  write("tokenizer_config.json",
        json{{"added_tokens_decoder",
              {{"-5", {{"content", "Z"}}},
               {"+7", {{"content", "<|seven|>"}}},
               {"2", {{"content", "B"}}},
               {"abc", {{"content", "skip"}}},
               {"99999999999999999999", {{"content", "skip"}}},
               {"8", {{"special", true}}},
               {"9", {{"content", 9}}}}},
             {"other", 1}}
            .dump());
  Qwen3Tokenizer t;
  EXPECT_EQ(load(t),
            "Loaded 3 added tokens from tokenizer_config.json\n"
            "Loaded tokenizer with 5 tokens, 0 merges\n");
  // Id 2 now decodes to "B"; "b" still encodes to it.
  EXPECT_EQ(t.encode("ZabB"), (Ids{-5, 1, 2, 2}));
  EXPECT_EQ(t.decode({-5, 2, 7}), "ZB");
}

TEST_F(TokenizerFolder, ConfigurationsOfAnotherShapeAddNothing) {
  write("vocab.json", letters("a").dump());
  for (const std::string& config :
       {std::string("[]"), json{{"x", 1}}.dump(), json{{"added_tokens_decoder", {1, 2}}}.dump(),
        json{{"added_tokens_decoder", {{"5", {{"content", "q"}}}, {"6", "r"}}}}.dump()}) {
    SCOPED_TRACE(config);
    write("tokenizer_config.json", config);
    Qwen3Tokenizer t;
    EXPECT_EQ(load(t), "Loaded tokenizer with 2 tokens, 0 merges\n");
  }
}

TEST_F(TokenizerFolder, RefusesVocabulariesThatAreNotIntegerMaps) {
  struct Case {
    const char* name;
    std::string vocab;
  };
  const std::vector<Case> cases = {
      {"fraction", R"({"a": 1, "b": 1.5})"},
      {"null", R"({"a": null})"},
      {"text", R"({"a": "1"})"},
      {"boolean", R"({"a": true})"},
      {"beyond 64 bits", R"({"a": 9223372036854775808})"},
      {"huge real", R"({"a": 1e30})"},
      {"array", R"([1, 2])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("vocab.json", c.vocab);
    Qwen3Tokenizer t;
    try {
      load(t);
      ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& e) {
      EXPECT_STREQ(e.what(), "Invalid tokenizer format: Expected {token: id} dictionary");
    }
  }

  // Whole numbers written as reals, and the 64-bit extremes, are ids.
  write("vocab.json", R"({"a": 7.0, "b": -9223372036854775808, "c": 9223372036854775807})");
  Qwen3Tokenizer t;
  load(t);
  EXPECT_EQ(t.decode({7, INT64_MIN, INT64_MAX}), "abc");
}

TEST_F(TokenizerFolder, UnreadableFilesFailTheLoad) {
  Qwen3Tokenizer missing;
  EXPECT_THROW(load(missing), ostrel::ModelFileError);

  write("vocab.json", "{not json");
  Qwen3Tokenizer broken;
  EXPECT_THROW(load(broken), ostrel::ConfigDecodingError);

  write("vocab.json", letters("a").dump());
  write("tokenizer_config.json", "{");
  Qwen3Tokenizer badConfig;
  EXPECT_THROW(load(badConfig), ostrel::ConfigDecodingError);

  fs::remove(dir / "tokenizer_config.json");
  fs::create_directory(dir / "merges.txt");
  Qwen3Tokenizer mergesFolder;
  EXPECT_THROW(load(mergesFolder), ostrel::ModelFileError);

  fs::remove(dir / "merges.txt");
  write("merges.txt", "#v\na \xFF\n");
  Qwen3Tokenizer badMerges;
  try {
    load(badMerges);
    ADD_FAILURE() << "loaded";
  } catch (const ostrel::ModelFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read " + (dir / "merges.txt").string() + ": not valid UTF-8 text");
  }
}

TEST(UnicodeText, RepairsEachIllFormedSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  for (const Case& c : {Case{"plain \xE2\x82\xAC", "plain \xE2\x82\xAC"}, Case{"a\xE2\x82", "a" + R},
                        Case{"\xF0\x9F\x98", R}, Case{"\xC0\x80", R + R}, Case{"\xED\xA0\x80", R + R + R},
                        Case{"\xFF" "a", R + "a"}, Case{"\xE2\x82" "b\x80", R + "b" + R}}) {
    EXPECT_EQ(repairUTF8(c.in), c.out);
    EXPECT_EQ(isValidUTF8(c.in), c.in == c.out);
  }
}

TEST(UnicodeText, TrimsSpaceSeparatorsAndTabsButNotLineBreaks) {
  EXPECT_EQ(trimHorizontalWhitespace(" \t\xC2\xA0text\xE3\x80\x80 "), "text");
  EXPECT_EQ(trimHorizontalWhitespace("\n text \r\n"), "\n text \r\n");
  EXPECT_EQ(trimHorizontalWhitespace(" \t "), "");
  // A space carrying a combining mark is one character, and not white space.
  EXPECT_EQ(trimHorizontalWhitespace(" \xCC\x81x "), " \xCC\x81x");
  EXPECT_EQ(graphemeClusters("e\xCC\x81\r\nx").size(), 3u);
}

TEST_F(TokenizerFolder, ArbitraryBytesNeverBreakEncodingOrDecoding) {
  // Every byte as a token, a few merges, and texts of random bytes (mostly
  // ill-formed UTF-8): encoding spells every byte, so decoding gives the
  // text back, repaired and trimmed.
  json vocab = json::object();
  for (int b = 0; b < 256; ++b) vocab[byteLevel(std::string(1, static_cast<char>(b)))] = b;
  vocab[G + "a"] = 300;
  vocab["\xC3\xA2\xC4\xA4"] = 301;  // the bytes E2 82
  write("vocab.json", vocab.dump());
  write("merges.txt", "#v\n" + G + " a\n\xC3\xA2 \xC4\xA4\n");
  Qwen3Tokenizer t;
  load(t);

  std::mt19937 gen(17);
  for (int round = 0; round < 300; ++round) {
    std::string text(gen() % 40, '\0');
    for (char& c : text) c = static_cast<char>(gen() % 256);
    const Ids ids = t.encode(text);
    EXPECT_FALSE(ids.empty() && !text.empty());
    EXPECT_EQ(t.decode(ids), trimHorizontalWhitespace(repairUTF8(text)));
  }
}
