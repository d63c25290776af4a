// Builds directory trees that stand in for /proc, /sys, /dev and /etc of the appliance, so the
// program can run against a system root of our making. Paths given to the builder are relative
// to its root ("/sys/x" and "sys/x" mean the same); paths it returns are in that same form.
// Layouts follow the kernel: class directories are relative links into /sys/devices.
// Every failure throws: a half-built tree must never pass for a fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::testing {

// A unique temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ConstraintSpec {
  std::string name{};                     // "long_term"
  std::optional<int64_t> powerLimitUW{};  // nullopt: no power-limit file
  std::optional<int64_t> maxPowerUW{};    // nullopt: no max-power file
};

struct RaplZoneSpec {
  std::string dir{};                          // "intel-rapl:0"
  std::optional<std::string> name{};          // "package-0"; nullopt: no name file
  std::vector<ConstraintSpec> constraints{};  // index = constraint number
  std::vector<RaplZoneSpec> subzones{};       // "intel-rapl:0:0" named "core", ...
};

struct CoretempSpec {
  int64_t packageMilliC = 48000;
  std::vector<int64_t> coreMilliC = {45000, 46000, 44000, 47000};  // "Core 0", "Core 1", ...
};

struct FanChannelSpec {
  int channel = 1;
  int64_t rpm = 0;
  std::optional<int64_t> pwm = 128;      // nullopt: no pwmN file
  std::optional<int64_t> pwmEnable = 2;  // nullopt: no pwmN_enable file
};

struct It87Spec {
  std::string chip = "it8613";       // content of the hwmon name file
  std::string device = "it87.2608";  // platform device (the driver names it by I/O address)
  std::vector<FanChannelSpec> fans{};
};

struct PciFunctionSpec {
  std::string address{};    // "0000:01:00.0"
  std::string parent{};     // address of the upstream bridge; empty: on the root bus
  std::string vendor{};     // "0x1b21"
  std::string device{};     // "0x1166"
  std::string classCode{};  // "0x010601"
};

struct DiskSpec {
  std::string name{};  // kernel name: "sdb", "nvme0n1"
  int64_t sizeBytes = 4'000'787'030'016;
  std::string model{};
  std::optional<std::string> serial{};  // libata disks have no serial attribute in sysfs
  int partitions = 0;
  uint64_t ioTicks = 0;
};

enum class Button { Copy, Network, RearReset };

struct ButtonLine {
  uint16_t port;
  int bit;
};

// Where each button's line sits. The lines are pulled up: a released button reads 1.
constexpr ButtonLine buttonLine(Button button) {
  switch (button) {
    case Button::Copy:
      return {0xA04, 6};
    case Button::Network:
      return {0xA00, 3};
    case Button::RearReset:
      return {0xA03, 6};
  }
  return {0, 0};
}

// The status LED is bit 0 of this port.
inline constexpr uint16_t kLedPort = 0xA00;

