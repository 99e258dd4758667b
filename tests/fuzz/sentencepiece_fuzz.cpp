// tokenizer.model bytes through the reader: any input either yields pieces
// or fails with a SentencePieceModelError, and decoding ids taken from the
// same bytes never fails and always gives valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "saffrin/UnigramTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<saffrin::SentencePieceToken> pieces;
  try {
    pieces = saffrin::SentencePieceModelParser::parsePieces(bytes);
  } catch (const saffrin::SentencePieceModelError&) {
    return 0;
  }
  if (pieces.empty()) std::abort();
  for (const auto& p : pieces) {
    if (!saffrin::isValidUTF8(p.token)) std::abort();
  }
  saffrin::UnigramTokenizer tokenizer(std::move(pieces));
  std::vector<int> ids;
  for (size_t i = 0; i < size; ++i) ids.push_back(static_cast<int>(data[i]) - 2);
  const std::string text = tokenizer.decode(ids);
  if (!saffrin::isValidUTF8(text)) std::abort();
  (void)saffrin::trimWhitespaceAndNewlines(text);
  return 0;
}
