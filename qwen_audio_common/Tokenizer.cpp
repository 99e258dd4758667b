/*
 * Converts between text and token ids with byte-level BPE. load fills the two id maps and the
 * merge ranks; encode and decode only read them, so loading has to come first. Encoding cuts text
 * into pieces at white space, rewrites each byte through the byte alphabet, joins symbols by merge
 * rank and looks the results up. Decoding goes back through the same alphabet, collecting the
 * bytes of all kept tokens before reading them as UTF-8. Without merge rules, encode looks up
 * whole characters instead.
 */
#include "qwen_audio_common/Tokenizer.h"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "OstrelCore/Console.h"
#include "OstrelCore/DecimalValue.h"
#include "OstrelCore/JSONConfigReader.h"
#include "OstrelCore/ModelFiles.h"
#include "qwen_audio_common/UnicodeText.h"

namespace qwen_audio_common {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The byte alphabet: every byte as one printable character, so a byte-level
// text has no white space or control characters and every character is a
// single code point (the highest is U+0143).
struct ByteTables {
  std::array<std::string, 256> byteToUnicode;
  // Indexed by code point; -1 marks one that stands for no byte. The 0x144 entries end exactly at
  // the highest character, U+0143.
  std::array<int16_t, 0x144> unicodeToByte;
};

std::string utf8Of(UChar32 c) {
  char buffer[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), n, c);
  return std::string(buffer, static_cast<size_t>(n));
}

const ByteTables& byteTables() {
  static const ByteTables tables = [] {
    ByteTables t;
    t.unicodeToByte.fill(-1);
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Bytes without a printable form take code points from 256 upwards in byte order. Bytes 0 to
      // 32 come first, so a space (32) becomes 256 + 32 = U+0120; bytes 127 to 160 follow, and
      // 173, the 68th and last, gets 256 + 67 = U+0143.
      const UChar32 c = printable ? b : 256 + extra++;
      t.byteToUnicode[b] = utf8Of(c);
      t.unicodeToByte[c] = static_cast<int16_t>(b);
    }
    return t;
  }();
  return tables;
}

json readJSON(const fs::path& file) {
  return ostrel::parseConfigJSON(ostrel::readRegularFile(file), file.string());
}

// A JSON number with an exact integer value within 64 bits (7 and 7.0 are,
// 7.5, 1e30 and 2^63 are not).
bool integerValue(const json& v, int64_t& out) {
  // Tested before the signed case because the library counts unsigned numbers as integers too, and
  // a value above 2^63 - 1 would not fit the result.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The upper bound is exclusive since 2^63 is the first double above the range, while -2^63
    // itself fits. The test comes before the cast, which is undefined for a value out of range.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return false;
    }
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

// Lines split at every line-break character, each a separator of its own
// (so "\r\n" leaves an empty line between its two characters).
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t width = 0;
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) {
      width = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      width = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      width = 3;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += width;
    start = i;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> splitAtSpaces(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    // The end of the line acts as one more space, which closes the last part. Neighbouring spaces
    // leave an empty part, so "a", two spaces and "b" give three parts and loadMerges skips the
    // line.
    if (i == line.size() || line[i] == ' ') {
      parts.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Appends the bytes a token text stands for: characters of the byte alphabet
// become their byte, any other character is kept as its own UTF-8.
void appendTokenBytes(std::string_view text, std::string& out) {
  const ByteTables& tables = byteTables();
  // Characters of the alphabet never combine, so a text made only of them
  // maps code point by code point; anything else takes the character walk.
  std::string mapped;
  mapped.reserve(text.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  bool allAlphabet = true;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || c >= static_cast<UChar32>(tables.unicodeToByte.size()) || tables.unicodeToByte[c] < 0) {
      allAlphabet = false;
      break;
    }
    mapped.push_back(static_cast<char>(tables.unicodeToByte[c]));
  }
  if (allAlphabet) {
    out += mapped;
    return;
  }
  for (std::string_view cluster : graphemeClusters(text)) {
    int32_t j = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(cluster.data()), j, static_cast<int32_t>(cluster.size()), c);
    // j reaches the end only if the cluster is a single code point. A letter followed by a
    // combining mark therefore stays as written, though the letter alone would map to a byte.
    if (j == static_cast<int32_t>(cluster.size()) && c >= 0 &&
        c < static_cast<UChar32>(tables.unicodeToByte.size()) && tables.unicodeToByte[c] >= 0) {
      out.push_back(static_cast<char>(tables.unicodeToByte[c]));
    } else {
      out.append(cluster);
    }
  }
}

}  // namespace

