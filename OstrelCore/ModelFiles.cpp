#include "OstrelCore/ModelFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  // The type is checked again on the open file: a FIFO swapped in after the
  // check above must not block start-up (O_NONBLOCK keeps the open itself
  // from waiting for a writer).
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) refuse(path, "the file cannot be opened");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) refuse(path, "read error");
  if (S_ISDIR(st.st_mode)) refuse(path, "it is a directory");
  if (!S_ISREG(st.st_mode)) refuse(path, "not a regular file");
  // Read one byte past the bound: the size on disk may change under us.
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      refuse(path, "read error");
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(n));
    if (bytes.size() > maxBytes) refuse(path, "larger than " + std::to_string(maxBytes) + " bytes");
  }
  return bytes;
}

}  // namespace ostrel
