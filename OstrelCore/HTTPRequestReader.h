#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "OstrelCore/HTTPMessage.h"

namespace ostrel {

// Limits on what the endpoint holds for its clients.
struct HTTPServerOptions {
  std::uint64_t maxBodyBytes = 512ull << 20;      // larger Content-Length: 413
  std::uint64_t maxBufferedBytes = 1ull << 30;    // all connections together: 503
  std::size_t maxConnections = 128;               // one more: 503, then closed
  std::chrono::milliseconds idleTimeout{30000};   // silent peer: 408 or close
  // The whole header block, counted from its first byte: a peer that
  // trickles bytes to keep the idle timer from firing is closed all the same.
  std::chrono::milliseconds headerDeadline{30000};
};

// A header block (the bytes before the blank line) larger than this gets 431.
inline constexpr std::size_t kMaxHeaderBlockBytes = 64 * 1024;
// Upper bound of one receive.
inline constexpr std::size_t kMaxReceiveBytes = 1048576;

// Request bytes held by all connections together; shared by every reader of
// one server.
class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  bool tryReserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  std::uint64_t inUse() const { return used_.load(); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// The framing of one request on one connection, without sockets: the
// connection feeds it what it receives and does what each step asks.
class HTTPRequestReader {
 public:
  enum class Action {
    receive,       // receive into receiveSpace(), then call onReceive
    sendContinue,  // send "HTTP/1.1 100 Continue\r\n\r\n", then onContinueSent
    dispatch,      // takeRequest() is complete; route it
    reply,         // send response() and close
    close,         // close without a reply
  };

  HTTPRequestReader(ByteBudget& budget, std::uint64_t maxBodyBytes);
  ~HTTPRequestReader();
  HTTPRequestReader(const HTTPRequestReader&) = delete;
  HTTPRequestReader& operator=(const HTTPRequestReader&) = delete;

  // First step of a new connection.
  Action start();
  // Where the next receive writes; valid after an Action::receive.
  std::span<std::uint8_t> receiveSpace();
  // `count` bytes were written at receiveSpace(); `peerFinished` when the
  // peer has closed its sending side.
  Action onReceive(std::size_t count, bool peerFinished);
  Action onContinueSent();
  // The peer stayed silent too long.
  Action onTimeout();

  bool headerSeen() const { return header_.has_value(); }
  const HTTPResponse& response() const { return response_; }
  HTTPRequest takeRequest();

  static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

 private:
  Action prepareReceive();
  Action fail(int status, std::string_view message);
  Action afterHeader(bool peerFinished);

  ByteBudget& budget_;
  std::uint64_t maxBodyBytes_;
  std::uint64_t reserved_ = 0;
  Bytes buffer_;
  std::size_t used_ = 0;
  std::size_t spaceBegin_ = 0;
  std::size_t spaceSize_ = 0;
  bool sentContinue_ = false;
  std::optional<HTTPHeader> header_;
  std::uint64_t contentLength_ = 0;
  HTTPResponse response_;
};

}  // namespace ostrel
