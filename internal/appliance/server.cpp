// The HTTP service: socket set-up, connections with their time-outs, and the request pipeline
// (security headers, base path, routing). One I/O thread runs every connection; handlers hand
// their blocking work to a few worker threads, so an idle connection costs no thread.
#include "internal/appliance/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appliance/server_http.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace zel::appliance {

// Serves HTTP/1 over a Unix stream socket. ListenAndServe fills in defaults, clears the path,
// listens, sets group and mode, then runs the I/O loop until a stop request or an accept failure.
// The accept loop spawns one coroutine per client, which alternates between reading a header and
// answering it. Answering decodes the target, strips the base path, picks a handler and hands it
// an exchange whose body is read on demand from the same connection. Connections refer to settings
// and a worker pool that are locals of the serving function, so the workers are joined before it
// returns.
const Error errServerStopped("server stopped");

namespace web {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// 1 << 20 is 1,048,576 bytes. A header past this limit is answered with 431 and ends the
// connection.
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// Bodies grow by this step at most, so memory follows the bytes that arrive rather than the limit
// the handler allows.
constexpr size_t kBodyChunk = 64 * 1024;
// At most four blocking jobs run at once; further ones queue in the pool while the I/O thread goes
// on.
constexpr int kWorkerThreads = 4;
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);
// Makes an awaited operation return its error code as a tuple element instead of throwing, hence
// the `auto [ec, bytes]` bindings below.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

struct ErrorBody {
  std::string Message;
};

// Maps Message to the member "error", so a refusal reads {"error":"method not allowed"}.
constexpr auto jsonFields(base::json::Tag<ErrorBody>) {
  return std::tuple{base::json::field("error", &ErrorBody::Message)};
}

// What every connection of one server shares; read-only while serving.
struct Shared {
  const Server& server;
  // Formatted once in serve() and then copied into the header of each response.
  std::string securityPolicy;
  asio::thread_pool& workers;
};

// Also used for malformed requests, which never reach a handler.
void setSecurityHeaders(Response& response, const std::string& securityPolicy) {
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::x_frame_options, "SAMEORIGIN");
  response.set("Content-Security-Policy", securityPolicy);
}

// The request target split into its percent-decoded path and its raw query.
struct Target {
  std::string path;
  // Kept percent-encoded and without its '?', so that a redirect can append it unchanged.
  std::string rawQuery;
};

// Gives 0 to 15, or -1 for anything but a hex digit, which parseTarget uses to reject the escape.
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

// Only the origin form ("/path?query") that the gateway sends; nothing on a bad escape.
std::optional<Target> parseTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    return std::nullopt;
  }
  // The query is cut off before decoding, so an escaped "%3F" in the path becomes a plain '?'
  // character there and does not start a query. "/a%20b?x=%31" gives the path "/a b" and the query
  // "x=%31".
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
    // Both digits must lie within the target: in "/%4" the '%' is at 1 and 1 + 2 is not below 3,
    // so the escape is refused. `low` is looked up only once `high` is valid, which also covers
    // its bound.
    const int high = i + 2 < target.size() ? hexDigit(target[i + 1]) : -1;
    const int low = high >= 0 ? hexDigit(target[i + 2]) : -1;
    if (low < 0) {
      return std::nullopt;
    }
    // "%2F" has the digits 2 and 15, and 2 * 16 + 15 = 47 is '/'.
    out.path += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's own step then passes the '%'.
    i += 2;
  }
  return out;
}

struct Route {
  std::string_view path;
  Handler handler;
};

// Paths are as they look after the base path is removed. The request method plays no part here;
// the JSON handlers check it themselves.
constexpr std::array kRoutes{
    Route{"/api/status", handleStatus},        Route{"/api/debug/report", handleDebugReport},
    Route{"/api/config", handleConfig},        Route{"/api/config/global", handleGlobalConfig},
    Route{"/api/config/fan", handleFanConfig}, Route{"/api/config/gpio", handleGPIOConfig},
    Route{"/api/apply", handleApply},          Route{"/api/restore", handleRestore},
};

