#pragma once

// Files of a model folder. Only regular files are read (a FIFO would block
// start-up, a device would read without end), and small files are read with
// a size bound.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ostrel {

// "Cannot read <path>: <reason>", the reason being "no such file" (a
// dangling link included), "it is a directory", "not a regular file",
// "larger than N bytes", "the file cannot be opened" or "read error".
class ModelFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bound for configuration and tokenizer files: far above any real one.
inline constexpr std::uintmax_t kMaxConfigFileBytes = std::uintmax_t{64} << 20;

// Throws ModelFileError unless `path` is (or links to) a regular file.
void requireRegularFile(const std::filesystem::path& path);

// The whole file, at most `maxBytes`; ModelFileError otherwise.
std::string readRegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes = kMaxConfigFileBytes);

}  // namespace ostrel
