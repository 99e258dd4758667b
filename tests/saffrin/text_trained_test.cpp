// A tokenizer.model trained by Debian's sentencepiece tools reads to the
// pieces of its exported vocabulary, and ids from its encoder decode to the
// text its own decoder gives.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OstrelCore/ModelFiles.h"
#include "saffrin/UnigramTokenizer.h"

namespace fs = std::filesystem;
using saffrin::SentencePiecePieceType;

namespace {

// A closing newline adds no empty last entry, so the result has one entry per line of a tool's
// output; empty lines in between are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Trains one small model for the whole suite and shares its folder through static members. SetUp
// then turns a failed training into a failure of each test.
class TrainedModel : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "saffrin-spm-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so dir_ can be set only afterwards. On
    // failure the function returns here with available_ still false.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;

    // A small corpus with accents and CJK text, so the vocabulary holds
    // multi-byte pieces beside the byte-fallback ones.
    const char* words[] = {"hello", "world", "from", "saffrin", "speech", "model", "text", "piece", "token",
                           "unigram", "caf\xC3\xA9", "na\xC3\xAFve", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                           "quick", "brown", "fox", "jumps", "over", "lazy", "dog"};
    std::ofstream corpus(dir_ / "corpus.txt");
    // The fixed seed gives the same corpus on each run. Unsigned arithmetic wraps by definition,
    // and the word is picked from the high bits because the low bits of such a generator repeat
    // after short periods.
    unsigned seed = 7;
    for (int line = 0; line < 300; ++line) {
      for (int w = 0; w < 8; ++w) {
        seed = seed * 1103515245u + 12345u;
        corpus << (w ? " " : "") << words[(seed >> 16) % 20];
      }
      corpus << "\n";
    }
    // Flushes the corpus to disk before spm_train opens it in another process.
    corpus.close();

    const std::string d = dir_.string();
    // The size of 320 leaves room beyond 256 byte pieces, <unk>, <s>, </s> and two user-defined
    // symbols, 261 in all. Turning off the hard limit lets training succeed when so small a corpus
    // yields fewer pieces. The && chain makes a failure of any step the status of the whole
    // command.
    const std::string train = "cd '" + d +
                              "' && spm_train --input=corpus.txt --model_prefix=m --vocab_size=320 "
                              "--model_type=unigram --byte_fallback=true --user_defined_symbols='<|en|>,<|pnc|>' "
                              "--hard_vocab_limit=false --minloglevel=2 >train.log 2>&1"
                              " && spm_export_vocab --model=m.model --output=vocab.txt";
    available_ = std::system(train.c_str()) == 0;
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    ASSERT_TRUE(available_) << "spm_train failed or is missing (scripts/bootstrap installs Debian's sentencepiece)";
  }

  static inline fs::path dir_;
  static inline bool available_ = false;
};

}  // namespace

TEST_F(TrainedModel, ReadsTheExportedVocabulary) {
  const auto pieces = saffrin::SentencePieceModelParser::parsePieces(ostrel::readRegularFile(dir_ / "m.model"));
  const auto exported = lines(ostrel::readRegularFile(dir_ / "vocab.txt"));
  ASSERT_EQ(pieces.size(), exported.size());
  // Must exceed the 261 fixed pieces, which proves that some were learnt from the corpus.
  ASSERT_GT(pieces.size(), 256u + 5u);

  int bytePieces = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& line = exported[i];
    // Searches from the end because the score follows the last tab.
    const size_t tab = line.rfind('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(pieces[i].token, line.substr(0, tab)) << i;
    const float score = std::stof(line.substr(tab + 1));
    // The exported score is rounded decimal text, so the tolerance grows with its size: a score of
    // -8 allows 8e-4, and one between -1 and 1 allows 1e-4.
    EXPECT_NEAR(pieces[i].score, score, 1e-4f * std::max(1.0f, std::abs(score))) << line;

    const std::string& t = pieces[i].token;
    // The type is derived from the spelling alone. A byte piece such as <0x41> has six characters
    // and starts with <0x.
    SentencePiecePieceType expected = SentencePiecePieceType::normal;
    if (t == "<unk>") expected = SentencePiecePieceType::unknown;
    if (t == "<s>" || t == "</s>") expected = SentencePiecePieceType::control;
    if (t == "<|en|>" || t == "<|pnc|>") expected = SentencePiecePieceType::userDefined;
    if (t.size() == 6 && t.rfind("<0x", 0) == 0) {
      expected = SentencePiecePieceType::byte;
      ++bytePieces;
    }
    EXPECT_EQ(pieces[i].type, expected) << t;
  }
  // One piece for each possible byte value, so text outside the vocabulary can still be encoded.
  EXPECT_EQ(bytePieces, 256);

  saffrin::UnigramTokenizer tokenizer(pieces);
  // Ids 0 to 2 go to <unk>, <s> and </s>, so the first user-defined symbol gets 3. The next check
  // shows that neighbouring byte values have neighbouring ids.
  EXPECT_EQ(tokenizer.tokensToIds.at("<|en|>"), 3);
  EXPECT_EQ(tokenizer.tokensToIds.at("<0x41>"), tokenizer.tokensToIds.at("<0x40>") + 1);
}

TEST_F(TrainedModel, DecodesWhatItsEncoderWrote) {
  // Words outside the corpus (Greek, an emoji) fall back to byte pieces.
  std::ofstream(dir_ / "input.txt") << "hello world from saffrin\n"
                                    << "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n"
                                    << "\xCE\xA9mega fox \xF0\x9F\x98\x80 dog\n"
                                    << "<s> quick brown\n";
  // The temporary stream above is closed at the end of its statement, so input.txt is complete
  // before the commands read it.
  const std::string d = dir_.string();
  const std::string run = "cd '" + d +
                          "' && spm_encode --model=m.model --output_format=id <input.txt >ids.txt"
                          " && spm_decode --model=m.model --input_format=id <ids.txt >decoded.txt";
  ASSERT_EQ(std::system(run.c_str()), 0);

  saffrin::UnigramTokenizer tokenizer(saffrin::SentencePieceModelParser::parsePieces(ostrel::readRegularFile(dir_ / "m.model")));
  const auto idLines = lines(ostrel::readRegularFile(dir_ / "ids.txt"));
  const auto decoded = lines(ostrel::readRegularFile(dir_ / "decoded.txt"));
  // Without these counts, an empty output file would let the loop below pass having compared
  // nothing.
  ASSERT_EQ(idLines.size(), 4u);
  ASSERT_EQ(decoded.size(), 4u);
  bool sawBytePiece = false;
  for (size_t i = 0; i < idLines.size(); ++i) {
    std::vector<int> ids;
    std::istringstream in(idLines[i]);
    for (int id; in >> id;) {
      ids.push_back(id);
      // at() throws on an id outside the parsed vocabulary, so a parser that lost pieces fails
      // here.
      sawBytePiece |= tokenizer.vocab.at(static_cast<size_t>(id)).type == SentencePiecePieceType::byte;
    }
    EXPECT_EQ(tokenizer.decode(ids), decoded[i]) << idLines[i];
  }
  // Makes sure the comparison covered the byte fallback and not just whole pieces.
  EXPECT_TRUE(sawBytePiece);
  // The Greek letter takes two bytes and the emoji four, so byte pieces must be joined before they
  // form valid UTF-8.
  EXPECT_EQ(decoded[2], "\xCE\xA9mega fox \xF0\x9F\x98\x80 dog");
}
