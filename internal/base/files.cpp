#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/strings.h"

namespace zel::base {
namespace {

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::system("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class OsFiles final : public FileAccess {
 public:
  Result<std::string> readFile(const std::string& path) const override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
      return fail(Error::system("open", path, errno));
    }
    std::string content;
    std::array<char, 4096> buf{};
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return fail(Error::system("read", path, errno));
      }
      if (n == 0) {
        return content;
      }
      content.append(buf.data(), static_cast<size_t>(n));
    }
  }

  Error writeFile(const std::string& path, std::string_view data) const override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
      return Error::system("open", path, errno);
    }
    // Sysfs takes the value in one write; a regular file may take it in pieces.
    if (Error err = writeAll(fd.get(), data, path)) {
      return err;
    }
    if (int err = fd.close()) {
      return Error::system("close", path, err);
    }
    return {};
  }
};

std::string parentDir(const std::string& path) {
  std::string clean = cleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return clean.substr(0, slash);
}

Error fsyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return Error::system("open", dir, errno);
  }
  if (::fsync(fd.get()) != 0) {
    return Error::system("sync", dir, errno);
  }
  return {};
}

bool hasWildcard(std::string_view element) {
  return element.find_first_of("*?[") != std::string_view::npos;
}

void globInto(const std::string& dir, std::span<const std::string_view> elements,
              std::vector<std::string>& out) {
  if (elements.empty()) {
    out.push_back(dir);
    return;
  }
  const std::string_view element = elements.front();
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  if (!hasWildcard(element)) {
    std::string next = prefix + std::string(element);
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0) {
      globInto(next, elements.subspan(1), out);
    }
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) {
    return;
  }
  const std::string pattern(element);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (::fnmatch(pattern.c_str(), entry->d_name, 0) == 0) {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    globInto(prefix + name, elements.subspan(1), out);
  }
}

}  // namespace

std::vector<std::string> globBelow(std::string_view root, std::string_view pattern) {
  std::vector<std::string_view> elements;
  for (size_t pos = 0; pos < pattern.size();) {
    size_t slash = pattern.find('/', pos);
    if (slash == std::string_view::npos) {
      slash = pattern.size();
    }
    if (slash > pos) {
      elements.push_back(pattern.substr(pos, slash - pos));
    }
    pos = slash + 1;
  }
  std::vector<std::string> out;
  std::string start = root.empty() ? "/" : cleanPath(root);
  globInto(start, elements, out);
  return out;
}

const FileAccess& osFiles() noexcept {
  static const OsFiles files;
  return files;
}

Result<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&](std::string_view reason) {
    return fail(Error(fmt::format("strconv.ParseInt: parsing \"{}\": {}", text, reason)));
  };
  if (digits.empty()) {
    return syntax("invalid syntax");
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return syntax("invalid syntax");
    }
  }
  // Parse the magnitude as unsigned so that INT64_MIN is accepted.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size() ||
      magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return syntax("value out of range");
  }
  if (negative) {
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  return static_cast<int64_t>(magnitude);
}

Result<std::string> readTrim(const std::string& path, const FileAccess& files) {
  auto content = files.readFile(path);
  if (!content) {
    return fail(content.error());
  }
  return std::string(trimSpace(*content));
}

Result<int64_t> readInt(const std::string& path, const FileAccess& files) {
  auto text = readTrim(path, files);
  if (!text) {
    return fail(text.error());
  }
  auto value = parseInt64(*text);
  if (!value) {
    return fail(Error::wrap("parse " + path, value.error()));
  }
  return *value;
}

Error writeAndVerify(const std::string& path, int64_t value, const FileAccess& files) {
  if (Error err = files.writeFile(path, std::to_string(value))) {
    return err;
  }
  auto got = readInt(path, files);
  if (!got) {
    return got.error();
  }
  if (*got != value) {
    return Error(fmt::format("kernel returned {} instead of {}", *got, value));
  }
  return {};
}

Error mkdirAll(const std::string& dir, mode_t mode) {
  std::string clean = cleanPath(dir);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return Error::system("mkdir", clean, ENOTDIR);
  }
  std::string parent = parentDir(clean);
  if (parent != clean) {
    if (Error err = mkdirAll(parent, mode)) {
      return err;
    }
  }
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::system("mkdir", clean, errno);
  }
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = parentDir(path);
  if (Error err = mkdirAll(dir, 0700)) {
    return err;
  }
  std::string tmpl = dir + "/.zel-module-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    return Error::system("open", dir + "/.zel-module-*", errno);
  }
  const std::string tmpPath(name.data());
  // Whatever fails from here on, the temporary file goes.
  struct Cleanup {
    const std::string& path;
    bool armed = true;
    ~Cleanup() {
      if (armed) {
        ::unlink(path.c_str());
      }
    }
  } cleanup{tmpPath};

  if (::fchmod(fd.get(), mode) != 0) {
    return Error::system("chmod", tmpPath, errno);
  }
  if (Error err = writeAll(fd.get(), data, tmpPath)) {
    return err;
  }
  if (::fsync(fd.get()) != 0) {
    return Error::system("sync", tmpPath, errno);
  }
  if (int err = fd.close()) {
    return Error::system("close", tmpPath, err);
  }
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    return Error(fmt::format("rename {} {}: {}", tmpPath, path, errnoText(err)));
  }
  cleanup.armed = false;
  return fsyncDir(dir);
}

std::string combineError(const std::string& message, const Error& err) {
  if (!err) {
    return message;
  }
  if (message.empty()) {
    return err.message();
  }
  return message + "; " + err.message();
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace zel::base
