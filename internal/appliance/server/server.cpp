// The HTTP service: socket set-up, connections with their time-outs, and the request pipeline
// (security headers, base path, routing). One I/O thread runs every connection; handlers hand
// their blocking work to a few worker threads, so an idle connection costs no thread.
#include "internal/appliance/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appliance/server/http.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace zel::appliance {

const Error errServerStopped("server stopped");

namespace web {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr auto kDefaultReadHeaderTimeout = std::chrono::seconds(5);
constexpr auto kDefaultIdleTimeout = std::chrono::seconds(30);
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kBodyChunk = size_t{64} * 1024;
// The most of a request that is read and dropped when a handler has not read all of its body
// (or the request was refused as malformed): more than any endpoint reads, so that the client
// of a refused upload can finish sending it and then read the answer.
constexpr size_t kDiscardLimit = kConfigBodyLimit + size_t{1024} * 1024;
constexpr int kWorkerThreads = 4;
// Connections open at once, at most; fewer where the descriptor limit is low, so that clients
// can never take the descriptors the daemon's loops, scans and scripts need.
constexpr size_t kMaxConnections = 256;
constexpr size_t kReservedDescriptors = 128;
constexpr size_t kMinConnections = 16;
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

struct ErrorBody {
  std::string Message;
};

constexpr auto jsonFields(base::json::Tag<ErrorBody>) {
  return std::tuple{base::json::field("error", &ErrorBody::Message)};
}

class Connection;

// Counts the open connections against their limit. When all are taken, the connection that has
// waited longest for its next request gives way, as a client that keeps one open has nothing
// in flight; a new client otherwise waits until one ends, which the time-outs bound. Used on
// the serving thread only.
class ConnectionSlots {
 public:
  using IdleList = std::list<std::weak_ptr<Connection>>;

  explicit ConnectionSlots(size_t limit) : limit_(limit) {}

  void opened() { ++open_; }
  void closed() {
    --open_;
    if (waiter_ != nullptr) {
      waiter_->cancel();
    }
  }
  // Returns once a connection may be accepted.
  asio::awaitable<void> waitForSlot();

  // A connection waiting for its next request, listed until `markBusy`.
  IdleList::iterator markIdle(std::weak_ptr<Connection> connection) {
    return idle_.insert(idle_.end(), std::move(connection));
  }
  void markBusy(IdleList::iterator at) { idle_.erase(at); }

 private:
  size_t limit_;
  size_t open_ = 0;
  IdleList idle_;                         // the longest waiting first
  asio::steady_timer* waiter_ = nullptr;  // what waitForSlot waits on, while it does
};

// What every connection of one server shares; read-only while serving.
struct Shared {
  const Server& server;
  std::string securityPolicy;
  asio::thread_pool& workers;
  std::stop_token stop;
};

// Whether the request names a transfer coding other than chunked alone. Nothing else is
// understood: the body's length would be unknown, and what follows could be taken for another
// request, so such a request is refused and its connection closed.
bool unsupportedTransferCoding(const RequestHeader& request) {
  size_t codings = 0;
  bool onlyChunked = true;
  const auto [first, last] = request.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view coding = base::trimSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (coding.empty()) {
        continue;
      }
      ++codings;
      onlyChunked = onlyChunked && boost::beast::iequals(coding, "chunked");
    }
  }
  return request.count(http::field::transfer_encoding) > 0 && (codings != 1 || !onlyChunked);
}

// Whether a header line, of the header that ends at the end of `head`, is folded onto the next
// (obsolete line folding). The parser would join the lines; a field that looks like one thing to
// a gateway and another here is refused instead, as HTTP/1.1 allows.
bool hasFoldedLine(std::string_view head) {
  for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') {
      return true;
    }
  }
  return false;
}

void setSecurityHeaders(Response& response, const std::string& securityPolicy) {
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::x_frame_options, "SAMEORIGIN");
  response.set("Content-Security-Policy", securityPolicy);
  response.set("Referrer-Policy", "no-referrer");
}

constexpr std::string_view kCrossSiteRefused = "拒绝跨站请求：请在本设备的管理页面中操作";
constexpr std::string_view kNotJSONRefused =
    "请求内容必须是 JSON（Content-Type: application/json）";

