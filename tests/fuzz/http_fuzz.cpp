// Feeds arbitrary bytes to the header parser and, in pieces whose sizes come
// from the input, to the request reader, checking what each promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "OstrelCore/HTTPMessage.h"
#include "OstrelCore/HTTPRequestReader.h"

using namespace ostrel;

namespace {

// Aborts in every build type, unlike assert, so the fuzzer records a broken promise as a crash.
void require(bool condition) {
  if (!condition) std::abort();
}

// A rejected header is a valid outcome; the promises below hold just for accepted ones.
void checkHeader(std::string_view data) {
  const auto header = parseHTTPHeader(data);
  if (!header) return;
  // The lower bound must be checked first, because the next two lines subtract 4 from an unsigned
  // offset.
  require(header->bodyOffset >= 4 && header->bodyOffset <= data.size());
  require(data.substr(header->bodyOffset - 4, 4) == "\r\n\r\n");
  // The header ends at the first blank line, so a later one belongs to the body.
  require(data.substr(0, header->bodyOffset - 4).find("\r\n\r\n") == std::string_view::npos);
  require(!header->method.empty() && !header->path.empty());
  // Looks at the two ends alone; blanks inside a value are allowed.
  const auto trimmed = [](const std::string& s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return s.empty() || (!blank(s.front()) && !blank(s.back()));
  };
  for (const auto& [key, value] : header->headers) {
    for (char c : key) require(!(c >= 'A' && c <= 'Z'));
    require(trimmed(key) && trimmed(value));
  }
}

// Plays the connection for a reader. The first two bytes choose the piece size and how the input
// ends, and the rest is the request stream.
void checkReader(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  // Gives 1 to 64 bytes: a first byte of 130 makes pieces of 3.
  const std::size_t piece = 1 + data[0] % 64;
  const bool finishAtEnd = data[1] & 1;
  data += 2;
  size -= 2;
  // Declared outside the block so that it outlives the reader and can be checked once the reader
  // is gone.
  ByteBudget budget(256 * 1024);
  {
    HTTPRequestReader reader(budget, 100000);
    using Action = HTTPRequestReader::Action;
    Action action = reader.start();
    std::size_t at = 0;
    int continues = 0;
    while (true) {
      if (action == Action::sendContinue) {
        ++continues;
        action = reader.onContinueSent();
        continue;
      }
      if (action != Action::receive) break;
      auto space = reader.receiveSpace();
      require(!space.empty());
      // Both piece and space are at least 1, so n is 0 only when the input has run out.
      const std::size_t n = std::min({piece, space.size(), size - at});
      std::memcpy(space.data(), data + at, n);
      at += n;
      const bool finished = at == size && finishAtEnd;
      // Input that runs out without an end of stream is a stalled client, which is reported as a
      // timeout.
      if (n == 0 && !finished) {
        action = reader.onTimeout();
        require(action == Action::close || (action == Action::reply && reader.headerSeen()));
        break;
      }
      action = reader.onReceive(n, finished);
    }
    require(continues <= 1);
    const std::string_view consumed(reinterpret_cast<const char*>(data), at);
    if (action == Action::dispatch) {
      // Parses the same bytes separately, so the reader's piecewise result must match a parse in
      // one go.
      const auto header = parseHTTPHeader(consumed);
      require(header.has_value());
      const HTTPRequest request = reader.takeRequest();
      require(request.method == header->method && request.path == header->path);
      require(request.headers == header->headers);
      // Must come before the memcmp, which would otherwise read beyond the bytes delivered.
      require(header->bodyOffset + request.body.size() <= at);
      require(std::memcmp(request.body.data(), data + header->bodyOffset, request.body.size()) == 0);
    } else if (action == Action::reply) {
      const int status = reader.response().status;
      require(status == 400 || status == 408 || status == 413 || status == 431 || status == 503);
    }
  }
  // By now the reader and the request are destroyed, so anything still charged to the budget is a
  // leak.
  require(budget.inUse() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  checkReader(data, size);
  return 0;
}
