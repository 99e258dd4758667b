/*
 * Reads vocabulary pieces from protobuf bytes and turns token ids back into text. The parser walks
 * the top-level fields with one reader and gives the bytes of each piece message to a second
 * reader, skipping fields it does not use. The resulting list becomes the tokenizer's vocabulary,
 * where a piece's index is its id. Decoding gathers byte pieces until ordinary text or the end
 * arrives, then replaces word marks with spaces and trims the ends.
 */
#include "saffrin/UnigramTokenizer.h"

#include <cstring>

#include "OstrelCore/UnicodeText.h"

namespace saffrin {

SentencePieceModelError SentencePieceModelError::unsupportedWireType(uint64_t wireType) {
  return SentencePieceModelError(Kind::unsupportedWireType, wireType,
                                 "Unsupported SentencePiece protobuf wire type: " + std::to_string(wireType));
}

SentencePieceModelError SentencePieceModelError::malformedVarint() {
  return SentencePieceModelError(Kind::malformedVarint, 0, "Malformed SentencePiece protobuf varint");
}

SentencePieceModelError SentencePieceModelError::truncatedField() {
  return SentencePieceModelError(Kind::truncatedField, 0, "Truncated SentencePiece protobuf field");
}

SentencePieceModelError SentencePieceModelError::missingVocabulary() {
  return SentencePieceModelError(Kind::missingVocabulary, 0,
                                 "SentencePiece model did not contain any vocabulary pieces");
}

uint64_t SentencePieceProtobufReader::readVarint() {
  uint64_t result = 0;
  unsigned shift = 0;
  while (true) {
    // The tenth byte is read at shift 63; an eleventh would shift by 70, beyond the width of the
    // result, so it is refused.
    if (position_ >= bytes_.size() || shift > 63) throw SentencePieceModelError::malformedVarint();
    const auto b = static_cast<uint8_t>(bytes_[position_++]);
    // Seven bits per byte, lowest group first: 0x96 0x01 gives 22 + (1 << 7) = 150. A clear top
    // bit ends the number.
    result |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if (b < 0x80) return result;
  }
}

std::string SentencePieceProtobufReader::readLengthDelimited() {
  const uint64_t n = readVarint();
  // Compared with the bytes left rather than by adding n to the position, because a huge n could
  // wrap the sum and pass the check.
  if (n > bytes_.size() - position_) throw SentencePieceModelError::truncatedField();
  std::string out(bytes_.substr(position_, static_cast<size_t>(n)));
  position_ += static_cast<size_t>(n);
  return out;
}

uint32_t SentencePieceProtobufReader::readFixed32() {
  if (bytes_.size() - position_ < 4) throw SentencePieceModelError::truncatedField();
  uint32_t v = 0;
  // The value is stored lowest byte first, so it is assembled from the last byte down, whatever
  // the byte order of the machine.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes_[position_ + static_cast<size_t>(i)]);
  position_ += 4;
  return v;
}

void SentencePieceProtobufReader::skipField(uint64_t wireType) {
  switch (wireType) {
    case 0:
      readVarint();
      return;
    case 1:
      if (bytes_.size() - position_ < 8) throw SentencePieceModelError::truncatedField();
      position_ += 8;
      return;
    case 2: {
      // Skipping must not copy: a field may be most of the file.
      const uint64_t n = readVarint();
      if (n > bytes_.size() - position_) throw SentencePieceModelError::truncatedField();
      position_ += static_cast<size_t>(n);
      return;
    }
    case 5:
      readFixed32();
      return;
    default:
      // The length of any other wire type is not known here, so reading cannot resume at the next
      // field and parsing stops.
      throw SentencePieceModelError::unsupportedWireType(wireType);
  }
}

namespace {

// One embedded piece message; nothing when it holds no text.
bool parsePiece(std::string_view message, SentencePieceToken& piece) {
  SentencePieceProtobufReader r(message);
  bool hasText = false;
  piece = SentencePieceToken{};
  while (!r.atEnd()) {
    const uint64_t key = r.readVarint();
    // A key holds the field number above three bits of wire type: 18 is field 2 with wire type 2.
    // A known field number with an unexpected wire type falls through to the skip.
    const uint64_t field = key >> 3;
    const uint64_t wire = key & 7;
    if (field == 1 && wire == 2) {
      piece.token = ostrel::repairUTF8(r.readLengthDelimited());
      hasText = true;
    } else if (field == 2 && wire == 5) {
      const uint32_t bits = r.readFixed32();
      // Copies the bit pattern into the float; a cast would convert the integer's numeric value
      // instead.
      std::memcpy(&piece.score, &bits, sizeof bits);
    } else if (field == 3 && wire == 0) {
      const uint64_t v = r.readVarint();
      // Numbers outside 1 to 6 fall back to normal, so the enum never holds a value without a
      // name.
      piece.type = (v >= 1 && v <= 6) ? static_cast<SentencePiecePieceType>(v) : SentencePiecePieceType::normal;
    } else {
      r.skipField(wire);
    }
  }
  return hasText;
}

}  // namespace

std::vector<SentencePieceToken> SentencePieceModelParser::parsePieces(std::string_view bytes) {
  std::vector<SentencePieceToken> pieces;
  SentencePieceProtobufReader r(bytes);
  while (!r.atEnd()) {
    const uint64_t key = r.readVarint();
    // 10 is field 1 with wire type 2, (1 << 3) | 2.
    if (key == 10) {
      const std::string message = r.readLengthDelimited();
      SentencePieceToken piece;
      if (parsePiece(message, piece)) pieces.push_back(std::move(piece));
    } else {
      r.skipField(key & 7);
    }
  }
  if (pieces.empty()) throw SentencePieceModelError::missingVocabulary();
  return pieces;
}

UnigramTokenizer::UnigramTokenizer(std::vector<SentencePieceToken> pieces) : vocab(std::move(pieces)) {
  tokensToIds.reserve(vocab.size());
  for (size_t i = 0; i < vocab.size(); ++i) tokensToIds[vocab[i].token] = static_cast<int>(i);
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code points in valid UTF-8 text.
size_t codePointCount(std::string_view text) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx; counting all the others counts each character once.
  for (char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

bool isBytePieceText(std::string_view text) {
  // The length is six characters, not six bytes, so a piece with non-ASCII characters between the
  // marks also matches; the caller then drops it by its byte size.
  return text.size() >= 4 && text.substr(0, 3) == "<0x" && text.back() == '>' && codePointCount(text) == 6;
}

void flushPending(std::string& pending, std::string& out) {
  if (pending.empty()) return;
  // The run is judged as a whole because a single byte of a multi-byte character is not valid
  // alone.
  if (ostrel::isValidUTF8(pending)) out += pending;
  pending.clear();
}

}  // namespace

std::string UnigramTokenizer::decode(const std::vector<int>& ids) const {
  std::string joined;
  std::string pending;
  for (int id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    const SentencePieceToken& piece = vocab[static_cast<size_t>(id)];
    // Skipped before any flush, so a control piece between two byte pieces does not split their
    // character.
    if (piece.type == SentencePiecePieceType::control || piece.type == SentencePiecePieceType::unused) continue;
    const std::string& text = piece.token;
    if (isBytePieceText(text)) {
      // Exactly two ASCII hex digits between "<0x" and ">"; anything else is
      // dropped without flushing the pending bytes.
      if (text.size() == 6) {
        const int hi = hexDigit(text[3]);
        const int lo = hexDigit(text[4]);
        // "<0xC3>" gives 12 * 16 + 3 = 195; followed by "<0xA9>" the pending bytes form "é".
        if (hi >= 0 && lo >= 0) pending.push_back(static_cast<char>(hi * 16 + lo));
      }
      continue;
    }
    // Pending bytes come before this piece in the id order, so they must be written first.
    flushPending(pending, joined);
    joined += text;
  }
  flushPending(pending, joined);

  // U+2581 LOWER ONE EIGHTH BLOCK marks a word boundary.
  static const std::string kBoundary = "\xE2\x96\x81";
  std::string spaced;
  spaced.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    // compare() stops at the end of the string, so a shorter remainder is simply unequal and is
    // copied byte by byte.
    if (joined.compare(i, kBoundary.size(), kBoundary) == 0) {
      spaced.push_back(' ');
      i += kBoundary.size();
    } else {
      spaced.push_back(joined[i++]);
    }
  }
  // Pieces "▁hello" and "▁from" give " hello from", and the leading space is removed here.
  return ostrel::trimTabsAndSpaceSeparators(spaced);
}

}  // namespace saffrin