// "scheme://host[:port]" without its scheme, as the Host field names the same place.
std::string_view originAuthority(std::string_view origin) {
  const size_t schemeEnd = origin.find("://");
  return schemeEnd == std::string_view::npos ? std::string_view{} : origin.substr(schemeEnd + 3);
}

// Why a POST is refused before it reaches its handler, or nothing. The session cookie that the
// gateway turns into the administrator header travels with a form another site submits, so a
// change must come from this site: browsers say where a request comes from in Sec-Fetch-Site,
// older ones only in Origin, compared with the Host it was sent to. A body must be JSON, which
// no plain HTML form can send.
std::optional<std::string_view> refusedPost(const RequestHeader& request, bool hasBody) {
  if (const auto site = request.find("Sec-Fetch-Site"); site != request.end()) {
    const std::string value = base::toLower(base::trimSpace(site->value()));
    if (value != "same-origin" && value != "none") {
      return kCrossSiteRefused;
    }
  } else if (const auto origin = request.find(http::field::origin); origin != request.end()) {
    const std::string_view host = base::trimSpace(request[http::field::host]);
    const std::string_view from = originAuthority(base::trimSpace(origin->value()));
    if (host.empty() || !boost::beast::iequals(from, host)) {
      return kCrossSiteRefused;
    }
  }
  if (hasBody) {
    const std::string_view type = request[http::field::content_type];
    const std::string_view mediaType = base::trimSpace(type.substr(0, type.find(';')));
    if (!boost::beast::iequals(mediaType, "application/json")) {
      return kNotJSONRefused;
    }
  }
  return std::nullopt;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool isUnreservedOrSubDelim(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool allDigits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A host made of unreserved characters, sub-delimiters and percent escapes (RFC 3986 reg-name
// and IPv4 address); `extra` names further characters allowed (':' inside an IP literal).
bool validHostText(std::string_view host, std::string_view extra = {}) {
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || hexDigit(host[i + 1]) < 0 || hexDigit(host[i + 2]) < 0) {
        return false;
      }
      i += 2;
    } else if (!isUnreservedOrSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// "host", "host:port", "[IP literal]" or "[IP literal]:port". No user information: RFC 7230
// section 2.7.1 has a recipient treat it as an error, and an empty host as invalid.
bool validAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) {
      return false;
    }
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return false;
    }
    port = after.empty() ? after : after.substr(1);
    if (!validHostText(host, ":")) {
      return false;
    }
  } else {
    if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !validHostText(host)) {
      return false;
    }
  }
  return allDigits(port);
}

// The path and query of an absolute-form target ("http://host/path?query", RFC 7230 section
// 5.3.2), which an HTTP/1.1 server must accept; the scheme and authority play no part in
// routing. An empty path is "/". Nothing when the target is not an http(s) URI with a host.
std::optional<std::string> absoluteFormPath(std::string_view target) {
  const size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view scheme = target.substr(0, schemeEnd);
  if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https")) {
    return std::nullopt;
  }
  const std::string_view rest = target.substr(schemeEnd + 3);
  const size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
  if (!validAuthority(rest.substr(0, authorityEnd))) {
    return std::nullopt;
  }
  const std::string_view pathAndQuery = rest.substr(authorityEnd);
  return pathAndQuery.starts_with('/') ? std::string(pathAndQuery)
                                       : "/" + std::string(pathAndQuery);
}

// The origin form ("/path?query") that the gateway sends, or the absolute form, routed by its
// path and query alone. Nothing on a malformed target or a bad escape.
std::optional<Target> parseTarget(std::string_view target) {
  std::optional<std::string> fromAbsolute;
  if (!target.starts_with('/')) {
    fromAbsolute = absoluteFormPath(target);
    if (!fromAbsolute) {
      return std::nullopt;
    }
    target = *fromAbsolute;
  }
  const size_t question = target.find('?');
  Target out;
  if (question != std::string_view::npos) {
    out.rawQuery = target.substr(question + 1);
    target = target.substr(0, question);
  }
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.path += target[i];
      continue;
    }
    const int high = i + 2 < target.size() ? hexDigit(target[i + 1]) : -1;
    const int low = high >= 0 ? hexDigit(target[i + 2]) : -1;
    if (low < 0) {
      return std::nullopt;
    }
    out.path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

