/*
 * Builds a miniature /sys, /proc, /dev and /etc below a root directory, so that code reading
 * hardware state can be pointed at plain files. Tree paths look absolute, but path() maps them
 * below the root, and the device builders are put together from writeFile and relativeSymlink.
 * Files are replaced whole by rename, except that port bytes are changed in place. portDevice has
 * to run before a port or button is touched, because those calls open an existing /dev/port.
 * TempDir gives a test a directory that disappears with the object.
 */
#include "tests/support/tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "internal/base/fd.h"

namespace zel::testing {
namespace fs = std::filesystem;

namespace {

// Takes the path as a view so that building the arguments cannot disturb errno.
[[noreturn]] void throwSystemError(int error, std::string_view op, std::string_view path) {
  throw std::system_error(error, std::generic_category(), fmt::format("{} {}", op, path));
}

// No flag here creates a file, so a missing one throws. O_CLOEXEC keeps the descriptor out of
// programs the test starts.
base::UniqueFd openFile(const fs::path& path, int flags) {
  base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) {
    throwSystemError(errno, "open", path.native());
  }
  return fd;
}

// write may accept only part of the data: if 4 of 10 bytes are taken, the next round sends the
// remaining 6. An interrupted call wrote nothing and is simply repeated.
void writeAll(const base::UniqueFd& fd, const fs::path& path, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwSystemError(errno, "write", path.native());
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
}

// A tree path as a normalised path relative to the root, refusing to leave the root.
fs::path treeRelative(std::string_view treePath) {
  // Dropping the leading slash matters because joining an absolute path to the root would discard
  // the root. "/sys/./class" becomes "sys/class".
  fs::path relative = fs::path(treePath).relative_path().lexically_normal();
  // Normalising keeps a trailing slash, which shows as an empty file name: "sys/class/" is cut to
  // "sys/class", so that later steps see no empty last component.
  if (!relative.empty() && !relative.has_filename()) {
    relative = relative.parent_path();
  }
  // A path that cancels itself out, such as "sys/..", normalises to "." and means the root.
  if (relative == ".") {
    return {};
  }
  // After normalising, ".." can remain only at the front, so the first component decides:
  // "/sys/../../etc" has become "../etc" and is refused.
  if (!relative.empty() && *relative.begin() == "..") {
    throw std::invalid_argument(fmt::format("tree path {} leaves the root", treePath));
  }
  return relative;
}

// Compares whole components, so "sys/class" is no prefix of "sys/classes". An empty prefix matches
// any path.
bool startsWith(const fs::path& path, const fs::path& prefix) {
  return std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end()).first ==
         prefix.end();
}

// Relative link text as the kernel's sysfs (and udev) compute it: up from the link's directory
// to the nearest directory that also holds the target's parent, then down to the target, so
// the text always ends with the target's own name.
fs::path kernelRelativeTarget(const fs::path& linkDir, const fs::path& target) {
  // Both paths must be normalised and relative to the root. For linkDir "sys/class/hwmon" and
  // target "sys/devices/virtual/hwmon/hwmon0", base climbs from "sys/devices/virtual/hwmon" to
  // "sys", and the text is "../../devices/virtual/hwmon/hwmon0".
  fs::path base = target.parent_path();
  // Ends at the latest when base is empty, which is a prefix of any path.
  while (!startsWith(linkDir, base)) {
    base = base.parent_path();
  }
  fs::path text;
  // Skips the components shared with base and adds one ".." for each one left. A link in
  // "sys/devices/platform/coretemp.0/hwmon/hwmon0" to "sys/devices/platform/coretemp.0" has base
  // "sys/devices/platform", which gives "../../../coretemp.0".
  for (auto it = std::next(linkDir.begin(), std::distance(base.begin(), base.end()));
       it != linkDir.end(); ++it) {
    text /= "..";
  }
  for (auto it = std::next(target.begin(), std::distance(base.begin(), base.end()));
       it != target.end(); ++it) {
    text /= *it;
  }
  return text;
}

