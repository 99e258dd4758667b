/*
 * Drives HTTPRequestReader without a socket, by playing the part of the connection loop. Feeder
 * asks the reader for space, copies bytes into it, reports how many came and keeps the action the
 * reader returns, going on for as long as that is receive. Tests then look at the assembled
 * request, the reply or the budget. A reader has to be started before it is fed, and its
 * ByteBudget has to outlive it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "OstrelCore/HTTPRequestReader.h"

using namespace ostrel;
using Action = HTTPRequestReader::Action;

namespace {

// Feeds bytes in pieces of at most `piece` bytes, as the socket would.
struct Feeder {
  // The order of these members matters: the reader is built on the budget, and `last` is set by
  // starting the reader. The 1000 is the largest body accepted, which is why Outcomes expects 1001
  // to be refused.
  ByteBudget budget{1 << 20};
  HTTPRequestReader reader{budget, 1000};
  Action last = reader.start();

  // Stops as soon as the reader wants something other than more bytes, so the rest of `data` is
  // never offered. The end of stream is reported together with the last piece; empty data never
  // enters the loop, which is what finish() is for.
  Action feed(const std::string& data, std::size_t piece = 1 << 20, bool finishAtEnd = false) {
    std::size_t at = 0;
    while (last == Action::receive && at < data.size()) {
      auto space = reader.receiveSpace();
      const std::size_t n = std::min({piece, space.size(), data.size() - at});
      std::memcpy(space.data(), data.data() + at, n);
      at += n;
      last = reader.onReceive(n, finishAtEnd && at == data.size());
    }
    return last;
  }
  Action finish() {
    if (last == Action::receive) {
      // Keeps the same order as feed(), space first and then the report, even though no bytes
      // arrive.
      reader.receiveSpace();
      last = reader.onReceive(0, true);
    }
    return last;
  }
  std::string replyBody() const {
    const auto& body = reader.response().body;
    return std::to_string(reader.response().status) + " " + std::string(body.begin(), body.end());
  }
};

}  // namespace

TEST(RequestReader, AssemblesRequestFromSmallPieces) {
  Feeder f;
  const std::string request = "POST /transcribe HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA GET / HTTP/1.1\r\n\r\n";
  // Header and body take 48 + 5 = 53 bytes, so the eighteenth piece of 3 also carries the "E" that
  // follows. The reader has to drop it from the body.
  ASSERT_EQ(f.feed(request, 3), Action::dispatch);
  const HTTPRequest r = f.reader.takeRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "hello");
}

TEST(RequestReader, Outcomes) {
  struct Case {
    std::string data;
    bool finish;
    Action action;
    std::string reply;  // status and body when the action is a reply
  };
  const std::string big(2000, 'x');
  // The sign is judged even when the number overflows: a huge positive length is too large, a huge
  // negative one malformed. "-0" and "abc" dispatch with no body needed, and "+3" is accepted.
  const Case cases[] = {
      {"", true, Action::close, ""},
      {"GET /health HTTP/1.1\n\n", true, Action::reply, R"(400 {"error":"malformed request"})"},
      {"GET /health HTTP/1.1\r\n", false, Action::receive, ""},
      {"GET\r\n\r\n", false, Action::reply, R"(400 {"error":"malformed request"})"},
      {"POST /t\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'a'), true, Action::reply,
       R"(400 {"error":"truncated request body"})"},
      {"POST /t\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'a'), false, Action::receive, ""},
      {"POST /t\r\nContent-Length: -5\r\n\r\n", false, Action::reply, R"(400 {"error":"malformed request"})"},
      {"POST /t\r\nContent-Length: -0\r\n\r\nabc", false, Action::dispatch, ""},
      {"POST /t\r\nContent-Length: abc\r\n\r\nabc", false, Action::dispatch, ""},
      {"POST /t\r\nContent-Length: +3\r\n\r\nabc", false, Action::dispatch, ""},
      {"POST /t\r\nContent-Length: 1001\r\n\r\n", false, Action::reply, R"(413 {"error":"request body too large"})"},
      {"POST /t\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, Action::reply,
       R"(413 {"error":"request body too large"})"},
      {"POST /t\r\nContent-Length: -99999999999999999999999\r\n\r\n", false, Action::reply,
       R"(400 {"error":"malformed request"})"},
      {"POST /t\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", false, Action::sendContinue, ""},
      {"POST /t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", false, Action::dispatch, ""},
      {"POST /t\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\n", false, Action::reply,
       R"(413 {"error":"request body too large"})"},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBlockBytes, 'h') + "\r\n\r\n", false, Action::reply,
       R"(431 {"error":"request header too large"})"},
  };
  for (const auto& c : cases) {
    Feeder f;
    const Action action = c.finish ? (c.data.empty() ? f.finish() : f.feed(c.data, 1 << 20, true)) : f.feed(c.data);
    EXPECT_EQ(action, c.action) << c.data.substr(0, 80);
    if (action == Action::reply) {
      EXPECT_EQ(f.replyBody(), c.reply) << c.data.substr(0, 80);
    }
  }
}

TEST(RequestReader, ContinueOnceThenBody) {
  Feeder f;
  ASSERT_EQ(f.feed("POST /t\r\nexpect: 100-continue\r\ncontent-length: 4\r\n\r\nab"), Action::sendContinue);
  // Stored by hand because feed() does nothing unless `last` is receive.
  f.last = f.reader.onContinueSent();
  ASSERT_EQ(f.last, Action::receive);
  EXPECT_EQ(f.feed("cdEXTRA"), Action::dispatch);
  const auto r = f.reader.takeRequest();
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "abcd");
}

TEST(RequestReader, TimeoutRepliesOnlyAfterHeader) {
  Feeder quiet;
  quiet.feed("GET /hea");
  EXPECT_EQ(quiet.reader.onTimeout(), Action::close);
  Feeder waiting;
  waiting.feed("POST /t\r\nContent-Length: 10\r\n\r\nab");
  // The complete header makes the difference: now there is a request to answer, whereas the
  // half-sent request line above is simply closed.
  EXPECT_EQ(waiting.reader.onTimeout(), Action::reply);
  EXPECT_EQ(waiting.replyBody(), R"(408 {"error":"request timeout"})");
}

TEST(RequestReader, SharedBudgetRefusesAndIsReleased) {
  ByteBudget budget(64 * 1024);
  {
    HTTPRequestReader first(budget, 1 << 20);
    ASSERT_EQ(first.start(), Action::receive);
    const std::string head = "POST /t\r\nContent-Length: 40000\r\n\r\n";
    auto space = first.receiveSpace();
    std::memcpy(space.data(), head.data(), head.size());
    ASSERT_EQ(first.onReceive(head.size(), false), Action::receive);
    // Just the header has arrived, yet the full announced length is already charged to the budget.
    EXPECT_GE(budget.inUse(), 40000u);

    HTTPRequestReader second(budget, 1 << 20);
    ASSERT_EQ(second.start(), Action::receive);
    space = second.receiveSpace();
    std::memcpy(space.data(), head.data(), head.size());
    // A second 40000 would bring the total to at least 80000, above the 65536 available. The body
    // limit of 1 MiB plays no part, hence 503 and not 413.
    EXPECT_EQ(second.onReceive(head.size(), false), Action::reply);
    EXPECT_EQ(second.response().status, 503);
  }
  // Both readers are gone here, so the accepted and the refused one must each have given back what
  // they held.
  EXPECT_EQ(budget.inUse(), 0u);
}