struct Route {
  std::string_view path;
  Handler handler;
};

constexpr std::array kRoutes{
    Route{"/api/status", handleStatus},
    Route{"/api/debug/report", handleDebugReport},
    Route{"/api/config", handleConfig},
    Route{"/api/config/global", handleGlobalConfig},
    Route{"/api/config/fan", handleFanConfig},
    Route{"/api/config/gpio", handleGPIOConfig},
    Route{"/api/apply", handleApply},
    Route{"/api/restore", handleRestore},
    Route{"/api/storage/smart-check", handleSmartCheck},
    Route{"/api/gpio/scripts/test", handleScriptTest},
    Route{"/api/history", handleHistory},
    Route{"/api/metrics", handleMetrics},
};

Handler route(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) {
      return r.handler;
    }
  }
  return serveStaticFile;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, const Shared& shared, ConnectionSlots& slots)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        shared_(shared),
        slots_(slots) {
    slots_.opened();
  }
  ~Connection() { slots_.closed(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ends a connection that waits for its next request, to make room for a new one.
  void giveWay() {
    error_code ignored;
    socket_.close(ignored);
  }

  // Answers requests until the client leaves, a time-out passes or the connection cannot be
  // kept (HTTP/1.0 without keep-alive, a body too long to drop, a malformed request).
  static asio::awaitable<void> serve(std::shared_ptr<Connection> self);

  asio::awaitable<std::string> readBody(size_t limit);

 private:
  // What a deadline that passes does to the socket.
  enum class Expiry {
    close,   // ends the connection
    cancel,  // only cuts short the pending operation; the connection can still answer
  };
  // Acts on the socket when `timeout` has passed, cutting short whatever read is pending.
  void armDeadline(Clock::duration timeout, Expiry expiry = Expiry::close);
  void disarmDeadline() { deadline_.expires_at(Clock::time_point::max()); }
  asio::awaitable<bool> readRequestHeader(bool first);
  // Reads until the end of the header is in the buffer, or the header limit is passed, or
  // reading fails (which the parser then reports); the header's raw text, or nothing.
  asio::awaitable<std::string_view> bufferHeader();
  // Answers the request whose header has been read; true when the connection may go on.
  asio::awaitable<bool> answer();
  asio::awaitable<void> answerMalformed(const error_code& ec);
  [[nodiscard]] bool expectsContinue() const;
  // Reads and drops the rest of the body, within kDiscardLimit and the header time-out; true
  // when all of it is gone, so that the next request can follow on this connection.
  asio::awaitable<bool> discardBody();
  // Ends the connection. When the client may still be sending what was not read, the answer's
  // end is signalled first and the input dropped (within kDiscardLimit and the header
  // time-out) until the client closes: closing with unread input would have the kernel reset
  // the connection, and a client still writing would get an error instead of the answer.
  asio::awaitable<void> finish();
  void close();

  Socket socket_;
  asio::steady_timer deadline_;
  const Shared& shared_;
  // Outlives the serving loop: connections still open when it stops end after it.
  ConnectionSlots& slots_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool bodyBroken_ = false;
  bool continueSent_ = false;
  uint64_t bodyRead_ = 0;   // of the current request's body, by its handler
  bool expired_ = false;    // the deadline last armed has passed
  bool inputLeft_ = false;  // a request was answered with some of it unread
};

class ConnectionExchange final : public Exchange {
 public:
  ConnectionExchange(Connection& connection, const Shared& shared, const RequestHeader& header,
                     Target target)
      : Exchange(shared.server, header, std::move(target.path), std::move(target.rawQuery),
                 shared.workers, shared.stop),
        connection_(connection) {}

  asio::awaitable<std::string> readBody(size_t limit) override {
    return connection_.readBody(limit);
  }

 private:
  Connection& connection_;
};

void Connection::armDeadline(Clock::duration timeout, Expiry expiry) {
  expired_ = false;
  deadline_.expires_after(timeout);
  deadline_.async_wait([weak = weak_from_this(), expiry](const error_code& ec) {
    auto self = weak.lock();
    // A wait that completed just before being re-armed must not count.
    if (!ec && self && self->deadline_.expiry() <= Clock::now()) {
      self->expired_ = true;
      error_code ignored;
      if (expiry == Expiry::close) {
        self->socket_.close(ignored);
      } else {
        self->socket_.cancel(ignored);
      }
    }
  });
}

void Connection::close() {
  disarmDeadline();
  error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  socket_.close(ignored);
}

asio::awaitable<void> Connection::finish() {
  if (inputLeft_ && socket_.is_open()) {
    error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    armDeadline(shared_.server.ReadHeaderTimeout);
    std::vector<char> scratch(kBodyChunk);
    size_t discarded = buffer_.size();
    buffer_.clear();
    while (discarded < kDiscardLimit) {
      auto [ec, bytes] = co_await socket_.async_read_some(asio::buffer(scratch), asTuple);
      if (ec) {
        break;  // the client's end of stream, an error or the deadline
      }
      discarded += bytes;
    }
  }
  close();
}

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
  for (bool first = true;; first = false) {
    if (!co_await self->readRequestHeader(first) || !co_await self->answer()) {
      break;
    }
  }
  co_await self->finish();
}