// Compares the whole path, case included, so "/api/status/" matches no entry and is looked up as a
// static file.
Handler route(std::string_view path) {
  for (const Route& r : kRoutes) {
    if (r.path == path) {
      return r.handler;
    }
  }
  return serveStaticFile;
}

// One client's socket with the state of its current request. A single coroutine, serve(), drives
// it one request at a time, so its members need no lock. It is held by shared_ptr, which lets the
// deadline's callback find out whether it still exists.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, const Shared& shared)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), shared_(shared) {}

  // Answers requests until the client leaves, a time-out passes or the connection cannot be
  // kept (HTTP/1.0 without keep-alive, a body left unread, a malformed request).
  static asio::awaitable<void> serve(std::shared_ptr<Connection> self);

  asio::awaitable<std::string> readBody(size_t limit);

 private:
  // Closes the socket when `timeout` has passed, cutting short whatever read is pending.
  void armDeadline(Clock::duration timeout);
  void disarmDeadline() { deadline_.expires_at(Clock::time_point::max()); }
  asio::awaitable<bool> readRequestHeader(bool first);
  // Answers the request whose header has been read; true when the connection may go on.
  asio::awaitable<bool> answer();
  asio::awaitable<void> answerMalformed(const error_code& ec);
  void close();

  Socket socket_;
  asio::steady_timer deadline_;
  const Shared& shared_;
  // Holds bytes received but not yet parsed. It outlives the parser because a read may bring in
  // part of the body or the next request along with a header.
  boost::beast::flat_buffer buffer_;
  // Renewed for each request, as a Beast parser handles just one message. References to its
  // request are valid until the next emplace.
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // Set when reading the body or sending the interim answer failed. The position in the stream is
  // then unknown, so the connection is not kept.
  bool bodyBroken_ = false;
  // Keeps a second readBody call for the same request from sending "100 Continue" twice.
  bool continueSent_ = false;
};

// The exchange handed to handlers. It lives in answer()'s frame for one request and sends body
// reads back to the connection, which owns the parser and the buffer.
class ConnectionExchange final : public Exchange {
 public:
  ConnectionExchange(Connection& connection, const Shared& shared, const RequestHeader& header,
                     Target target)
      : Exchange(shared.server, header, std::move(target.path), std::move(target.rawQuery),
                 shared.workers),
        connection_(connection) {}

  asio::awaitable<std::string> readBody(size_t limit) override {
    return connection_.readBody(limit);
  }

 private:
  Connection& connection_;
};

void Connection::armDeadline(Clock::duration timeout) {
  // Setting a new expiry cancels the wait still pending, whose callback then gets an error and
  // does nothing.
  deadline_.expires_after(timeout);
  // A weak pointer, so a pending timer does not keep a finished connection alive.
  deadline_.async_wait([weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    // A wait that completed just before being re-armed must not count.
    if (!ec && self && self->deadline_.expiry() <= Clock::now()) {
      // Closing makes the pending operation complete with an error, and that is how serve() learns
      // of the time-out.
      error_code ignored;
      self->socket_.close(ignored);
    }
  });
}

void Connection::close() {
  disarmDeadline();
  // Errors do not matter here: the client may have gone, or the deadline may have closed the
  // socket already.
  error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  socket_.close(ignored);
}

// `self` is held in the coroutine frame and so keeps the connection alive until the loop has
// ended.
asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
  for (bool first = true;; first = false) {
    // The short circuit matters: answer() relies on the parser holding a complete header.
    if (!co_await self->readRequestHeader(first) || !co_await self->answer()) {
      break;
    }
  }
  self->close();
}