// Lines of one processor of an Alder Lake-N part, as the kernel prints them.
std::string cpuinfoEntry(std::string_view modelName, int cpu, int cores) {
  // The placeholders are numbered because values recur: {2} fills both siblings and cpu cores,
  // which makes one thread per core. {3} is twice the processor number, so processor 3 has apicid
  // 6. The empty line at the end separates the entries.
  return fmt::format(
      "processor\t: {0}\n"
      "vendor_id\t: GenuineIntel\n"
      "cpu family\t: 6\n"
      "model\t\t: 190\n"
      "model name\t: {1}\n"
      "stepping\t: 0\n"
      "microcode\t: 0x1c\n"
      "cpu MHz\t\t: 800.000\n"
      "cache size\t: 6144 KB\n"
      "physical id\t: 0\n"
      "siblings\t: {2}\n"
      "core id\t\t: {0}\n"
      "cpu cores\t: {2}\n"
      "apicid\t\t: {3}\n"
      "initial apicid\t: {3}\n"
      "fpu\t\t: yes\n"
      "fpu_exception\t: yes\n"
      "cpuid level\t: 32\n"
      "wp\t\t: yes\n"
      "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 "
      "clflush dts acpi mmx fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm "
      "constant_tsc art arch_perfmon pebs bts rep_good nopl xtopology nonstop_tsc cpuid "
      "aperfmperf tsc_known_freq pni pclmulqdq dtes64 monitor ds_cpl vmx est tm2 ssse3 sdbg fma "
      "cx16 xtpr pdcm sse4_1 sse4_2 x2apic movbe popcnt tsc_deadline_timer aes xsave avx f16c "
      "rdrand lahf_lm abm 3dnowprefetch cpuid_fault epb cat_l2 cdp_l2 ssbd ibrs ibpb stibp "
      "ibrs_enhanced tpr_shadow flexpriority ept vpid ept_ad fsgsbase tsc_adjust bmi1 avx2 smep "
      "bmi2 erms invpcid rdt_a rdseed adx smap clflushopt clwb intel_pt sha_ni xsaveopt xsavec "
      "xgetbv1 xsaves split_lock_detect avx_vnni dtherm ida arat pln pts hwp hwp_notify "
      "hwp_act_window hwp_epp hwp_pkg_req vnmi umip pku ospke waitpkg gfni vaes vpclmulqdq "
      "rdpid movdiri movdir64b fsrm md_clear serialize arch_lbr ibt flush_l1d "
      "arch_capabilities\n"
      "vmx flags\t: vnmi preemption_timer posted_intr invvpid ept_x_only ept_ad ept_1gb "
      "flexpriority apicv tsc_offset vtpr mtf vapic ept vpid unrestricted_guest vapic_reg "
      "vid ple shadow_vmcs ept_mode_based_exec tsc_scaling usr_wait_pause\n"
      "bugs\t\t: spectre_v1 spectre_v2 spec_store_bypass swapgs bhi\n"
      "bogomips\t: 1612.80\n"
      "clflush size\t: 64\n"
      "cache_alignment\t: 64\n"
      "address sizes\t: 39 bits physical, 48 bits virtual\n"
      "power management:\n"
      "\n",
      cpu, modelName, cores, cpu * 2);
}

// Owner access to every directory below `dir`, so that removal can enter them.
void makeRemovable(const fs::path& dir) {
  std::error_code ignored;
  // Access has to be granted before the listing below, which would fail on a locked directory.
  // Errors are ignored, as the removal that follows is only a second try.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (fs::directory_iterator it(dir, ignored), end; it != end; it.increment(ignored)) {
    // Symlinks are not followed, or permissions outside the tree could be changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      makeRemovable(it->path());
    }
  }
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string; afterwards
  // the pattern holds the real name.
  std::string pattern = (fs::temp_directory_path() / "zel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throwSystemError(errno, "mkdtemp", pattern);
  }
  path_ = pattern;
  // Traversable by other users: tests connect to sockets inside it as another group.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

// Leaves the source with an empty path, which tells its destructor that there is nothing to
// remove.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) {
    return;
  }
  // The overloads taking an error code are used because a destructor must not throw. remove_all
  // reports failure as the largest uintmax_t value, hence the cast of -1.
  std::error_code error;
  if (fs::remove_all(path_, error) == static_cast<std::uintmax_t>(-1)) {
    // A test may have locked itself out of a directory on purpose.
    makeRemovable(path_);
    fs::remove_all(path_, error);
  }
}

TreeBuilder::TreeBuilder(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_);
}

fs::path TreeBuilder::path(std::string_view treePath) const {
  return root_ / treeRelative(treePath);
}

