// Serves a backing directory through a FUSE mount that answers like sysfs and procfs. Each
// operation maps its tree path to a backing file, and ruleFor() decides whether the path is an
// attribute and which values it takes. Faults added by the test alter reads and writes on the way,
// and write attempts are logged for takeWrites(). FUSE threads and the test's thread share the
// faults and the log, so both are used under one mutex. Construction mounts the tree and
// destruction unmounts it; hwmon devices are unloaded and reloaded by moving directories in the
// backing tree.
#define FUSE_USE_VERSION 312

#include "tests/support/kernel_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/fd.h"
#include "tests/support/tree.h"

namespace zel::testing {
namespace fs = std::filesystem;

namespace {

// What the kernel allows for one file: plain files outside /sys and /proc take anything; there,
// only the attributes a driver accepts writes for are writable, and only within their range.
struct Rule {
  bool attribute = false;  // below /sys or /proc
  bool writable = true;
  int64_t minimum = std::numeric_limits<int64_t>::min();
  int64_t maximum = std::numeric_limits<int64_t>::max();
  // Read afresh at each write, so a test can move the bound by changing the sibling.
  std::string maximumFile{};  // a sibling whose value is the upper bound
};

// The number N of a name `prefix`N`suffix`, or nullopt for any other name.
std::optional<std::string> numbered(std::string_view name, std::string_view prefix,
                                    std::string_view suffix) {
  // Requiring more than prefix and suffix together keeps the two from overlapping and leaves at
  // least one character for the number: "pwm" is rejected, "pwm1" gives "1".
  if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
      name.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // With prefix "pwm" and no suffix, "pwm1_enable" leaves "1_enable", which fails here, so
  // ruleFor() goes on to its "_enable" rule.
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::string(digits);
}

// Decides by the start of the path and the last name alone, without looking at the file. A name
// below /sys or /proc that matches no rule is read-only.
Rule ruleFor(const std::string& path) {
  if (!path.starts_with("/sys/") && !path.starts_with("/proc/")) {
    return {};
  }
  const std::string name = fs::path(path).filename().string();
  if (numbered(name, "pwm", "")) {
    return {.attribute = true, .minimum = 0, .maximum = 255};
  }
  // The it87 driver knows full speed, manual and automatic.
  if (numbered(name, "pwm", "_enable")) {
    return {.attribute = true, .minimum = 0, .maximum = 2};
  }
  if (auto n = numbered(name, "constraint_", "_power_limit_uw")) {
    // constraint_0_power_limit_uw is bounded by the value in constraint_0_max_power_uw; the rule's
    // own maximum stays as the fallback.
    return {.attribute = true,
            .minimum = 0,
            .maximumFile = fmt::format("constraint_{}_max_power_uw", *n)};
  }
  if (numbered(name, "constraint_", "_time_window_us")) {
    return {.attribute = true, .minimum = 0};
  }
  if (name == "enabled") {
    return {.attribute = true, .minimum = 0, .maximum = 1};
  }
  return {.attribute = true, .writable = false};
}

// A value as the kernel's kstrtoll takes it: digits with an optional sign and one newline.
std::optional<int64_t> parseValue(std::string_view text) {
  // Just one newline is dropped: "12\n" gives 12, while "12\n\n" leaves a character that
  // from_chars does not consume and is rejected.
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  // from_chars takes a minus sign but not a plus.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits: "5x", an empty text and a value beyond 64 bits all
  // give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

enum class FaultKind { Error, Clamp, ChangeAfterWrite, Refuse, Delay, ShortRead };

// One record serves all kinds of fault. `value` is the cap for Clamp, the rejected value for
// Refuse and the value stored in `changed` for ChangeAfterWrite. `nth`, `persistent` and `seen`
// matter for Error alone.
struct Fault {
  FaultKind kind;
  std::string pattern;  // resolved tree path; the last element may be a pattern
  Access access = Access::Read;
  int error = 0;
  int nth = 1;
  bool persistent = true;
  int seen = 0;
  int64_t value = 0;
  std::string changed{};
  std::chrono::milliseconds delay{};

  bool matches(const std::string& path) const {
    // FNM_PATHNAME keeps a wildcard from crossing a slash, so "pwm*" covers names in one directory
    // and nothing below it.
    return ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0;
  }
};

// What unloadHwmon() leaves for reloadHwmon() to put the device back.
struct Unloaded {
  fs::path deviceParent;  // the device's hwmon directory in the backing tree
  int number;
  fs::path stash;
};

// Gives 3 for "hwmon3" and -1 for a name without a plain number, which lets reloadHwmon() take a
// maximum over arbitrary entries.
int hwmonNumber(const std::string& name) {
  int number = -1;
  if (name.starts_with("hwmon")) {
    auto [end, ec] = std::from_chars(name.data() + 5, name.data() + name.size(), number);
    if (ec != std::errc() || end != name.data() + name.size()) {
      return -1;
    }
  }
  return number;
}

// Compares this process's mount namespace with that of process 1. If either cannot be examined the
// answer is false, and mount() then makes a new namespace.
bool inPrivateMountNamespace() {
  struct stat self {};
  struct stat init {};
  return ::stat("/proc/self/ns/mnt", &self) == 0 && ::stat("/proc/1/ns/mnt", &init) == 0 &&
         self.st_ino != init.st_ino;
}

}  // namespace

// An empty string means both checks passed; otherwise it is the reason, fit for a skip message.
// Mounting can still fail later, and then throws.
std::string kernelTreeUnavailable() {
  if (::geteuid() != 0) {
    return "mounting the kernel tree needs root";
  }
  base::UniqueFd fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!fd) {
    return fmt::format("/dev/fuse cannot be opened: {}", std::strerror(errno));
  }
  return {};
}

class KernelTree::Impl {
 public:
  // The canonical path is absolute and free of links, so paths resolved later can be made relative
  // to it. `builder_` is declared after `backing_` and so sees the finished path.
  Impl(fs::path backing, fs::path mountPoint)
      : backing_(fs::canonical(backing)), mount_(std::move(mountPoint)), builder_(backing_) {}

