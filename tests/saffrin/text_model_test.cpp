// tokenizer.model files built byte by byte.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "saffrin/UnigramTokenizer.h"

using saffrin::SentencePieceModelError;
using saffrin::SentencePieceModelParser;
using saffrin::SentencePiecePieceType;
using saffrin::SentencePieceToken;
using saffrin::UnigramTokenizer;

namespace {

// Seven bits go into each byte, lowest group first, and the high bit marks that more follow. 300
// becomes AC 02: 44 with the high bit set, then 2. Zero still gives one byte.
std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The wire type fills the low three bits: field 1 with wire 2 gives 10. Nothing is checked, so the
// failure cases can build keys with wire types the parser refuses.
std::string key(uint64_t field, uint64_t wire) { return varint((field << 3) | wire); }

std::string lengthDelimited(uint64_t field, const std::string& bytes) {
  return key(field, 2) + varint(bytes.size()) + bytes;
}

// Wire type 5 carries four bytes without a length, lowest byte first whatever the host's byte
// order.
std::string fixed32(uint64_t field, uint32_t v) {
  std::string out = key(field, 5);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

uint32_t floatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// A negative type leaves field 3 out altogether, while 0 is written, so a test can tell a missing
// type from one outside the enumeration.
std::string pieceMessage(const std::string& text, float score = 0.0f, int64_t type = -1) {
  std::string m = lengthDelimited(1, text) + fixed32(2, floatBits(score));
  if (type >= 0) m += key(3, 0) + varint(static_cast<uint64_t>(type));
  return m;
}

std::string piece(const std::string& text, float score = 0.0f, int64_t type = -1) {
  return lengthDelimited(1, pieceMessage(text, score, type));
}

// A model file's other top-level fields (trainer and normalizer specs).
std::string otherTopLevelFields() {
  // Field 2 holds bytes that themselves look like a field 1, so a parser that descended into it
  // instead of skipping it by length could mistake them for a piece.
  return lengthDelimited(2, key(1, 2) + varint(3) + "abc") + lengthDelimited(3, "normalizer") + key(9, 0) + varint(300);
}

std::vector<SentencePieceToken> parse(const std::string& bytes) { return SentencePieceModelParser::parsePieces(bytes); }

// The index in the list becomes the id, provided that no text is empty, since pieces without text
// are left out.
UnigramTokenizer tokenizerOf(const std::vector<std::pair<std::string, int64_t>>& pieces) {
  std::string file;
  for (const auto& [text, type] : pieces) file += piece(text, 0.0f, type);
  return UnigramTokenizer(parse(file));
}

const std::string kBoundary = "\xE2\x96\x81";  // U+2581

}  // namespace

TEST(SentencePieceModel, ReadsPiecesAndSkipsEverythingElse) {
  const std::string file = otherTopLevelFields() + piece("<unk>", 0.0f, 2) + piece("<s>", 0.0f, 3) +
                           otherTopLevelFields() +
                           // unknown fields inside a piece, and a later text replacing an earlier one
                           lengthDelimited(1, lengthDelimited(1, "first") + key(7, 0) + varint(1) +
                                                  lengthDelimited(8, "x") + key(9, 1) + std::string(8, '\0') +
                                                  lengthDelimited(1, kBoundary + "hello") +
                                                  fixed32(2, floatBits(-2.5f))) +
                           piece("<0x41>", 0.0f, 6) + piece("user", 1.0f, 4) + piece("gone", 0.0f, 5);
  const auto pieces = parse(file);
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces[0].token, "<unk>");
  EXPECT_EQ(pieces[0].type, SentencePiecePieceType::unknown);
  EXPECT_EQ(pieces[1].type, SentencePiecePieceType::control);
  // This piece had two texts and no type field: the last text wins, and the type falls back to
  // normal.
  EXPECT_EQ(pieces[2].token, kBoundary + "hello");
  EXPECT_EQ(pieces[2].score, -2.5f);
  EXPECT_EQ(pieces[2].type, SentencePiecePieceType::normal);
  EXPECT_EQ(pieces[3].type, SentencePiecePieceType::byte);
  EXPECT_EQ(pieces[4].type, SentencePiecePieceType::userDefined);
  EXPECT_EQ(pieces[4].score, 1.0f);
  EXPECT_EQ(pieces[5].type, SentencePiecePieceType::unused);
}

TEST(SentencePieceModel, PieceTypesOutsideTheEnumerationAreNormal) {
  // The known types are 1 to 6, so 0 and 7 sit just outside. The last two pieces are written by
  // hand because piece() takes a signed type: values from 2^63 up would turn negative there and be
  // left out.
  const auto pieces = parse(piece("a", 0, 0) + piece("b", 0, 7) + piece("c", 0, int64_t(1) << 62) +
                            lengthDelimited(1, lengthDelimited(1, "d") + key(3, 0) + varint(uint64_t(1) << 63)) +
                            lengthDelimited(1, lengthDelimited(1, "e") + key(3, 0) + varint(UINT64_MAX)));
  ASSERT_EQ(pieces.size(), 5u);
  for (const auto& p : pieces) EXPECT_EQ(p.type, SentencePiecePieceType::normal) << p.token;
}

