// The request target from the connection to the static file handler: origin and absolute form,
// percent-decoding, the gateway's base path, then the file lookup. Whatever the target, nothing
// outside the web root is ever served. The web root is a small tree made once per process, with
// links out of it and a sibling directory whose name extends the root's.
#include "internal/appliance/server/http.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"

namespace {

namespace fs = std::filesystem;
namespace web = zel::appliance::web;
using zel::fuzz::require;

constexpr std::string_view kBasePath = "/app/zel-module";
constexpr std::string_view kInside = "inside:";
constexpr std::string_view kOutside = "outside";

class WebRootFixture {
 public:
  WebRootFixture() {
    std::string pattern = (fs::temp_directory_path() / "zel-fuzz-web.XXXXXX").native();
    require(::mkdtemp(pattern.data()) != nullptr, "the fixture directory can be made");
    base_ = pattern;
    root_ = base_ / "www";
    for (const char* dir : {"www/sub", "www/empty", "www/a dir", "www/leaky", "www-x"}) {
      fs::create_directories(base_ / dir);
    }
    for (const char* file :
         {"www/index.html", "www/app.js", "www/a b.css", "www/sub/index.html", "www/sub/page.txt",
          "www/%41.txt", "www/IMG.PNG", "www/data.bin", "www/a dir/index.html"}) {
      std::ofstream(base_ / file) << kInside << file;
    }
    for (const char* file : {"secret.txt", "www-x/index.html", "www-x/secret.txt"}) {
      std::ofstream(base_ / file) << kOutside;
    }
    fs::create_symlink("../secret.txt", root_ / "up");
    fs::create_symlink("..", root_ / "parent");
    fs::create_symlink("../www-x/secret.txt", root_ / "sibling");
    fs::create_symlink("../www-x", root_ / "sibling-dir");
    fs::create_symlink("sub/page.txt", root_ / "inner");
    fs::create_symlink("../../secret.txt", root_ / "leaky" / "index.html");
    require(::mkfifo((root_ / "pipe").c_str(), 0600) == 0, "the fixture's FIFO can be made");
  }
  WebRootFixture(const WebRootFixture&) = delete;
  WebRootFixture& operator=(const WebRootFixture&) = delete;
  ~WebRootFixture() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  [[nodiscard]] std::string root() const { return root_.native(); }

 private:
  fs::path base_;
  fs::path root_;
};

const WebRootFixture& fixture() {
  static const WebRootFixture made;
  return made;
}

bool isControlOrSpace(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
}

std::string percentEncoded(std::string_view path) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

void checkDecoding(std::string_view target, const web::Target& routed) {
  if (!target.starts_with('/')) {
    return;
  }
  // Routing looks at the path and query alone, whatever authority an absolute form names.
  const auto absolute = web::routedTarget("http://nas.local:8080" + std::string(target), kBasePath);
  require(absolute && absolute->path == routed.path && absolute->rawQuery == routed.rawQuery,
          "the absolute form routes as the origin form does");
  if (target.find_first_of("%?") == std::string_view::npos && !target.starts_with(kBasePath)) {
    require(routed.path == target, "a target without escapes is its own path");
  }
  // Escaping every byte of the decoded path decodes back to it.
  const auto reencoded = web::routedTarget("/" + percentEncoded(routed.path), "");
  require(reencoded && reencoded->path == "/" + routed.path, "percent-decoding inverts encoding");
}

void checkAnswer(const web::Target& routed) {
  web::Response response;
  web::answerFile(fixture().root(), routed.path, routed.rawQuery, response);
  switch (response.result()) {
    case web::http::status::ok:
      require(response.body().starts_with(kInside), "only files below the web root are served");
      break;
    case web::http::status::moved_permanently: {
      const std::string_view location = response[web::http::field::location];
      require(!location.empty() && !location.starts_with('/') && !location.starts_with('?'),
              "a redirect stays relative to the page");
      require(std::ranges::none_of(location, isControlOrSpace),
              "a decoded path never breaks out of the redirect's header");
      if (!routed.rawQuery.empty()) {
        require(location.ends_with("?" + routed.rawQuery), "a redirect keeps the query");
      }
      break;
    }
    case web::http::status::not_found:
      break;
    default:
      require(false, "a lookup answers with a file, a redirect or not found");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  // The HTTP parser refuses a request line whose target holds a space or a control character.
  if (std::ranges::any_of(target, isControlOrSpace)) {
    return 0;
  }
  const std::optional<web::Target> routed = web::routedTarget(target, kBasePath);
  if (!routed) {
    return 0;
  }
  checkDecoding(target, *routed);
  checkAnswer(*routed);
  return 0;
}
