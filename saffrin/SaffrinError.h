#pragma once

// The service's own failures. The description is the only text form of an
// error: it is what a start-up failure line shows and what a 500 reply carries.

#include <exception>
#include <string>

namespace saffrin {

class SaffrinError : public std::exception {
 public:
  enum class Kind { invalidModelSpec, missingFile, invalidConfig, invalidAudio, unsupportedLanguage };

  // "Unable to resolve Cohere model spec: " + text
  static SaffrinError invalidModelSpec(std::string text);
  // "Required model file is missing: " + path
  static SaffrinError missingFile(std::string path);
  // "Invalid Cohere config: " + text
  static SaffrinError invalidConfig(std::string text);
  // "Invalid audio payload: " + text
  static SaffrinError invalidAudio(std::string text);
  // "Unsupported language '" + code + "' for Cohere Transcribe"
  static SaffrinError unsupportedLanguage(std::string code);

  Kind kind() const { return kind_; }
  // The text the case carries.
  const std::string& payload() const { return payload_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  SaffrinError(Kind kind, std::string payload, std::string description)
      : kind_(kind), payload_(std::move(payload)), description_(std::move(description)) {}

  Kind kind_;
  std::string payload_;
  std::string description_;
};

}  // namespace saffrin