// The header's whole arrival is timed, from its first byte (or the accept) to its end; the
// wait for the next request on a kept connection has its own, longer limit.
asio::awaitable<bool> Connection::readRequestHeader(bool first) {
  const Server& server = shared_.server;
  if (first) {
    armDeadline(server.ReadHeaderTimeout);
  } else {
    if (buffer_.size() == 0) {
      armDeadline(server.IdleTimeout);
      const ConnectionSlots::IdleList::iterator idle = slots_.markIdle(weak_from_this());
      auto [ec] = co_await socket_.async_wait(Socket::wait_read, asTuple);
      slots_.markBusy(idle);
      if (ec) {
        co_return false;
      }
    }
    armDeadline(server.ReadHeaderTimeout);
  }
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);  // handlers read what they need, no more
  bodyBroken_ = false;
  continueSent_ = false;
  bodyRead_ = 0;
  if (hasFoldedLine(co_await bufferHeader())) {
    disarmDeadline();
    co_await answerMalformed(http::error::bad_obs_fold);
    co_return false;
  }
  auto [ec, bytes] = co_await http::async_read_header(socket_, buffer_, *parser_, asTuple);
  disarmDeadline();
  if (ec) {
    co_await answerMalformed(ec);
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::string_view> Connection::bufferHeader() {
  size_t searchFrom = 0;
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // A header that ends in bare line feeds is the parser's to refuse.
    for (const std::string_view end : {"\r\n\r\n", "\n\n"}) {
      if (const size_t at = data.find(end, searchFrom); at != std::string_view::npos) {
        co_return data.substr(0, at + end.size());
      }
    }
    if (data.size() > kMaxHeaderBytes) {
      co_return std::string_view{};
    }
    searchFrom = data.size() < 3 ? 0 : data.size() - 3;
    auto [ec, bytes] = co_await socket_.async_read_some(buffer_.prepare(kBodyChunk), asTuple);
    if (ec) {
      co_return std::string_view{};
    }
    buffer_.commit(bytes);
  }
}

