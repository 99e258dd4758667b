#pragma once

// Unicode text helpers over ICU for the tokenizer and the transcript rules.

#include <string>
#include <string_view>
#include <vector>

namespace qwen_audio_common {

// The user-perceived characters (extended grapheme clusters) of UTF-8 text,
// as views into it. Ill-formed bytes stay in the cluster they fall into.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// Drops characters at both ends that are a tab or a space separator
// (general category Zs); line breaks and everything else stay.
std::string trimHorizontalWhitespace(std::string_view text);

// Drops white space and line breaks at both ends, code point by code point:
// tab to carriage return, U+0085 and the space, line and paragraph
// separators (Z*).
std::string trimWhitespaceAndNewlines(const std::string& text);

// Valid UTF-8 comes back unchanged; otherwise every ill-formed sequence
// (maximal subpart) becomes U+FFFD.
std::string repairUTF8(std::string_view bytes);

bool isValidUTF8(std::string_view bytes);

}  // namespace qwen_audio_common
