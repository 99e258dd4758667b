#include "OstrelCore/HTTPServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>

#include <asio.hpp>

#include "OstrelCore/Console.h"

namespace ostrel {

namespace {

// Enough threads that one slow completion never stalls the others; the model
// work itself runs on threads of its own.
constexpr int kIOThreads = 2;
// After a reply, what the peer still sends (say, a body refused at its
// header) is read and dropped for a short while, so that closing does not
// reset the connection before the peer has read the reply.
constexpr std::chrono::milliseconds kLingerTime{2000};

HTTPResponse guardedErrorStatus(int status, const std::string& message) {
  // A status line must carry a three-digit code; anything else is the
  // handler's fault.
  if (status < 100 || status > 599) status = 500;
  return errorResponse(status, message);
}

}  // namespace

struct HelperHTTPServer::Impl {
  Impl(std::string host, std::uint16_t port, ReadinessPredicate isReady,
       StatusProvider statusProvider, TranscribeHandler transcribeHandler,
       HTTPServerOptions options)
      : host(std::move(host)),
        port(port),
        isReady(std::move(isReady)),
        statusProvider(std::move(statusProvider)),
        transcribeHandler(std::move(transcribeHandler)),
        options(options),
        budget(options.maxBufferedBytes) {}

  void accept();
  void refuse(asio::ip::tcp::socket socket);
  HTTPResponse answerFixed(const HTTPRequest& request);
  // Nothing when the client is gone: the connection closes without a reply.
  std::optional<HTTPResponse> answerTranscribe(const HTTPRequest& request);
  void handlerStarted() {
    std::lock_guard lock(handlerMutex);
    ++activeHandlers;
  }
  void handlerFinished() {
    std::lock_guard lock(handlerMutex);
    --activeHandlers;
    // Notified under the lock: the destructor may free this object as soon
    // as it sees zero.
    handlersIdle.notify_all();
  }

  const std::string host;
  std::uint16_t port;
  const ReadinessPredicate isReady;
  const StatusProvider statusProvider;
  const TranscribeHandler transcribeHandler;
  const HTTPServerOptions options;

  // Declared before the io_context: connections destroyed with it still
  // count themselves out and release their budget.
  ByteBudget budget;
  std::atomic<std::size_t> openConnections{0};
  // Connections refused at the cap that still drain what their peer sends.
  std::atomic<std::size_t> refusedConnections{0};
  std::mutex handlerMutex;
  std::condition_variable handlersIdle;
  std::size_t activeHandlers = 0;
  bool started = false;

  asio::io_context io;
  // The acceptor and its retry timer share a strand, so closing them from the
  // destructor cannot race with a completion re-arming them.
  asio::ip::tcp::acceptor acceptor{asio::make_strand(io)};
  asio::steady_timer acceptRetry{acceptor.get_executor()};
  std::vector<std::thread> threads;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Impl = HelperHTTPServer::Impl;

  // `slots` counts this connection; it is given back on destruction.
  Connection(Impl& server, asio::ip::tcp::socket socket, std::atomic<std::size_t>& slots)
      : server_(server),
        slots_(slots),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        reader_(server.budget, server.options.maxBodyBytes) {}