// The header's whole arrival is timed, from its first byte (or the accept) to its end; the
// wait for the next request on a kept connection has its own, longer limit.
asio::awaitable<bool> Connection::readRequestHeader(bool first) {
  if (first) {
    armDeadline(kReadHeaderTimeout);
  } else {
    // Leftover bytes mean the next request has already begun to arrive. Waiting on the socket
    // could then stall, since the client may have nothing more to send.
    if (buffer_.size() == 0) {
      armDeadline(kIdleTimeout);
      // Waits for readability without consuming anything, so the header's limit starts when its
      // first byte is there. A client that closes also ends this wait; the header read below then
      // reports the end of the stream.
      auto [ec] = co_await socket_.async_wait(Socket::wait_read, asTuple);
      if (ec) {
        co_return false;
      }
    }
    armDeadline(kReadHeaderTimeout);
  }
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);  // handlers read what they need, no more
  bodyBroken_ = false;
  continueSent_ = false;
  auto [ec, bytes] = co_await http::async_read_header(socket_, buffer_, *parser_, asTuple);
  // The header's limit must not run on while a handler works, or it would close the socket beneath
  // a slow operation.
  disarmDeadline();
  if (ec) {
    co_await answerMalformed(ec);
    co_return false;
  }
  co_return true;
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
  // After a parse error nobody can tell where a next request would start, so the client is told
  // that the connection ends.
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(socket_, response, asTuple);
}

asio::awaitable<bool> Connection::answer() {
  // Refers into the parser, which stays in place until the next header is read; the request is
  // therefore still usable after the handler has run.
  const http::request<http::buffer_body>& request = parser_->get();
  std::optional<Target> target = parseTarget(request.target());
  if (!target) {
    co_await answerMalformed(http::error::bad_target);
    co_return false;
  }
  // The gateway forwards under the base path; without it the same routes apply.
  const std::string& basePath = shared_.server.BasePath;
  if (target->path.starts_with(basePath)) {
    // With the default base path, "/app/zel-module/api/status" becomes "/api/status", and
    // "/app/zel-module" alone becomes "/".
    target->path.erase(0, basePath.size());
    if (target->path.empty()) {
      target->path = "/";
    }
  }
  ConnectionExchange x(*this, shared_, request, std::move(*target));
  // Set first; the handler then fills in the same response.
  setSecurityHeaders(x.response, shared_.securityPolicy);
  // Handlers put their failures into the response, so there is no result to check. Nothing is sent
  // until the handler has finished.
  co_await route(x.path)(x);

  // Unread body bytes would be taken for the next request: such a connection ends here.
  const bool keepAlive = request.keep_alive() && parser_->is_done() && !bodyBroken_;
  Response& response = x.response;
  response.version(request.version());
  response.keep_alive(keepAlive);
  // Derives Content-Length from the body, so it has to follow the handler and precede the clearing
  // for HEAD.
  response.prepare_payload();
  if (request.method() == http::verb::head) {
    response.body().clear();  // the length stays announced
  }
  auto [ec, bytes] = co_await http::async_write(socket_, response, asTuple);
  co_return !ec && keepAlive;
}

// Returns at most `limit` bytes. It does not report truncation or failure: what had arrived is
// returned, and the parser's state or bodyBroken_ makes answer() end the connection. A later call
// continues where the last one stopped.
asio::awaitable<std::string> Connection::readBody(size_t limit) {
  std::string body;
  http::request_parser<http::buffer_body>& parser = *parser_;
  if (parser.is_done() || bodyBroken_) {
    co_return body;
  }
  const http::request<http::buffer_body>& request = parser.get();
  // A client that sent this header may hold its body back until told to go on. The interim answer
  // is sent only when a handler really asks for the body, so a refused request need not transfer
  // it.
  if (!continueSent_ && request.version() == 11 &&
      boost::beast::iequals(request[http::field::expect], "100-continue")) {
    continueSent_ = true;
    http::response<http::empty_body> interim{http::status::continue_, 11};
    if (auto [ec, bytes] = co_await http::async_write(socket_, interim, asTuple); ec) {
      bodyBroken_ = true;
      co_return body;
    }
  }
  while (!parser.is_done() && body.size() < limit) {
    const size_t start = body.size();
    // With a limit of 100,000 the first pass has room for 65,536 bytes and the second for 34,464.
    const size_t room = std::min(kBodyChunk, limit - start);
    body.resize(start + room);
    // The parser writes straight into the string. The pointer is set again on each pass because
    // the resize may have moved the storage.
    parser.get().body().data = body.data() + start;
    parser.get().body().size = room;
    auto [ec, bytes] = co_await http::async_read(socket_, buffer_, parser, asTuple);
    // After the read, `size` is the room left unused, so this trims the string to the bytes
    // received: 65,536 offered with 60,000 left over keeps 5,536.
    body.resize(start + room - parser.get().body().size);
    // need_buffer only says that the offered room is full; the loop goes on if the limit allows.
    if (ec && ec != http::error::need_buffer) {
      bodyBroken_ = true;
      break;
    }
  }
  co_return body;
}