asio::awaitable<void> Connection::answerMalformed(const error_code& ec) {
  const error_code gone = http::error::end_of_stream;
  const error_code cutShort = http::error::partial_message;
  // A client that left or timed out gets no answer; one that sent nonsense does.
  if (ec.category() != gone.category() || ec == gone || ec == cutShort) {
    co_return;
  }
  const bool tooLarge = ec == http::error::header_limit;
  Response response{
      tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
  setSecurityHeaders(response, shared_.securityPolicy);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
  response.keep_alive(false);
  response.prepare_payload();
  // The rest of the request (a body, the rest of a header) is left unread.
  inputLeft_ = true;
  co_await http::async_write(socket_, response, asTuple);
}

bool Connection::expectsContinue() const {
  const http::request<http::buffer_body>& request = parser_->get();
  return request.version() == 11 &&
         boost::beast::iequals(request[http::field::expect], "100-continue");
}

// The body's length as its Content-Length field announces it (the parser has checked the
// field). The parser's own count is a boost::optional that g++ under the sanitizers takes for
// uninitialized.
uint64_t announcedBodyLength(const http::request_parser<http::buffer_body>& parser) {
  const std::string_view field = parser.get()[http::field::content_length];
  uint64_t length = 0;
  std::from_chars(field.data(), field.data() + field.size(), length);
  return length;
}

asio::awaitable<bool> Connection::discardBody() {
  http::request_parser<http::buffer_body>& parser = *parser_;
  // A client waiting for "100 Continue" may never send the body once it has the answer.
  if (expectsContinue() && !continueSent_) {
    co_return false;
  }
  if (!parser.chunked() && announcedBodyLength(parser) - bodyRead_ > kDiscardLimit) {
    co_return false;
  }
  // Cut short rather than closed: the answer is still to be written.
  armDeadline(shared_.server.ReadHeaderTimeout, Expiry::cancel);
  std::vector<char> scratch(kBodyChunk);
  size_t discarded = 0;
  while (!parser.is_done() && !bodyBroken_ && !expired_ && discarded <= kDiscardLimit) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, bytes] = co_await http::async_read(socket_, buffer_, parser, asTuple);
    discarded += scratch.size() - parser.get().body().size;
    if (ec && ec != http::error::need_buffer) {
      bodyBroken_ = true;
    }
  }
  disarmDeadline();
  co_return parser.is_done() && !bodyBroken_;
}

asio::awaitable<bool> Connection::answer() {
  const http::request<http::buffer_body>& request = parser_->get();
  std::optional<Target> target = routedTarget(request.target(), shared_.server.BasePath);
  if (!target) {
    co_await answerMalformed(http::error::bad_target);
    co_return false;
  }
  if (unsupportedTransferCoding(request)) {
    co_await answerMalformed(http::error::bad_transfer_encoding);
    co_return false;
  }
  ConnectionExchange x(*this, shared_, request, std::move(*target));
  setSecurityHeaders(x.response, shared_.securityPolicy);
  const bool hasBody = parser_->chunked() || announcedBodyLength(*parser_) > 0;
  if (const auto refusal =
          request.method() == http::verb::post ? refusedPost(request, hasBody) : std::nullopt) {
    writeError(x.response, http::status::forbidden, *refusal);
  } else {
    co_await route(x.path)(x);
  }

  // Unread body bytes would be taken for the next request: what the handler left is dropped
  // first, and a connection whose body cannot be dropped ends after the answer.
  bool keepAlive = request.keep_alive();
  if (keepAlive && !parser_->is_done() && !bodyBroken_) {
    keepAlive = co_await discardBody();
  }
  keepAlive = keepAlive && parser_->is_done() && !bodyBroken_;
  inputLeft_ = !parser_->is_done();
  Response& response = x.response;
  response.version(request.version());
  response.keep_alive(keepAlive);
  response.prepare_payload();
  if (request.method() == http::verb::head) {
    response.body().clear();  // the length stays announced
  }
  auto [ec, bytes] = co_await http::async_write(socket_, response, asTuple);
  co_return !ec && keepAlive;
}

asio::awaitable<std::string> Connection::readBody(size_t limit) {
  std::string body;
  http::request_parser<http::buffer_body>& parser = *parser_;
  if (parser.is_done() || bodyBroken_) {
    co_return body;
  }
  if (!continueSent_ && expectsContinue()) {
    continueSent_ = true;
    http::response<http::empty_body> interim{http::status::continue_, 11};
    if (auto [ec, bytes] = co_await http::async_write(socket_, interim, asTuple); ec) {
      bodyBroken_ = true;
      co_return body;
    }
  }
  // As long as a header may take, in all: a client that stalls must not hold its
  // connection, and a descriptor, for ever. Cut short rather than closed, so that the
  // handler's answer can still be written.
  armDeadline(shared_.server.ReadHeaderTimeout, Expiry::cancel);
  while (!parser.is_done() && body.size() < limit && !expired_) {
    const size_t start = body.size();
    const size_t room = std::min(kBodyChunk, limit - start);
    body.resize(start + room);
    parser.get().body().data = body.data() + start;
    parser.get().body().size = room;
    auto [ec, bytes] = co_await http::async_read(socket_, buffer_, parser, asTuple);
    body.resize(start + room - parser.get().body().size);
    bodyRead_ += body.size() - start;
    if (ec && ec != http::error::need_buffer) {
      bodyBroken_ = true;
      break;
    }
  }
  disarmDeadline();
  co_return body;
}

