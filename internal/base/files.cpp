#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/strings.h"

namespace zel::base {
namespace {

// Lookups below a root that races with renames elsewhere are retried this often.
constexpr int kOpenat2Attempts = 64;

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
              const FileAccess& files, std::vector<std::string>& out) {
  if (elements.empty()) {
    out.push_back(dir);
    return;
  }
  std::string prefix = dir == "/" ? "/" : dir + "/";
  if (!hasWildcard(elements.front())) {
    // A run of literal elements costs one lstat, not one per element.
    size_t literal = 0;
    while (literal < elements.size() && !hasWildcard(elements[literal])) {
      prefix += elements[literal];
      prefix += '/';
      ++literal;
    }
    prefix.pop_back();
    // Only a final literal run needs its own check; a directory read below fails by itself.
    if (literal < elements.size() || files.lstat(prefix)) {
      globInto(prefix, elements.subspan(literal), files, out);
    }
    return;
  }
  auto names = files.readDir(dir);
  if (!names) {
    return;
  }
  const std::string pattern(elements.front());
  std::vector<std::string> matched;
  for (std::string& name : *names) {
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
      matched.push_back(std::move(name));
    }
  }
  std::ranges::sort(matched);
  for (const std::string& name : matched) {
    globInto(prefix + name, elements.subspan(1), files, out);
  }
}

int64_t nanosOf(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileInfo infoOf(const struct stat& st) {
  return {.type = st.st_mode & S_IFMT,
          .device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .modifiedNanos = nanosOf(st.st_mtim),
          .changedNanos = nanosOf(st.st_ctim)};
}

// The path a descriptor stands for, as the kernel names it.
Result<std::string> pathOfFd(int fd, const std::string& forPath) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
    return fail(Error::system("readlink", forPath, n < 0 ? errno : ENAMETOOLONG));
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Puts the elements of `path` before those still to walk (`todo` holds the next one last). A
// trailing slash asks for a directory, as a final "." does.
void prependElements(std::vector<std::string>& todo, std::string_view path) {
  if (path.ends_with('/')) {
    todo.emplace_back(".");
  }
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > start) {
      todo.emplace_back(path.substr(start, end - start));
    }
    end = start == 0 ? 0 : start - 1;
  }
}

// What openat2 with RESOLVE_IN_ROOT answers for the relative path `inside`, walked one element
// at a time for kernels and sandboxes without it. ".." goes back to the directory the walk came
// from instead of being looked up, so a directory renamed away meanwhile cannot lead out of the
// root. Failures are the errno the kernel would give.
std::expected<UniqueFd, int> openInRoot(int rootFd, std::string_view inside) {
  // The kernel's bound on link expansions in one lookup.
  constexpr int kMaxLinks = 40;
  std::vector<std::string> todo;
  prependElements(todo, inside);
  std::vector<UniqueFd> walked;  // the directories from the root down, innermost last
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") {
      continue;
    }
    if (name == "..") {
      if (!walked.empty()) {
        walked.pop_back();
      }
      continue;
    }
    const int dir = walked.empty() ? rootFd : walked.back().get();
    UniqueFd next(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      return std::unexpected(errno);
    }
    struct stat st {};
    if (::fstatat(next.get(), "", &st, AT_EMPTY_PATH) != 0) {
      return std::unexpected(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        return std::unexpected(ELOOP);
      }
      std::array<char, PATH_MAX> target{};
      const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n < 0) {
        return std::unexpected(errno);
      }
      if (static_cast<size_t>(n) >= target.size()) {
        return std::unexpected(ENAMETOOLONG);
      }
      if (n == 0) {
        return std::unexpected(ENOENT);
      }
      if (target[0] == '/') {
        walked.clear();
      }
      prependElements(todo, std::string_view(target.data(), static_cast<size_t>(n)));
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode)) {
      return std::unexpected(ENOTDIR);
    }
    walked.push_back(std::move(next));
  }
  if (!walked.empty()) {
    return std::move(walked.back());
  }
  UniqueFd top(::openat(rootFd, ".", O_PATH | O_CLOEXEC));
  if (!top) {
    return std::unexpected(errno);
  }
  return top;
}

