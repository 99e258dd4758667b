/*
 * Assembles one HTTP request from successive receives without doing any I/O itself. Each event
 * method returns the action the caller must carry out next: receive into the offered space, send a
 * continue line, dispatch, reply or close. Until the header is parsed, receives are small and
 * bounded; after that the total size is known and steers everything. Buffer growth is charged to a
 * shared byte budget before it happens, and a refused charge becomes a 503 reply.
 */
#include "OstrelCore/HTTPRequestReader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "OstrelCore/ASCIIText.h"

namespace ostrel {

namespace {

// Receives before the header is complete are small: the whole header block
// is capped anyway, and idle connections should hold little.
constexpr std::size_t kHeaderReceiveBytes = 16 * 1024;
// A terminator that starts within the allowed block ends within this many bytes.
constexpr std::size_t kHeaderWindowBytes = kMaxHeaderBlockBytes + 4;

enum class LengthKind { value, negative, tooLarge };
struct ContentLength {
  LengthKind kind = LengthKind::value;
  std::uint64_t value = 0;
};

// An optional sign and decimal digits; any other text counts as 0. A value
// too large for 64 bits is too large for any body.
ContentLength readContentLength(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return {};
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return {};
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, which would otherwise wrap: 1844674407370955161
    // may still take the digit 5, but 6 counts as overflow.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (negative) {
    // "-0" is an ordinary zero; "-5" is reported as negative.
    if (overflow || value != 0) return {LengthKind::negative, 0};
    return {};
  }
  if (overflow) return {LengthKind::tooLarge, 0};
  return {LengthKind::value, value};
}

}  // namespace

bool ByteBudget::tryReserve(std::uint64_t bytes) {
  // A failed exchange reloads this variable, so the limit is tested again against the newest count
  // before each attempt.
  std::uint64_t current = used_.load();
  do {
    // Subtracting avoids a sum that could wrap, and the first test keeps the subtraction from
    // going below zero. With a limit of 100 and 60 in use, 40 fits and 41 does not.
    if (bytes > limit_ || current > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(current, current + bytes));
  return true;
}

void ByteBudget::release(std::uint64_t bytes) { used_.fetch_sub(bytes); }

HTTPRequestReader::HTTPRequestReader(ByteBudget& budget, std::uint64_t maxBodyBytes)
    : budget_(budget), maxBodyBytes_(maxBodyBytes) {}

HTTPRequestReader::~HTTPRequestReader() {
  // The charge lasts as long as the reader, even after takeRequest has moved the body out.
  if (reserved_ > 0) budget_.release(reserved_);
}

HTTPRequestReader::Action HTTPRequestReader::start() { return prepareReceive(); }

std::span<std::uint8_t> HTTPRequestReader::receiveSpace() {
  // Valid only until the next onReceive, which resizes the buffer.
  return {buffer_.data() + spaceBegin_, spaceSize_};
}

HTTPRequestReader::Action HTTPRequestReader::fail(int status, std::string_view message) {
  response_ = errorResponse(status, message);
  return Action::reply;
}

HTTPRequestReader::Action HTTPRequestReader::prepareReceive() {
  std::size_t want;
  if (!header_) {
    // The difference stays above zero because onReceive refuses a header that has filled the
    // window.
    want = std::min(kHeaderReceiveBytes, kHeaderWindowBytes - used_);
  } else {
    const std::uint64_t total = header_->bodyOffset + contentLength_;
    want = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxReceiveBytes, total - used_));
  }
  const std::size_t newSize = used_ + want;
  // Only growth beyond the bytes already charged is reserved. Once afterHeader has charged the
  // full size, this cannot fail midway through a body.
  if (newSize > reserved_) {
    if (!budget_.tryReserve(newSize - reserved_)) return fail(503, "server busy");
    reserved_ = newSize;
  }
  buffer_.resize(newSize);
  spaceBegin_ = used_;
  spaceSize_ = want;
  return Action::receive;
}