void Qwen3Tokenizer::load(const fs::path& vocabFile) {
  const json vocab = readJSON(vocabFile);
  if (!vocab.is_object()) throw TokenizerError::invalidFormat("Expected {token: id} dictionary");
  // Every id is checked before either map changes, so a bad entry throws with both maps as they
  // were. The pointers refer to keys inside vocab, which outlives them.
  std::vector<std::pair<const std::string*, int64_t>> entries;
  entries.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    int64_t id = 0;
    if (!integerValue(it.value(), id)) throw TokenizerError::invalidFormat("Expected {token: id} dictionary");
    entries.emplace_back(&it.key(), id);
  }
  idToToken.reserve(idToToken.size() + entries.size());
  tokenToId.reserve(tokenToId.size() + entries.size());
  for (const auto& [token, id] : entries) {
    idToToken[id] = *token;
    tokenToId[*token] = id;
  }

  const fs::path folder = vocabFile.parent_path();
  std::error_code ec;
  // Runs after the vocabulary so that an added token overrides a vocabulary entry with the same id
  // or text.
  if (fs::exists(folder / "tokenizer_config.json", ec)) loadAddedTokens(folder / "tokenizer_config.json");
  if (fs::exists(folder / "merges.txt", ec)) loadMerges(folder / "merges.txt");

  ostrel::printLine("Loaded tokenizer with " + std::to_string(idToToken.size()) + " tokens, " +
                    std::to_string(bpeMerges.size()) + " merges");
}

void Qwen3Tokenizer::loadAddedTokens(const fs::path& file) {
  const json config = readJSON(file);
  if (!config.is_object()) return;
  auto decoder = config.find("added_tokens_decoder");
  if (decoder == config.end() || !decoder->is_object()) return;
  for (const auto& entry : decoder->items()) {
    // One entry that is not an object rejects the whole table before anything is stored, whereas a
    // bad id or content below skips just its own entry.
    if (!entry.value().is_object()) return;
  }
  int64_t count = 0;
  for (const auto& entry : decoder->items()) {
    const std::optional<int64_t> id = ostrel::parseDecimalInteger(entry.key());
    if (!id) continue;
    auto content = entry.value().find("content");
    if (content == entry.value().end() || !content->is_string()) continue;
    const std::string& text = content->get_ref<const std::string&>();
    idToToken[*id] = text;
    tokenToId[text] = *id;
    ++count;
  }
  ostrel::printLine("Loaded " + std::to_string(count) + " added tokens from tokenizer_config.json");
}

void Qwen3Tokenizer::loadMerges(const fs::path& file) {
  const std::string text = ostrel::readRegularFile(file);
  if (!isValidUTF8(text)) throw ostrel::ModelFileError("Cannot read " + file.string() + ": not valid UTF-8 text");
  const std::vector<std::string_view> lines = splitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string_view> parts = splitAtSpaces(line);
    if (parts.size() != 2) continue;
    bpeMerges.emplace_back(std::string(parts[0]), std::string(parts[1]));
    // The rank is the line's position among all lines, skipped ones included.
    bpeMergeRanks[std::string(line)] = static_cast<int64_t>(i);
  }
}

std::string Qwen3Tokenizer::encodeByteLevelToken(std::string_view piece) {
  const ByteTables& tables = byteTables();
  std::string out;
  out.reserve(piece.size() * 2);
  for (char c : piece) out += tables.byteToUnicode[static_cast<unsigned char>(c)];
  return out;
}