// Non-blocking, so a FIFO in place of an attribute cannot hold the caller; it is refused
// below anyway.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The content of a file just opened as `path` (an invalid `fd`: the open failed, errno set).
Result<std::string> readOpened(const UniqueFd& fd, const std::string& path) {
  if (!fd) {
    return fail(Error::system("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(Error::system("read", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return fail(Error::system("read", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(Error(fmt::format("read {}: not a regular file", path)));
  }
  // Sysfs attributes claim a page and hold a few bytes; files on disk hold what they claim.
  std::string content(
      std::clamp<size_t>(static_cast<size_t>(st.st_size) + 1, 4096, kMaxFileBytes + 1), '\0');
  size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > kMaxFileBytes) {
        return fail(Error(fmt::format("read {}: larger than {} bytes", path, kMaxFileBytes)));
      }
      content.resize(std::min(content.size() * 2, kMaxFileBytes + 1));
    }
    const size_t want = content.size() - used;
    const ssize_t n = ::read(fd.get(), content.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(Error::system("read", path, errno));
    }
    used += static_cast<size_t>(n);
    // Proc files claim no size and may come in pieces, sysfs claims a page: both are read
    // to the end. A file on disk ends where its size says, which saves the final read.
    const bool wholeOnDisk = st.st_size > 0 && used == static_cast<size_t>(st.st_size);
    if (n == 0 || wholeOnDisk) {
      content.resize(used);
      return content;
    }
  }
}

class OsFiles final : public FileAccess {
 public:
  OsFiles() noexcept = default;
  // Stands in for a kernel or sandbox that refuses openat2 with `openat2Refusal` (an errno).
  explicit OsFiles(int openat2Refusal) noexcept : openat2Refusal_(openat2Refusal) {}

  Result<std::string> readFile(const std::string& path) const override {
    return readOpened(UniqueFd(::open(path.c_str(), kReadFlags)), path);
  }

  Result<std::string> readFileIn(const HeldDir& dir, std::string_view name) const override {
    const std::string path = dir.pathOf(name);
    if (dir.fd() < 0) {
      return readFile(path);
    }
    return readOpened(UniqueFd(::openat(dir.fd(), std::string(name).c_str(), kReadFlags)), path);
  }

  Error writeFile(const std::string& path, std::string_view data) const override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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

  Error replaceFile(const std::string& path, std::string_view data, mode_t mode) const override {
    return writeFileAtomic(path, data, mode);
  }

  Result<std::vector<std::string>> readDir(const std::string& dir) const override {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) {
      return fail(Error::system("open", dir, errno));
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(handle.get())) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        names.emplace_back(name);
      }
    }
    if (errno != 0) {
      return fail(Error::system("read", dir, errno));
    }
    return names;
  }

  Result<FileInfo> stat(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return fail(Error::system("stat", path, errno));
    }
    return infoOf(st);
  }

  Result<FileInfo> lstat(const std::string& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return fail(Error::system("lstat", path, errno));
    }
    return infoOf(st);
  }

  Result<std::string> resolveBelow(const std::string& root,
                                   const std::string& path) const override {
    std::string top = root.empty() ? "/" : cleanPath(root);
    const std::string clean = cleanPath(path);
    if (top == "/") {
      UniqueFd fd(::open(clean.c_str(), O_PATH | O_CLOEXEC));
      if (!fd) {
        return fail(Error::system("open", clean, errno));
      }
      return pathOfFd(fd.get(), clean);
    }
    if (clean != top && !clean.starts_with(top + "/")) {
      return fail(Error::system("open", clean, EXDEV));
    }
    UniqueFd rootFd(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) {
      return fail(Error::system("open", top, errno));
    }
    // One lookup relative to the root, links resolved as if it were "/", instead of a
    // readlink per path component.
    const std::string inside = clean == top ? "." : clean.substr(top.size() + 1);
    open_how how{.flags = O_PATH | O_CLOEXEC, .mode = 0, .resolve = RESOLVE_IN_ROOT};
    // The kernel answers EAGAIN when a rename or mount anywhere on the system raced with the
    // lookup; that says nothing about this path, so the lookup is simply repeated.
    UniqueFd fd;
    int err = EAGAIN;
    for (int attempt = 0; attempt < kOpenat2Attempts && err == EAGAIN; ++attempt) {
      fd = UniqueFd(openat2(rootFd.get(), inside.c_str(), how));
      err = fd ? 0 : errno;
    }
    // Seccomp filters refuse openat2 (systemd's with ENOSYS, container runtimes' with EPERM),
    // and old kernels lack it. It is asked again on every call: a refusal costs one system
    // call, and remembering it would be state shared by every thread for no measurable gain.
    // A lookup slow enough (a tree served from user space) can lose every race with renames
    // elsewhere; the walk, which no rename can fail, then answers instead.
    if (err == ENOSYS || err == EPERM || err == EAGAIN) {
      auto walked = openInRoot(rootFd.get(), inside);
      fd = walked ? std::move(*walked) : UniqueFd();
      err = walked ? 0 : walked.error();
    }
    if (!fd) {
      return fail(Error::system("open", clean, err));
    }
    auto topPath = pathOfFd(rootFd.get(), top);
    auto found = pathOfFd(fd.get(), clean);
    if (!topPath || !found) {
      return fail(topPath ? found.error() : topPath.error());
    }
    // Reported in the caller's spelling of the root, which may itself sit behind a link.
    if (*found == *topPath) {
      return top;
    }
    // Only a directory renamed out of the root during the lookup puts the answer elsewhere.
    if (*topPath != "/" && !found->starts_with(*topPath + "/")) {
      return fail(Error::system("open", clean, EXDEV));
    }
    return top + found->substr(topPath->size() == 1 ? 0 : topPath->size());
  }

 private:
  int openat2(int dirFd, const char* path, open_how& how) const {
    if (openat2Refusal_ != 0) {
      errno = openat2Refusal_;
      return -1;
    }
    return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
  }

  int openat2Refusal_ = 0;
};

}  // namespace