TEST(SentencePieceModel, PiecesWithoutTextTakeNoId) {
  const std::string noText = lengthDelimited(1, fixed32(2, floatBits(1.0f)) + key(3, 0) + varint(1));
  // Skipped entries do not use up numbers, so b gets id 1 although it is the fourth entry in the
  // file.
  UnigramTokenizer t(parse(piece("a") + noText + lengthDelimited(1, "") + piece("b") + noText + piece("c")));
  ASSERT_EQ(t.vocab.size(), 3u);
  EXPECT_EQ(t.tokensToIds.at("a"), 0);
  EXPECT_EQ(t.tokensToIds.at("b"), 1);
  EXPECT_EQ(t.tokensToIds.at("c"), 2);
}

TEST(SentencePieceModel, RepeatedTextMapsToTheLaterId) {
  // The vocabulary keeps all four entries, and only the map from text to id loses one: x points to
  // 2, yet id 0 still decodes to x.
  UnigramTokenizer t(parse(piece("x") + piece("y") + piece("x") + piece("z")));
  ASSERT_EQ(t.vocab.size(), 4u);
  EXPECT_EQ(t.tokensToIds.size(), 3u);
  EXPECT_EQ(t.tokensToIds.at("x"), 2);
  EXPECT_EQ(t.decode({0, 1, 2}), "xyx");
}

TEST(SentencePieceModel, InvalidUTF8TextIsReplaced) {
  // A cut but otherwise valid start of a sequence becomes one U+FFFD, while bytes that fit no
  // sequence become one each. The first literals are split before b because a hex escape takes in
  // every hex digit that follows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                                           // cut three-byte sequence: one mark
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},               // surrogate: three marks
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                               // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},       // valid text is kept
  };
  for (const auto& [raw, expected] : cases) {
    const auto pieces = parse(piece(raw));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].token, expected);
  }
}

TEST(SentencePieceModel, VarintLengths) {
  // The key 8 (field 1, wire 0) padded to ten bytes is accepted and skipped.
  std::string tenByteKey = "\x88";
  // 0x88 is 8 with the continuation bit set, the eight 0x80 bytes add only zero bits, and the
  // final zero byte ends the number.
  tenByteKey += std::string(8, '\x80');
  tenByteKey += '\0';
  ASSERT_EQ(tenByteKey.size(), 10u);
  EXPECT_EQ(parse(tenByteKey + varint(5) + piece("a")).size(), 1u);

  // The largest value: ten bytes, the last contributing only its lowest bit.
  std::string max = std::string(9, '\xFF') + '\x01';
  saffrin::SentencePieceProtobufReader r(max);
  EXPECT_EQ(r.readVarint(), UINT64_MAX);
  EXPECT_TRUE(r.atEnd());
}

