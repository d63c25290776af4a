// The static web interface: files below the web root, and never anything outside it.
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/appliance/server/http.h"
#include "internal/base/fd.h"

namespace zel::appliance::web {
namespace {

// Turns a decoded URL path into a response: a file's bytes, a redirect or a plain-text error. Each
// request enters through serveStaticFile, which runs answerFile on a worker thread. There the path
// is cleaned, resolved through symbolic links and checked against the real root; then a redirect
// settles whether it should end in a slash, or the file is read whole into memory. The success
// status is set only after the last byte has been read, so a failed read can still become a 500.
// Nothing is cached between requests.
constexpr std::string_view kIndexPage = "/index.html";

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Extensions need the leading dot and lower case, because the lookup compares them exactly with a
// lower-cased one. Their order does not matter.
constexpr std::array kContentTypes{
    ContentType{".avif", "image/avif"},
    ContentType{".css", "text/css; charset=utf-8"},
    ContentType{".gif", "image/gif"},
    ContentType{".htm", "text/html; charset=utf-8"},
    ContentType{".html", "text/html; charset=utf-8"},
    ContentType{".ico", "image/vnd.microsoft.icon"},
    ContentType{".jpeg", "image/jpeg"},
    ContentType{".jpg", "image/jpeg"},
    ContentType{".js", "text/javascript; charset=utf-8"},
    ContentType{".json", "application/json"},
    ContentType{".map", "application/json"},
    ContentType{".mjs", "text/javascript; charset=utf-8"},
    ContentType{".pdf", "application/pdf"},
    ContentType{".png", "image/png"},
    ContentType{".svg", "image/svg+xml"},
    ContentType{".txt", "text/plain; charset=utf-8"},
    ContentType{".wasm", "application/wasm"},
    ContentType{".webmanifest", "application/manifest+json"},
    ContentType{".webp", "image/webp"},
    ContentType{".woff", "font/woff"},
    ContentType{".woff2", "font/woff2"},
    ContentType{".xml", "text/xml; charset=utf-8"},
};

// "/img/Logo.PNG" gives ".png" and so "image/png"; an unknown or missing extension falls back to
// plain bytes.
std::string_view contentTypeFor(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "/v1.2/readme" has no
  // extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  std::string extension(name.substr(dot));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (const ContentType& known : kContentTypes) {
    if (known.extension == extension) {
      return known.type;
    }
  }
  return "application/octet-stream";
}

// The last element of a URL path, trailing slashes ignored.
std::string_view baseName(std::string_view path) {
  // Stops at one character so that "/" itself survives; "/docs/a//" gives "a".
  while (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// A decoded path element made safe for a Location header again.
std::string escapePathElement(std::string_view element) {
  // "/", "%", "?" and "#" are left out, as each would change how the Location is parsed: "a b#1"
  // becomes "a%20b%231".
  constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : element) {
    // Unsigned, so that a byte from 0x80 up shifts to an index from 8 to 15 rather than a negative
    // one.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// Relative, so that it stays right behind the gateway's path prefix.
void redirect(Response& response, std::string location, std::string_view rawQuery) {
  if (!rawQuery.empty()) {
    location += '?';
    location += rawQuery;
  }
  response.result(http::status::moved_permanently);
  response.set(http::field::location, location);
}

void plainError(Response& response, http::status status, std::string_view text) {
  response.result(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = text;
}

// Where `name` (a clean absolute URL path) really is below `realRoot`, following symbolic
// links; nothing when it does not exist or resolves to a place outside the root.
std::optional<std::string> resolveInside(const std::string& realRoot, std::string_view name) {
  std::error_code ec;
  // Fails for a path that does not exist, so a missing file ends here too.
  const std::filesystem::path real = std::filesystem::canonical(realRoot + std::string(name), ec);
  if (ec) {
    return std::nullopt;
  }
  const std::string& text = real.native();
  // The prefix alone is not enough: with root "/srv/www", "/srv/www-old/x" also starts with it,
  // and only the separator check rejects it. The index stays in range because a text that starts
  // with the root without equalling it is longer.
  const bool inside =
      text == realRoot ||
      (text.starts_with(realRoot) && (realRoot.ends_with('/') || text[realRoot.size()] == '/'));
  if (!inside) {
    return std::nullopt;
  }
  return text;
}

// A file that cannot be opened counts as notRegular and is answered with 404; only an error while
// reading is failed, answered with 500.
enum class ReadOutcome { ok, notRegular, failed };

// A regular file's contents. Opening never blocks (a FIFO planted in the root stays harmless)
// and never follows a link swapped in after resolution.
ReadOutcome readRegularFile(const std::string& path, std::string& out) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ReadOutcome::notRegular;
  }
  out.clear();
  // Only a size hint: the loop reads until end of file, so a file that changes length meanwhile is
  // still read to its actual end.
  out.reserve(static_cast<size_t>(st.st_size));
  std::array<char, size_t{64} * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n == 0) {
      return ReadOutcome::ok;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ReadOutcome::failed;
    }
    out.append(chunk.data(), static_cast<size_t>(n));
  }
}

}  // namespace

