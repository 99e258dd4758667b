#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "OstrelCore/HTTPMessage.h"
#include "OstrelCore/HTTPRequestReader.h"

namespace ostrel {

// The HTTP/1.1 endpoint of a service: GET /health, /ready, /status and
// POST /transcribe, one request per connection.
class HelperHTTPServer {
 public:
  using ReadinessPredicate = std::function<bool()>;
  using StatusProvider = std::function<nlohmann::json()>;
  // Returns the reply object or throws (HTTPHandlerError for its own status).
  // Runs on a thread of its own, several at once. A handler that serialises
  // its model calls behind a lock calls request.requireClientConnected()
  // right after taking it: a client that closed its connection while its
  // request queued then costs no model time, and the endpoint closes the
  // connection without a reply (ClientDisconnected). The endpoint makes the
  // same check before it calls the handler.
  using TranscribeHandler = std::function<nlohmann::json(const HTTPRequest&)>;

  // Stores the values; opens nothing.
  HelperHTTPServer(std::string host,
                   std::uint16_t port,
                   ReadinessPredicate isReady,
                   StatusProvider statusProvider,
                   TranscribeHandler transcribeHandler,
                   HTTPServerOptions options = {});
  // Stops serving; waits for running handlers to return.
  ~HelperHTTPServer();
  HelperHTTPServer(const HelperHTTPServer&) = delete;
  HelperHTTPServer& operator=(const HelperHTTPServer&) = delete;

  // Resolves, binds and listens before returning, then serves on background
  // threads. Throws std::system_error when the listener cannot be set up
  // (for example a port in use). Called once.
  void start();

  const std::string& host() const;
  // The configured port, or the bound one after start() (port 0 binds any).
  std::uint16_t port() const;
  // host ":" port, e.g. "127.0.0.1:8130".
  std::string bindDescription() const;

  // Internal; named here only so the implementation's connections can see it.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Blocks the calling thread for the life of the process.
[[noreturn]] void parkForever();

}  // namespace ostrel
