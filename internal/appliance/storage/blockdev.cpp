// Block devices: the drive behind a slot's by-path link, and what lsblk or sysfs say about it.
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "internal/appliance/storage.h"
#include "internal/base/strings.h"

namespace zel::appliance {
namespace {

using namespace std::chrono_literals;

// Works out what sits in each drive slot by joining two sources: the slot specs from the PCI
// mapping and one snapshot of the block devices. readStorageSlots takes the snapshot first, keyed
// by kernel name, then follows each spec's by-path link to a kernel name and looks that name up. A
// disk the snapshot lacks is described from sysfs instead, without usage. Failures do not end the
// run: they turn into a slot state or warning and are gathered in LastError.
constexpr std::string_view kPartitionMark = "-part";
constexpr std::string_view kRaidMemberType = "linux_raid_member";
constexpr std::string_view kSystemDisk = "系统盘";
constexpr std::string_view kMountedAt = "挂载 ";
constexpr std::string_view kRaidMember = "RAID 成员";
constexpr std::string_view kPurposeSeparator = "、";
constexpr std::string_view kLSBLKNotFound = "未找到 lsblk，无法判断硬盘是否已使用";
constexpr int64_t kSectorBytes = 512;

// lsblk runs with exactly these arguments; nothing beyond these columns is relied on.
const std::vector<std::string>& lsblkArgs() {
  // With -b the sizes come as plain byte counts, so parseLSBLK can store SIZE without handling
  // units. A column dropped here leaves its lsblkNode field without data.
  static const std::vector<std::string> args = {
      "-J", "-b", "-o", "NAME,KNAME,TYPE,SIZE,MODEL,SERIAL,FSTYPE,MOUNTPOINTS"};
  return args;
}
constexpr std::chrono::milliseconds kLSBLKTimeout = 5s;
// A few hundred bytes per node: far above any appliance, and a bound on a runaway output.
constexpr size_t kLSBLKOutputCap = size_t{4} << 20;

// The last element of a path in the manner of Go's filepath.Base: "" is ".", "///" is "/".
std::string_view baseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  // Stopping at one character keeps "///" as "/", while "/dev/sdb/" becomes "/dev/sdb" and then
  // "sdb". The result is a view into the argument, which must outlive it.
  while (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return path;
  }
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A host path below the root as the path inside the tree ("/dev/sdb").
std::string_view insideRoot(const SystemRoot& sys, std::string_view path) {
  if (sys.isRealRoot()) {
    return path;
  }
  const std::string root = base::cleanPath(sys.Root);
  if (path == root) {
    return "/";
  }
  // The slash check makes the prefix end at a path element: with root "/srv/tree",
  // "/srv/tree/dev/sdb" becomes "/dev/sdb", but "/srv/tree2/dev/sdb" is returned unchanged.
  if (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/') {
    return path.substr(root.size());
  }
  return path;
}

std::string sysBlockDir(const SystemRoot& sys, std::string_view kname) {
  return fmt::format("{}/{}", sys.rooted("/sys/class/block"), kname);
}

std::string joinPurposes(const std::vector<std::string>& purposes) {
  std::string text;
  for (const std::string& purpose : purposes) {
    if (!text.empty()) {
      text += kPurposeSeparator;
    }
    text += purpose;
  }
  return text;
}

}  // namespace

Result<storageDevice> resolveStorageDevice(const SystemRoot& sys, const storageSlotSpec& spec) {
  std::string candidate;
  if (spec.Prefix) {
    // The namespace link, not its partitions' ("...-nvme-1", not "...-nvme-1-part1").
    for (const std::string& match : sys.glob(spec.BusPath + "*")) {
      if (baseName(match).find(kPartitionMark) == std::string_view::npos) {
        candidate = match;
        break;
      }
    }
    if (candidate.empty()) {
      return base::fail(base::errNotExist);
    }
  } else {
    candidate = sys.rooted(spec.BusPath);
  }
  if (auto link = sys.files->lstat(candidate); !link) {
    return base::fail(link.error());
  }
  auto resolved = sys.resolve(candidate);
  if (!resolved) {
    return base::fail(Error::wrap(fmt::format("解析 {}", spec.BusPath), resolved.error()));
  }
  const std::string_view name = baseName(insideRoot(sys, *resolved));
  if (name.empty() || name == "." || name == "/") {
    return base::fail(Error(fmt::format("{} 没有有效块设备", spec.BusPath)));
  }
  return storageDevice{.Node = fmt::format("/dev/{}", name),
                       .KName = std::string(name),
                       .Link = std::string(insideRoot(sys, candidate))};
}

Result<blockTopology> readBlockTopology(const SystemRoot& sys, const std::stop_token& stop) {
  // A prepared tree has no lsblk of its own: its disks are described by sysfs alone.
  if (!sys.isRealRoot()) {
    return blockTopology{};
  }
  const base::ProcessSpec spec{.program = "lsblk",
                               .args = lsblkArgs(),
                               .outputCap = kLSBLKOutputCap,
                               .timeout = kLSBLKTimeout};
  auto result = sys.processes->run(spec, stop);
  if (!result) {
    if (base::is(result.error(), base::errNotFound)) {
      return base::fail(Error::withCause(std::string(kLSBLKNotFound), result.error()));
    }
    return base::fail(Error::wrap("执行 lsblk", result.error()));
  }
  Error failure = result->exitError();
  // A run cut short by the timeout or a stop request counts as failed even if no exit error was
  // reported, so partial output never reaches the parser.
  if (!failure && (result->timedOut || result->stopped)) {
    failure = Error("signal: killed");
  }
  if (!failure && result->outTruncated) {
    // A cut document could only fail to parse; say why.
    failure = Error(fmt::format("output exceeds {} bytes", kLSBLKOutputCap));
  }
  if (failure) {
    return base::fail(Error::wrap("执行 lsblk", failure));
  }
  return parseLSBLK(result->out);
}

Result<blockTopology> parseLSBLK(std::string_view output) {
  lsblkDocument doc;
  if (Error err = base::json::decode(output, doc)) {
    return base::fail(Error::wrap("解析 lsblk JSON", err));
  }
  blockTopology topology;
  for (const lsblkNode& node : doc.BlockDevices) {
    const std::string& kname = node.KName.empty() ? node.Name : node.KName;
    // Only top-level disks get an entry; partitions and arrays below them are folded into the
    // disk's usage by inspectLSBLKNode.
    if (node.Type != "disk") {
      continue;
    }
    blockInfo info{.KName = kname,
                   .SizeBytes = base::parseInt64(node.Size.text()).value_or(0),
                   .Model = node.Model,
                   .Serial = node.Serial};
    // The set removes duplicates and sorts by bytes. A disk whose partition is a RAID member below
    // md0, with md0 mounted at "/", yields "RAID 成员", "md0", "系统盘" in that order, whatever the
    // order of the nodes.
    std::set<std::string> purposes;
    inspectLSBLKNode(info.Used, purposes, node);
    info.Purposes.assign(purposes.begin(), purposes.end());
    topology.insert_or_assign(kname, std::move(info));
  }
  return topology;
}

void inspectLSBLKNode(bool& used, std::set<std::string>& purposes, const lsblkNode& node) {
  for (const std::string& raw : node.MountPoints) {
    const std::string_view mountPoint = base::trimSpace(raw);
    if (mountPoint.empty()) {
      continue;
    }
    used = true;
    if (mountPoint == "/") {
      purposes.emplace(kSystemDisk);
    } else {
      purposes.insert(fmt::format("{}{}", kMountedAt, mountPoint));
    }
  }
  if (!node.FSType.empty()) {
    used = true;
    if (node.FSType == kRaidMemberType) {
      purposes.emplace(kRaidMember);
    }
  }
  if (node.Type.starts_with("raid")) {
    used = true;
    // An array lsblk gives no name has no word to show.
    if (const std::string& name = node.KName.empty() ? node.Name : node.KName; !name.empty()) {
      purposes.insert(name);
    }
  }
  // The parser refuses documents nested deeper than 1000 levels, which bounds this recursion.
  for (const lsblkNode& child : node.Children) {
    inspectLSBLKNode(used, purposes, child);
  }
}

// Unreadable files give an empty text or a zero size, not an error. Used and Purposes are not
// filled in, since these files do not tell how a disk is used.
blockInfo readBlockInfoFromSysfs(const SystemRoot& sys, std::string_view kname) {
  const std::string dir = sysBlockDir(sys, kname);
  blockInfo info{.KName = std::string(kname)};
  info.Model = base::readTrim(dir + "/device/model", *sys.files).value_or("");
  info.Serial = base::readTrim(dir + "/device/serial", *sys.files).value_or("");
  // The size file counts 512-byte sectors; a count that overflows in bytes is no size.
  const int64_t sectors = base::readInt(dir + "/size", *sys.files).value_or(0);
  constexpr int64_t kMaxSectors = std::numeric_limits<int64_t>::max() / kSectorBytes;
  constexpr int64_t kMinSectors = std::numeric_limits<int64_t>::min() / kSectorBytes;
  // The range is checked before multiplying because signed overflow is undefined. For example,
  // 1953525168 sectors become 1000204886016 bytes.
  if (sectors >= kMinSectors && sectors <= kMaxSectors) {
    info.SizeBytes = sectors * kSectorBytes;
  }
  return info;
}

// Returns a warning for the first degraded array among the purposes, or an empty string. An array
// whose counter cannot be read is passed over.
std::string mdWarning(const SystemRoot& sys, std::span<const std::string> purposes) {
  for (const std::string& word : purposes) {
    if (!word.starts_with("md")) {
      continue;
    }
    auto degraded = base::readInt(sysBlockDir(sys, word) + "/md/degraded", *sys.files);
    if (degraded && *degraded > 0) {
      return fmt::format("{} 有 {} 个降级成员", word, *degraded);
    }
  }
  return {};
}

storageSlotDrive inspectStorageSlot(const SystemRoot& sys, const storageSlotSpec& spec,
                                    const blockTopology& topology) {
  storageSlotDrive drive;
  StorageSlot& slot = drive.Slot;
  slot = {.ID = spec.ID,
          .Kind = spec.Kind,
          .Slot = spec.Slot,
          .State = "empty",
          .BusPath = spec.BusPath};
  auto unknown = [&](std::string warning, Error problem) {
    slot.State = "unknown";
    slot.Warning = std::move(warning);
    drive.Problem = std::move(problem);
    return drive;
  };
  if (!spec.MappingKnown) {
    return unknown(spec.Warning, Error(fmt::format("{}: {}", spec.ID, spec.Warning)));
  }
  if (spec.BusPath.empty()) {
    return drive;
  }
  auto device = resolveStorageDevice(sys, spec);
  if (!device) {
    const Error& err = device.error();
    if (!base::is(err, base::errNotExist)) {
      return unknown(err.message(), Error::wrap(spec.ID, err));
    }
    // No drive at the path: an empty bay, unless a drive was expected there.
    if (spec.MissingUnknown) {
      return unknown(spec.Warning, Error(fmt::format("{}: {}", spec.ID, spec.Warning)));
    }
    return drive;
  }
  slot.State = "present";
  // A prefix names no drive; the link it matched does ("...-nvme-1").
  if (spec.Prefix) {
    slot.BusLink = device->Link;
  }
  slot.Device = device->Node;
  drive.KName = device->KName;
  const auto known = topology.find(device->KName);
  const blockInfo info =
      known != topology.end() ? known->second : readBlockInfoFromSysfs(sys, device->KName);
  slot.Model = base::trimSpace(info.Model);
  slot.Serial = base::trimSpace(info.Serial);
  slot.SizeBytes = info.SizeBytes;
  if (info.Used) {
    slot.State = "used";
  }
  slot.Purpose = joinPurposes(info.Purposes);
  if (std::string warning = mdWarning(sys, info.Purposes); !warning.empty()) {
    slot.State = "warning";
    slot.Warning = std::move(warning);
  }
  return drive;
}

storageSlotDrives readStorageSlots(const SystemRoot& sys, const std::stop_token& stop) {
  storageSlotDrives out;
  blockTopology topology;
  if (auto read = readBlockTopology(sys, stop)) {
    topology = std::move(*read);
  } else {
    // Without lsblk every drive's facts come from sysfs, and none is marked used.
    out.LastError = base::combineError(out.LastError, read.error());
  }
  storageSlotMapping mapping = discoverStorageSlotSpecs(sys);
  out.LastError = base::combineError(out.LastError, mapping.Err);
  out.Slots.reserve(mapping.Specs.size());
  for (const storageSlotSpec& spec : mapping.Specs) {
    storageSlotDrive drive = inspectStorageSlot(sys, spec, topology);
    // Problem has to be read before the drive is moved into the list on the next line.
    out.LastError = base::combineError(out.LastError, drive.Problem);
    out.Slots.push_back(std::move(drive));
  }
  return out;
}

}  // namespace zel::appliance
