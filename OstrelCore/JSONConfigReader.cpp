/*
 * Turns configuration text into a JSON tree and hands out its members as checked C++ values,
 * throwing at the first one that does not fit. A getter for a scalar or a list works in two steps:
 * required() or optional() finds the member, then the matching as... function checks its type and
 * copies the value out. A nested object gets a reader of its own, which points into the same tree
 * and carries a longer key path, so the tree from parseConfigJSON has to stay alive and in place
 * while its readers are in use.
 */
#include "OstrelCore/JSONConfigReader.h"

#include <limits>

namespace ostrel {

using nlohmann::json;

namespace {

// The parser stores non-negative integers as unsigned and negative ones as signed, so only the
// unsigned kind needs a range check before get<std::int64_t>(), which would wrap silently.
// 9223372036854775807 passes; 9223372036854775808 does not.
bool isInt64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

json parseConfigJSON(std::string_view bytes, const std::string& label) {
  // With exceptions off, a syntax error or empty input yields a discarded value, so callers see
  // ConfigDecodingError instead of the library's own exception type.
  json root = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) throw ConfigDecodingError(label + ": not valid JSON");
  return root;
}

JSONConfigReader::JSONConfigReader(const json& object, std::string label, std::string path)
    : object_(&object), label_(std::move(label)), path_(std::move(path)) {
  // Runs after the members are set, because fail() puts label_ into its message.
  if (!object_->is_object()) {
    fail(path_.empty() ? std::string("the root must be an object") : "\"" + path_ + "\" must be an object");
  }
}

void JSONConfigReader::fail(const std::string& message) const { throw ConfigDecodingError(label_ + ": " + message); }

// At the root the key stands alone, without a leading dot; under path "encoder", "d_model" becomes
// "encoder.d_model".
std::string JSONConfigReader::keyPath(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

void JSONConfigReader::typeError(const std::string& key, const char* what) const {
  fail("\"" + keyPath(key) + "\" must be " + what);
}

const json& JSONConfigReader::required(const std::string& key) const {
  auto it = object_->find(key);
  // fail() does not return, so the end iterator is never dereferenced below.
  if (it == object_->end() || it->is_null()) fail("missing required key \"" + keyPath(key) + "\"");
  return *it;
}

// The pointer leads into the caller's tree; nullptr covers both a missing key and an explicit
// null.
const json* JSONConfigReader::optional(const std::string& key) const {
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

bool JSONConfigReader::has(const std::string& key) const { return optional(key) != nullptr; }

std::int64_t JSONConfigReader::asInteger(const std::string& key, const json& v) const {
  if (!isInt64(v)) typeError(key, "an integer");
  return v.get<std::int64_t>();
}

// Integers are converted too, so 3 reads as 3.0; beyond 2^53 they may be rounded.
double JSONConfigReader::asReal(const std::string& key, const json& v) const {
  if (!v.is_number()) typeError(key, "a number");
  return v.get<double>();
}

std::string JSONConfigReader::asText(const std::string& key, const json& v) const {
  if (!v.is_string()) typeError(key, "a string");
  return v.get<std::string>();
}

bool JSONConfigReader::asBoolean(const std::string& key, const json& v) const {
  if (!v.is_boolean()) typeError(key, "true or false");
  return v.get<bool>();
}

// One wrong element rejects the whole list, and the message names the list's key, not the index.
// An empty array gives an empty vector.
std::vector<std::string> JSONConfigReader::asTextList(const std::string& key, const json& v) const {
  if (!v.is_array()) typeError(key, "a list of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) typeError(key, "a list of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::int64_t> JSONConfigReader::asIntegerList(const std::string& key, const json& v) const {
  if (!v.is_array()) typeError(key, "a list of integers");
  std::vector<std::int64_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!isInt64(e)) typeError(key, "a list of integers");
    out.push_back(e.get<std::int64_t>());
  }
  return out;
}

std::int64_t JSONConfigReader::integer(const std::string& key) const { return asInteger(key, required(key)); }
double JSONConfigReader::real(const std::string& key) const { return asReal(key, required(key)); }
std::string JSONConfigReader::text(const std::string& key) const { return asText(key, required(key)); }
bool JSONConfigReader::boolean(const std::string& key) const { return asBoolean(key, required(key)); }
// The constructor of the nested reader makes the object check, so its error already shows the full
// path.
JSONConfigReader JSONConfigReader::object(const std::string& key) const {
  return JSONConfigReader(required(key), label_, keyPath(key));
}
std::vector<std::string> JSONConfigReader::textList(const std::string& key) const {
  return asTextList(key, required(key));
}
std::vector<std::int64_t> JSONConfigReader::integerList(const std::string& key) const {
  return asIntegerList(key, required(key));
}

// Only absence gives nullopt here and in the getters below; a member that is present with the
// wrong type still throws.
std::optional<std::int64_t> JSONConfigReader::optInteger(const std::string& key) const {
  const json* v = optional(key);
  return v ? std::optional<std::int64_t>(asInteger(key, *v)) : std::nullopt;
}
std::optional<double> JSONConfigReader::optReal(const std::string& key) const {
  const json* v = optional(key);
  return v ? std::optional<double>(asReal(key, *v)) : std::nullopt;
}
std::optional<float> JSONConfigReader::optReal32(const std::string& key) const {
  const json* v = optional(key);
  return v ? std::optional<float>(static_cast<float>(asReal(key, *v))) : std::nullopt;
}
std::optional<std::string> JSONConfigReader::optText(const std::string& key) const {
  const json* v = optional(key);
  return v ? std::optional<std::string>(asText(key, *v)) : std::nullopt;
}
std::optional<bool> JSONConfigReader::optBoolean(const std::string& key) const {
  const json* v = optional(key);
  return v ? std::optional<bool>(asBoolean(key, *v)) : std::nullopt;
}
std::optional<JSONConfigReader> JSONConfigReader::optObject(const std::string& key) const {
  const json* v = optional(key);
  return v ? std::optional<JSONConfigReader>(JSONConfigReader(*v, label_, keyPath(key))) : std::nullopt;
}
std::optional<std::vector<std::string>> JSONConfigReader::optTextList(const std::string& key) const {
  const json* v = optional(key);
  return v ? std::optional<std::vector<std::string>>(asTextList(key, *v)) : std::nullopt;
}
// An empty array counts as present: [] gives an engaged optional holding an empty vector, which
// callers can tell from nullopt.
std::optional<std::vector<std::int64_t>> JSONConfigReader::optIntegerList(const std::string& key) const {
  const json* v = optional(key);
  return v ? std::optional<std::vector<std::int64_t>>(asIntegerList(key, *v)) : std::nullopt;
}

}  // namespace ostrel