void TreeBuilder::writeFile(std::string_view path, std::string_view content) {
  // The parameter hides the method of the same name, so the call needs this->.
  fs::path target = this->path(path);
  fs::create_directories(target.parent_path());
  // Replaced whole through a rename, so a daemon reading the tree never sees half a value.
  std::string temporary = (target.parent_path() / ".tree-XXXXXX").string();
  // The temporary file sits beside its target, because rename can't cross file systems.
  base::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) {
    throwSystemError(errno, "create", temporary);
  }
  try {
    writeAll(fd, temporary, content);
    // mkostemp creates the file with mode 0600; a reader running as another user needs 0644.
    if (::fchmod(fd.get(), 0644) != 0) {
      throwSystemError(errno, "chmod", temporary);
    }
    // Closed before the rename, so that a failure reported only at close keeps the old file in
    // place.
    if (int error = fd.close(); error != 0) {
      throwSystemError(error, "close", temporary);
    }
    // Takes the place of an existing file in one step. A reader that already has the old file open
    // keeps seeing the old content.
    fs::rename(temporary, target);
  } catch (...) {
    // Removes the leftover temporary file with errors ignored, so that the original exception is
    // the one passed on.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

// The target is stored exactly as given and is not mapped below the root, so an absolute one
// points into the real file system; relativeSymlink is for targets inside the tree. An existing
// link of that name makes create_symlink throw.
void TreeBuilder::symlink(std::string_view path, std::string_view target) {
  fs::path link = this->path(path);
  fs::create_directories(link.parent_path());
  fs::create_symlink(fs::path(target), link);
}

void TreeBuilder::relativeSymlink(std::string_view path, std::string_view treeTarget) {
  // Both ends are made relative to the root before they are compared, so the link text doesn't
  // depend on where the root lies.
  fs::path link = treeRelative(path);
  symlink(path, kernelRelativeTarget(link.parent_path(), treeRelative(treeTarget)).string());
}

void TreeBuilder::mkdir(std::string_view path) {
  fs::create_directories(this->path(path));
}

// Takes a whole subtree, and a path that doesn't exist is no error. For a symlink only the link
// goes, not its target.
void TreeBuilder::remove(std::string_view path) {
  fs::remove_all(this->path(path));
}

std::string TreeBuilder::readFile(std::string_view path) const {
  fs::path file = this->path(path);
  base::UniqueFd fd = openFile(file, O_RDONLY);
  std::string content;
  char buffer[4096];
  // Reads until read returns 0 and doesn't rely on a size reported beforehand.
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwSystemError(errno, "read", file.native());
    }
    if (got == 0) {
      return content;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
}

// Gives one more than the highest index in use, without filling gaps: hwmon0 and hwmon4 give 5. If
// the directory is missing or has no match, the result is `first`.
int TreeBuilder::nextIndex(std::string_view dir, std::string_view prefix, int first) const {
  int next = first;
  std::error_code missing;
  for (const fs::directory_entry& entry : fs::directory_iterator(path(dir), missing)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) {
      continue;
    }
    int index = 0;
    const char* end = name.data() + name.size();
    auto [rest, error] = std::from_chars(name.data() + prefix.size(), end, index);
    // The rest of the name must be a number to its end, so "hwmon" and "hwmon1x" don't count.
    if (error == std::errc() && rest == end) {
      next = std::max(next, index + 1);
    }
  }
  return next;
}

void TreeBuilder::cpuinfo(std::string_view modelName, int cores) {
  std::string text;
  for (int cpu = 0; cpu < cores; ++cpu) {
    text += cpuinfoEntry(modelName, cpu, cores);
  }
  writeFile("/proc/cpuinfo", text);
}