asio::awaitable<void> ConnectionSlots::waitForSlot() {
  asio::steady_timer slotFreed(co_await asio::this_coro::executor);
  waiter_ = &slotFreed;
  // Also when the loop is destroyed in the middle of the wait.
  struct Forget {
    asio::steady_timer*& waiter;
    ~Forget() { waiter = nullptr; }
  } forget{waiter_};
  while (open_ >= limit_) {
    // It takes itself off the list as it ends.
    if (!idle_.empty()) {
      if (const std::shared_ptr<Connection> longestIdle = idle_.front().lock()) {
        longestIdle->giveWay();
      }
    }
    // Woken when a connection ends.
    slotFreed.expires_at(Clock::time_point::max());
    co_await slotFreed.async_wait(asTuple);
  }
}

bool temporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accepts until accepting fails for good. Descriptors are taken with close-on-exec, which
// the library's own accept does not set, so button scripts never inherit a client.
asio::awaitable<Error> acceptConnections(Acceptor& acceptor, const Shared& shared,
                                         ConnectionSlots& slots) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  Clock::duration delay{};
  for (;;) {
    if (auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, asTuple); ec) {
      co_return Error(fmt::format("accept unix {}: {}", shared.server.Socket, ec.message()));
    }
    for (;;) {
      co_await slots.waitForSlot();
      const int fd =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          break;
        }
        if (err == EINTR || err == ECONNABORTED) {
          continue;
        }
        if (!temporaryAcceptError(err)) {
          co_return Error::fromErrno(err, fmt::format("accept unix {}: accept4: {}",
                                                      shared.server.Socket, base::errnoText(err)));
        }
        // Out of descriptors or memory: wait for connections to end, as long as it takes.
        delay = std::min<Clock::duration>(
            delay == Clock::duration{} ? std::chrono::milliseconds(5) : delay * 2,
            kMaxAcceptBackoff);
        backoff.expires_after(delay);
        co_await backoff.async_wait(asTuple);
        break;
      }
      delay = {};
      Socket socket(executor);
      error_code ec;
      socket.assign(asio::local::stream_protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      asio::co_spawn(
          executor,
          Connection::serve(std::make_shared<Connection>(std::move(socket), shared, slots)),
          [](const std::exception_ptr&) {});
    }
  }
}

// Removes the socket file when serving ends, however it ends: the file that was put in place,
// not whatever has taken its place since.
class SocketFileRemover {
 public:
  SocketFileRemover(std::string path, const struct stat& placed)
      : path_(std::move(path)), device_(placed.st_dev), inode_(placed.st_ino) {}
  SocketFileRemover(const SocketFileRemover&) = delete;
  SocketFileRemover& operator=(const SocketFileRemover&) = delete;
  ~SocketFileRemover() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ &&
        st.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
  }

 private:
  std::string path_;
  dev_t device_;
  ino_t inode_;
};

// A stale socket from an earlier run is replaced when the new socket is renamed into place;
// anything else at the path, a symbolic link included, stops us and is left as it is.
Error checkSocketPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Error() : Error::system("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Error(fmt::format("refusing to remove non-socket path {}", path));
  }
  return {};
}

// The directory, mode 0700, beside the socket's final path in which the socket is bound and
// given its group and mode: nobody else can connect to it there or put a link in its place.
// Removed, with whatever socket is still inside, when the set-up ends.
class PrivateDirectory {
 public:
  PrivateDirectory() = default;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory() { remove(); }

  // ".<name>.XXXXXX" beside `finalPath`; the socket inside is "s", to keep its address short
  // (an address has at most 107 bytes). The result is an errno, 0 on success.
  [[nodiscard]] int create(const std::string& finalPath) {
    const std::filesystem::path final(finalPath);
    std::string dir =
        (final.parent_path() / (socketDirectoryPrefix(finalPath) + "XXXXXX")).native();
    if (::mkdtemp(dir.data()) == nullptr) {
      return errno;
    }
    dir_ = std::move(dir);
    socket_ = (std::filesystem::path(dir_) / kSocketInPrivateDirectory).native();
    return 0;
  }