void answerFile(const std::string& webRoot, std::string_view urlPath, std::string_view rawQuery,
                Response& response) {
  std::string path(urlPath);
  if (!path.starts_with('/')) {
    path.insert(0, "/");
  }
  // "/docs/index.html" is sent to "/docs/", whether or not the file exists. The directory branch
  // below serves the index without redirecting, so this cannot loop.
  if (path.ends_with(kIndexPage)) {
    redirect(response, "./", rawQuery);
    return;
  }
  auto notFound = [&response] {
    plainError(response, http::status::not_found, "404 page not found\n");
  };
  // System calls take C strings and would stop at the NUL, looking up a shorter name than the one
  // requested.
  if (path.find('\0') != std::string::npos) {
    notFound();
    return;
  }
  std::error_code ec;
  // resolveInside compares text prefixes, so the root must be canonical as well.
  const std::string realRoot = std::filesystem::canonical(webRoot, ec).native();
  if (ec) {
    notFound();
    return;
  }
  // Rooted, so ".." can never climb above the web root lexically; links are checked below.
  std::string name = base::cleanPath(path);
  std::optional<std::string> real = resolveInside(realRoot, name);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0) {
    notFound();
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // Without the slash, the browser would resolve the page's relative links against the parent
    // directory. "/docs" gets "docs/", which leads to "/docs/".
    if (!path.ends_with('/')) {
      redirect(response, escapePathElement(baseName(path)) + "/", rawQuery);
      return;
    }
    // Avoids "//index.html" for the root. The new name also decides the content type below.
    name = (name == "/" ? "" : name) + std::string(kIndexPage);
    // Resolved again because the index may itself be a link leading outside the root. A directory
    // without an index is a 404, never a listing.
    real = resolveInside(realRoot, name);
    if (!real) {
      notFound();
      return;
    }
  } else if (path.ends_with('/')) {
    // Relative to "/a.txt/", "../a.txt" leads to "/a.txt".
    redirect(response, "../" + escapePathElement(baseName(path)), rawQuery);
    return;
  }
  std::string content;
  switch (readRegularFile(*real, content)) {
    case ReadOutcome::notRegular:
      notFound();
      return;
    case ReadOutcome::failed:
      plainError(response, http::status::internal_server_error, "500 Internal Server Error\n");
      return;
    case ReadOutcome::ok:
      break;
  }
  response.result(http::status::ok);
  // Chosen by the requested name, not the link's target: "app.js" linked to "build.bin" is still
  // served as JavaScript.
  response.set(http::field::content_type, contentTypeFor(name));
  response.body() = std::move(content);
}

// Capturing x by reference works because the coroutine stays suspended until the worker is done,
// and the connection writes the response only after this returns.
asio::awaitable<void> serveStaticFile(Exchange& x) {
  co_await x.offload([&x] { answerFile(x.server.WebRoot, x.path, x.rawQuery, x.response); });
}

}  // namespace zel::appliance::web
