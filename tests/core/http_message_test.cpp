/*
 * Pins down the bytes the HTTP layer accepts and produces. On the way in, a raw header block is
 * parsed into method, path, headers and the offset where the body starts, or refused as a whole.
 * On the way out, JSON values are written as text with escaped slashes and repaired UTF-8, wrapped
 * in a response, and serialized with a length and a closing connection. Expected texts are spelled
 * out in full, so a change in spacing, key order or escaping fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "OstrelCore/HTTPMessage.h"
#include "OstrelCore/JSONResponse.h"

using namespace ostrel;

namespace {
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
}  // namespace

TEST(HTTPHeaderParser, RequestLineAndHeaders) {
  // Names are matched without regard to case and stored in lower case, and the first of two equal
  // names wins. A line without a colon is dropped, as is a name with nothing at all after its
  // colon, while one followed only by spaces is kept with an empty value. Only the first colon
  // after the name divides, so "a:b" survives.
  const std::string raw =
      "POST /transcribe?x=1 HTTP/1.1\r\n"
      "CONTENT-LENGTH:  12 \r\n"
      "X-Language:\t en\t\r\n"
      "x-language: de\r\n"
      "no colon here\r\n"
      "x-empty:\r\n"
      "x-blank:   \r\n"
      ":x-lead: v\r\n"
      "x-two: a:b\r\n"
      "\r\nBODY";
  const auto header = parseHTTPHeader(raw);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->method, "POST");
  EXPECT_EQ(header->path, "/transcribe?x=1");
  // The offset points just past the empty line, so the four bytes of BODY are what remains.
  EXPECT_EQ(header->bodyOffset, raw.size() - 4);
  const HeaderMap expected{{"content-length", "12"}, {"x-language", "de"}, {"x-blank", ""},
                           {"x-lead", "v"},           {"x-two", "a:b"}};
  EXPECT_EQ(header->headers, expected);
}

TEST(HTTPHeaderParser, AcceptsAndRejects) {
  struct Case {
    std::string raw;
    bool parses;
    std::string method;
    std::string path;
  };
  // The protocol version is not required, and the method keeps its case. Line ends must be CRLF,
  // so bare newlines never finish a header. The path has to be valid UTF-8: a stray 0xFF, an
  // encoded surrogate or an overlong form refuses the whole header.
  const Case cases[] = {
      {"GET /health\r\n\r\n", true, "GET", "/health"},
      {"get  /health   HTTP/1.1 extra\r\n\r\n", true, "get", "/health"},
      {"\r\n\r\nGET /a HTTP/1.1\r\n\r\n", false, "", ""},  // first terminator at the start
      {"\r\nGET /a HTTP/1.1\r\n\r\n", true, "GET", "/a"},  // leading empty line dropped
      {"GET /health HTTP/1.1\r\n", false, "", ""},
      {"GET /health HTTP/1.1\n\n", false, "", ""},
      {"GET\r\n\r\n", false, "", ""},
      {"GET /\xff HTTP/1.1\r\n\r\n", false, "", ""},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", true, "GET", "/\xc3\xa9"},
      {"GET /\xed\xa0\x80 HTTP/1.1\r\n\r\n", false, "", ""},  // surrogate
      {"GET /\xc0\xaf HTTP/1.1\r\n\r\n", false, "", ""},      // overlong
  };
  for (const auto& c : cases) {
    const auto header = parseHTTPHeader(c.raw);
    // The raw text is printed on failure, since the rows have no names.
    ASSERT_EQ(header.has_value(), c.parses) << c.raw;
    if (header) {
      EXPECT_EQ(header->method, c.method);
      EXPECT_EQ(header->path, c.path);
    }
  }
}

TEST(HTTPResponse, SerializedWithReasonPhrases) {
  // A status without a phrase of its own, such as 413, is sent with the word "Error"; clients are
  // to go by the number.
  const std::pair<int, std::string> phrases[] = {
      {200, "OK"}, {400, "Bad Request"}, {404, "Not Found"}, {500, "Internal Server Error"},
      {503, "Service Unavailable"}, {422, "Error"}, {413, "Error"}, {408, "Error"}};
  for (const auto& [status, phrase] : phrases) {
    const HTTPResponse response{status, "application/json", Bytes{'{', '}'}};
    EXPECT_EQ(text(response.serialized()),
              "HTTP/1.1 " + std::to_string(status) + " " + phrase +
                  "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  }
}

TEST(JSONWriter, CompactSortedAndSlashEscaped) {
  // nlohmann::json keeps object keys sorted, so insertion order does not reach the output: "zeta"
  // goes in first and comes out last.
  nlohmann::json nested;
  nested["zeta"] = {{"b", 1}, {"a", {{"y", true}, {"x", nullptr}}}};
  nested["alpha"] = nlohmann::json::array({"a/b", 2.5, -3});
  nested["model/path"] = "/models/x";
  EXPECT_EQ(writeJSON(nested),
            R"({"alpha":["a\/b",2.5,-3],"model\/path":"\/models\/x","zeta":{"a":{"x":null,"y":true},"b":1}})");
  EXPECT_EQ(writeJSON({{"text", "quote \" and \\ back"}}), R"({"text":"quote \" and \\ back"})");
  // Text cut inside a multi-byte character still writes.
  EXPECT_EQ(writeJSON({{"text", std::string("ab\xe2\x82")}}), "{\"text\":\"ab\xef\xbf\xbd\"}");
}

TEST(JSONWriter, PrettyKeepsTheObjectsOrder) {
  // ordered_json keeps insertion order, so "zeta" stays ahead of "alpha" and "b" ahead of "a".
  nlohmann::ordered_json status;
  status["zeta"] = "/models/x";
  status["alpha"] = {{"b", 1}, {"a", std::string("ab\xe2\x82")}};
  EXPECT_EQ(writePrettyJSON(status),
            "{\n  \"zeta\": \"\\/models\\/x\",\n  \"alpha\": {\n    \"b\": 1,\n    \"a\": \"ab\xef\xbf\xbd\"\n  }\n}");
}

TEST(JSONWriter, PrettyOfASortedObjectIsSorted) {
  nlohmann::json status;
  status["model_dir"] = "/m/x";
  status["ready"] = true;
  status["languages"] = {"en"};
  // The plain object has already sorted its keys, and the ordered copy takes them over in that
  // order.
  EXPECT_EQ(writePrettyJSON(nlohmann::ordered_json(status)),
            "{\n  \"languages\": [\n    \"en\"\n  ],\n  \"model_dir\": \"\\/m\\/x\",\n  \"ready\": true\n}");
}

TEST(JSONResponse, ContentTypeAndBody) {
  const auto response = jsonResponse({{"ready", false}}, 200);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.contentType, "application/json");
  EXPECT_EQ(text(response.body), R"({"ready":false})");
  // The message is wrapped in an object under the single key "error".
  EXPECT_EQ(text(errorResponse(404, "not found").body), R"({"error":"not found"})");
}