HTTPRequestReader::Action HTTPRequestReader::onReceive(std::size_t count, bool peerFinished) {
  used_ += std::min(count, spaceSize_);
  // Clearing the space makes a second call without a new receive add nothing.
  spaceSize_ = 0;
  buffer_.resize(used_);

  if (header_) {
    const std::uint64_t total = header_->bodyOffset + contentLength_;
    // Tested before peerFinished, so a client that closes its sending side right after the last
    // byte is still served.
    if (used_ >= total) return Action::dispatch;
    if (peerFinished) return fail(400, "truncated request body");
    return prepareReceive();
  }

  // A connection that ends before sending a byte made no request, so it gets no reply.
  if (used_ == 0) return Action::close;
  const std::string_view data(reinterpret_cast<const char*>(buffer_.data()), used_);
  // Searches from the start each time, which finds a terminator split between two receives.
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // With the window full and no terminator found, none can start within the allowed block any
    // more.
    if (used_ >= kHeaderWindowBytes) return fail(431, "request header too large");
    if (peerFinished) return fail(400, "malformed request");
    return prepareReceive();
  }
  if (end > kMaxHeaderBlockBytes) return fail(431, "request header too large");
  header_ = parseHTTPHeader(data);
  // A complete but unusable header block cannot become usable with more
  // bytes, so there is no point waiting for the peer to finish.
  if (!header_) return fail(400, "malformed request");

  const auto it = header_->headers.find("content-length");
  // A request without this header has an empty body.
  const ContentLength length = readContentLength(it == header_->headers.end() ? "0" : it->second);
  if (length.kind == LengthKind::negative) return fail(400, "malformed request");
  // The last comparison keeps bodyOffset plus contentLength_ from wrapping, which the later sums
  // rely on.
  if (length.kind == LengthKind::tooLarge || length.value > maxBodyBytes_ ||
      length.value > std::numeric_limits<std::uint64_t>::max() - header_->bodyOffset) {
    return fail(413, "request body too large");
  }
  contentLength_ = length.value;
  return afterHeader(peerFinished);
}

HTTPRequestReader::Action HTTPRequestReader::afterHeader(bool peerFinished) {
  const std::uint64_t total = header_->bodyOffset + contentLength_;
  // The body may have arrived together with the header.
  if (used_ >= total) return Action::dispatch;
  if (peerFinished) return fail(400, "truncated request body");
  // Charges the rest in one step: with 16384 bytes reserved and a total of 1000200, another 983816
  // are needed before more body is read.
  if (total > reserved_) {
    if (total > std::numeric_limits<std::size_t>::max() || !budget_.tryReserve(total - reserved_)) {
      return fail(503, "server busy");
    }
    reserved_ = total;
  }
  buffer_.reserve(static_cast<std::size_t>(total));
  const auto expect = header_->headers.find("expect");
  if (!sentContinue_ && expect != header_->headers.end()) {
    // Any other expectation is ignored and the body is simply received.
    if (lowerASCII(expect->second) == "100-continue") return Action::sendContinue;
  }
  return prepareReceive();
}

HTTPRequestReader::Action HTTPRequestReader::onContinueSent() {
  sentContinue_ = true;
  return prepareReceive();
}

HTTPRequestReader::Action HTTPRequestReader::onTimeout() {
  if (header_) return fail(408, "request timeout");
  return Action::close;
}

HTTPRequest HTTPRequestReader::takeRequest() {
  // Call only after a dispatch action: the header is dereferenced unchecked and the body must be
  // complete.
  HTTPRequest request;
  request.method = header_->method;
  request.path = header_->path;
  request.headers = header_->headers;
  // Move the body to the front in place rather than copying it out, so a
  // large body is never held twice.
  buffer_.resize(used_);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(header_->bodyOffset));
  // Cuts whatever followed the body: with offset 200, length 50 and 260 bytes received, 60 remain
  // after the erase and 50 are kept.
  buffer_.resize(static_cast<std::size_t>(contentLength_));
  request.body = std::move(buffer_);
  buffer_.clear();
  return request;
}

}  // namespace ostrel
