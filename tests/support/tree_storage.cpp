// PCI functions and block devices of the tree.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "tests/support/tree.h"

namespace zel::testing {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kSectorBytes = 512;

// The kernel's stat line: each counter right-aligned in eight columns; io_ticks is the tenth.
std::string statLine(uint64_t ioTicks, int fields) {
  // Seventeen counters, with the caller's io_ticks in tenth place. The other values are fixed, so
  // two stat files written for the same number of fields differ only in that column.
  const uint64_t counters[] = {15203,   112,   984320, 8021, 3114, 952, 61200, 19304, 0,
                               ioTicks, 27325, 0,      0,    0,    0,   471,   250};
  std::string line;
  // Fewer than 17 fields give a shorter line, and below ten io_ticks is missing altogether. Beyond
  // 17 the modulo starts the table again, so field 18 repeats 15203. The width of eight pads but
  // does not cut: a longer counter pushes the later columns to the right.
  for (int i = 0; i < fields; ++i) {
    uint64_t counter = counters[static_cast<size_t>(i) % std::size(counters)];
    line += fmt::format("{}{:>8}", i == 0 ? "" : " ", counter);
  }
  return line + "\n";
}

// Numbers of the "<prefix>N" entries of a directory, ascending.
std::vector<int> numberedEntries(const fs::path& dir, std::string_view prefix) {
  std::vector<int> numbers;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    int number = 0;
    const char* end = name.data() + name.size();
    if (name.starts_with(prefix)) {
      auto [rest, error] = std::from_chars(name.data() + prefix.size(), end, number);
      // The whole remainder must be a number. This keeps "ata_port", which sits beside the host
      // directory, from counting as an "ata" entry, and "host1x" from passing as 1.
      if (error == std::errc() && rest == end) {
        numbers.push_back(number);
      }
    }
  }
  std::ranges::sort(numbers);
  return numbers;
}

}  // namespace

std::string TreeBuilder::pciDevicePath(std::string_view address) const {
  fs::path link = path(fmt::format("/sys/bus/pci/devices/{}", address));
  if (!fs::exists(link)) {
    throw std::invalid_argument(fmt::format("no PCI function {} in the tree", address));
  }
  // Both sides are made canonical because the root may itself lie behind a symbolic link; the
  // relative path would otherwise climb out with "..". For 0000:01:00.0 behind 0000:00:1c.0 the
  // result is "/sys/devices/pci0000:00/0000:00:1c.0/0000:01:00.0".
  return (fs::path("/") / fs::canonical(link).lexically_relative(fs::canonical(root_))).string();
}

std::string TreeBuilder::pciFunction(const PciFunctionSpec& spec) {
  // Seven characters is what the bus prefix below needs: "0000:00:17.0" gives "0000:00". The rest
  // of the address is not checked.
  if (spec.address.size() < 7) {
    throw std::invalid_argument(fmt::format("bad PCI address \"{}\"", spec.address));
  }
  // Functions on the root bus hang off its host bridge directory ("pci0000:00").
  std::string parent = spec.parent.empty()
                           ? fmt::format("/sys/devices/pci{}", spec.address.substr(0, 7))
                           : pciDevicePath(spec.parent);
  // A parent has to be in the tree already, since pciDevicePath resolves it through the link made
  // at the end of its own pciFunction call. Bridges are therefore added before the functions
  // behind them.
  std::string dir = fmt::format("{}/{}", parent, spec.address);
  writeFile(dir + "/vendor", spec.vendor + "\n");
  writeFile(dir + "/device", spec.device + "\n");
  writeFile(dir + "/class", spec.classCode + "\n");
  relativeSymlink("/sys/bus/pci/devices/" + spec.address, dir);
  return dir;
}

std::string TreeBuilder::pciRootPort(std::string_view address) {
  // "0000:00:1c.0": Alder Lake-N PCH root ports are 54b8 onwards at device 1c, 54b0 onwards at 1d.
  if (address.size() != 12 || address[11] < '0' || address[11] > '7') {
    throw std::invalid_argument(fmt::format("bad PCI address \"{}\"", address));
  }
  int function = address[11] - '0';
  // The function digit is added to the base, so "0000:00:1c.6" becomes 0x54be and "0000:00:1d.0"
  // 0x54b0. Any device number other than 1c takes the second base.
  int device = (address.substr(8, 2) == "1c" ? 0x54b8 : 0x54b0) + function;
  return pciFunction({.address = std::string(address),
                      .parent = {},
                      .vendor = "0x8086",
                      .device = fmt::format("{:#06x}", device),
                      .classCode = "0x060400"});
}

