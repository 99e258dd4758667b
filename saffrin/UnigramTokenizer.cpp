#include "saffrin/UnigramTokenizer.h"

#include <cstring>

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
    if (position_ >= bytes_.size() || shift > 63) throw SentencePieceModelError::malformedVarint();
    const auto b = static_cast<uint8_t>(bytes_[position_++]);
    result |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if (b < 0x80) return result;
  }
}

std::string SentencePieceProtobufReader::readLengthDelimited() {
  const uint64_t n = readVarint();
  if (n > bytes_.size() - position_) throw SentencePieceModelError::truncatedField();
  std::string out(bytes_.substr(position_, static_cast<size_t>(n)));
  position_ += static_cast<size_t>(n);
  return out;
}

uint32_t SentencePieceProtobufReader::readFixed32() {
  if (bytes_.size() - position_ < 4) throw SentencePieceModelError::truncatedField();
  uint32_t v = 0;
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
    const uint64_t field = key >> 3;
    const uint64_t wire = key & 7;
    if (field == 1 && wire == 2) {
      piece.token = decodeUTF8Lossy(r.readLengthDelimited());
      hasText = true;
    } else if (field == 2 && wire == 5) {
      const uint32_t bits = r.readFixed32();
      std::memcpy(&piece.score, &bits, sizeof bits);
    } else if (field == 3 && wire == 0) {
      const uint64_t v = r.readVarint();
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
  for (char c : text) n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

bool isBytePieceText(std::string_view text) {
  return text.size() >= 4 && text.substr(0, 3) == "<0x" && text.back() == '>' && codePointCount(text) == 6;
}

void flushPending(std::string& pending, std::string& out) {
  if (pending.empty()) return;
  if (isValidUTF8(pending)) out += pending;
  pending.clear();
}

}  // namespace

std::string UnigramTokenizer::decode(const std::vector<int>& ids) const {
  std::string joined;
  std::string pending;
  for (int id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    const SentencePieceToken& piece = vocab[static_cast<size_t>(id)];
    if (piece.type == SentencePiecePieceType::control || piece.type == SentencePiecePieceType::unused) continue;
    const std::string& text = piece.token;
    if (isBytePieceText(text)) {
      // Exactly two ASCII hex digits between "<0x" and ">"; anything else is
      // dropped without flushing the pending bytes.
      if (text.size() == 6) {
        const int hi = hexDigit(text[3]);
        const int lo = hexDigit(text[4]);
        if (hi >= 0 && lo >= 0) pending.push_back(static_cast<char>(hi * 16 + lo));
      }
      continue;
    }
    flushPending(pending, joined);
    joined += text;
  }
  flushPending(pending, joined);

  // U+2581 LOWER ONE EIGHTH BLOCK marks a word boundary.
  static const std::string kBoundary = "\xE2\x96\x81";
  std::string spaced;
  spaced.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    if (joined.compare(i, kBoundary.size(), kBoundary) == 0) {
      spaced.push_back(' ');
      i += kBoundary.size();
    } else {
      spaced.push_back(joined[i++]);
    }
  }
  return trimSpaces(spaced);
}

namespace {

// Decodes one well-formed sequence at `i`; returns its length, or 0 with
// `consumed` set to the maximal ill-formed subpart.
size_t wellFormedLength(std::string_view s, size_t i, size_t& consumed) {
  const auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return 1;
  int need = 0;
  uint8_t lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lower = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, upper = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lower = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, upper = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k) {
    if (j >= s.size()) {
      consumed = j - i;
      return 0;
    }
    const auto c = static_cast<uint8_t>(s[j]);
    if (c < lower || c > upper) {
      consumed = j - i;
      return 0;
    }
    lower = 0x80, upper = 0xBF;
    ++j;
  }
  return j - i;
}

uint32_t codePointAt(std::string_view s, size_t i, size_t length) {
  const auto b = static_cast<uint8_t>(s[i]);
  if (length == 1) return b;
  uint32_t cp = b & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

bool isSpaceSeparatorOrTab(uint32_t cp) {
  return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool isWhitespaceOrNewline(uint32_t cp) {
  return isSpaceSeparatorOrTab(cp) || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

template <typename Pred>
std::string trimmed(std::string_view text, Pred trim) {
  // Split into code points (ill-formed bytes are kept and never trimmed).
  size_t begin = 0;
  while (begin < text.size()) {
    size_t consumed = 0;
    const size_t len = wellFormedLength(text, begin, consumed);
    if (len == 0 || !trim(codePointAt(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t consumed = 0;
    const size_t len = wellFormedLength(text, start, consumed);
    if (len != end - start || !trim(codePointAt(text, start, len))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string decodeUTF8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t consumed = 0;
    const size_t len = wellFormedLength(bytes, i, consumed);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
  return out;
}

bool isValidUTF8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t consumed = 0;
    const size_t len = wellFormedLength(bytes, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string trimSpaces(std::string_view text) { return trimmed(text, isSpaceSeparatorOrTab); }

std::string trimWhitespaceAndNewlines(std::string_view text) { return trimmed(text, isWhitespaceOrNewline); }

}  // namespace saffrin