class TreeBuilder {
 public:
  explicit TreeBuilder(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // The real location of a tree path.
  [[nodiscard]] std::filesystem::path path(std::string_view treePath) const;

  // Low level; parents are created.
  // Replaces the file whole (a link at `path` is replaced, not followed), so that a daemon
  // reading the tree sees either the old or the new content.
  void writeFile(std::string_view path, std::string_view content);
  // `target` is used verbatim (relative targets resolve from the link's directory).
  void symlink(std::string_view path, std::string_view target);
  // A link to another tree path, written relative as the kernel and udev write them.
  void relativeSymlink(std::string_view path, std::string_view treeTarget);
  void mkdir(std::string_view path);
  // Removes a file, link or whole directory (to put something else in its place).
  void remove(std::string_view path);
  [[nodiscard]] std::string readFile(std::string_view path) const;

  // /proc/cpuinfo with `cores` processor entries, all reporting `modelName`.
  void cpuinfo(std::string_view modelName, int cores = 4);

  // A RAPL zone under /sys/devices/virtual/powercap/intel-rapl/<dir>, sub-zones nested inside
  // it, with the /sys/class/powercap links for the zone and each sub-zone.
  void raplZone(const RaplZoneSpec& zone);

  // A hwmon device below `devicePath` ("/sys/devices/platform/coretemp.0") with its "device"
  // link, or a virtual one without that link when `devicePath` is empty; numbered after the
  // hwmon devices already present. Returns its class path ("/sys/class/hwmon/hwmon2").
  std::string hwmon(std::string_view devicePath, std::string_view name);
  // The coretemp driver: "Package id 0" as temp1, "Core N" as temp(N+2).
  std::string coretemp(const CoretempSpec& spec = {});
  // The it87 driver with fanN_input, pwmN and pwmN_enable per channel.
  std::string it87(const It87Spec& spec);

  // A DRM card on a PCI display function (created on the root bus if absent) with the
  // function's runtime power-management status.
  void drmCard(std::string_view card = "card0", std::string_view address = "0000:00:02.0",
               std::string_view runtimeStatus = "suspended");

  // A PCI function with its /sys/bus/pci/devices link. Returns its device path.
  std::string pciFunction(const PciFunctionSpec& spec);
  // An Intel PCIe root port on bus 0.
  std::string pciRootPort(std::string_view address);
  // An AHCI controller with `ports` ATA ports, numbered after those already in the tree.
  std::string ahciController(const PciFunctionSpec& spec, int ports);

  // A disk on ATA port `port` (from 1) of an AHCI controller, with partitions, the /sys/block
  // and /sys/class/block links, stand-in device nodes and the by-path links udev makes
  // ("pci-<address>-ata-<port>", "...-ata-<port>.0", "...-part<N>"). Returns the block path.
  std::string sataDisk(std::string_view controllerAddress, int port, const DiskSpec& disk);
  // An NVMe namespace ("nvme0n1": controller nvme0, namespace 1) on an NVMe controller
  // function, with the same links ("pci-<address>-nvme-<namespace>").
  std::string nvmeDisk(std::string_view controllerAddress, const DiskSpec& disk);
  // Rewrites a block device's stat file; io_ticks is the tenth of `fields` fields.
  void blockStat(std::string_view kname, uint64_t ioTicks, int fields = 17);
  // What tools/standin/smartctl answers for the drive `kname`: `report` (smartctl's JSON) and,
  // when `standby`, a spun-down disk to a query with the standby guard.
  void smartReport(std::string_view kname, std::string_view report, bool standby = false);
  // A software RAID array with `degraded` missing members.
  void mdArray(std::string_view name, int64_t sizeBytes, int degraded);

  // The I/O-port device: a file covering all 64 Ki ports, every button released, LED off.
  void portDevice();
  // Changes one port in place: the daemon may be reading the file at the same moment.
  void setPortByte(uint16_t port, uint8_t value);
  [[nodiscard]] uint8_t portByte(uint16_t port) const;
  void setButtonPressed(Button button, bool pressed);

  // The PC speaker's event device (a regular file collecting the written events) and its
  // by-path link. Returns the link's path.
  std::string pcSpeaker();

  // /etc/hostname, /etc/os-release, /etc/issue and /etc/quorvel-release.
  void identity(std::string_view hostname, std::string_view osVersion);

 private:
  // The device path a /sys/bus/pci/devices link leads to.
  std::string pciDevicePath(std::string_view address) const;
  // One more than the highest "<prefix>N" entry of `dir`, or `first` when there is none.
  int nextIndex(std::string_view dir, std::string_view prefix, int first) const;
  // Size, stat, partitions, class links and device nodes of a disk whose block directory is
  // `blockPath`, and the by-path links named `byPathNames` (each with "-part<N>" variants).
  void blockDevice(const std::string& blockPath, const DiskSpec& disk,
                   const std::vector<std::string>& byPathNames);

  std::filesystem::path root_;
};

inline constexpr std::string_view kModelN100 = "Intel(R) N100";
inline constexpr std::string_view kModelN150 = "Intel(R) N150";
inline constexpr std::string_view kModelN305 = "Intel(R) Core(TM) i3-N305";
inline constexpr std::string_view kModelN97 = "Intel(R) N97";

enum class Board { N100, N150, N305, Unsupported };

struct BoardFacts {
  std::string_view model;
  int cores;
  // Package limits as the firmware leaves them, and the maxima the zone reports.
  int64_t pl1UW, pl1MaxUW, pl2UW, pl2MaxUW;
};
[[nodiscard]] BoardFacts boardFacts(Board board);

// The appliance's storage topology.
inline constexpr std::string_view kChipsetSataAddress = "0000:00:17.0";
inline constexpr std::string_view kAsm1166Address = "0000:01:00.0";
inline constexpr std::string_view kM2NvmeAddress = "0000:03:00.0";  // behind 0000:00:1d.0 (M.2 1)
inline constexpr std::string_view kFanIdCpu = "it8613:it87.2608:fan2";
inline constexpr std::string_view kFanIdChassis = "it8613:it87.2608:fan3";

// A whole appliance: cpuinfo; package zone intel-rapl:0 (long_term, short_term, peak_power;
// sub-zones core and uncore) and psys zone intel-rapl:1; hwmon acpitz, coretemp and it8613 (fan1
// header empty, fan2 and fan3 turning, automatic mode); card0 suspended; the Alder Lake-N PCI
// functions with the ASM1166 behind root port 1c.0, a NIC behind 1c.6 and the M.2 root ports
// 1d.0-1d.3. Drives: front-1 sdb, front-2 sdc (both members of md0), front-4 sdd, m2-1 nvme0n1,
// m2-3 sda (chipset SATA port 1); front-3, front-5, front-6, m2-2 and m2-4 empty. Also the by-path
// links, the port device with every button released, the PC speaker and the /etc files. Each drive
// has a stand-in SMART report (healthy, 36 to 48 °C); sdc is spun down.
void buildAppliance(TreeBuilder& tree, Board board);

}  // namespace zel::testing
