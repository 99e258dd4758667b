#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ostrel {

// Compact JSON with the members of every object sorted by key and each "/"
// written as "\/". Invalid UTF-8 in strings is replaced by U+FFFD rather than
// failing, since decoded model text may end inside a multi-byte character.
std::string writeJSON(const nlohmann::json& value);

// The same, indented by two spaces a level, for people to read.
std::string writeIndentedJSON(const nlohmann::json& value);

}  // namespace ostrel
