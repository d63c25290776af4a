// Inside the HTTP service: what the connection code, the endpoints and the static file handler
// share. Not for use outside this folder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/appliance/config.h"
#include "internal/appliance/server.h"
#include "internal/base/json.h"

namespace zel::appliance::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

// The most of a request body that a configuration endpoint ever reads.
inline constexpr size_t kConfigBodyLimit = configMaxEncodedBytes;

// The request target split into its percent-decoded path and its raw query.
struct Target {
  std::string path;
  std::string rawQuery;
};

// The origin form ("/path?query") or the absolute form, decoded, with `basePath` removed from
// the front of its path; nothing on a malformed target or a bad escape (server.cpp).
[[nodiscard]] std::optional<Target> routedTarget(std::string_view target,
                                                 std::string_view basePath);

// One request being answered. A handler reads the request and fills `response`, which the
// connection writes once the handler has returned.
class Exchange {
 public:
  Exchange(const Server& owner, const RequestHeader& header, std::string decodedPath,
           std::string query, asio::thread_pool& workers, std::stop_token stop)
      : server(owner),
        request(header),
        path(std::move(decodedPath)),
        rawQuery(std::move(query)),
        workers_(workers),
        stop_(std::move(stop)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  virtual ~Exchange() = default;

  const Server& server;
  const RequestHeader& request;
  const std::string path;      // percent-decoded, the base path removed
  const std::string rawQuery;  // as received, without the "?"
  Response response;

  [[nodiscard]] Manager& manager() const { return *server.manager; }
  [[nodiscard]] std::string_view method() const { return request.method_string(); }
  // Requested when the service stops: work that runs long (a script, a scan) ends with it.
  [[nodiscard]] const std::stop_token& stopToken() const { return stop_; }

  // The body, at most `limit` bytes of it: what lies beyond is never read. A body cut short by
  // the client is returned as far as it arrived.
  [[nodiscard]] virtual asio::awaitable<std::string> readBody(size_t limit) = 0;

  // Runs `work` on a worker thread: the Manager's locks and file access block, and the
  // connections must go on meanwhile.
  template <class Work>
  [[nodiscard]] asio::awaitable<std::invoke_result_t<Work&>> offload(Work work) {
    using Result = std::invoke_result_t<Work&>;
    co_return co_await asio::co_spawn(
        workers_, [&work]() -> asio::awaitable<Result> { co_return work(); }, asio::use_awaitable);
  }

 private:
  asio::thread_pool& workers_;
  std::stop_token stop_;
};

using Handler = asio::awaitable<void> (*)(Exchange&);

// ---- Shared steps of the endpoints (server.cpp) ----

// The gateway's verdict on the signed-in user.
[[nodiscard]] bool isAdmin(const RequestHeader& request);

template <class T>
void writeJSON(Response& response, http::status status, const T& value) {
  response.set(http::field::content_type, "application/json; charset=utf-8");
  response.result(status);
  response.body() = base::json::marshal(value);
  response.body() += '\n';
}

void writeError(Response& response, http::status status, std::string_view message);
void methodNotAllowed(Response& response);

// POST by an administrator; otherwise the answer has been written and the result is false.
[[nodiscard]] bool authorizeConfigRequest(Exchange& x);

// The body, strictly decoded into a fresh `target`.
template <class T>
[[nodiscard]] asio::awaitable<Error> decodeConfigRequest(Exchange& x, T& target) {
  const std::string body = co_await x.readBody(kConfigBodyLimit);
  co_return co_await x.offload([&] {
    target = T{};
    return base::json::decode(body, target, {.strict = true});
  });
}

// ---- The endpoints (api.cpp) ----

[[nodiscard]] asio::awaitable<void> handleStatus(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleDebugReport(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleHistory(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleMetrics(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleConfig(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleGlobalConfig(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleFanConfig(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleGPIOConfig(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleApply(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleRestore(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleSmartCheck(Exchange& x);
[[nodiscard]] asio::awaitable<void> handleScriptTest(Exchange& x);

// ---- The static web interface (files.cpp) ----

// The answer for a decoded path: a file below `webRoot`, a redirect, or an error.
void answerFile(const std::string& webRoot, std::string_view urlPath, std::string_view rawQuery,
                Response& response);
// Everything that is not an API route: files below the web root, nothing outside it.
[[nodiscard]] asio::awaitable<void> serveStaticFile(Exchange& x);

}  // namespace zel::appliance::web