  [[nodiscard]] const std::string& socketPath() const { return socket_; }

  // The socket still inside, if any, and the directory itself.
  void remove() {
    if (!dir_.empty()) {
      ::unlink(socket_.c_str());
      ::rmdir(dir_.c_str());
      dir_.clear();
    }
  }

 private:
  std::string dir_;
  std::string socket_;
};

// Binds and listens on a Unix stream socket at `address` (inside the private directory);
// errors name the socket's final path.
Result<base::UniqueFd> listenUnix(const std::string& finalPath, const std::string& address) {
  auto failure = [&finalPath](std::string_view step, int err) {
    return base::fail(Error::fromErrno(
        err, fmt::format("listen unix {}: {}: {}", finalPath, step, base::errnoText(err))));
  };
  sockaddr_un unixAddress{};
  unixAddress.sun_family = AF_UNIX;
  if (address.size() >= sizeof unixAddress.sun_path) {
    return failure("bind", EINVAL);
  }
  std::memcpy(unixAddress.sun_path, address.data(), address.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return failure("socket", errno);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&unixAddress), sizeof unixAddress) != 0) {
    return failure("bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return failure("listen", errno);
  }
  return fd;
}

Result<gid_t> lookupGroup(const std::string& name) {
  const std::string prefix = "lookup socket group " + name;
  std::vector<char> buffer(1024);
  group entry{};
  group* found = nullptr;
  int err = 0;
  while ((err = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0) {
    return base::fail(
        Error::wrap(prefix, Error::fromErrno(err, fmt::format("user: lookup groupname {}: {}", name,
                                                              base::errnoText(err)))));
  }
  if (found == nullptr) {
    return base::fail(Error::wrap(prefix, Error("group: unknown group " + name)));
  }
  return found->gr_gid;
}

// Serves on `listener` until stopped or until accepting fails.
Error serve(const Server& server, base::UniqueFd listener, const std::stop_token& stop) {
  // Before the loop: connections still open when it stops end as it is destroyed.
  ConnectionSlots slots(server.MaxConnections);
  asio::io_context io(1);
  Acceptor acceptor(io);
  error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listener.get(), ec);
  if (ec) {
    return Error(fmt::format("listen unix {}: {}", server.Socket, ec.message()));
  }
  listener.release();
  if (server.OnListening) {
    server.OnListening();
  }
  asio::thread_pool workers(kWorkerThreads);
  const Shared shared{
      .server = server,
      .securityPolicy = fmt::format(
          "default-src 'self'; connect-src 'self' {}; style-src 'self'; script-src 'self'; "
          "img-src 'self' data:; frame-ancestors 'self'; form-action 'self'; base-uri 'none'",
          server.ConnectOrigin),
      .workers = workers,
      .stop = stop};

  std::optional<Error> failure;
  asio::co_spawn(io, acceptConnections(acceptor, shared, slots),
                 [&failure, &io](const std::exception_ptr& thrown, Error err) {
                   failure = thrown ? Error("accept loop failed") : std::move(err);
                   io.stop();
                 });
  std::stop_callback onStop(stop, [&io] { io.stop(); });
  try {
    io.run();
  } catch (const std::exception& e) {
    failure = Error(fmt::format("serve unix {}: {}", server.Socket, e.what()));
  }
  // Handlers already running finish their Manager operation; queued ones are dropped.
  workers.stop();
  workers.join();
  if (failure) {
    return std::move(*failure);
  }
  return errServerStopped;
}

size_t defaultMaxConnections() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
      files.rlim_cur >= kMaxConnections + kReservedDescriptors) {
    return kMaxConnections;
  }
  return std::max(kMinConnections, static_cast<size_t>(files.rlim_cur) -
                                       std::min(kReservedDescriptors, files.rlim_cur));
}