TEST(SentencePieceModel, MalformedFilesFail) {
  std::string elevenBytes = std::string(10, '\x80') + '\0';
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Where this valid piece comes first, a later error must still reject the whole file instead of
  // returning what was read so far.
  const std::string good = piece("a");
  // The length 2^64 - 1 is there because adding it to a read position wraps around to a smaller
  // number, so a check on that sum would let it pass.
  const std::vector<Case> cases = {
      {"empty file", "", "SentencePiece model did not contain any vocabulary pieces"},
      {"only other fields", otherTopLevelFields(), "SentencePiece model did not contain any vocabulary pieces"},
      {"pieces without text", lengthDelimited(1, key(3, 0) + varint(1)) + lengthDelimited(1, ""),
       "SentencePiece model did not contain any vocabulary pieces"},
      {"wire type 3", good + key(4, 3), "Unsupported SentencePiece protobuf wire type: 3"},
      {"wire type 4", good + key(4, 4), "Unsupported SentencePiece protobuf wire type: 4"},
      {"wire type 6", key(1, 6) + good, "Unsupported SentencePiece protobuf wire type: 6"},
      {"wire type 7", good + key(2, 7), "Unsupported SentencePiece protobuf wire type: 7"},
      {"wire type 1 with 7 bytes left", good + key(5, 1) + std::string(7, 'x'), "Truncated SentencePiece protobuf field"},
      {"fixed32 with 3 bytes left", good + key(5, 5) + "abc", "Truncated SentencePiece protobuf field"},
      {"length beyond the end", good + key(2, 2) + varint(4) + "abc", "Truncated SentencePiece protobuf field"},
      {"length 2^64-1", good + key(2, 2) + varint(UINT64_MAX) + "abc", "Truncated SentencePiece protobuf field"},
      {"piece length beyond the end", key(1, 2) + varint(100) + pieceMessage("a"), "Truncated SentencePiece protobuf field"},
      {"eleven-byte varint", good + elevenBytes, "Malformed SentencePiece protobuf varint"},
      {"varint cut off", good + "\x80\x80", "Malformed SentencePiece protobuf varint"},
      {"length varint cut off", good + key(2, 2) + "\xFF", "Malformed SentencePiece protobuf varint"},
      {"error inside a piece", good + lengthDelimited(1, lengthDelimited(1, "b") + key(2, 5) + "ab"),
       "Truncated SentencePiece protobuf field"},
      {"bad wire type inside a piece", good + lengthDelimited(1, lengthDelimited(1, "b") + key(6, 3)),
       "Unsupported SentencePiece protobuf wire type: 3"},
      {"score under the wrong wire type cut off", good + lengthDelimited(1, lengthDelimited(1, "b") + key(2, 1) + "1234"),
       "Truncated SentencePiece protobuf field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.bytes);
      ADD_FAILURE() << "parsed";
    } catch (const SentencePieceModelError& e) {
      // EXPECT_STREQ compares the characters, where EXPECT_EQ on two char pointers would compare
      // addresses. Another exception type is not caught here and fails the test.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(SentencePieceModel, WireTypeOneWithEightBytesIsSkipped) {
  EXPECT_EQ(parse(piece("a") + key(5, 1) + std::string(8, 'x')).size(), 1u);
  // Field 1 counts as a piece only with wire type 2. With 0 or 5 its value is skipped as that wire
  // type demands, and parsing goes on.
  EXPECT_EQ(parse(key(1, 0) + varint(7) + key(1, 5) + "abcd" + piece("a")).size(), 1u);  // field 1, other wires
}

TEST(UnigramDecode, PiecesToText) {
  const int64_t normal = 1, control = 3, unused = 5, byte = 6;
  // The cases below name pieces by index, so a new entry belongs at the end. Ids 8 and 13 lack the
  // byte type but still decode as bytes, because the spelling <0xHH> is enough.
  UnigramTokenizer t = tokenizerOf({
      {"<unk>", 2},                     // 0
      {"<s>", control},                 // 1
      {kBoundary + "Hello", normal},    // 2
      {kBoundary + "world", normal},    // 3
      {"<0xC3>", byte},                 // 4
      {"<0xA9>", byte},                 // 5
      {"<0xFF>", byte},                 // 6
      {"<0xZZ>", byte},                 // 7
      {"<0x41>", normal},               // 8
      {"gone", unused},                 // 9
      {"\t", normal},                   // 10
      {"\n", normal},                   // 11
      {"\xE3\x80\x80", normal},         // 12: U+3000 IDEOGRAPHIC SPACE
      {"<0xc3>", -1},                   // 13: lower-case hex digits
      {"<0x4>", normal},                // 14: too short to be a byte piece
      {"<0x\xC3\xA9" "1>", normal},     // 15: six characters, not hex
  });
  // This is the first id past the end, 16, so the case with size, -1 and size + 5 shows that ids
  // out of range are skipped.
  const int size = static_cast<int>(t.vocab.size());
  struct Case {
    std::vector<int> ids;
    std::string text;
  };
  // Byte pieces are collected until ordinary text or the end, and the run is kept only if it is
  // valid UTF-8. In {4, 7, 5} C3 waits across the malformed piece and A9 completes it. Control and
  // unused pieces add nothing, while <unk> is printed. Spaces, tabs and U+3000 are trimmed at the
  // ends, but line breaks stay.
  const std::vector<Case> cases = {
      {{}, ""},
      {{2, 3}, "Hello world"},
      {{1, 2, 9, 3, 1}, "Hello world"},
      {{4, 5}, "\xC3\xA9"},
      {{13, 5}, "\xC3\xA9"},
      {{6}, ""},
      {{2, 6, 3}, "Hello world"},
      {{4, 7, 5}, "\xC3\xA9"},      // a malformed byte piece does not flush pending bytes
      {{4, 8}, ""},                 // C3 41 is not UTF-8: the run is dropped whole
      {{8}, "A"},
      {{4, 2}, "Hello"},            // a lone lead byte before a piece is dropped
      {{2, 4}, "Hello"},
      {{size, -1, 2, size + 5}, "Hello"},
      {{2, 10}, "Hello"},
      {{2, 11}, "Hello\n"},
      {{11, 2}, "\n Hello"},
      {{12, 2, 12, 10}, "Hello"},
      {{0, 2}, "<unk> Hello"},
      {{14, 2}, "<0x4> Hello"},
      {{4, 15, 5}, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string ids;
    for (int id : c.ids) ids += std::to_string(id) + " ";
    EXPECT_EQ(t.decode(c.ids), c.text) << ids;
  }
}

TEST(TextTrimming, SpacesAndLineBreaks) {
  // Trimming stops at the first character outside its set: the final line break is not in it and
  // so also protects the U+2000 before it.
  EXPECT_EQ(saffrin::trimSpaces(" \t\xC2\xA0x y\xE2\x80\x80\n"), "x y\xE2\x80\x80\n");
  EXPECT_EQ(saffrin::trimWhitespaceAndNewlines(" \r\n\xE2\x80\xA8x y\t\xC2\x85\n"), "x y");
  EXPECT_EQ(saffrin::trimWhitespaceAndNewlines(" \n "), "");
  EXPECT_EQ(saffrin::trimSpaces(""), "");
}
