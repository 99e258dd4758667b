/*
 * Turns the process's arguments and environment into settings. The HelperRuntimeConfig::parse
 * overloads all end in the one that takes an argument list and separate defaults; those without a
 * list get it from processArguments, so main need not pass argv on. A missing --model throws with
 * the usage text, whereas a port that cannot be read quietly becomes the default. RuntimeEnv::flag
 * reads switches from a map, by default a fresh copy of the environment.
 */
#include "OstrelCore/RuntimeConfig.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "OstrelCore/ASCIIText.h"

// The environment block of POSIX, an array of "NAME=value" strings ended by a null pointer; POSIX
// leaves its declaration to the program.
extern char** environ;

namespace ostrel {

// The constructor is private, so an error is made through this factory or badRequest, which fix
// its kind. The exception owns the text, and what() points into it.
HelperRuntimeError HelperRuntimeError::invalidArguments(std::string usage) {
  return HelperRuntimeError(Kind::invalidArguments, std::move(usage));
}

HelperRuntimeError HelperRuntimeError::badRequest(std::string message) {
  return HelperRuntimeError(Kind::badRequest, std::move(message));
}

namespace {

// The element after the first one equal to `option`; nothing when the option
// is absent or last.
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, const std::string& option) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The whole element must match, so "--port=9000" is not seen as --port.
    if (arguments[i] != option) continue;
    // The first occurrence decides, and the element after it is taken as it stands, even if it
    // starts with dashes.
    if (i + 1 >= arguments.size()) return std::nullopt;
    return arguments[i + 1];
  }
  return std::nullopt;
}

// An optional sign and one or more digits, 0...65535; "-" only before zeros.
std::optional<std::uint16_t> readPort(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Refuses empty text and a sign with no digits after it.
  if (i == text.size()) return std::nullopt;
  unsigned long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and a long run of digits cannot
    // overflow it. "65536" is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  // "-0" is read as 0, while "-1" is refused.
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

HelperRuntimeConfig HelperRuntimeConfig::parse(const std::vector<std::string>& arguments,
                                               const std::string& defaultHost,
                                               std::uint16_t defaultPort,
                                               const std::string& defaultRuntimeMode,
                                               const std::string& usage) {
  HelperRuntimeConfig config;
  auto model = valueAfter(arguments, "--model");
  if (!model) throw HelperRuntimeError::invalidArguments(usage);
  config.modelSpec = std::move(*model);
  config.host = valueAfter(arguments, "--host").value_or(defaultHost);
  const std::string portText = valueAfter(arguments, "--port").value_or(std::to_string(defaultPort));
  // Empty text, "80a" and "70000" all give defaultPort, but "0" is a valid reading and stays 0.
  config.port = portText.empty() ? defaultPort : readPort(portText).value_or(defaultPort);
  config.runtimeMode = valueAfter(arguments, "--runtime-mode").value_or(defaultRuntimeMode);
  return config;
}

HelperRuntimeConfig HelperRuntimeConfig::parse(const std::string& defaultHost,
                                               std::uint16_t defaultPort,
                                               const std::string& defaultRuntimeMode,
                                               const std::string& usage) {
  return parse(processArguments(), defaultHost, defaultPort, defaultRuntimeMode, usage);
}

std::string ServiceDefaults::usage() const {
  std::string text = "Usage: " + program + " --model " + modelArgument + " [--host " + host + "] [--port " +
                     std::to_string(port) + "] [--runtime-mode " + runtimeMode + "]";
  if (describeOnly) text += " [--describe-only]";
  return text;
}

HelperRuntimeConfig HelperRuntimeConfig::parse(const ServiceDefaults& defaults) {
  return parse(processArguments(), defaults);
}

HelperRuntimeConfig HelperRuntimeConfig::parse(const std::vector<std::string>& arguments,
                                               const ServiceDefaults& defaults) {
  // The usage text is built on every call, though it is used only when --model is missing.
  return parse(arguments, defaults.host, defaults.port, defaults.runtimeMode, defaults.usage());
}

std::vector<std::string> processArguments() {
  // Each argument ends with a NUL, so empty arguments survive.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // Read to the end of the stream rather than by file size, since files under /proc report a size
  // of 0. If the file cannot be opened, the list is empty and parse reports a missing --model.
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      // The bytes "a", NUL, NUL, "b", NUL give "a", "" and "b".
      arguments.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  // Keeps a last argument that has no NUL after it.
  if (start < all.size()) arguments.push_back(all.substr(start));
  return arguments;
}

namespace RuntimeEnv {

bool flag(const std::string& name, bool defaultValue, const Environment& environment) {
  const auto it = environment.find(name);
  if (it == environment.end()) return defaultValue;
  const std::string value = lowerASCII(it->second);
  if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
  if (value == "0" || value == "false" || value == "no" || value == "off") return false;
  return defaultValue;
}

bool flag(const std::string& name, bool defaultValue) {
  // Copies the whole environment on each call; to test several flags, take one
  // processEnvironment() and use the other overload.
  return flag(name, defaultValue, processEnvironment());
}

Environment processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c". An entry without
    // one is skipped.
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    // The first definition of a name is the one getenv sees.
    environment.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return environment;
}

}  // namespace RuntimeEnv

}  // namespace ostrel
