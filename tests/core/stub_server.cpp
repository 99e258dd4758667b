// A service with stub functions around the real endpoint, for client tests.
// Prints "Listening on HOST:PORT" once it listens; limits come from
// STUB_MAX_BODY_BYTES, STUB_IDLE_MS and STUB_MAX_CONNECTIONS.
#include <cstdlib>
#include <numeric>
#include <string>

#include "OstrelCore/AudioPCM.h"
#include "OstrelCore/Console.h"
#include "OstrelCore/HTTPServer.h"
#include "OstrelCore/RuntimeConfig.h"

using namespace ostrel;

namespace {
// The fallback applies only to an unset variable. strtoull gives 0 for a text without leading
// digits, so a variable set to an empty string yields 0.
std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}
}  // namespace

int main() {
  try {
    // Port 0 asks the system for a free port, so test runs side by side need not agree on a
    // number.
    const auto config = HelperRuntimeConfig::parse("127.0.0.1", 0, "stub_mode", "usage: stub_server --model NAME");
    HTTPServerOptions options;
    options.maxBodyBytes = envNumber("STUB_MAX_BODY_BYTES", options.maxBodyBytes);
    options.idleTimeout = std::chrono::milliseconds(envNumber("STUB_IDLE_MS", 30000));
    options.maxConnections = envNumber("STUB_MAX_CONNECTIONS", options.maxConnections);
    HelperHTTPServer server(
        config.host, config.port, [] { return true; },
        [config] { return nlohmann::json{{"model", config.modelSpec}, {"runtime_mode", config.runtimeMode}}; },
        [](const HTTPRequest& request) -> nlohmann::json {
          // Lets a client force a 422 with a message of its choice, whatever the body holds.
          if (request.headers.count("x-fail")) throw HTTPHandlerError(422, request.headers.at("x-fail"));
          std::vector<float> samples;
          try {
            samples = decodeFloat32LEPCM(request.body);
          } catch (const HelperRuntimeError& error) {
            // A body that can't be decoded is the client's error, so it is turned into a 400 with
            // the decoder's description.
            throw HTTPHandlerError(400, error.description());
          }
          // The start value 0.0 makes the sum a double; a plain 0 would add in int and drop
          // fractions.
          return {{"samples", samples.size()}, {"sum", std::accumulate(samples.begin(), samples.end(), 0.0)}};
        },
        options);
    server.start();
    printLine("Listening on " + server.bindDescription());
    // Returning from main would destroy the server.
    parkForever();
  } catch (const std::exception& error) {
    printErrorLine(std::string("stub_server: ") + error.what());
    return 1;
  }
}