void TreeBuilder::raplZone(const RaplZoneSpec& zone) {
  constexpr std::string_view kControlType = "/sys/devices/virtual/powercap/intel-rapl";
  // The control type is set up by the first zone only; making its class link again would throw.
  if (!fs::exists(path(kControlType))) {
    writeFile(fmt::format("{}/enabled", kControlType), "1\n");
    relativeSymlink("/sys/class/powercap/intel-rapl", kControlType);
  }
  // Sub-zones live inside their parent's directory but are linked from the class directory too.
  auto write = [this](const auto& self, const std::string& parent,
                      const RaplZoneSpec& spec) -> void {
    // With parent directory ".../intel-rapl", zone "intel-rapl:0" and sub-zone "intel-rapl:0:0"
    // nest as ".../intel-rapl/intel-rapl:0/intel-rapl:0:0", while their class links lie side by
    // side.
    std::string dir = fmt::format("{}/{}", parent, spec.dir);
    mkdir(dir);
    // An unset name leaves the file out, so a test can present a zone without one. The two
    // optional power values below work the same way.
    if (spec.name) {
      writeFile(dir + "/name", *spec.name + "\n");
    }
    writeFile(dir + "/enabled", "1\n");
    writeFile(dir + "/energy_uj", "123456789\n");
    writeFile(dir + "/max_energy_range_uj", "262143328850\n");
    // The position in the list becomes the number in the file name: the first constraint is
    // constraint_0_, whatever its name.
    for (size_t i = 0; i < spec.constraints.size(); ++i) {
      const ConstraintSpec& constraint = spec.constraints[i];
      std::string prefix = fmt::format("{}/constraint_{}_", dir, i);
      writeFile(prefix + "name", constraint.name + "\n");
      if (constraint.powerLimitUW) {
        writeFile(prefix + "power_limit_uw", fmt::format("{}\n", *constraint.powerLimitUW));
      }
      if (constraint.maxPowerUW) {
        writeFile(prefix + "max_power_uw", fmt::format("{}\n", *constraint.maxPowerUW));
      }
      // The time window follows from the constraint's name; with any other name no such file is
      // written.
      if (constraint.name == "long_term") {
        writeFile(prefix + "time_window_us", "27983872\n");
      } else if (constraint.name == "short_term") {
        writeFile(prefix + "time_window_us", "2440\n");
      }
    }
    relativeSymlink(fmt::format("/sys/class/powercap/{}", spec.dir), dir);
    for (const RaplZoneSpec& subzone : spec.subzones) {
      self(self, dir, subzone);
    }
  };
  // A lambda can't call itself by name, so it is handed to itself as the first argument.
  write(write, std::string(kControlType), zone);
}

// Numbers the new directory after those already linked in /sys/class/hwmon, so the link made at
// the end is what moves the next call on to a new number. An empty devicePath makes a virtual
// sensor without a device link. The returned class path leads through that link, and callers add
// their files there.
std::string TreeBuilder::hwmon(std::string_view devicePath, std::string_view name) {
  std::string hwmonName = fmt::format("hwmon{}", nextIndex("/sys/class/hwmon", "hwmon", 0));
  std::string dir = devicePath.empty() ? fmt::format("/sys/devices/virtual/hwmon/{}", hwmonName)
                                       : fmt::format("{}/hwmon/{}", devicePath, hwmonName);
  writeFile(dir + "/name", fmt::format("{}\n", name));
  if (!devicePath.empty()) {
    relativeSymlink(dir + "/device", devicePath);
  }
  std::string classPath = "/sys/class/hwmon/" + hwmonName;
  relativeSymlink(classPath, dir);
  return classPath;
}

std::string TreeBuilder::coretemp(const CoretempSpec& spec) {
  std::string dir = hwmon("/sys/devices/platform/coretemp.0", "coretemp");
  auto sensor = [&](int index, const std::string& label, int64_t milliC) {
    std::string prefix = fmt::format("{}/temp{}_", dir, index);
    writeFile(prefix + "input", fmt::format("{}\n", milliC));
    writeFile(prefix + "label", label + "\n");
    writeFile(prefix + "crit", "105000\n");
    writeFile(prefix + "crit_alarm", "0\n");
  };
  // temp1 is the package, so core n lands at temp(n + 2): core 0 is temp2 and core 3 is temp5.
  // Values are in thousandths of a degree, so 105000 means 105 °C.
  sensor(1, "Package id 0", spec.packageMilliC);
  for (size_t core = 0; core < spec.coreMilliC.size(); ++core) {
    sensor(static_cast<int>(core) + 2, fmt::format("Core {}", core), spec.coreMilliC[core]);
  }
  return dir;
}

std::string TreeBuilder::it87(const It87Spec& spec) {
  std::string dir = hwmon("/sys/devices/platform/" + spec.device, spec.chip);
  for (const FanChannelSpec& fan : spec.fans) {
    writeFile(fmt::format("{}/fan{}_input", dir, fan.channel), fmt::format("{}\n", fan.rpm));
    writeFile(fmt::format("{}/fan{}_min", dir, fan.channel), "0\n");
    // Duty and mode files are written independently, so a channel can have a speed reading with
    // either, both or neither.
    if (fan.pwm) {
      writeFile(fmt::format("{}/pwm{}", dir, fan.channel), fmt::format("{}\n", *fan.pwm));
    }
    if (fan.pwmEnable) {
      writeFile(fmt::format("{}/pwm{}_enable", dir, fan.channel),
                fmt::format("{}\n", *fan.pwmEnable));
    }
  }
  return dir;
}

