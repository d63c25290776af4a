// A small HTTP client over a Unix socket (libcurl), so tests talk to the service the way an
// independent client does. One client keeps its connection alive between requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace zel::testing {

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";  // sent as is: no dot-segment clean-up
  // "Name: value"; "Name:" removes one curl would add. A body goes as application/json unless
  // a Content-Type is named.
  std::vector<std::string> headers{};
  std::optional<std::string> body{};  // nullopt: no body
  bool http10 = false;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};  // of the final response
  std::string body;
  bool reusedConnection = false;  // answered on a connection an earlier request opened

  // The first value of the header, names compared without regard to case; nullopt if absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(std::string socketPath);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A transport failure (nothing listening, connection reset, time-out) is an error.
  [[nodiscard]] base::Result<HttpResponse> send(const HttpRequest& request);
  [[nodiscard]] base::Result<HttpResponse> get(std::string path);
  [[nodiscard]] base::Result<HttpResponse> post(std::string path, std::string body,
                                                std::vector<std::string> headers = {});

 private:
  std::string socketPath_;
  void* curl_;  // CURL*, kept out of this header
};

}  // namespace zel::testing
