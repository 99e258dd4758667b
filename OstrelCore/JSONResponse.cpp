#include "OstrelCore/JSONResponse.h"

namespace ostrel {

namespace {

// A "/" can only occur inside strings in dumped JSON, so escaping every one
// of them touches nothing else.
std::string escapeSlashes(const std::string& text) {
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

std::string writeJSON(const nlohmann::json& value) {
  // nlohmann's default object type is a std::map, so members come out sorted
  // at every level.
  return escapeSlashes(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string writePrettyJSON(const nlohmann::ordered_json& value) {
  return escapeSlashes(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace ostrel
