#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ostrel {

// Compact JSON with the members of every object sorted by key and each "/"
// written as "\/". Invalid UTF-8 in strings is replaced by U+FFFD rather than
// failing, since decoded model text may end inside a multi-byte character.
std::string writeJSON(const nlohmann::json& value);

// Indented by two spaces, one member per line, members in the object's own
// order, "/" written as "\/" and invalid UTF-8 replaced as in writeJSON.
// A sorted object converts to nlohmann::ordered_json in sorted order.
std::string writePrettyJSON(const nlohmann::ordered_json& value);

}  // namespace ostrel