std::vector<std::string> Qwen3Tokenizer::preTokenize(std::string_view text) const {
  std::vector<std::string> pieces;
  std::string current;
  for (std::string_view character : graphemeClusters(text)) {
    if (character == " " || character == "\n" || character == "\t") {
      if (!current.empty()) pieces.push_back(encodeByteLevelToken(current));
      // White space opens the next piece rather than closing the last: "hi you" gives "hi" and "
      // you", and of two spaces in a row the first becomes a piece of its own.
      current.assign(character);
    } else {
      current.append(character);
    }
  }
  if (!current.empty()) pieces.push_back(encodeByteLevelToken(current));
  return pieces;
}

std::vector<std::string> Qwen3Tokenizer::bpe(const std::string& piece) const {
  // A byte-level text is made of single-code-point characters.
  std::vector<std::string> symbols;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(piece.size());
  while (i < n) {
    const int32_t start = i;
    U8_FWD_1(reinterpret_cast<const uint8_t*>(piece.data()), i, n);
    symbols.emplace_back(piece, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  std::string key;
  while (symbols.size() >= 2) {
    int64_t bestRank = 0;
    // An index no pair can have, meaning that no known merge has been found yet.
    size_t best = symbols.size();
    for (size_t k = 0; k + 1 < symbols.size(); ++k) {
      key.assign(symbols[k]).append(" ").append(symbols[k + 1]);
      auto it = bpeMergeRanks.find(key);
      if (it != bpeMergeRanks.end() && (best == symbols.size() || it->second < bestRank)) {
        bestRank = it->second;
        best = k;
      }
    }
    if (best == symbols.size()) break;
    // Copied because the loop below moves strings out of symbols while still comparing against
    // both.
    const std::string left = symbols[best], right = symbols[best + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (size_t k = 0; k < symbols.size();) {
      // All occurrences of the pair merge in one pass, left to right without overlap: the symbols
      // a, a, a with the pair "a a" become aa, a. Each round shortens the list, so the outer loop
      // ends.
      if (k + 1 < symbols.size() && symbols[k] == left && symbols[k + 1] == right) {
        merged.push_back(left + right);
        k += 2;
      } else {
        merged.push_back(std::move(symbols[k]));
        k += 1;
      }
    }
    symbols = std::move(merged);
  }
  return symbols;
}

std::vector<int64_t> Qwen3Tokenizer::encode(std::string_view text) const {
  std::vector<int64_t> ids;
  if (bpeMerges.empty()) {
    // Without merge rules only whole characters the vocabulary holds count.
    for (std::string_view character : graphemeClusters(text)) {
      auto it = tokenToId.find(std::string(character));
      if (it != tokenToId.end()) ids.push_back(it->second);
    }
    return ids;
  }
  for (const std::string& piece : preTokenize(text)) {
    for (const std::string& symbol : bpe(piece)) {
      auto it = tokenToId.find(symbol);
      if (it != tokenToId.end()) ids.push_back(it->second);
    }
  }
  return ids;
}

std::string Qwen3Tokenizer::decode(const std::vector<int64_t>& tokens) const {
  std::string bytes;
  for (int64_t id : tokens) {
    auto it = idToToken.find(id);
    if (it == idToToken.end()) continue;
    const std::string& text = it->second;
    if (text.starts_with("<|") && text.ends_with("|>")) continue;
    // A tag without a bar, such as "<x>", is copied literally and bypasses the byte alphabet.
    if (text.starts_with("<") && text.ends_with(">") && text.find('|') == std::string::npos) {
      bytes += text;
      continue;
    }
    appendTokenBytes(text, bytes);
  }
  // Repair waits until all tokens are joined, since one character's bytes may be spread over
  // several tokens: 0xC3 from one and 0xA9 from the next form a single é.
  return trimHorizontalWhitespace(repairUTF8(bytes));
}

}  // namespace qwen_audio_common