// Shortages of descriptors, buffers or memory, which can pass when other connections end. Other
// errors, apart from those the accept loop handles itself, end the service.
bool temporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accepts until accepting fails for good. Descriptors are taken with close-on-exec, which
// the library's own accept does not set, so button scripts never inherit a client.
asio::awaitable<Error> acceptConnections(Acceptor& acceptor, const Shared& shared) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  Clock::duration delay{};
  for (;;) {
    if (auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, asTuple); ec) {
      co_return Error(fmt::format("accept unix {}: {}", shared.server.Socket, ec.message()));
    }
    // Takes every client already queued before waiting again; EAGAIN marks the empty queue.
    for (;;) {
      const int fd =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Saved at once, before another call can change errno.
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          break;
        }
        // A signal interrupted the call, or the client left before being accepted; neither
        // concerns the next one.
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
      // One successful accept ends the shortage, so the next one starts again at 5 ms.
      delay = {};
      Socket socket(executor);
      error_code ec;
      // The socket owns the descriptor only if this succeeds; otherwise it has to be closed by
      // hand.
      socket.assign(asio::local::stream_protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      // Runs detached on the same I/O thread. An exception ends that one connection and is
      // dropped, so it cannot reach io.run() and stop the service.
      asio::co_spawn(executor,
                     Connection::serve(std::make_shared<Connection>(std::move(socket), shared)),
                     [](const std::exception_ptr&) {});
    }
  }
}

