/*
 * Segments, trims, lower-cases, checks and repairs UTF-8 text with ICU. Trimming works either on
 * whole grapheme clusters, which come from an ICU break iterator, or on single code points decoded
 * from both ends. Checking and repair share one scanning scheme: ASCII bytes are passed directly,
 * and other sequences are decoded through a window of at most four bytes, the longest UTF-8
 * sequence, so that long texts need no 32-bit index. ICU failures are thrown as
 * std::runtime_error.
 */
#include "OstrelCore/UnicodeText.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace ostrel {

namespace {

// The single code point of a one-code-point cluster, or -1.
UChar32 onlyCodePoint(std::string_view cluster) {
  // The cluster must not be empty, since U8_NEXT reads its first byte unconditionally. A space
  // followed by U+0301 has 3 bytes: i stops at 1, short of the end, and the result is -1.
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(cluster.data()), i, static_cast<int32_t>(cluster.size()), c);
  return i == static_cast<int32_t>(cluster.size()) ? c : -1;
}

// Negative values stand for a longer cluster or ill-formed bytes and match nothing.
bool isTabOrSpaceSeparator(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

bool isHorizontalWhitespace(std::string_view cluster) { return isTabOrSpaceSeparator(onlyCodePoint(cluster)); }

// The controls are listed by value because their general category is control, not separator, so
// the category test below would miss them.
bool isWhitespaceOrNewline(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const int8_t type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Trims the code points `trimmed` accepts at both ends; an ill-formed
// sequence ends the trimming on its side.
template <typename Predicate>
std::string trimCodePoints(std::string_view text, Predicate trimmed) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // Trimming looks at the ends only: no need to index the whole text with 32 bits.
  const auto n = static_cast<int64_t>(text.size());
  // If everything is trimmed, begin reaches n, the backward loop is skipped and the result is
  // empty.
  int64_t begin = 0;
  while (begin < n) {
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(s + begin, next, static_cast<int32_t>(std::min<int64_t>(n - begin, 4)), c);
    if (c < 0 || !trimmed(c)) break;
    begin += next;
  }
  int64_t end = n;
  while (end > begin) {
    // The window never reaches back past begin, so the two passes cannot overlap. For "a " the
    // window starts at 0 and previous goes from 2 to 1, which makes end 1.
    const int64_t windowStart = std::max(begin, end - 4);
    auto previous = static_cast<int32_t>(end - windowStart);
    UChar32 c;
    U8_PREV(s + windowStart, 0, previous, c);
    if (c < 0 || !trimmed(c)) break;
    end = windowStart + previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

}  // namespace

std::vector<std::string_view> graphemeClusters(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<UText, decltype(&utext_close)> utext(ut, &utext_close);
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // ICU calls given a failed status return without acting, so one check covers both opening the
  // text and creating the iterator.
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("ICU character iterator unavailable: ") + u_errorName(status));
  }
  it->setText(utext.get(), status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("ICU character iterator failed: ") + u_errorName(status));
  }
  // Native indices of a UTF-8 UText are byte offsets.
  int32_t start = it->first();
  // Each boundary ends one cluster and starts the next, so the views cover the text without gaps.
  // "e" plus U+0301 plus "x" has boundaries 0, 3 and 4, giving views of 3 bytes and 1 byte.
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
  return out;
}

std::string trimHorizontalWhitespace(std::string_view text) {
  const std::vector<std::string_view> clusters = graphemeClusters(text);
  size_t first = 0, last = clusters.size();
  while (first < last && isHorizontalWhitespace(clusters[first])) ++first;
  while (last > first && isHorizontalWhitespace(clusters[last - 1])) --last;
  // Covers empty and all-blank text, where there is no last cluster to index.
  if (first == last) return {};
  // The clusters are adjacent views into one buffer, so the kept bytes form a single run from the
  // first to the last.
  const char* begin = clusters[first].data();
  const char* end = clusters[last - 1].data() + clusters[last - 1].size();
  return std::string(begin, end);
}

std::string trimTabsAndSpaceSeparators(std::string_view text) { return trimCodePoints(text, isTabOrSpaceSeparator); }

std::string trimWhitespaceAndNewlines(std::string_view text) { return trimCodePoints(text, isWhitespaceOrNewline); }

std::string lowercased(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                           &ucasemap_close);
  const auto length = static_cast<int32_t>(text.size());
  // Lower-casing grows UTF-8 text by at most half (U+0130 takes 2 bytes and gives 3).
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  int32_t written = 0;
  if (U_SUCCESS(status)) {
    written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(), length,
                                   &status);
  }
  // On overflow ICU returns the length it needs, which sizes the second attempt. The status has to
  // be reset first, or that call would do nothing. An exact fit leaves no room for a terminator,
  // which ICU reports as a warning and not as a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(written), '\0');
    written = ucasemap_utf8ToLower(map.get(), out.data(), written, text.data(), length, &status);
  }
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU lower-casing failed: ") + u_errorName(status));
  out.resize(static_cast<size_t>(written));
  return out;
}

bool isValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int64_t n = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    // U8_NEXT takes 32-bit lengths; step through windows of the text.
    int32_t j = 0;
    const int32_t window = static_cast<int32_t>(std::min<int64_t>(n - i, 4));
    UChar32 c;
    U8_NEXT(s + i, j, window, c);
    // A sequence cut off by the end of the text also decodes as negative: a final lone 0xC3 makes
    // the text invalid.
    if (c < 0) return false;
    i += j;
  }
  return true;
}

std::string repairUTF8(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int64_t n = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(s[i++]));
      continue;
    }
    // U8_NEXT consumes a well-formed sequence, or exactly the maximal
    // subpart of an ill-formed one and reports it as negative.
    int32_t j = 0;
    const int32_t window = static_cast<int32_t>(std::min<int64_t>(n - i, 4));
    UChar32 c;
    U8_NEXT(s + i, j, window, c);
    // For "a", 0xE2, 0x82, "b" the two middle bytes are one truncated sequence: j is 2 and a
    // single U+FFFD replaces them, so 4 bytes become 5.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + i, static_cast<size_t>(j));
    }
    i += j;
  }
  return out;
}

}  // namespace ostrel
