/*
 * Parses strict decimal integers without overflowing, and reads headers through that parser so
 * that callers can tell a missing header from an unusable one.
 */
#include "OstrelCore/DecimalValue.h"

#include <limits>
#include <string>

namespace ostrel {

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign with no digits after it is refused here, like empty text.
  if (text.empty()) return std::nullopt;
  // Accumulate toward the sign so that int64's minimum reads too.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (negative) {
      // Tested before multiplying, since signed overflow is undefined. At -922337203685477580 the
      // digit 8 passes and gives int64's minimum; for 9 the bound truncates to
      // -922337203685477579, so the value is refused.
      if (value < (kMin + digit) / 10) return std::nullopt;
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
  }
  return value;
}

DecimalHeader readDecimalHeader(const HeaderMap& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return {};
  auto value = parseDecimalInteger(it->second);
  if (!value) return DecimalHeader{DecimalHeader::State::invalid, 0};
  return DecimalHeader{DecimalHeader::State::value, *value};
}

}  // namespace ostrel