void TreeBuilder::drmCard(std::string_view card, std::string_view address,
                          std::string_view runtimeStatus) {
  // A function that the test already placed at this address keeps its own ids; otherwise a default
  // one is added.
  if (!fs::exists(path(fmt::format("/sys/bus/pci/devices/{}", address)))) {
    pciFunction({.address = std::string(address),
                 .parent = {},
                 .vendor = "0x8086",
                 .device = "0x46d1",
                 .classCode = "0x030000"});
  }
  std::string device = pciDevicePath(address);
  std::string cardDir = fmt::format("{}/drm/{}", device, card);
  writeFile(cardDir + "/dev", "226:0\n");
  relativeSymlink(cardDir + "/device", device);
  relativeSymlink(fmt::format("/sys/class/drm/{}", card), cardDir);
  // The power state belongs to the PCI device, so it goes into the device's directory and not the
  // card's.
  writeFile(device + "/power/runtime_status", fmt::format("{}\n", runtimeStatus));
}

void TreeBuilder::portDevice() {
  // The kernel's device spans every I/O port; the daemon seeks to the port's number.
  std::string ports(0x10000, '\0');
  // A set bit means released. Bits are added with OR because buttons may share a port, where a
  // plain assignment would clear the earlier one. Calling portDevice again replaces the whole file
  // and so resets earlier port changes.
  for (Button button : {Button::Copy, Button::Network, Button::RearReset}) {
    ButtonLine line = buttonLine(button);
    ports[line.port] = static_cast<char>(ports[line.port] | (1 << line.bit));
  }
  writeFile("/dev/port", ports);
}

void TreeBuilder::setPortByte(uint16_t port, uint8_t value) {
  fs::path file = path("/dev/port");
  // Written in place and not through writeFile: a rename would leave a daemon that holds the
  // device open reading the old file.
  base::UniqueFd fd = openFile(file, O_WRONLY);
  if (::pwrite(fd.get(), &value, 1, port) != 1) {
    throwSystemError(errno, "write", file.native());
  }
}

uint8_t TreeBuilder::portByte(uint16_t port) const {
  fs::path file = path("/dev/port");
  base::UniqueFd fd = openFile(file, O_RDONLY);
  uint8_t value = 0;
  // Reading past the end returns 0 and leaves errno unset, so the error names the port and not a
  // system error.
  if (::pread(fd.get(), &value, 1, port) != 1) {
    throw std::runtime_error(fmt::format("read port {:#x} of {}", port, file.string()));
  }
  return value;
}

void TreeBuilder::setButtonPressed(Button button, bool pressed) {
  ButtonLine line = buttonLine(button);
  auto mask = static_cast<uint8_t>(1U << line.bit);
  // Reads the byte first so that the other lines of the port keep their state: with bit 3 the mask
  // is 0x08, and pressing turns 0xFF into 0xF7. A write to the same port between the read and the
  // write back would be lost.
  uint8_t value = portByte(line.port);
  setPortByte(line.port, pressed ? static_cast<uint8_t>(value & ~mask) : (value | mask));
}

std::string TreeBuilder::pcSpeaker() {
  constexpr std::string_view kLink = "/dev/input/by-path/platform-pcspkr-event-spkr";
  // An empty regular file stands for the event device, and the by-path link to it reads
  // "../event3".
  writeFile("/dev/input/event3", "");
  relativeSymlink(kLink, "/dev/input/event3");
  return std::string(kLink);
}

void TreeBuilder::identity(std::string_view hostname, std::string_view osVersion) {
  writeFile("/etc/hostname", fmt::format("{}\n", hostname));
  // The operating system keeps its Debian base's os-release; its own files name it.
  writeFile("/etc/os-release",
            "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
            "NAME=\"Debian GNU/Linux\"\n"
            "VERSION_ID=\"12\"\n"
            "VERSION=\"12 (bookworm)\"\n"
            "VERSION_CODENAME=bookworm\n"
            "ID=debian\n"
            "HOME_URL=\"https://www.debian.org/\"\n");
  // The doubled backslashes put a literal \n and \l into the file, as the login prompt's own
  // escapes. The version appears here and in the release file below: "1.2.0" gives "v1.2.0" here
  // and VERSION="1.2.0" there.
  writeFile("/etc/issue",
            fmt::format("Quorvel NAS\nOS version: Quorvel v{}\n\\n \\l\n\n", osVersion));
  writeFile("/etc/quorvel-release", fmt::format("VERSION=\"{}\"\n", osVersion));
}

}  // namespace zel::testing
