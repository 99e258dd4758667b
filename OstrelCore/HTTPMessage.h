#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel {

using Bytes = std::vector<std::uint8_t>;
using HeaderMap = std::map<std::string, std::string>;

// Thrown by a handler that finds its client gone (see
// HTTPRequest::requireClientConnected); the endpoint then closes the
// connection without a reply.
class ClientDisconnected : public std::exception {
 public:
  const char* what() const noexcept override { return "client closed the connection"; }
};

// One complete request: the body holds exactly Content-Length bytes.
struct HTTPRequest {
  std::string method;  // as received, case kept
  std::string path;    // as received, query string kept
  HeaderMap headers;   // lower-cased trimmed names -> trimmed values
  Bytes body;

  // Set by the endpoint: tells whether the client still holds its
  // connection open. Ask it only while the handler runs. Empty for requests
  // built elsewhere, which count as connected.
  std::function<bool()> connectionProbe;

  // False once the client has closed its connection, or its sending side:
  // TCP does not tell the two apart, and a client that gave up looks
  // exactly like one that half-closed.
  bool clientConnected() const { return !connectionProbe || connectionProbe(); }

  // A handler whose request waits for a model lock calls this right after
  // taking the lock, so that a request abandoned while it queued never
  // costs model time. Throws ClientDisconnected.
  void requireClientConnected() const {
    if (!clientConnected()) throw ClientDisconnected();
  }
};

struct HTTPHeader {
  std::string method;
  std::string path;
  HeaderMap headers;
  std::size_t bodyOffset = 0;  // first byte after the blank line
};

// Parses the request line and headers from the start of `data`; nothing when
// no complete, well-formed header block is there yet.
std::optional<HTTPHeader> parseHTTPHeader(std::span<const std::uint8_t> data);
std::optional<HTTPHeader> parseHTTPHeader(std::string_view data);

// Thrown by a transcription handler to answer with its own status and
// {"error": message}.
class HTTPHandlerError : public std::exception {
 public:
  HTTPHandlerError(int status, std::string message);
  int status;
  std::string message;
  const char* what() const noexcept override { return message.c_str(); }
};

struct HTTPResponse {
  int status = 200;
  std::string contentType;
  Bytes body;

  // Status line, Content-Type, Content-Length, "Connection: close", blank
  // line, body.
  Bytes serialized() const;
};

// "OK", "Bad Request", ...; "Error" for codes without a phrase of their own.
std::string_view reasonPhrase(int status);

// The object as compact sorted JSON with content type "application/json".
HTTPResponse jsonResponse(const nlohmann::json& object, int status);

// {"error": message} with that status.
HTTPResponse errorResponse(int status, std::string_view message);

}  // namespace ostrel
