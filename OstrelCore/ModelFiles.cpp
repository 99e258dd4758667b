#include "OstrelCore/ModelFiles.h"

#include <fstream>
#include <vector>

namespace ostrel {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const fs::path& path, const std::string& reason) {
  throw ModelFileError("Cannot read " + path.string() + ": " + reason);
}

}  // namespace

void requireRegularFile(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);  // follows links
  if (status.type() == fs::file_type::not_found || (ec && status.type() == fs::file_type::none)) {
    refuse(path, "no such file");
  }
  if (status.type() == fs::file_type::directory) refuse(path, "it is a directory");
  if (status.type() != fs::file_type::regular) refuse(path, "not a regular file");
}

std::string readRegularFile(const fs::path& path, std::uintmax_t maxBytes) {
  requireRegularFile(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse(path, "the file cannot be opened");
  // Read one byte past the bound: the size on disk may change under us.
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    bytes.append(buffer.data(), static_cast<size_t>(in.gcount()));
    if (bytes.size() > maxBytes) refuse(path, "larger than " + std::to_string(maxBytes) + " bytes");
  }
  if (in.bad()) refuse(path, "read error");
  return bytes;
}

}  // namespace ostrel
