/*
 * Parses a request's header block out of raw bytes and builds the bytes of a reply. Parsing works
 * on views into the caller's data and copies text only into the returned header, which therefore
 * does not depend on that data afterwards. Replies go through one JSON path, with errors as a
 * special case of it.
 */
#include "OstrelCore/HTTPMessage.h"

#include <algorithm>
#include <cstring>

#include "OstrelCore/ASCIIText.h"
#include "OstrelCore/JSONResponse.h"
#include "OstrelCore/UnicodeText.h"

namespace ostrel {

namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at `sep` into at most two pieces; empty pieces are skipped and do
// not count, so a leading separator is passed over.
std::vector<std::string_view> splitOnceSkippingEmpty(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != sep) continue;
    // "Host: a:80" splits into "Host" and " a:80", since the search stops at the first separator
    // that ends a piece. ":a:b" gives "a" and "b", and "Host:" gives one piece.
    if (i > start) {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
      break;
    }
    start = i + 1;
  }
  if (start < s.size()) pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace

std::optional<HTTPHeader> parseHTTPHeader(std::string_view data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view block = data.substr(0, end);
  // Checked once for the whole block, so the method, path and headers cut from it at ASCII
  // characters are valid UTF-8 too.
  if (!isValidUTF8(block)) return std::nullopt;

  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= block.size();) {
    std::size_t next = block.find("\r\n", start);
    if (next == std::string_view::npos) next = block.size();
    // Empty lines are dropped, so a line break ahead of the request line does no harm.
    if (next > start) lines.push_back(block.substr(start, next - start));
    // After the last line, next is the block's size, so this step passes the end and stops the
    // loop.
    start = next + 2;
  }
  if (lines.empty()) return std::nullopt;

  std::vector<std::string_view> tokens;
  const std::string_view requestLine = lines.front();
  for (std::size_t i = 0; i < requestLine.size();) {
    std::size_t sp = requestLine.find(' ', i);
    if (sp == std::string_view::npos) sp = requestLine.size();
    if (sp > i) tokens.push_back(requestLine.substr(i, sp - i));
    i = sp + 1;
  }
  // Only method and path are required. A third token, normally the protocol version, is not
  // examined.
  if (tokens.size() < 2) return std::nullopt;

  HTTPHeader header;
  header.method = std::string(tokens[0]);
  header.path = std::string(tokens[1]);
  for (std::size_t l = 1; l < lines.size(); ++l) {
    const auto pieces = splitOnceSkippingEmpty(lines[l], ':');
    // A line without a colon, or with nothing after it, is skipped. "X-A:" is thus absent, while
    // "X-A: " has a blank second piece and is stored with an empty value.
    if (pieces.size() != 2) continue;
    // Assignment through the map means that the last of several headers with the same name wins.
    header.headers[lowerASCII(trimSpacesAndTabs(pieces[0]))] =
        std::string(trimSpacesAndTabs(pieces[1]));
  }
  // Steps over the four terminator bytes: for "GET / HTTP/1.1" and a blank line, end is 14 and the
  // body starts at 18.
  header.bodyOffset = end + 4;
  return header;
}

std::optional<HTTPHeader> parseHTTPHeader(std::span<const std::uint8_t> data) {
  return parseHTTPHeader(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

HTTPHandlerError::HTTPHandlerError(int status, std::string message)
    : status(status), message(std::move(message)) {}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

Bytes HTTPResponse::serialized() const {
  // The length is taken from the body itself, so the two cannot disagree.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                     "\r\nContent-Type: " + contentType +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  Bytes out;
  out.reserve(head.size() + body.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

HTTPResponse jsonResponse(const nlohmann::json& object, int status) {
  const std::string text = writeJSON(object);
  return HTTPResponse{status, "application/json", Bytes(text.begin(), text.end())};
}

HTTPResponse errorResponse(int status, std::string_view message) {
  return jsonResponse(nlohmann::json{{"error", std::string(message)}}, status);
}

}  // namespace ostrel
