#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace ostrel {

// Failures of the command line and of request decoding; the description is
// the payload text.
class HelperRuntimeError : public std::exception {
 public:
  enum class Kind { invalidArguments, badRequest };

  // The command line lacks --model; carries the usage text.
  static HelperRuntimeError invalidArguments(std::string usage);
  // A request body does not decode.
  static HelperRuntimeError badRequest(std::string message);

  Kind kind() const { return kind_; }
  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  HelperRuntimeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Every service listens on the loopback address unless told otherwise.
inline constexpr const char* kDefaultHost = "127.0.0.1";

// A service's command-line defaults, written once: parsing and the usage
// text both come from them.
struct ServiceDefaults {
  std::string program;        // "lumbrac"
  std::string modelArgument;  // "<dir>", "<repo-id-or-dir>"
  std::uint16_t port = 0;
  std::string runtimeMode;
  bool describeOnly = false;  // the service takes --describe-only
  std::string host = kDefaultHost;

  // "Usage: <program> --model <model> [--host H] [--port P]
  // [--runtime-mode M]" and " [--describe-only]" when taken.
  std::string usage() const;
};

// The parsed command line shared by every service.
struct HelperRuntimeConfig {
  std::string modelSpec;
  std::string host;
  std::uint16_t port = 0;
  std::string runtimeMode;

  // Reads the process's own arguments (program path first). Throws
  // HelperRuntimeError::invalidArguments(usage) when --model is missing.
  static HelperRuntimeConfig parse(const std::string& defaultHost,
                                   std::uint16_t defaultPort,
                                   const std::string& defaultRuntimeMode,
                                   const std::string& usage);
  // With a service's defaults and usage text.
  static HelperRuntimeConfig parse(const ServiceDefaults& defaults);
  static HelperRuntimeConfig parse(const std::vector<std::string>& arguments, const ServiceDefaults& defaults);
  // The same over a given argument list (program path first).
  static HelperRuntimeConfig parse(const std::vector<std::string>& arguments,
                                   const std::string& defaultHost,
                                   std::uint16_t defaultPort,
                                   const std::string& defaultRuntimeMode,
                                   const std::string& usage);
};

// The process's arguments, program path first.
std::vector<std::string> processArguments();

using Environment = std::map<std::string, std::string>;

namespace RuntimeEnv {

// "1"/"true"/"yes"/"on" -> true, "0"/"false"/"no"/"off" -> false (any case);
// absent or anything else -> defaultValue.
bool flag(const std::string& name, bool defaultValue, const Environment& environment);
// The same over the process environment of the moment.
bool flag(const std::string& name, bool defaultValue);

Environment processEnvironment();

}  // namespace RuntimeEnv

}  // namespace ostrel
