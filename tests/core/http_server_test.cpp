/*
 * Runs a real HelperHTTPServer on the loopback address and checks what it answers, byte for byte,
 * through plain sockets. StubServer supplies the server's callbacks and lets a request choose the
 * handler's behaviour through its x-mode header, while Client sends raw text and reads until the
 * server closes the connection. Gate holds handlers at a known point, so that a test can act while
 * they are surely running, and it has to be opened before the server is destroyed. The tests start
 * from the limits in smallLimits() and change those they exercise, so that a refusal can come from
 * one limit alone.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "OstrelCore/HTTPServer.h"

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

// A raw client socket: nothing between the test and the bytes on the wire.
class Client {
 public:
  // A Client that has been constructed is connected; a failed connect throws, so no test goes on
  // with a dead socket.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without TCP_NODELAY the kernel may hold small writes back and join them, which would undo
    // the tests that send one byte at a time.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::system_error(errno, std::generic_category(), "connect");
    }
  }
  ~Client() { ::close(fd_); }

  // Whether all of it went out (false on a reset or a broken pipe).
  bool send(const std::string& data) {
    // send() may take just part of the data when the socket buffer is full, so the loop goes on
    // from the first byte not yet taken. MSG_NOSIGNAL turns a write to a closed connection into an
    // error return; otherwise SIGPIPE would end the whole test process.
    std::size_t at = 0;
    while (at < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Closes the sending direction alone: the server sees end of stream, yet its reply can still be
  // read here.
  void finishSending() { ::shutdown(fd_, SHUT_WR); }

  // Whether the server ends the connection within `wait`; what it sends
  // meanwhile is appended to `got`.
  bool closedWithin(std::chrono::milliseconds wait, std::string& got) {
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    // The wait starts anew after each chunk, so it bounds the silence between chunks and not the
    // total time. A closed connection also makes the socket readable, which is how poll() reports
    // it.
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly end and a negative result is an error such as a reset; both count as
      // closed.
      if (n <= 0) return true;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Everything up to end of stream (or `limit` bytes, or the time-out).
  std::string read(std::size_t limit = SIZE_MAX, int timeoutMs = 5000) {
    // End of stream, an error and a time-out all end the loop alike, and what has arrived so far
    // is returned. The time-out applies to each wait, not to the whole read.
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      // Asking for no more than the remaining limit leaves later bytes in the socket, so that a
      // following read() gets them. ContinueExactlyOnce relies on this to split the interim reply
      // from the final one.
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, limit - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// With no line break in the reply, find() gives npos and the whole reply comes back; an empty
// reply gives an empty line.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// Splits at the first blank line, whose "\r\n\r\n" is 4 bytes long. A reply without one yields an
// empty body.
std::string bodyOf(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Holds handlers until opened.
struct Gate {
  // One condition variable serves both sides, handlers waiting for `open` and the test waiting for
  // `waiting` to grow, so the notifications go to all waiters and each one checks its own
  // condition.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Counts arrivals and is never lowered, so it still includes handlers that have passed through.
  int waiting = 0;

  // Announces the arrival before blocking, so that awaitWaiting() can return while the handler is
  // held. Once the gate is open, later callers go straight through.
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  // Gives false after 5 seconds, so a handler that never arrives fails the test instead of hanging
  // it.
  bool awaitWaiting(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return waiting >= n; });
  }
  // The gate never shuts again, which makes a second call harmless: a test may release it and the
  // StubServer destructor does so once more.
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

struct StubServer {
  // Port 0 lets the system pick a free port, which the tests then read from server.port(). The
  // handler captures `this`, so the object has to stay where it was built.
  explicit StubServer(HTTPServerOptions options, bool ready = true)
      : server("127.0.0.1", 0, [ready] { return ready; },
               [] { return nlohmann::json{{"model", "/models/stub"}, {"ready", true}}; },
               [this](const HTTPRequest& request) { return handle(request); }, options) {
    server.start();
  }
  // This body runs before the members are destroyed. The server waits for its handlers when it
  // goes, so a handler still held at the gate has to be let through first.
  ~StubServer() { gate.release(); }

  nlohmann::json handle(const HTTPRequest& request) {
    // The lookups use lower-case names although a request may spell them otherwise: the Routes
    // case that sends X-Language expects its value back.
    const auto mode = request.headers.count("x-mode") ? request.headers.at("x-mode") : "echo";
    if (mode == "fail422") throw HTTPHandlerError(422, "unsupported language");
    if (mode == "throw") throw std::runtime_error("engine failure");
    // An int is not a std::exception and carries no message, so the server has to fall back on its
    // own text, "internal error".
    if (mode == "throw-int") throw 7;
    // 42 is no valid HTTP status; Routes expects it to go out as 500 with the message kept.
    if (mode == "bad-status") throw HTTPHandlerError(42, "odd status");
    if (mode == "block") gate.pass();
    // Echoes the body both as a count and as text, so a test sees lost, repeated or surplus bytes.
    // The JSON object keeps its keys sorted, which is why the expected replies list body, bytes,
    // x_language.
    return {{"bytes", request.body.size()},
            {"body", std::string(request.body.begin(), request.body.end())},
            {"x_language", request.headers.count("x-language") ? request.headers.at("x-language") : ""}};
  }

  // Uses a new connection for each request and reads to end of stream, which works because the
  // server closes after its reply.
  std::string exchange(const std::string& request) {
    Client client(server.port());
    client.send(request);
    return client.read();
  }

  // Declared before the server and therefore destroyed after it: handlers finishing during the
  // server's destruction still use the gate.
  Gate gate;
  HelperHTTPServer server;
};

// Opens the gate when the test leaves, however it leaves, so that no handler
// is left blocked for the server's destructor to wait on.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.release(); }
};

// Small enough to reach quickly in a test. The idle time-out of 300 ms lies far below the client's
// 5 second read time-out, so a stalled request is ended by the server first.
HTTPServerOptions smallLimits() {
  HTTPServerOptions options;
  options.maxBodyBytes = 64 * 1024;
  options.maxBufferedBytes = 1 << 20;
  options.maxConnections = 8;
  options.idleTimeout = 300ms;
  return options;
}

}  // namespace

TEST(HTTPServer, Routes) {
  StubServer stub(smallLimits());
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  // The target is compared whole, so a query string gives 404, and the method is case-sensitive. A
  // length that is not a number counts as no body, hence "empty audio", while a negative one is
  // malformed. Bytes beyond Content-Length are dropped: 4 with "abcdEXTRA" hands "abcd" to the
  // handler. Slashes in the expected JSON are escaped.
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", R"({"status":"ok"})"},
      {"GET /health\r\n\r\n", "HTTP/1.1 200 OK", R"({"status":"ok"})"},
      {"GET /ready HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", R"({"ready":true})"},
      {"GET /status HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", R"({"model":"\/models\/stub","ready":true})"},
      {"GET /health?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
      {"get /health HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
      {"POST /health HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
      {"GET /transcribe HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not found"})"},
      {"POST /transcribe HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"empty audio"})"},
      {"POST /transcribe HTTP/1.1\r\nContent-Length: abc\r\n\r\nabcd", "HTTP/1.1 400 Bad Request",
       R"({"error":"empty audio"})"},
      {"POST /transcribe HTTP/1.1\r\nCONTENT-LENGTH: 4\r\nX-Language: \t en \r\n\r\nabcdEXTRA", "HTTP/1.1 200 OK",
       R"({"body":"abcd","bytes":4,"x_language":"en"})"},
      {"POST /transcribe HTTP/1.1\r\nContent-Length: 1\r\nx-mode: fail422\r\n\r\na", "HTTP/1.1 422 Error",
       R"({"error":"unsupported language"})"},
      {"POST /transcribe HTTP/1.1\r\nContent-Length: 1\r\nx-mode: throw\r\n\r\na", "HTTP/1.1 500 Internal Server Error",
       R"({"error":"engine failure"})"},
      {"POST /transcribe HTTP/1.1\r\nContent-Length: 1\r\nx-mode: throw-int\r\n\r\na",
       "HTTP/1.1 500 Internal Server Error", R"({"error":"internal error"})"},
      {"POST /transcribe HTTP/1.1\r\nContent-Length: 1\r\nx-mode: bad-status\r\n\r\na",
       "HTTP/1.1 500 Internal Server Error", R"({"error":"odd status"})"},
      {"POST /transcribe HTTP/1.1\r\nContent-Length: -4\r\n\r\nabcd", "HTTP/1.1 400 Bad Request",
       R"({"error":"malformed request"})"},
  };
  for (const auto& c : cases) {
    const std::string reply = stub.exchange(c.request);
    EXPECT_EQ(statusLine(reply), c.status) << c.request;
    EXPECT_EQ(bodyOf(reply), c.body) << c.request;
    EXPECT_NE(reply.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    // Computed from the expected body, so a length header that disagrees with the bytes sent fails
    // here even when the body itself is right.
    EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
  }
}

TEST(HTTPServer, NotReady) {
  StubServer stub(smallLimits(), false);
  EXPECT_EQ(bodyOf(stub.exchange("GET /ready HTTP/1.1\r\n\r\n")), R"({"ready":false})");
  // The request has a proper body, so the 503 comes from the readiness callback and not from the
  // check for empty audio.
  const auto reply = stub.exchange("POST /transcribe HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(bodyOf(reply), R"({"error":"not ready"})");
}

TEST(HTTPServer, Framing) {
  StubServer stub(smallLimits());

  {  // Sent a byte at a time, answered once.
    Client client(stub.server.port());
    const std::string request = "POST /transcribe HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
    // Splits the request at every possible place, including inside each "\r\n" and between header
    // and body.
    for (char c : request) {
      client.send(std::string(1, c));
      std::this_thread::sleep_for(1ms);
    }
    const auto reply = client.read();
    EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u);
    EXPECT_EQ(bodyOf(reply), R"({"body":"xyz","bytes":3,"x_language":""})");
  }
  {  // Body cut short by a half-close.
    Client client(stub.server.port());
    // 50 of the 100 announced bytes arrive before end of stream. As just the sending side is shut,
    // the error reply can still be read.
    client.send("POST /transcribe HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'a'));
    client.finishSending();
    EXPECT_EQ(bodyOf(client.read()), R"({"error":"truncated request body"})");
  }
  {  // Bare line feeds never end the header.
    Client client(stub.server.port());
    client.send("GET /health HTTP/1.1\nHost: x\n\n");
    client.finishSending();
    const auto reply = client.read();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(bodyOf(reply), R"({"error":"malformed request"})");
  }
  {  // Connect and close: no reply at all.
    Client client(stub.server.port());
    client.finishSending();
    EXPECT_EQ(client.read(), "");
  }
  {  // A pipelined second request is never read.
    Client client(stub.server.port());
    client.send("GET /health HTTP/1.1\r\n\r\nGET /ready HTTP/1.1\r\n\r\n");
    const auto reply = client.read();
    EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u);
    EXPECT_EQ(bodyOf(reply), R"({"status":"ok"})");
  }
}

TEST(HTTPServer, ContinueExactlyOnce) {
  StubServer stub(smallLimits());
  {
    Client client(stub.server.port());
    client.send("POST /transcribe HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 6\r\n\r\n");
    // 25 is the exact length of the interim reply: 21 bytes for the status line and 4 for the two
    // line breaks. Anything sent after it stays unread for the next read().
    EXPECT_EQ(client.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("abc");
    // The pause makes it likely that the two halves of the body arrive separately, so a server
    // that repeated the interim reply for each piece would be caught.
    std::this_thread::sleep_for(20ms);
    client.send("def");
    const auto rest = client.read();
    EXPECT_EQ(count(rest, "100 Continue"), 0u);
    EXPECT_EQ(statusLine(rest), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(rest), R"({"body":"abcdef","bytes":6,"x_language":""})");
  }
  {  // Body already there: no interim reply.
    Client client(stub.server.port());
    client.send("POST /transcribe HTTP/1.1\r\nexpect: 100-continue\r\nContent-Length: 2\r\n\r\nab");
    const auto reply = client.read();
    EXPECT_EQ(count(reply, "100 Continue"), 0u);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  }
}

TEST(HTTPServer, RequestLimits) {
  StubServer stub(smallLimits());
  {  // Too large a body: refused at the header, no 100 Continue.
    Client client(stub.server.port());
    // 65537 is one more than the limit of 64 * 1024 = 65536. No body follows, so the refusal has
    // to come from the header alone, and an interim reply would show up as the first status line.
    client.send("POST /transcribe HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 65537\r\n\r\n");
    const auto reply = client.read();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Error");
    EXPECT_EQ(bodyOf(reply), R"({"error":"request body too large"})");
  }
  {  // Too large a header.
    Client client(stub.server.port());
    client.send("GET /health HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n");
    const auto reply = client.read();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 431 Error");
    EXPECT_EQ(bodyOf(reply), R"({"error":"request header too large"})");
  }
  {  // Stalled after the header: 408.
    Client client(stub.server.port());
    // 3 of 10 bytes arrive and the connection stays open, so it is the idle time-out that ends the
    // wait. With the header complete there is a request to answer.
    client.send("POST /transcribe HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    const auto reply = client.read();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 408 Error");
    EXPECT_EQ(bodyOf(reply), R"({"error":"request timeout"})");
  }
  {  // Stalled inside the header: closed without a reply.
    Client client(stub.server.port());
    client.send("GET /hea");
    EXPECT_EQ(client.read(), "");
  }
}

TEST(HTTPServer, ConnectionCap) {
  HTTPServerOptions options = smallLimits();
  // The first two connections send nothing and still use up the cap of 2. The longer idle time-out
  // keeps them from being dropped before the third arrives, which is refused without having sent a
  // request.
  options.maxConnections = 2;
  options.idleTimeout = 5s;
  StubServer stub(options);
  Client first(stub.server.port());
  Client second(stub.server.port());
  Client third(stub.server.port());
  const auto reply = third.read();
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(bodyOf(reply), R"({"error":"server busy"})");
}

TEST(HTTPServer, BufferBudget) {
  HTTPServerOptions options = smallLimits();
  options.idleTimeout = 5s;
  // The budget of 98304 bytes holds one body of 60000 but not two, which need 120000. Each is
  // below the limit of 65536 for a single body, so the second gets 503 and not 413.
  options.maxBufferedBytes = 96 * 1024;
  StubServer stub(options);
  {  // One request holds most of the budget; the next one that needs more is refused.
    Client holder(stub.server.port());
    holder.send("POST /transcribe HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 60000\r\n\r\n");
    // The interim reply comes only once the body's bytes are reserved.
    ASSERT_EQ(holder.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
    Client refused(stub.server.port());
    refused.send("POST /transcribe HTTP/1.1\r\nContent-Length: 60000\r\n\r\nabc");
    const auto reply = refused.read();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(bodyOf(reply), R"({"error":"server busy"})");
    // The refusal must leave the first reservation untouched: the holder can still send its whole
    // body and be answered.
    holder.send(std::string(60000, 'z'));
    EXPECT_EQ(statusLine(holder.read()), "HTTP/1.1 200 OK");
  }
}

TEST(HTTPServer, StatusRoutesAnswerWhileHandlersBlock) {
  StubServer stub(smallLimits());
  std::vector<std::future<std::string>> blocked;
  for (int i = 0; i < 4; ++i) {
    // Each exchange blocks until the gate opens, so each needs its own thread; a deferred launch
    // would not start before get().
    blocked.push_back(std::async(std::launch::async, [&stub] {
      return stub.exchange("POST /transcribe HTTP/1.1\r\nx-mode: block\r\nContent-Length: 2\r\n\r\nhi");
    }));
  }
  // Once all four are inside the handler, the status requests below are sure to overlap with them.
  // Four held connections and one more stay under the cap of 8.
  ASSERT_TRUE(stub.gate.awaitWaiting(4));
  for (const char* path : {"/health", "/ready", "/status"}) {
    EXPECT_EQ(statusLine(stub.exchange(std::string("GET ") + path + " HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  }
  // Has to come before get(), since the held replies are written after the gate opens.
  stub.gate.release();
  for (auto& reply : blocked) EXPECT_EQ(statusLine(reply.get()), "HTTP/1.1 200 OK");
}

TEST(HTTPServer, PortInUseFailsAtStart) {
  StubServer stub(smallLimits());
  EXPECT_EQ(stub.server.bindDescription(), "127.0.0.1:" + std::to_string(stub.server.port()));
  // Constructing a server on a taken port is fine; binding happens in start(), which is where the
  // error has to appear. The stub stays alive to keep the port occupied.
  HelperHTTPServer second("127.0.0.1", stub.server.port(), [] { return true; }, [] { return nlohmann::json::object(); },
                          [](const HTTPRequest&) { return nlohmann::json::object(); });
  EXPECT_THROW(second.start(), std::system_error);
}

TEST(HTTPServer, HeaderDeadline) {
  HTTPServerOptions options = smallLimits();
  // Far above the 50 ms between bytes below, so the idle time-out cannot be what closes the
  // connection.
  options.idleTimeout = 2s;
  options.headerDeadline = 300ms;
  StubServer stub(options);
  {  // Trickled faster than the idle time-out, the header is still cut off.
    Client client(stub.server.port());
    // Never completed by a blank line. Its 229 bytes at 50 ms each would take about 11 seconds,
    // far beyond the 300 ms deadline.
    const std::string header = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(200, 'p');
    std::string got;
    bool closed = false;
    for (std::size_t i = 0; i < header.size() && !closed; ++i) {
      client.send(header.substr(i, 1));
      // Doubles as the pause between two bytes and collects whatever the server sends, so that the
      // test can show there was no reply.
      closed = client.closedWithin(50ms, got);
    }
    EXPECT_TRUE(closed) << "the header trickled on for " << header.size() * 50 << " ms";
    EXPECT_EQ(got, "");
  }
  {  // Only the header is bounded: a body slower than the deadline is still read.
    Client client(stub.server.port());
    client.send("POST /transcribe HTTP/1.1\r\nContent-Length: 6\r\n\r\n");
    // Six bytes at 100 ms each take 600 ms, twice the header deadline, while each gap stays well
    // within the idle time-out.
    for (char c : std::string("abcdef")) {
      std::this_thread::sleep_for(100ms);
      client.send(std::string(1, c));
    }
    const auto reply = client.read();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(reply), R"({"body":"abcdef","bytes":6,"x_language":""})");
  }
}

TEST(HTTPServer, RefusalAtTheCapIsReadableWhileTheBodyIsSent) {
  HTTPServerOptions options = smallLimits();
  options.maxConnections = 2;
  options.idleTimeout = 5s;
  StubServer stub(options);
  Client first(stub.server.port());
  Client second(stub.server.port());
  Client third(stub.server.port());
  // Far more than the socket buffers hold, sent whole before the reply is
  // read, as most clients do: the refusal arrives while the client is still
  // sending, and closing under it would fail the send.
  const std::size_t bodyBytes = 8u << 20;
  EXPECT_TRUE(third.send("POST /transcribe HTTP/1.1\r\nContent-Length: " + std::to_string(bodyBytes) +
                         "\r\n\r\n" + std::string(bodyBytes, 'z')));
  const auto reply = third.read();
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(bodyOf(reply), R"({"error":"server busy"})");
}

TEST(HTTPServer, AbandonedQueuedRequestNeverReachesTheModel) {
  // A service in miniature: one model call at a time behind a lock, the
  // first one held until the gate opens.
  std::mutex modelLock;
  std::atomic<int> modelCalls{0};
  // Declared outside the server's block, like the lock and the probes, because handlers use them
  // until the server has been destroyed.
  Gate gate;
  std::mutex probesMutex;
  std::condition_variable probesChanged;
  std::vector<std::function<bool()>> probes;
  const std::string request = "POST /transcribe HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd";
  {
    HelperHTTPServer server(
        "127.0.0.1", 0, [] { return true; }, [] { return nlohmann::json::object(); },
        [&](const HTTPRequest& r) -> nlohmann::json {
          {
            // The probe is stored before the model lock is requested, so the test can watch a
            // request that is still queued behind that lock.
            std::lock_guard lock(probesMutex);
            probes.push_back(r.connectionProbe);
            probesChanged.notify_all();
          }
          // The connection is checked after the lock is obtained, since the client may leave
          // during the wait. The check must not return normally for a client that has gone, or
          // modelCalls would reach 2.
          std::lock_guard model(modelLock);
          r.requireClientConnected();
          // The first call alone is held, with the model lock still taken; that is what keeps the
          // second request queued.
          if (++modelCalls == 1) gate.pass();
          return {{"ok", true}};
        },
        smallLimits());
    server.start();
    // Declared after the server, so it is destroyed first and opens the gate even when a failed
    // ASSERT leaves the test early.
    OpenOnExit openOnExit{gate};
    auto probeCount = [&](std::size_t n) {
      std::unique_lock lock(probesMutex);
      return probesChanged.wait_for(lock, 5s, [&] { return probes.size() >= n; });
    };

    Client running(server.port());
    running.send(request + "EXTRA");  // bytes past the body do not count as leaving
    ASSERT_TRUE(gate.awaitWaiting(1));
    {
      Client queued(server.port());
      queued.send(request);
      ASSERT_TRUE(probeCount(2));
      // The order is certain: the first request had reached the gate before the second client
      // connected, so index 0 is the running one. Both have been stored by now and no more follow,
      // so the vector no longer changes.
      EXPECT_TRUE(probes[0]());
      EXPECT_TRUE(probes[1]());
    }
    // The close travels to the server; wait until the queued request sees it.
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    while (probes[1]() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(probes[1]());
    EXPECT_TRUE(probes[0]());

    // Frees the model lock as well: the running request finishes, and the abandoned one then gets
    // its turn and finds its client gone.
    gate.release();
    EXPECT_EQ(statusLine(running.read()), "HTTP/1.1 200 OK");
  }  // the server waits for every handler before it goes
  // Checked after the server is gone, because until then the abandoned request might not have had
  // its turn yet.
  EXPECT_EQ(modelCalls.load(), 1);
}