  ~Connection() { slots_.fetch_sub(1); }

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->act(self->reader_.start()); });
  }

  // Answers without reading a request. The reply is followed by the same
  // drain as any other, so a peer still sending its body reads it rather
  // than a reset.
  void refuse(HTTPResponse response) {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), response = std::move(response)] {
      self->sendReply(response);
    });
  }

 private:
  enum class Phase { reading, sendingContinue, handling, writing, lingering, closed };
  using Action = HTTPRequestReader::Action;

  void act(Action action) {
    switch (action) {
      case Action::receive: receive(); break;
      case Action::sendContinue: sendContinue(); break;
      case Action::dispatch: dispatch(); break;
      case Action::reply: sendReply(reader_.response()); break;
      case Action::close: close(); break;
    }
  }

  void armTimer(std::chrono::milliseconds after) { armTimerAt(std::chrono::steady_clock::now() + after); }

  void armTimerAt(std::chrono::steady_clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec != asio::error::operation_aborted) self->onTimeout();
    });
  }

  void onTimeout() {
    // A timer that expired just as its wait was being replaced is stale.
    if (timer_.expiry() > std::chrono::steady_clock::now()) return;
    switch (phase_) {
      case Phase::reading: {
        // The receive still pending would otherwise outlive the reading phase.
        asio::error_code ignored;
        socket_.cancel(ignored);
        act(reader_.onTimeout());
        break;
      }
      case Phase::sendingContinue:
      case Phase::writing:
      case Phase::lingering: close(); break;
      case Phase::handling:
      case Phase::closed: break;
    }
  }

  void receive() {
    phase_ = Phase::reading;
    auto expiry = std::chrono::steady_clock::now() + server_.options.idleTimeout;
    if (headerDeadline_ && !reader_.headerSeen()) expiry = std::min(expiry, *headerDeadline_);
    armTimerAt(expiry);
    const auto space = reader_.receiveSpace();
    socket_.async_read_some(asio::buffer(space.data(), space.size()),
                            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                              self->onReceive(ec, n);
                            });
  }

  void onReceive(const asio::error_code& ec, std::size_t count) {
    if (phase_ != Phase::reading) return;
    if (ec && ec != asio::error::eof) {
      close();
      return;
    }
    if (count > 0 && !headerDeadline_) {
      headerDeadline_ = std::chrono::steady_clock::now() + server_.options.headerDeadline;
    }
    act(reader_.onReceive(count, ec == asio::error::eof));
  }

  void sendContinue() {
    phase_ = Phase::sendingContinue;
    armTimer(server_.options.idleTimeout);
    const auto& line = HTTPRequestReader::continueLine;
    asio::async_write(socket_, asio::buffer(line.data(), line.size()),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                        if (self->phase_ != Phase::sendingContinue) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->act(self->reader_.onContinueSent());
                      });
  }

  void dispatch() {
    phase_ = Phase::handling;
    timer_.cancel();
    auto request = std::make_shared<HTTPRequest>(reader_.takeRequest());
    if (request->method == "POST" && request->path == "/transcribe") {
      // While the handler runs nothing else touches the socket, so the
      // handler's thread may look at it.
      request->connectionProbe = [weak = weak_from_this()] {
        const auto self = weak.lock();
        return self && self->peerConnected();
      };
      // The handler may block for a long time (model work, the model lock),
      // so it runs on a thread of its own and the I/O threads stay free for
      // the status routes.
      server_.handlerStarted();
      try {
        std::thread([self = shared_from_this(), request]() mutable {
          Impl& server = self->server_;
          {
            std::optional<HTTPResponse> response = server.answerTranscribe(*request);
            request.reset();
            auto executor = self->socket_.get_executor();
            asio::post(executor, [self = std::move(self), response = std::move(response)] {
              if (response) {
                self->sendReply(*response);
              } else {
                self->close();
              }
            });
          }
          // Nothing of the server may be touched past this point: its
          // destructor may already be running.
          server.handlerFinished();
        }).detach();
      } catch (const std::system_error&) {
        server_.handlerFinished();
        sendReply(errorResponse(503, "server busy"));
      }
      return;
    }
    sendReply(server_.answerFixed(*request));
  }

  void sendReply(const HTTPResponse& response) {
    phase_ = Phase::writing;
    armTimer(server_.options.idleTimeout);
    auto bytes = std::make_shared<Bytes>(response.serialized());
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](const asio::error_code& ec, std::size_t) {
                        if (self->phase_ != Phase::writing) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->linger();
                      });
  }

  void linger() {
    phase_ = Phase::lingering;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    armTimer(std::min(server_.options.idleTimeout, kLingerTime));
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drainBuffer_),
                            [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              if (self->phase_ != Phase::lingering) return;
                              if (ec) {
                                self->close();
                              } else {
                                self->drain();
                              }
                            });
  }

  // A hang-up or an error, or the peer's end of the stream: whatever it sent
  // beyond its request does not count.
  bool peerConnected() {
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return true;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
  }

  void close() {
    phase_ = Phase::closed;
    timer_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
  }

  Impl& server_;
  std::atomic<std::size_t>& slots_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  HTTPRequestReader reader_;
  Phase phase_ = Phase::reading;
  // Set at the first byte: the whole header block must arrive by then.
  std::optional<std::chrono::steady_clock::time_point> headerDeadline_;
  std::array<std::uint8_t, 4096> drainBuffer_{};
};

}  // namespace

void HelperHTTPServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([this](const asio::error_code& waitError) {
        if (!waitError) accept();
      });
      return;
    }
    if (openConnections.fetch_add(1) >= options.maxConnections) {
      openConnections.fetch_sub(1);
      refuse(std::move(socket));
    } else {
      std::make_shared<Connection>(*this, std::move(socket), openConnections)->start();
    }
    accept();
  });
}

void HelperHTTPServer::Impl::refuse(asio::ip::tcp::socket socket) {
  // Refused connections linger briefly, each with a small buffer; as many of
  // them as the cap on open connections, so a flood cannot pile them up.
  if (refusedConnections.fetch_add(1) < options.maxConnections) {
    std::make_shared<Connection>(*this, std::move(socket), refusedConnections)
        ->refuse(errorResponse(503, "server busy"));
    return;
  }
  refusedConnections.fetch_sub(1);
  // Beyond that, answered at once without waiting on the peer: the reply is
  // far smaller than the socket's send buffer. What already arrived is
  // dropped first, so the close does not reset the connection under the
  // reply.
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  std::array<std::uint8_t, 4096> scratch{};
  while (socket.read_some(asio::buffer(scratch), ignored) > 0 && !ignored) {
  }
  const Bytes reply = errorResponse(503, "server busy").serialized();
  asio::write(socket, asio::buffer(reply), ignored);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

HTTPResponse HelperHTTPServer::Impl::answerFixed(const HTTPRequest& request) {
  try {
    if (request.method == "GET") {
      if (request.path == "/health") return jsonResponse({{"status", "ok"}}, 200);
      if (request.path == "/ready") return jsonResponse({{"ready", isReady()}}, 200);
      if (request.path == "/status") return jsonResponse(statusProvider(), 200);
    }
    return errorResponse(404, "not found");
  } catch (const std::exception& error) {
    return errorResponse(500, error.what());
  } catch (...) {
    return errorResponse(500, "internal error");
  }
}

std::optional<HTTPResponse> HelperHTTPServer::Impl::answerTranscribe(const HTTPRequest& request) {
  try {
    if (!isReady()) return errorResponse(503, "not ready");
    if (request.body.empty()) return errorResponse(400, "empty audio");
    request.requireClientConnected();
    return jsonResponse(transcribeHandler(request), 200);
  } catch (const ClientDisconnected&) {
    return std::nullopt;
  } catch (const HTTPHandlerError& error) {
    return guardedErrorStatus(error.status, error.message);
  } catch (const std::exception& error) {
    return errorResponse(500, error.what());
  } catch (...) {
    return errorResponse(500, "internal error");
  }
}

HelperHTTPServer::HelperHTTPServer(std::string host, std::uint16_t port, ReadinessPredicate isReady,
                                   StatusProvider statusProvider, TranscribeHandler transcribeHandler,
                                   HTTPServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(host), port, std::move(isReady), std::move(statusProvider),
                                   std::move(transcribeHandler), options)) {}

HelperHTTPServer::~HelperHTTPServer() {
  if (!impl_->started) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    asio::error_code ignored;
    impl->acceptor.close(ignored);
    impl->acceptRetry.cancel();
  });
  {
    std::unique_lock lock(impl_->handlerMutex);
    impl_->handlersIdle.wait(lock, [&] { return impl_->activeHandlers == 0; });
  }
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
}

void HelperHTTPServer::start() {
  Impl& s = *impl_;
  if (s.started) return;
  asio::ip::tcp::resolver resolver(s.io);
  const auto endpoints = resolver.resolve(s.host, std::to_string(s.port),
                                          asio::ip::tcp::resolver::passive |
                                              asio::ip::tcp::resolver::numeric_service);
  const asio::ip::tcp::endpoint endpoint = endpoints.begin()->endpoint();
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen(asio::socket_base::max_listen_connections);
  s.port = s.acceptor.local_endpoint().port();
  s.started = true;
  s.accept();
  for (int i = 0; i < kIOThreads; ++i) {
    s.threads.emplace_back([&s] {
      for (;;) {
        try {
          s.io.run();
          return;
        } catch (const std::exception& error) {
          printErrorLine(std::string("http: ") + error.what());
        }
      }
    });
  }
}

const std::string& HelperHTTPServer::host() const { return impl_->host; }

std::uint16_t HelperHTTPServer::port() const { return impl_->port; }

std::string HelperHTTPServer::bindDescription() const {
  return impl_->host + ":" + std::to_string(impl_->port);
}

void parkForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace ostrel