Error listenAndServe(Server& server, std::stop_token stop) {
  if (server.manager == nullptr) {
    return Error("manager is required");
  }
  if (server.Socket.empty()) {
    return Error("socket path is required");
  }
  if (server.BasePath.empty()) {
    server.BasePath = "/app/zel-module";
  }
  if (server.Logger == nullptr) {
    static const base::Logger standardLogger = base::Logger::toStderr();
    server.Logger = &standardLogger;
  }
  if (server.SocketGroup.empty()) {
    server.SocketGroup = "www-data";
  }
  if (server.ReadHeaderTimeout <= std::chrono::nanoseconds::zero()) {
    server.ReadHeaderTimeout = kDefaultReadHeaderTimeout;
  }
  if (server.IdleTimeout <= std::chrono::nanoseconds::zero()) {
    server.IdleTimeout = kDefaultIdleTimeout;
  }
  if (server.MaxConnections == 0) {
    server.MaxConnections = defaultMaxConnections();
  }
  const std::string& path = server.Socket;
  const std::string dir = std::filesystem::path(path).parent_path().native();
  if (!dir.empty()) {
    if (Error err = base::mkdirAll(dir, 0755)) {
      return err;
    }
  }
  if (Error err = checkSocketPath(path)) {
    return err;
  }
  // Bound in a private directory, given its group and mode there and then renamed into place:
  // the socket is never reachable with more than 0660, and its group and mode are set where no
  // link can be put in its place.
  PrivateDirectory privateDir;
  if (const int err = privateDir.create(path); err != 0) {
    return Error::fromErrno(
        err, fmt::format("listen unix {}: private directory: {}", path, base::errnoText(err)));
  }
  const std::string& bound = privateDir.socketPath();
  Result<base::UniqueFd> listener = listenUnix(path, bound);
  if (!listener) {
    return listener.error();
  }
  Result<gid_t> gid = lookupGroup(server.SocketGroup);
  if (!gid) {
    return gid.error();
  }
  if (::lchown(bound.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
    return Error::wrap("set socket group " + server.SocketGroup,
                       Error::system("chown", path, errno));
  }
  // Only root and the gateway's group may connect: the administrator header is trusted.
  if (::chmod(bound.c_str(), 0660) != 0) {
    return Error::system("chmod", path, errno);
  }
  struct stat placed {};
  if (::lstat(bound.c_str(), &placed) != 0) {
    return Error::system("lstat", path, errno);
  }
  if (::rename(bound.c_str(), path.c_str()) != 0) {
    return Error::system("rename", path, errno);
  }
  const SocketFileRemover remover(path, placed);
  privateDir.remove();
  return serve(server, std::move(*listener), stop);
}

}  // namespace

std::optional<Target> routedTarget(std::string_view target, std::string_view basePath) {
  std::optional<Target> out = parseTarget(target);
  // The gateway forwards under the base path; without it the same routes apply.
  if (out && out->path.starts_with(basePath)) {
    out->path.erase(0, basePath.size());
    if (out->path.empty()) {
      out->path = "/";
    }
  }
  return out;
}

bool isAdmin(const RequestHeader& request) {
  const auto header = request.find("X-Kova-Isadmin");
  if (header == request.end()) {
    return false;
  }
  const std::string value = base::toLower(base::trimSpace(header->value()));
  return value == "true" || value == "1" || value == "yes";
}

void writeError(Response& response, http::status status, std::string_view message) {
  writeJSON(response, status, ErrorBody{std::string(message)});
}

void methodNotAllowed(Response& response) {
  writeError(response, http::status::method_not_allowed, "method not allowed");
}

bool authorizeConfigRequest(Exchange& x) {
  if (x.method() != "POST") {
    methodNotAllowed(x.response);
    return false;
  }
  if (!isAdmin(x.request)) {
    writeError(x.response, http::status::forbidden, "仅管理员可以修改模块配置");
    return false;
  }
  return true;
}

}  // namespace web

std::string socketDirectoryPrefix(const std::string& socketPath) {
  return "." + std::filesystem::path(socketPath).filename().native() + ".";
}

Error ListenAndServe(Server& server, std::stop_token stop) {
  try {
    return web::listenAndServe(server, std::move(stop));
  } catch (const std::exception& e) {
    return Error(fmt::format("serve unix {}: {}", server.Socket, e.what()));
  }
}

}  // namespace zel::appliance