std::string TreeBuilder::ahciController(const PciFunctionSpec& spec, int ports) {
  std::string dir = pciFunction(spec);
  // libata numbers ports from 1 and SCSI hosts from 0, across all controllers.
  int firstPort = nextIndex("/sys/class/ata_port", "ata", 1);
  int firstHost = nextIndex("/sys/class/scsi_host", "host", 0);
  for (int i = 0; i < ports; ++i) {
    std::string ata = fmt::format("{}/ata{}", dir, firstPort + i);
    std::string portDir = fmt::format("{}/ata_port/ata{}", ata, firstPort + i);
    // port_no counts within this controller, unlike the ata number in the path: ata3 as the first
    // port of a second controller has port_no 1.
    writeFile(portDir + "/port_no", fmt::format("{}\n", i + 1));
    relativeSymlink(fmt::format("/sys/class/ata_port/ata{}", firstPort + i), portDir);
    std::string hostDir =
        fmt::format("{}/host{}/scsi_host/host{}", ata, firstHost + i, firstHost + i);
    writeFile(hostDir + "/proc_name", "ahci\n");
    relativeSymlink(fmt::format("/sys/class/scsi_host/host{}", firstHost + i), hostDir);
  }
  return dir;
}

void TreeBuilder::blockDevice(const std::string& blockPath, const DiskSpec& disk,
                              const std::vector<std::string>& byPathNames) {
  // Sizes are in 512-byte units: the default 4'000'787'030'016 bytes become 7814037168.
  writeFile(blockPath + "/size", fmt::format("{}\n", disk.sizeBytes / kSectorBytes));
  writeFile(blockPath + "/stat", statLine(disk.ioTicks, 17));
  writeFile(blockPath + "/removable", "0\n");
  relativeSymlink("/sys/block/" + disk.name, blockPath);
  // The class directory lists whole disks and partitions alike, while /sys/block gets the whole
  // disk only; that is why the partition loop below adds no link there.
  relativeSymlink("/sys/class/block/" + disk.name, blockPath);
  writeFile("/dev/" + disk.name, "");
  for (const std::string& name : byPathNames) {
    relativeSymlink("/dev/disk/by-path/" + name, "/dev/" + disk.name);
  }
  if (disk.partitions < 1) {
    return;
  }
  // Partition names get a "p" when the disk's name ends in a digit (nvme0n1p1, but sda1).
  const char* separator = std::isdigit(static_cast<unsigned char>(disk.name.back())) ? "p" : "";
  // 1 MiB aligned, the rest split evenly.
  int64_t first = 2048;
  // Counted in sectors, after the first 2048 (1 MiB). The default disk with two partitions gives
  // 3907017560 each, the second starting at 3907019608. Integer division leaves any remainder
  // unused at the end of the disk.
  int64_t each = (disk.sizeBytes / kSectorBytes - first) / disk.partitions;
  for (int n = 1; n <= disk.partitions; ++n) {
    std::string part = fmt::format("{}{}{}", disk.name, separator, n);
    std::string dir = fmt::format("{}/{}", blockPath, part);
    writeFile(dir + "/partition", fmt::format("{}\n", n));
    writeFile(dir + "/start", fmt::format("{}\n", first + (n - 1) * each));
    writeFile(dir + "/size", fmt::format("{}\n", each));
    // Partitions get half of the disk's io_ticks whatever their number, so their counters are not
    // meant to add up to the disk's.
    writeFile(dir + "/stat", statLine(disk.ioTicks / 2, 17));
    relativeSymlink("/sys/class/block/" + part, dir);
    writeFile("/dev/" + part, "");
    for (const std::string& name : byPathNames) {
      relativeSymlink(fmt::format("/dev/disk/by-path/{}-part{}", name, n), "/dev/" + part);
    }
  }
}

std::string TreeBuilder::sataDisk(std::string_view controllerAddress, int port,
                                  const DiskSpec& disk) {
  std::string controller = pciDevicePath(controllerAddress);
  std::vector<int> atas = numberedEntries(path(controller), "ata");
  if (port < 1 || static_cast<size_t>(port) > atas.size()) {
    throw std::invalid_argument(fmt::format("{} has no ATA port {}", controllerAddress, port));
  }
  // `port` is the position on this controller, not the ata number. If the controller owns ata3 to
  // ata8, port 2 selects ata4; the numeric order of the list makes this lookup valid.
  std::string ata = fmt::format("{}/ata{}", controller, atas[static_cast<size_t>(port) - 1]);
  std::vector<int> hosts = numberedEntries(path(ata), "host");
  // ahciController puts exactly one host under each port, so any other count means the tree was
  // built wrongly, not that the caller passed a bad argument.
  if (hosts.size() != 1) {
    throw std::logic_error(fmt::format("{} has {} SCSI hosts", ata, hosts.size()));
  }
  int host = hosts.front();
  // Host 3 gives ".../ata4/host3/target3:0:0/3:0:0:0"; channel, target and LUN are fixed at 0.
  std::string scsiDevice = fmt::format("{0}/host{1}/target{1}:0:0/{1}:0:0:0", ata, host);
  // SCSI inquiry fields are fixed-width: the kernel shows them cut and padded.
  writeFile(scsiDevice + "/vendor", "ATA     \n");
  // The width pads and the precision cuts, so the model always fills 16 columns; a longer name
  // loses its end here.
  writeFile(scsiDevice + "/model", fmt::format("{:<16.16}\n", disk.model));
  writeFile(scsiDevice + "/rev", "0A81\n");
  writeFile(scsiDevice + "/state", "running\n");
  if (disk.serial) {
    writeFile(scsiDevice + "/serial", *disk.serial + "\n");
  }
  std::string blockPath = fmt::format("{}/block/{}", scsiDevice, disk.name);
  relativeSymlink(blockPath + "/device", scsiDevice);
  // The by-path name carries the controller's own port number, so it stays the same when
  // controllers added earlier shift the ata numbers.
  std::string byPath = fmt::format("pci-{}-ata-{}", controllerAddress, port);
  blockDevice(blockPath, disk, {byPath, byPath + ".0"});
  return blockPath;
}