  fs::path backing_;
  fs::path mount_;
  TreeBuilder builder_;  // stores values whole, so a reader never sees half of one
  // Device number of the mount, which names its directory under /sys/fs/fuse/connections when
  // unmount() has to abort it.
  dev_t device_ = 0;
  fuse* fuse_ = nullptr;
  fuse_loop_config* loopConfig_ = nullptr;
  std::thread loop_;

  // Guards the faults, the write log, the unloaded devices and the stash counter.
  std::mutex mu_;
  std::vector<Fault> faults_;
  std::vector<KernelWrite> writes_;
  std::vector<Unloaded> unloaded_;
  int stashes_ = 0;

  // Valid only inside a FUSE operation, where the context belongs to the request being served.
  static Impl& self() { return *static_cast<Impl*>(fuse_get_context()->private_data); }

  // The leading slash must go: joining an absolute path would replace `backing_` instead of
  // extending it.
  fs::path real(const char* path) const { return backing_ / fs::path(path).relative_path(); }

  // A tree path with its links resolved, keeping a last element that may be a pattern.
  std::string resolve(std::string_view treePath) const {
    const fs::path relative = fs::path(treePath).relative_path();
    // Operations receive paths whose links the kernel has already followed, so a fault given
    // through /sys/class must be stored under the device's real directory to match. Only the
    // parent is resolved, and it must exist, else this throws.
    const fs::path dir = fs::canonical(backing_ / relative.parent_path());
    return "/" + (dir / relative.filename()).lexically_relative(backing_).string();
  }

  void add(Fault fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
  }

  // The error an access meets, counting it toward every matching error fault. `mu_` held.
  int errorFor(const std::string& path, Access access) {
    int error = 0;
    for (Fault& fault : faults_) {
      if (fault.kind != FaultKind::Error || fault.access != access || !fault.matches(path)) {
        continue;
      }
      ++fault.seen;
      // With nth 2, the first access passes and the second fails; later ones fail too if
      // persistent. The loop runs on after an error is found so that the other matching faults
      // still count this access.
      if (error == 0 && (fault.seen == fault.nth || (fault.persistent && fault.seen > fault.nth))) {
        error = fault.error;
      }
    }
    return error;
  }

  // Visits matching faults in the order they were added. The caller holds `mu_`.
  template <typename Visit>
  void each(FaultKind kind, const std::string& path, Visit visit) {
    for (Fault& fault : faults_) {
      if (fault.kind == kind && fault.matches(path)) {
        visit(fault);
      }
    }
  }

