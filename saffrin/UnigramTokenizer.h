#pragma once

// The vocabulary of a SentencePiece "tokenizer.model" (protobuf), read by
// hand, and the conversion of token ids back to text. Text is never split
// into ids here: prompts are built from whole control pieces by their text.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "OstrelCore/UnicodeText.h"

namespace saffrin {

enum class SentencePiecePieceType : int {
  normal = 1,
  unknown = 2,
  control = 3,
  userDefined = 4,
  unused = 5,
  byte = 6,
};

struct SentencePieceToken {
  std::string token;
  float score = 0.0f;
  SentencePiecePieceType type = SentencePiecePieceType::normal;
};

class SentencePieceModelError : public std::exception {
 public:
  enum class Kind { unsupportedWireType, malformedVarint, truncatedField, missingVocabulary };

  static SentencePieceModelError unsupportedWireType(uint64_t wireType);
  static SentencePieceModelError malformedVarint();
  static SentencePieceModelError truncatedField();
  static SentencePieceModelError missingVocabulary();

  Kind kind() const { return kind_; }
  uint64_t wireType() const { return wireType_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  SentencePieceModelError(Kind kind, uint64_t wireType, std::string description)
      : kind_(kind), wireType_(wireType), description_(std::move(description)) {}

  Kind kind_;
  uint64_t wireType_;
  std::string description_;
};

// Protobuf wire-format reading over borrowed bytes; the position only moves
// forward. Every read throws SentencePieceModelError.
class SentencePieceProtobufReader {
 public:
  explicit SentencePieceProtobufReader(std::string_view bytes) : bytes_(bytes) {}

  bool atEnd() const { return position_ >= bytes_.size(); }
  size_t position() const { return position_; }

  // At most ten bytes; the tenth contributes only its lowest bit.
  uint64_t readVarint();
  std::string readLengthDelimited();
  uint32_t readFixed32();
  void skipField(uint64_t wireType);

 private:
  std::string_view bytes_;
  size_t position_ = 0;
};

struct SentencePieceModelParser {
  // The pieces of the model file (top-level field 1) in file order; a piece
  // message without text is dropped. Throws SentencePieceModelError.
  static std::vector<SentencePieceToken> parsePieces(std::string_view bytes);
};

class UnigramTokenizer {
 public:
  UnigramTokenizer() = default;
  explicit UnigramTokenizer(std::vector<SentencePieceToken> pieces);

  // Pieces in file order; an id is an index into this list.
  std::vector<SentencePieceToken> vocab;
  // Piece text to id; of repeated texts the last id wins.
  std::unordered_map<std::string, int> tokensToIds;

  // Ids to text: out-of-range ids, control and unused pieces are dropped,
  // "<0xHH>" pieces become bytes (an invalid UTF-8 run of them is dropped
  // whole), U+2581 becomes a space, and spaces and tabs are trimmed from
  // both ends. Never fails.
  std::string decode(const std::vector<int>& ids) const;
};

// The core's text helpers under the names saffrin's code uses.
using ostrel::isValidUTF8;
using ostrel::trimWhitespaceAndNewlines;
// Tabs and Unicode space separators (not line breaks), code point by code point.
inline std::string trimSpaces(std::string_view text) { return ostrel::trimTabsAndSpaceSeparators(text); }

}  // namespace saffrin
