#pragma once

// Unicode text helpers over ICU, for the tokenizers, the transcript rules,
// request headers and model lookup. Bytes that are not UTF-8 never make a
// helper fail: they are kept (trimming, case mapping), repaired or reported.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

// Valid UTF-8 comes back unchanged; otherwise every ill-formed sequence
// (maximal subpart, as the Unicode standard recommends) becomes U+FFFD.
std::string repairUTF8(std::string_view bytes);

// The user-perceived characters (extended grapheme clusters) of UTF-8 text,
// as views into it. Ill-formed bytes stay in the cluster they fall into.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// Drops user-perceived characters at both ends that are a tab or a space
// separator (general category Zs) alone: a space carrying a combining mark
// stays, and so do line breaks.
std::string trimHorizontalWhitespace(std::string_view text);

// Drops tabs and space separators (Zs) at both ends, code point by code
// point: a combining mark after a trimmed space is kept. Line breaks and
// ill-formed bytes stay.
std::string trimTabsAndSpaceSeparators(std::string_view text);

// Drops white space and line breaks at both ends, code point by code point:
// tab to carriage return, U+0085 and the space, line and paragraph
// separators (Z*). Ill-formed bytes stay.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Full Unicode lower-casing without a locale (the Kelvin sign becomes "k",
// U+0130 becomes "i" and a combining dot). Ill-formed bytes are kept as
// they are.
std::string lowercased(std::string_view text);

}  // namespace ostrel
