#include "OstrelCore/JSONResponse.h"

namespace ostrel {

std::string writeJSON(const nlohmann::json& value) {
  // nlohmann's default object type is a std::map, so members come out sorted
  // at every level. A "/" can only occur inside strings in compact output, so
  // escaping every one of them touches nothing else.
  const std::string compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(compact.size() + 8);
  for (char c : compact) {
    if (c == '/') {
      out += "\\/";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ostrel
