#pragma once

// Strict reading of a configuration record from a JSON object: typed
// getters for required and optional members, errors naming the key path.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel {

// A configuration file that does not decode: not JSON, a missing required
// member, or a member of the wrong type. The message names the file and the
// dotted key path.
class ConfigDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `bytes`; ConfigDecodingError "<label>: not valid JSON" otherwise.
nlohmann::json parseConfigJSON(std::string_view bytes, const std::string& label);

// Reads the members of one JSON object. Rules: a required member that is
// missing or null fails; an optional one that is missing or null is absent;
// integers must be JSON integers within int64 (2.0 is not one); reals take
// any JSON number; members not asked for are ignored. Messages look like
// `config.json: "encoder.d_model" must be an integer`.
//
// The reader refers to the JSON it was given, which must outlive it.
class JSONConfigReader {
 public:
  // `label` names the file in messages; `path` is the key path of `object`
  // ("" at the root). Fails unless `object` is a JSON object.
  JSONConfigReader(const nlohmann::json& object, std::string label, std::string path = "");

  std::int64_t integer(const std::string& key) const;
  double real(const std::string& key) const;
  float real32(const std::string& key) const { return static_cast<float>(real(key)); }
  std::string text(const std::string& key) const;
  bool boolean(const std::string& key) const;
  JSONConfigReader object(const std::string& key) const;
  std::vector<std::string> textList(const std::string& key) const;
  std::vector<std::int64_t> integerList(const std::string& key) const;

  std::optional<std::int64_t> optInteger(const std::string& key) const;
  std::optional<double> optReal(const std::string& key) const;
  std::optional<float> optReal32(const std::string& key) const;
  std::optional<std::string> optText(const std::string& key) const;
  std::optional<bool> optBoolean(const std::string& key) const;
  std::optional<JSONConfigReader> optObject(const std::string& key) const;
  std::optional<std::vector<std::string>> optTextList(const std::string& key) const;
  std::optional<std::vector<std::int64_t>> optIntegerList(const std::string& key) const;

  // Present and not null.
  bool has(const std::string& key) const;
  // "a.b.key" for this object's path "a.b".
  std::string keyPath(const std::string& key) const;
  const std::string& label() const { return label_; }
  // Throws ConfigDecodingError "<label>: <message>".
  [[noreturn]] void fail(const std::string& message) const;

 private:
  const nlohmann::json& required(const std::string& key) const;
  const nlohmann::json* optional(const std::string& key) const;
  std::int64_t asInteger(const std::string& key, const nlohmann::json& v) const;
  double asReal(const std::string& key, const nlohmann::json& v) const;
  std::string asText(const std::string& key, const nlohmann::json& v) const;
  bool asBoolean(const std::string& key, const nlohmann::json& v) const;
  std::vector<std::string> asTextList(const std::string& key, const nlohmann::json& v) const;
  std::vector<std::int64_t> asIntegerList(const std::string& key, const nlohmann::json& v) const;
  [[noreturn]] void typeError(const std::string& key, const char* what) const;

  const nlohmann::json* object_;
  std::string label_;
  std::string path_;
};

}  // namespace ostrel