std::string TreeBuilder::nvmeDisk(std::string_view controllerAddress, const DiskSpec& disk) {
  // "nvme<controller>n<namespace>"
  size_t split = disk.name.rfind('n');
  // "nvme0n1" splits at index 5 into "nvme0" and "1". A split below 5 means no controller number
  // ("nvmen1", or "nvme0", whose only n is the first letter), and a trailing n means no namespace
  // number.
  if (!disk.name.starts_with("nvme") || split == std::string::npos || split < 5 ||
      split + 1 == disk.name.size()) {
    throw std::invalid_argument(fmt::format("bad NVMe namespace name \"{}\"", disk.name));
  }
  std::string controllerName = disk.name.substr(0, split);
  std::string namespaceId = disk.name.substr(split + 1);
  std::string controller =
      fmt::format("{}/nvme/{}", pciDevicePath(controllerAddress), controllerName);
  // A further namespace of a controller already in the tree shares its identity.
  if (!fs::exists(path("/sys/class/nvme/" + controllerName))) {
    // Identify fields are space-padded to their fixed width.
    writeFile(controller + "/model", fmt::format("{:<40}\n", disk.model));
    writeFile(controller + "/serial", fmt::format("{:<20}\n", disk.serial.value_or("")));
    writeFile(controller + "/firmware_rev", "5B2QGXA7\n");
    writeFile(controller + "/state", "live\n");
    // This link is what the check above looks for. Model and serial of a later namespace's
    // DiskSpec are ignored once it exists.
    relativeSymlink("/sys/class/nvme/" + controllerName, controller);
  }
  std::string blockPath = fmt::format("{}/{}", controller, disk.name);
  relativeSymlink(blockPath + "/device", controller);
  blockDevice(blockPath, disk, {fmt::format("pci-{}-nvme-{}", controllerAddress, namespaceId)});
  return blockPath;
}

void TreeBuilder::blockStat(std::string_view kname, uint64_t ioTicks, int fields) {
  // Going through the class link reaches disks, partitions and arrays by kernel name alone,
  // without knowing where their directories lie.
  writeFile(fmt::format("/sys/class/block/{}/stat", kname), statLine(ioTicks, fields));
}

void TreeBuilder::mdArray(std::string_view name, int64_t sizeBytes, int degraded) {
  std::string dir = fmt::format("/sys/devices/virtual/block/{}", name);
  writeFile(dir + "/size", fmt::format("{}\n", sizeBytes / kSectorBytes));
  writeFile(dir + "/stat", statLine(0, 17));
  writeFile(dir + "/md/level", "raid1\n");
  writeFile(dir + "/md/raid_disks", "2\n");
  writeFile(dir + "/md/array_state", "clean\n");
  // Only this number reflects missing members: level, raid_disks and array_state stay the same for
  // a degraded array, and the value is not checked against the two disks.
  writeFile(dir + "/md/degraded", fmt::format("{}\n", degraded));
  relativeSymlink(fmt::format("/sys/block/{}", name), dir);
  relativeSymlink(fmt::format("/sys/class/block/{}", name), dir);
  writeFile(fmt::format("/dev/{}", name), "");
}

void TreeBuilder::smartReport(std::string_view kname, std::string_view report, bool standby) {
  const std::string node = fmt::format("/dev/{}", kname);
  // The report lies beside the device node, such as /dev/sdc.smartctl.json, and the presence of
  // /dev/sdc.standby marks the drive as spun down.
  writeFile(node + ".smartctl.json", report);
  if (standby) {
    writeFile(node + ".standby", "");
  } else {
    // Clearing the marker lets a later call wake a drive that an earlier one put on standby.
    remove(node + ".standby");
  }
}

}  // namespace zel::testing