const Error errNotDurable("not durable");

std::vector<std::string> globBelow(std::string_view root, std::string_view pattern,
                                   const FileAccess& files) {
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
  globInto(start, elements, files, out);
  return out;
}

HeldDir::HeldDir(std::string path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

std::string HeldDir::pathOf(std::string_view name) const {
  std::string path;
  path.reserve(path_.size() + 1 + name.size());
  path += path_;
  path += '/';
  path += name;
  return path;
}

const FileAccess& osFiles() noexcept {
  static const OsFiles files;
  return files;
}

std::unique_ptr<FileAccess> osFilesRefusingOpenat2(int errnum) {
  return std::make_unique<OsFiles>(errnum);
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

namespace {

Result<std::string> trimmed(Result<std::string> content) {
  if (!content) {
    return fail(content.error());
  }
  return std::string(trimSpace(*content));
}

Result<int64_t> parsedInt(const Result<std::string>& text, std::string_view path) {
  if (!text) {
    return fail(text.error());
  }
  auto value = parseInt64(*text);
  if (!value) {
    return fail(Error::wrap(fmt::format("parse {}", path), value.error()));
  }
  return *value;
}

}  // namespace

Result<std::string> readTrim(const std::string& path, const FileAccess& files) {
  return trimmed(files.readFile(path));
}

Result<std::string> readTrimIn(const HeldDir& dir, std::string_view name, const FileAccess& files) {
  return trimmed(files.readFileIn(dir, name));
}

Result<int64_t> readInt(const std::string& path, const FileAccess& files) {
  return parsedInt(readTrim(path, files), path);
}

Result<int64_t> readIntIn(const HeldDir& dir, std::string_view name, const FileAccess& files) {
  return parsedInt(readTrimIn(dir, name, files), dir.pathOf(name));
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
  std::string tmpl = fmt::format("{}/{}XXXXXX", dir, kTemporaryPrefix);
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    return Error::system("open", fmt::format("{}/{}*", dir, kTemporaryPrefix), errno);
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
    const int err = errno;
    return Error::withCause(fmt::format("rename {} {}: {}", tmpPath, path, errnoText(err)),
                            Error::fromErrno(err));
  }
  cleanup.armed = false;
  if (Error err = fsyncDir(dir)) {
    return Error::withCause(
        fmt::format("{} is saved, but may not survive a power loss: {}", path, err.message()),
        Error::join({errNotDurable, err}));
  }
  return {};
}

bool isTemporaryName(std::string_view name, std::string_view prefix) noexcept {
  constexpr size_t kTemplateLength = 6;
  if (name.size() != prefix.size() + kTemplateLength || !name.starts_with(prefix)) {
    return false;
  }
  return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

namespace {

// The names in the directory open at `dirFd` for which `keep` holds; the descriptor stays open.
template <typename Keep>
Result<std::vector<std::string>> namesIn(int dirFd, Keep keep) {
  UniqueFd listing(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!listing) {
    return fail(Error::fromErrno(errno));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::fdopendir(listing.get()), ::closedir);
  if (!handle) {
    return fail(Error::fromErrno(errno));
  }
  static_cast<void>(listing.release());  // the DIR owns it now
  ::rewinddir(handle.get());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && keep(name)) {
      names.emplace_back(name);
    }
    errno = 0;
  }
  if (errno != 0) {
    return fail(Error::fromErrno(errno));
  }
  return names;
}

// The directory to sweep, or an empty descriptor when there is none.
Result<UniqueFd> openSweptDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd && errno != ENOENT) {
    return fail(Error::system("open", dir, errno));
  }
  return fd;
}