// Removes the socket file when serving ends, however it ends.
class SocketFileRemover {
 public:
  explicit SocketFileRemover(std::string path) : path_(std::move(path)) {}
  // A copy would remove the file when it went away, while the original was still serving.
  SocketFileRemover(const SocketFileRemover&) = delete;
  SocketFileRemover& operator=(const SocketFileRemover&) = delete;
  ~SocketFileRemover() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

// A stale socket from an earlier run goes; anything else at the path stays and stops us.
Error clearSocketPath(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused as a non-socket even if it points
  // to a socket. A missing path is the normal case and succeeds.
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Error() : Error::system("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Error(fmt::format("refusing to remove non-socket path {}", path));
  }
  if (::unlink(path.c_str()) != 0) {
    return Error::system("remove", path, errno);
  }
  return {};
}

Result<base::UniqueFd> listenUnix(const std::string& path) {
  auto failure = [&path](std::string_view step, int err) {
    return base::fail(Error::fromErrno(
        err, fmt::format("listen unix {}: {}: {}", path, step, base::errnoText(err))));
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which the zeroed address supplies. A longer path is
  // refused rather than cut, as cutting would bind a different file.
  if (path.size() >= sizeof address.sun_path) {
    return failure("bind", EINVAL);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return failure("socket", errno);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failure("bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    // bind has created the file by now and no SocketFileRemover exists yet, so it is removed here.
    // errno is saved first because unlink may overwrite it.
    const int err = errno;
    ::unlink(path.c_str());
    return failure("listen", err);
  }
  return fd;
}

Result<gid_t> lookupGroup(const std::string& name) {
  const std::string prefix = "lookup socket group " + name;
  std::vector<char> buffer(1024);
  group entry{};
  group* found = nullptr;
  int err = 0;
  // ERANGE means the entry did not fit, as with a group of many members; the buffer doubles from
  // 1,024 to 2,048 and so on until it does.
  while ((err = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0) {
    return base::fail(
        Error::wrap(prefix, Error::fromErrno(err, fmt::format("user: lookup groupname {}: {}", name,
                                                              base::errnoText(err)))));
  }
  // An unknown name is not an error to getgrnam_r: it returns 0 and leaves `found` null.
  if (found == nullptr) {
    return base::fail(Error::wrap(prefix, Error("group: unknown group " + name)));
  }
  return found->gr_gid;
}

// Serves on `listener` until stopped or until accepting fails.
Error serve(const Server& server, base::UniqueFd listener, std::stop_token stop) {
  asio::io_context io(1);
  Acceptor acceptor(io);
  error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listener.get(), ec);
  if (ec) {
    return Error(fmt::format("listen unix {}: {}", server.Socket, ec.message()));
  }
  // The acceptor owns the descriptor from here on. Releasing only after assign succeeded means
  // that exactly one of the two closes it.
  listener.release();
  asio::thread_pool workers(kWorkerThreads);
  const Shared shared{
      .server = server,
      .securityPolicy = fmt::format(
          "default-src 'self'; connect-src 'self' {}; style-src 'self'; script-src 'self'; "
          "img-src 'self' data:; frame-ancestors 'self'",
          server.ConnectOrigin),
      .workers = workers};

  // Stays empty when the loop ends by a stop request, which is how the return below tells the two
  // endings apart.
  std::optional<Error> failure;
  asio::co_spawn(io, acceptConnections(acceptor, shared),
                 [&failure, &io](const std::exception_ptr& thrown, Error err) {
                   failure = thrown ? Error("accept loop failed") : std::move(err);
                   io.stop();
                 });
  // May run on the thread that requests the stop, which io.stop() allows. If the stop was
  // requested earlier it runs right here, and io.run() then returns at once.
  std::stop_callback onStop(stop, [&io] { io.stop(); });
  try {
    io.run();
  } catch (const std::exception& e) {
    failure = Error(fmt::format("serve unix {}: {}", server.Socket, e.what()));
  }
  // Handlers already running finish their Manager operation; queued ones are dropped.
  workers.stop();
  // Jobs use an Exchange that lives in a coroutine frame owned by `io`, so they must have ended
  // before the locals are destroyed.
  workers.join();
  return failure ? std::move(*failure) : errServerStopped;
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
    // Static, because `server` keeps the pointer after this call has returned.
    static const base::Logger standardLogger = base::Logger::toStderr();
    server.Logger = &standardLogger;
  }
  if (server.SocketGroup.empty()) {
    server.SocketGroup = "www-data";
  }
  const std::string& path = server.Socket;
  const std::string dir = std::filesystem::path(path).parent_path().native();
  // A bare file name such as "zel.sock" has no parent, so there is nothing to create.
  if (!dir.empty()) {
    if (Error err = base::mkdirAll(dir, 0755)) {
      return err;
    }
  }
  if (Error err = clearSocketPath(path)) {
    return err;
  }
  Result<base::UniqueFd> listener = listenUnix(path);
  if (!listener) {
    return listener.error();
  }
  // Made only once listening has succeeded, so a foreign file that clearSocketPath refused stays
  // in place. From here on each way out, including a failed group lookup or chown, removes the
  // socket.
  const SocketFileRemover remover(path);
  Result<gid_t> gid = lookupGroup(server.SocketGroup);
  if (!gid) {
    return gid.error();
  }
  // A uid of -1 leaves the owner as it is and changes only the group.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
    return Error::wrap("set socket group " + server.SocketGroup,
                       Error::system("chown", path, errno));
  }
  // Only root and the gateway's group may connect: the administrator header is trusted.
  if (::chmod(path.c_str(), 0660) != 0) {
    return Error::system("chmod", path, errno);
  }
  return serve(server, std::move(*listener), std::move(stop));
}

}  // namespace

// Trims and ignores case, so " True " counts; a missing header or any other value, such as "on",
// does not.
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

// Writes the refusal itself, so on false the caller just returns. The method is checked first: a
// GET gets 405 whoever sends it.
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

// Turns exceptions from set-up or serving into an Error. By the time one is caught, the inner
// locals are gone, so the listener is closed and the socket file removed.
Error ListenAndServe(Server& server, std::stop_token stop) {
  try {
    return web::listenAndServe(server, std::move(stop));
  } catch (const std::exception& e) {
    return Error(fmt::format("serve unix {}: {}", server.Socket, e.what()));
  }
}

}  // namespace zel::appliance
