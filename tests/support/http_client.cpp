/*
 * Sends HTTP requests over a Unix socket through one curl handle that lives as long as its client.
 * get and post only fill in a request; send turns it into curl options, runs the transfer and
 * returns the response that the two callbacks filled meanwhile. Since the handle is shared by all
 * requests of a client, they must run one after another.
 */
#include "tests/support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace zel::testing {
namespace {

// Folds ASCII letters only, whatever the locale: 'A' is 65 and 'a' is 97, hence the 32.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Line endings are cut only at the back, because curl passes each header line with its CRLF: "
// text/html\r\n" becomes "text/html".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl may deliver a body in several pieces, without a terminating zero, so each is appended by
// length. Returning any other count would make curl abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Interim responses (100 Continue) start the list over: only the final one's headers count.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so "Host: a:80" keeps "a:80" as its value. The blank line
    // that ends the headers has no colon and is skipped.
    headers->emplace_back(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::string socketPath)
    : socketPath_(std::move(socketPath)), curl_(curl_easy_init()) {
  // The destructor doesn't run when a constructor throws, but here there is no handle to free.
  if (curl_ == nullptr) {
    throw std::runtime_error("curl_easy_init failed");
  }
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
}

base::Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  // Options of an earlier request must not leak into this one; the connection cache stays.
  curl_easy_reset(curl);
  HttpResponse response;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::vector<std::string> lines = request.headers;
  // A body goes as JSON, as the page sends it, unless the test names a type (or "Content-Type:"
  // to send none); curl's own default is a form's.
  const bool typed = std::ranges::any_of(lines, [](const std::string& line) {
    // Without a colon, find gives npos and substr takes the whole line.
    return equalFold(std::string_view(line).substr(0, line.find(':')), "Content-Type");
  });
  if (request.body && !typed) {
    lines.emplace_back("Content-Type: application/json");
  }
  for (const std::string& header : lines) {
    // curl copies the string and returns the head of the list. On failure it returns null and
    // leaves the old list alone, which `headers` still owns and frees.
    curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
    if (appended == nullptr) {
      return base::fail(base::Error("curl_slist_append failed"));
    }
    std::ignore = headers.release();  // the list lives on through `appended`
    headers.reset(appended);
  }
  // The host only completes the URL and the Host header; the connection goes to the socket path
  // set below.
  const std::string url = "http://localhost" + request.path;
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  // curl keeps only the pointer, so the list has to outlive curl_easy_perform. The same holds for
  // the body set below.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (request.http10) {
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  }
  // Without NOBODY curl would wait for the body that a HEAD response announces but doesn't carry.
  // A body given with HEAD is not sent.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    // With an explicit size the body may contain zero bytes; otherwise curl would measure it with
    // strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }
  // Replaces only the method word. A PUT with a body is still sent the way curl sends a POST, and
  // a DELETE without one the way it sends a GET.
  if (request.method != "GET" && request.method != "HEAD") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Only transport failures end here: a 404 or 500 is a completed transfer and comes back as a
  // response.
  if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
    return base::fail(
        base::Error(request.method + " " + request.path + ": " + curl_easy_strerror(code)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // curl counts the connections it had to open for this transfer; zero means that a kept one
  // served it.
  long newConnections = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &newConnections);
  response.reusedConnection = newConnections == 0;
  return response;
}

base::Result<HttpResponse> HttpClient::get(std::string path) {
  return send({.method = "GET", .path = std::move(path)});
}

base::Result<HttpResponse> HttpClient::post(std::string path, std::string body,
                                            std::vector<std::string> headers) {
  return send({.method = "POST",
               .path = std::move(path),
               .headers = std::move(headers),
               .body = std::move(body)});
}

}  // namespace zel::testing