  // A file that is missing or holds no number gives nullopt, so the caller can fall back.
  std::optional<int64_t> storedValue(const fs::path& file) const {
    try {
      return parseValue(builder_.readFile(file.lexically_relative(backing_).string()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void store(const std::string& treePath, int64_t value) {
    builder_.writeFile(treePath, fmt::format("{}\n", value));
  }

  // The order matters: an injected error comes first, then parsing, range, refusal, clamping and
  // storing. Every outcome is logged with the text as the writer sent it, so a clamp never shows
  // in the log.
  int writeAttribute(const std::string& path, const Rule& rule, std::string_view text) {
    std::lock_guard lock(mu_);
    auto record = [&](int error) {
      writes_.push_back({.path = path, .value = std::string(text), .error = error});
      // FUSE expects the byte count on success and a negated errno on failure.
      return error == 0 ? static_cast<int>(text.size()) : -error;
    };
    if (int error = errorFor(path, Access::Write)) {
      return record(error);
    }
    std::optional<int64_t> value = parseValue(text);
    if (!value) {
      return record(EINVAL);
    }
    int64_t maximum = rule.maximum;
    if (!rule.maximumFile.empty()) {
      maximum =
          storedValue(backing_ / fs::path(path).relative_path().parent_path() / rule.maximumFile)
              .value_or(maximum);
    }
    if (*value < rule.minimum || *value > maximum) {
      return record(EINVAL);
    }
    int refused = 0;
    each(FaultKind::Refuse, path, [&](const Fault& fault) {
      // Compared before clamping, so it is the value the writer asked for that is refused.
      if (fault.value == *value) {
        refused = fault.error;
      }
    });
    if (refused != 0) {
      return record(refused);
    }
    // With a cap of 150, writing 200 stores 150 and still reports success; the writer finds out
    // only by reading back. Of several caps the lowest wins.
    each(FaultKind::Clamp, path,
         [&](const Fault& fault) { value = std::min(*value, fault.value); });
    try {
      store(path, *value);
      each(FaultKind::ChangeAfterWrite, path,
           [&](const Fault& fault) { store(fault.changed, fault.value); });
    } catch (const std::exception&) {
      return record(EIO);
    }
    return record(0);
  }

  // --- the file system's operations ---

  static void* init(fuse_conn_info*, fuse_config* cfg) {
    // Nothing cached: every lookup, attribute and read asks again, as sysfs answers afresh.
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    // What is returned here becomes the private data of later operations, so self() depends on it.
    return fuse_get_context()->private_data;
  }

  static int getattr(const char* path, struct stat* st, fuse_file_info*) {
    // lstat, so that a link shows as a link and the kernel follows it through readlink().
    if (::lstat(self().real(path).c_str(), st) != 0) {
      return -errno;
    }
    const Rule rule = ruleFor(path);
    if (rule.attribute && S_ISREG(st->st_mode)) {
      // The mode comes from the rule, whatever permissions the backing file has.
      st->st_mode = S_IFREG | (rule.writable ? 0644 : 0444);
    }
    return 0;
  }

  static int readlink(const char* path, char* buf, size_t size) {
    // One byte is kept back for the terminating zero, since FUSE takes the target as a C string
    // and not by length.
    const ssize_t n = ::readlink(self().real(path).c_str(), buf, size - 1);
    if (n < 0) {
      return -errno;
    }
    buf[n] = '\0';
    return 0;
  }

  static int readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                     fuse_readdir_flags) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(self().real(path).c_str()), ::closedir);
    if (!dir) {
      return -errno;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      if (fill(buf, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
        break;
      }
    }
    return 0;
  }

  // Keeps no descriptor: it checks that the file exists and may be written, and read() and write()
  // open the backing file by path each time.
  static int open(const char* path, fuse_file_info* fi) {
    struct stat st {};
    if (::lstat(self().real(path).c_str(), &st) != 0) {
      return -errno;
    }
    const Rule rule = ruleFor(path);
    // kernfs refuses to open an attribute without a store method for writing, whoever asks.
    if ((fi->flags & O_ACCMODE) != O_RDONLY && !rule.writable) {
      Impl& tree = self();
      std::lock_guard lock(tree.mu_);
      // The value is empty because the attempt ended before any text was sent.
      tree.writes_.push_back({.path = path, .value = {}, .error = EACCES});
      return -EACCES;
    }
    fi->direct_io = 1;
    return 0;
  }

  static int create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (ruleFor(path).attribute) {
      return -EACCES;  // no file comes into being in sysfs by writing to it
    }
    base::UniqueFd fd(::open(self().real(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode));
    if (!fd) {
      return -errno;
    }
    fi->direct_io = 1;
    return 0;
  }

  static int truncate(const char* path, off_t size, fuse_file_info*) {
    if (ruleFor(path).attribute) {
      // Success without touching the file: a writer that opens with O_TRUNC leaves the old value
      // readable until its write arrives.
      return 0;  // an attribute's store replaces the value anyway
    }
    return ::truncate(self().real(path).c_str(), size) == 0 ? 0 : -errno;
  }

  static int read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
    Impl& tree = self();
    const std::string name = path;
    const bool attribute = ruleFor(name).attribute;
    std::chrono::milliseconds delay{};
    {
      std::lock_guard lock(tree.mu_);
      // An attribute is read from its start; a device is read at any position.
      if (!attribute || offset == 0) {
        // Reading "200\n" usually takes a second read at offset 4 to find the end. Counting
        // attributes only at offset 0 keeps that from using up an nth fault.
        if (int error = tree.errorFor(name, Access::Read)) {
          return -error;
        }
      }
      bool shortRead = false;
      tree.each(FaultKind::ShortRead, name, [&](const Fault&) { shortRead = true; });
      if (shortRead) {
        // Zero bytes looks like the end of the file.
        return 0;
      }
      tree.each(FaultKind::Delay, name, [&](const Fault& fault) { delay = fault.delay; });
    }
    if (delay.count() > 0) {
      // Slept outside the lock, so other accesses go on meanwhile. The file is opened afterwards,
      // so the reader gets the value as it stands after the wait.
      std::this_thread::sleep_for(delay);  // a driver waiting on its hardware
    }
    base::UniqueFd fd(::open(tree.real(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      return -errno;
    }
    const ssize_t n = ::pread(fd.get(), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  }

  static int write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
    Impl& tree = self();
    const std::string name = path;
    const Rule rule = ruleFor(name);
    if (rule.attribute) {
      if (!rule.writable) {
        return -EACCES;
      }
      // The offset is ignored: each write call is taken as one whole value.
      return tree.writeAttribute(name, rule, std::string_view(buf, size));
    }
    std::lock_guard lock(tree.mu_);
    // Device writes are logged by size and position, such as "1 byte(s) at 16", not by content.
    const std::string what = fmt::format("{} byte(s) at {}", size, offset);
    if (int error = tree.errorFor(name, Access::Write)) {
      tree.writes_.push_back({.path = name, .value = what, .error = error});
      return -error;
    }
    base::UniqueFd fd(::open(tree.real(path).c_str(), O_WRONLY | O_CLOEXEC));
    const ssize_t n = fd ? ::pwrite(fd.get(), buf, size, offset) : -1;
    // Saved at once, because the logging below may change errno.
    const int error = n < 0 ? errno : 0;
    tree.writes_.push_back({.path = name, .value = what, .error = error});
    return n < 0 ? -error : static_cast<int>(n);
  }

  // Operations left unset are refused by libfuse, so directories cannot be made or files removed
  // through the mount; such changes go to the backing tree.
  static fuse_operations operations() {
    fuse_operations ops{};
    ops.init = init;
    ops.getattr = getattr;
    ops.readlink = readlink;
    ops.readdir = readdir;
    ops.open = open;
    ops.create = create;
    ops.truncate = truncate;
    ops.read = read;
    ops.write = write;
    return ops;
  }

  void mount() {
    // A later tree in the same process finds the namespace already private and reuses it.
    // MS_PRIVATE is needed as well, since a new namespace may still share mount events with the
    // old one.
    if (!inPrivateMountNamespace()) {
      // Private, so that a test that dies takes its mount with it and the host never sees it.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "private mount namespace");
      }
    }
    fs::create_directories(mount_);
    const std::string program = "zel-kernel-tree";
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_operations ops = operations();
    fuse_ = fuse_new(&args, &ops, sizeof(ops), this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) {
      throw std::runtime_error("fuse_new failed");
    }
    if (fuse_mount(fuse_, mount_.c_str()) != 0) {
      // Cleaned up here because a constructor that throws gets no destructor call.
      fuse_destroy(fuse_);
      fuse_ = nullptr;
      throw std::runtime_error(fmt::format("the kernel refused to mount {}", mount_.native()));
    }
    loopConfig_ = fuse_loop_cfg_create();
    // Must run before the stat below, which is itself answered by this loop and would otherwise
    // wait forever.
    loop_ = std::thread([this] { fuse_loop_mt(fuse_, loopConfig_); });
    struct stat st {};
    if (::stat(mount_.c_str(), &st) == 0) {
      device_ = st.st_dev;
    }
  }

  void unmount() {
    if (fuse_ == nullptr) {
      return;
    }
    // Unmounting ends the session, which ends the loop; a mount still in use is cut off first.
    if (::umount2(mount_.c_str(), 0) != 0) {
      const fs::path abort = fmt::format("/sys/fs/fuse/connections/{}/abort", device_);
      // The control file system may not be mounted in this namespace.
      if (!fs::exists(abort)) {
        ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
      }
      base::UniqueFd fd(::open(abort.c_str(), O_WRONLY | O_CLOEXEC));
      if (fd) {
        [[maybe_unused]] ssize_t ignored = ::write(fd.get(), "1", 1);
      }
      ::umount2(mount_.c_str(), MNT_DETACH);
    }
    if (loop_.joinable()) {
      // The loop's threads use both `fuse_` and its configuration, so they must have ended before
      // either is destroyed.
      loop_.join();
    }
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    fuse_loop_cfg_destroy(loopConfig_);
  }
};

KernelTree::KernelTree(fs::path backing, fs::path mountPoint)
    : impl_(std::make_unique<Impl>(std::move(backing), std::move(mountPoint))) {
  impl_->mount();
}

KernelTree::~KernelTree() {
  impl_->unmount();
}

const fs::path& KernelTree::mountPoint() const {
  return impl_->mount_;
}

// Accesses count from the moment the fault is added. The path is resolved now, so its directory
// must already exist.
void KernelTree::failAccess(std::string_view attribute, Access access, int error, int nth,
                            bool persistent) {
  impl_->add({.kind = FaultKind::Error,
              .pattern = impl_->resolve(attribute),
              .access = access,
              .error = error,
              .nth = nth,
              .persistent = persistent});
}

void KernelTree::clampWrites(std::string_view attribute, int64_t maximum) {
  impl_->add({.kind = FaultKind::Clamp, .pattern = impl_->resolve(attribute), .value = maximum});
}

// `written` may end in a pattern, but `changed` is used as a literal path to store to.
void KernelTree::changeAfterWrite(std::string_view written, std::string_view changed,
                                  int64_t value) {
  impl_->add({.kind = FaultKind::ChangeAfterWrite,
              .pattern = impl_->resolve(written),
              .value = value,
              .changed = impl_->resolve(changed)});
}

void KernelTree::refuseValue(std::string_view attribute, int64_t value, int error) {
  impl_->add({.kind = FaultKind::Refuse,
              .pattern = impl_->resolve(attribute),
              .error = error,
              .value = value});
}

void KernelTree::delayReads(std::string_view attribute, std::chrono::milliseconds delay) {
  impl_->add({.kind = FaultKind::Delay, .pattern = impl_->resolve(attribute), .delay = delay});
}

void KernelTree::shortReads(std::string_view attribute) {
  impl_->add({.kind = FaultKind::ShortRead, .pattern = impl_->resolve(attribute)});
}

// Access counts go with the faults; the write log and unloaded devices stay.
void KernelTree::clearFaults() {
  std::lock_guard lock(impl_->mu_);
  impl_->faults_.clear();
}

// Empties the log as it returns it, so each call shows the writes since the one before.
std::vector<KernelWrite> KernelTree::takeWrites() {
  std::lock_guard lock(impl_->mu_);
  return std::exchange(impl_->writes_, {});
}

void KernelTree::unloadHwmon(std::string_view classPath) {
  std::lock_guard lock(impl_->mu_);
  const fs::path link = impl_->backing_ / fs::path(classPath).relative_path();
  // Resolved before anything moves, while the class link still leads to the device.
  const fs::path device = fs::canonical(link);
  // A sibling of the backing directory, such as "tree.unloaded-1": outside the mounted tree, yet
  // close enough for a plain rename.
  const fs::path stash = fmt::format("{}.unloaded-{}", impl_->backing_.native(), ++impl_->stashes_);
  fs::rename(device, stash);
  fs::remove(link);
  impl_->unloaded_.push_back({.deviceParent = device.parent_path(),
                              .number = hwmonNumber(device.filename().string()),
                              .stash = stash});
}

std::string KernelTree::reloadHwmon() {
  std::lock_guard lock(impl_->mu_);
  if (impl_->unloaded_.empty()) {
    throw std::logic_error("no hwmon device was unloaded");
  }
  // The device unloaded last comes back first.
  const Unloaded device = impl_->unloaded_.back();
  impl_->unloaded_.pop_back();
  const fs::path classDir = impl_->backing_ / "sys/class/hwmon";
  // The new number is one above both the old number and the highest present: hwmon3 returns as
  // hwmon4, or as hwmon6 if hwmon5 exists. Faults resolved under the old directory no longer
  // match.
  int number = device.number;
  for (const auto& entry : fs::directory_iterator(classDir)) {
    number = std::max(number, hwmonNumber(entry.path().filename().string()));
  }
  const std::string name = fmt::format("hwmon{}", number + 1);
  fs::rename(device.stash, device.deviceParent / name);
  // A relative link leads to the device both in the backing tree and through the mount.
  fs::create_directory_symlink((device.deviceParent / name).lexically_relative(classDir),
                               classDir / name);
  return "/sys/class/hwmon/" + name;
}

}  // namespace zel::testing
