/*
 * Builds the five failure kinds. A factory composes the fixed sentence around the caller's detail,
 * then hands kind, bare detail and sentence to the private constructor.
 */
#include "saffrin/SaffrinError.h"

namespace saffrin {

SaffrinError SaffrinError::invalidModelSpec(std::string text) {
  // The sentence is built first because the detail is moved into the payload on the next line; the
  // other factories keep the same order.
  std::string d = "Unable to resolve Cohere model spec: " + text;
  return SaffrinError(Kind::invalidModelSpec, std::move(text), std::move(d));
}

SaffrinError SaffrinError::missingFile(std::string path) {
  std::string d = "Required model file is missing: " + path;
  return SaffrinError(Kind::missingFile, std::move(path), std::move(d));
}

SaffrinError SaffrinError::invalidConfig(std::string text) {
  std::string d = "Invalid Cohere config: " + text;
  return SaffrinError(Kind::invalidConfig, std::move(text), std::move(d));
}

SaffrinError SaffrinError::invalidAudio(std::string text) {
  std::string d = "Invalid audio payload: " + text;
  return SaffrinError(Kind::invalidAudio, std::move(text), std::move(d));
}

SaffrinError SaffrinError::unsupportedLanguage(std::string code) {
  std::string d = "Unsupported language '" + code + "' for Cohere Transcribe";
  return SaffrinError(Kind::unsupportedLanguage, std::move(code), std::move(d));
}

}  // namespace saffrin