// The directory `dir`, open, and its names of `prefix` and six template characters; nullopt when
// there is no such directory or it cannot be read, which `sweep` then reports.
struct SweepCandidates {
  UniqueFd dir;
  std::vector<std::string> names;
};
std::optional<SweepCandidates> sweepCandidates(const std::string& dir, std::string_view prefix,
                                               Sweep& sweep) {
  auto opened = openSweptDir(dir);
  if (!opened) {
    sweep.failures.push_back(opened.error());
    return std::nullopt;
  }
  if (!*opened) {
    return std::nullopt;
  }
  auto names =
      namesIn(opened->get(), [prefix](std::string_view n) { return isTemporaryName(n, prefix); });
  if (!names) {
    sweep.failures.push_back(Error::system("read", dir, names.error().errnum()));
    return std::nullopt;
  }
  return SweepCandidates{.dir = std::move(*opened), .names = std::move(*names)};
}

}  // namespace

Sweep removeLeftoverTemporaries(const std::string& dir) {
  Sweep sweep;
  auto candidates = sweepCandidates(dir, kTemporaryPrefix, sweep);
  if (!candidates) {
    return sweep;
  }
  const int dirFd = candidates->dir.get();
  const std::vector<std::string>* names = &candidates->names;
  for (const std::string& name : *names) {
    const std::string path = fmt::format("{}/{}", dir, name);
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        sweep.failures.push_back(Error::system("stat", path, errno));
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      continue;
    }
    // unlinkat removes the name only: had it become a link since, its target stays.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      if (errno != ENOENT) {
        sweep.failures.push_back(Error::system("remove", path, errno));
      }
      continue;
    }
    sweep.removed.push_back(path);
  }
  return sweep;
}

Sweep removeLeftoverSocketDirectories(const std::string& dir, std::string_view prefix,
                                      std::string_view socketName) {
  Sweep sweep;
  auto candidates = sweepCandidates(dir, prefix, sweep);
  if (!candidates) {
    return sweep;
  }
  const int dirFd = candidates->dir.get();
  const std::vector<std::string>* names = &candidates->names;
  const std::string socket(socketName);
  for (const std::string& name : *names) {
    const std::string path = fmt::format("{}/{}", dir, name);
    // O_NOFOLLOW: a link of that name is refused here and stays, with its target.
    UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      continue;  // not a directory (or gone): not ours to remove
    }
    struct stat st {};
    if (::fstat(sub.get(), &st) != 0 || st.st_uid != ::geteuid()) {
      continue;
    }
    auto inside = namesIn(sub.get(), [](std::string_view) { return true; });
    if (!inside) {
      sweep.failures.push_back(Error::system("read", path, inside.error().errnum()));
      continue;
    }
    if (inside->size() > 1 || (inside->size() == 1 && inside->front() != socket)) {
      continue;
    }
    if (!inside->empty()) {
      struct stat sst {};
      if (::fstatat(sub.get(), socket.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISSOCK(sst.st_mode)) {
        continue;
      }
      if (::unlinkat(sub.get(), socket.c_str(), 0) != 0 && errno != ENOENT) {
        sweep.failures.push_back(
            Error::system("remove", fmt::format("{}/{}", path, socket), errno));
        continue;
      }
    }
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
      if (errno != ENOENT) {
        sweep.failures.push_back(Error::system("remove", path, errno));
      }
      continue;
    }
    sweep.removed.push_back(path);
  }
  return sweep;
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
