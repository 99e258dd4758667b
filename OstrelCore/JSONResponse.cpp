#include "OstrelCore/JSONResponse.h"

namespace ostrel {

namespace {

// nlohmann's default object type is a std::map, so members come out sorted
// at every level. A "/" can only occur inside strings in JSON text, so
// escaping every one of them touches nothing else.
std::string dumped(const nlohmann::json& value, int indent) {
  const std::string text = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') {
      out += "\\/";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string writeJSON(const nlohmann::json& value) { return dumped(value, -1); }

std::string writeIndentedJSON(const nlohmann::json& value) { return dumped(value, 2); }

}  // namespace ostrel
