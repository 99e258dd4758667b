#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "OstrelCore/HTTPMessage.h"

namespace ostrel {

// An optional "+" or "-" and one or more ASCII digits, nothing else (no
// spaces); nothing for any other text and for a value outside int64.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// A header read as a decimal integer: absent, present but not a decimal
// integer (the empty value included), or its value.
struct DecimalHeader {
  enum class State { absent, invalid, value };
  State state = State::absent;
  std::int64_t value = 0;

  bool present() const { return state != State::absent; }
  bool valid() const { return state == State::value; }
  // The value, or `fallback` when absent or invalid.
  std::int64_t valueOr(std::int64_t fallback) const { return valid() ? value : fallback; }
};

// `name` is the lower-cased header name.
DecimalHeader readDecimalHeader(const HeaderMap& headers, std::string_view name);
inline DecimalHeader readDecimalHeader(const HTTPRequest& request, std::string_view name) {
  return readDecimalHeader(request.headers, name);
}

}  // namespace ostrel
