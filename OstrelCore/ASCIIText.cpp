/*
 * Works on single bytes without a locale, so multi-byte UTF-8 sequences pass through unchanged.
 */
#include "OstrelCore/ASCIIText.h"

namespace ostrel {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ostrel
