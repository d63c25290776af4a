/*
 * Checks the builder that other tests use to fake /proc, /sys and /dev below a temporary
 * directory. Small tests cover the single devices, and the later ones build a whole appliance and
 * follow its links. Links are checked both by their text and by where they lead, because code
 * under test may walk either. Builder calls depend on order: controllers come before their disks,
 * and parents before what sits behind them.
 */
#include "tests/support/tree.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Splits on runs of white space, so the padding between the columns of a stat file does not
// matter.
std::vector<std::string> fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string field; in >> field;) {
    out.push_back(field);
  }
  return out;
}

// Lists the names directly inside a directory. Sorting is needed because directory iteration has
// no defined order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

class TreeTest : public ::testing::Test {
 protected:
  // Where a tree path leads once every link is followed, as a tree path.
  std::string resolved(std::string_view treePath) const {
    // Both sides are made canonical because the temporary directory may itself be reached through
    // a link, which would spoil the relative path. A dangling link makes canonical throw, so a
    // result also proves that the target exists.
    return "/" + fs::canonical(tree.path(treePath))
                     .lexically_relative(fs::canonical(dir.path()))
                     .string();
  }
  // Returns the link's text unresolved, to check that it is relative in the expected way.
  std::string linkText(std::string_view treePath) const {
    return fs::read_symlink(tree.path(treePath)).string();
  }

  // Has to be declared before the builder, which takes its path while the fixture is being
  // constructed.
  TempDir dir;
  TreeBuilder tree{dir.path()};
};

TEST(TempDirTest, RemovesEverythingEvenLockedDirectories) {
  fs::path kept;
  {
    TempDir temp;
    kept = temp.path();
    TreeBuilder tree(temp.path());
    tree.writeFile("/sys/bus/pci/devices/x", "1");
    // With mode 0 the directory can be neither listed nor entered by an ordinary user, so plain
    // recursive removal would fail on it.
    ASSERT_EQ(::chmod(tree.path("/sys/bus/pci").c_str(), 0), 0);
    // The new object takes over the directory, and both it and the emptied one are destroyed at
    // the closing brace.
    TempDir moved(std::move(temp));
    EXPECT_EQ(moved.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(TreeTest, PathsAreRelativeToTheRootAndCannotLeaveIt) {
  tree.writeFile("/proc/cpuinfo", "a");
  EXPECT_EQ(tree.readFile("proc/cpuinfo"), "a");
  EXPECT_EQ(tree.path("/proc/cpuinfo"), dir.path() / "proc/cpuinfo");
  tree.writeFile("/proc/cpuinfo", "b");
  EXPECT_EQ(tree.readFile("/proc/cpuinfo"), "b");
  EXPECT_THAT(entries(tree.path("/proc")), ElementsAre("cpuinfo"));  // no temporary left over
  // The two steps up from /sys would end one level above the root, so the write must be refused
  // before it touches a file there.
  EXPECT_THROW(tree.writeFile("/sys/../../escape", "x"), std::invalid_argument);
  EXPECT_THROW(static_cast<void>(tree.readFile("/missing")), std::system_error);
}

// What a daemon reading beside a simulator relies on: a reader racing the writer sees the old
// or the new content whole, never a mix or an empty file, and no temporary stays behind, also
// when the replacement fails.
TEST_F(TreeTest, WritesReplaceFilesWholeAndLeaveNoTemporaries) {
  const std::string path = "/sys/class/hwmon/hwmon1/temp1_input";
  const std::string small = "48000\n";
  // At 200,001 bytes this content is long enough that a write in place could be caught half done.
  const std::string large = std::string(200'000, '7') + "\n";
  tree.writeFile(path, small);
  std::atomic<int> reads = 0;
  std::atomic<int> torn = 0;
  {
    // The thread is stopped and joined when the scope ends, so the counters are final by the time
    // they are checked.
    std::jthread reader([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        const std::string seen = tree.readFile(path);
        // Adds 1 when the content is neither of the two valid texts; an empty file counts as torn
        // too.
        torn += seen != small && seen != large ? 1 : 0;
        ++reads;
      }
    });
    // Waits for the first read, so that the writes below overlap with a running reader.
    while (reads == 0) {
      std::this_thread::yield();
    }
    for (int i = 0; i < 200; ++i) {
      tree.writeFile(path, i % 2 == 0 ? large : small);
    }
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_THAT(entries(tree.path("/sys/class/hwmon/hwmon1")), ElementsAre("temp1_input"));

  // A non-empty directory at the target path cannot be replaced by a file, which makes the write
  // fail at its final step.
  tree.mkdir("/sys/block/sda/stat/in-the-way");
  EXPECT_THROW(tree.writeFile("/sys/block/sda/stat", "1\n"), std::system_error);
  EXPECT_THAT(entries(tree.path("/sys/block/sda")), ElementsAre("stat"));
}

TEST_F(TreeTest, CpuinfoHasOneEntryPerCoreWithTheModel) {
  tree.cpuinfo(kModelN305, 8);
  std::istringstream in(tree.readFile("/proc/cpuinfo"));
  int processors = 0;
  std::vector<std::string> models;
  for (std::string line; std::getline(in, line);) {
    processors += line.starts_with("processor\t: ") ? 1 : 0;
    if (line.starts_with("model name\t: ")) {
      // The prefix is 13 characters long: ten for the name, then a tab, a colon and a space.
      models.push_back(line.substr(13));
    }
  }
  EXPECT_EQ(processors, 8);
  EXPECT_EQ(models, std::vector<std::string>(8, std::string(kModelN305)));
}

TEST_F(TreeTest, RaplZonesAreLinkedFromTheClassDirectoryLikeTheKernel) {
  // The second constraint has no power limit and the subzone has no name, to check that missing
  // values produce no file.
  tree.raplZone(
      {.dir = "intel-rapl:0",
       .name = "package-0",
       .constraints = {{"long_term", 6'000'000, 10'000'000}, {"short_term", std::nullopt, 1}},
       .subzones = {
           {.dir = "intel-rapl:0:0", .name = std::nullopt, .constraints = {}, .subzones = {}}}});

  // The class directory is flat: the subzone is linked beside its parent, although its real
  // directory lies inside it.
  EXPECT_THAT(entries(tree.path("/sys/class/powercap")),
              ElementsAre("intel-rapl", "intel-rapl:0", "intel-rapl:0:0"));
  constexpr std::string_view kZone = "/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0";
  EXPECT_EQ(resolved("/sys/class/powercap/intel-rapl:0"), kZone);
  EXPECT_EQ(resolved("/sys/class/powercap/intel-rapl:0:0"), std::string(kZone) + "/intel-rapl:0:0");
  EXPECT_EQ(linkText("/sys/class/powercap/intel-rapl:0:0"),
            "../../devices/virtual/powercap/intel-rapl/intel-rapl:0/intel-rapl:0:0");

  EXPECT_EQ(tree.readFile("/sys/class/powercap/intel-rapl:0/constraint_0_power_limit_uw"),
            "6000000\n");
  // A constraint's number is its position in the list, so the second one is constraint_1.
  EXPECT_EQ(tree.readFile("/sys/class/powercap/intel-rapl:0/constraint_1_name"), "short_term\n");
  // Left-out values leave their files out, for tests of unreadable zones.
  EXPECT_FALSE(fs::exists(tree.path(std::string(kZone) + "/constraint_1_power_limit_uw")));
  EXPECT_FALSE(fs::exists(tree.path(std::string(kZone) + "/intel-rapl:0:0/name")));
}

TEST_F(TreeTest, HwmonDevicesAreNumberedInOrderAndLinkToTheirDevice) {
  // Devices are numbered in the order in which they are added, and each call returns the class
  // path that it was given.
  std::string coretemp = tree.coretemp({.packageMilliC = 52000, .coreMilliC = {49000}});
  std::string it87 =
      tree.it87({.chip = "it8625",
                 .device = "it87.2592",
                 .fans = {{.channel = 3, .rpm = 900, .pwm = 80, .pwmEnable = std::nullopt}}});
  // An empty device name makes a virtual sensor, which must have no device link.
  std::string virtualHwmon = tree.hwmon("", "acpitz");
  EXPECT_EQ(coretemp, "/sys/class/hwmon/hwmon0");
  EXPECT_EQ(it87, "/sys/class/hwmon/hwmon1");
  EXPECT_EQ(virtualHwmon, "/sys/class/hwmon/hwmon2");

  EXPECT_EQ(linkText(it87), "../../devices/platform/it87.2592/hwmon/hwmon1");
  // The link lives in the real hwmon1 directory. Three steps up from there reach platform, where
  // the name leads back to the device.
  EXPECT_EQ(linkText(it87 + "/device"), "../../../it87.2592");
  EXPECT_EQ(resolved(it87 + "/device"), "/sys/devices/platform/it87.2592");
  EXPECT_FALSE(fs::exists(tree.path(virtualHwmon + "/device")));

  EXPECT_EQ(tree.readFile(coretemp + "/temp1_label"), "Package id 0\n");
  // The package sensor takes temp1, so core sensors start at temp2.
  EXPECT_EQ(tree.readFile(coretemp + "/temp2_label"), "Core 0\n");
  EXPECT_EQ(tree.readFile(coretemp + "/temp2_input"), "49000\n");
  // The channel number goes into the file name, so channel 3 appears as fan3 and pwm3 even though
  // it is the sole fan.
  EXPECT_EQ(tree.readFile(it87 + "/fan3_input"), "900\n");
  EXPECT_TRUE(fs::exists(tree.path(it87 + "/pwm3")));
  EXPECT_FALSE(fs::exists(tree.path(it87 + "/pwm3_enable")));
}

TEST_F(TreeTest, DrmCardStatusIsThreeLevelsBelowTheCard) {
  tree.drmCard("card0", "0000:00:02.0", "active");
  EXPECT_EQ(tree.readFile("/sys/class/drm/card0/device/power/runtime_status"), "active\n");
  EXPECT_EQ(resolved("/sys/class/drm/card0"), "/sys/devices/pci0000:00/0000:00:02.0/drm/card0");
  EXPECT_EQ(linkText("/sys/class/drm/card0/device"), "../../../0000:00:02.0");
  EXPECT_EQ(tree.readFile("/sys/bus/pci/devices/0000:00:02.0/class"), "0x030000\n");
}

TEST_F(TreeTest, PortDeviceStartsReleasedAndChangesOneBitInPlace) {
  tree.portDevice();
  const fs::path port = tree.path("/dev/port");
  // The file must be at least 0xA05 bytes long for offset 0xA04 to be readable.
  EXPECT_GE(fs::file_size(port), 0xA05U);
  EXPECT_EQ(tree.portByte(0xA00), 0x08);  // network released, LED off
  EXPECT_EQ(tree.portByte(0xA03), 0x40);  // rear_reset released
  EXPECT_EQ(tree.portByte(0xA04), 0x40);  // copy released

  tree.setPortByte(0xA04, 0x41);
  // Pressing clears a bit: 0x41 without 0x40 leaves 0x01. The low bit was set beforehand to show
  // that the other bits survive.
  tree.setButtonPressed(Button::Copy, true);
  EXPECT_EQ(tree.portByte(0xA04), 0x01);
  tree.setButtonPressed(Button::Copy, false);
  EXPECT_EQ(tree.portByte(0xA04), 0x41);
  EXPECT_EQ(tree.portByte(0xA00), 0x08);
  // Changing a byte must not shorten the file, which still spans 65536 offsets.
  EXPECT_EQ(fs::file_size(port), 0x10000U);
}

TEST_F(TreeTest, DisksNeedAnExistingPortAndController) {
  tree.ahciController({.address = "0000:00:17.0",
                       .parent = {},
                       .vendor = "0x8086",
                       .device = "0x54d3",
                       .classCode = "0x010601"},
                      2);
  // The controller was created with two ports, so port 3 is refused.
  EXPECT_THROW(tree.sataDisk("0000:00:17.0", 3, {.name = "sda", .model = "x"}),
               std::invalid_argument);
  EXPECT_THROW(tree.sataDisk("0000:05:00.0", 1, {.name = "sda", .model = "x"}),
               std::invalid_argument);
  // The parent port was never added, and the builder does not create it silently.
  EXPECT_THROW(tree.pciFunction({.address = "0000:01:00.0",
                                 .parent = "0000:00:1c.0",
                                 .vendor = "0x1b21",
                                 .device = "0x1166",
                                 .classCode = "0x010601"}),
               std::invalid_argument);
  // This address does exist, but it was added as an AHCI controller, and attaching an NVMe disk to
  // it still throws.
  EXPECT_THROW(tree.nvmeDisk("0000:00:17.0", {.name = "sdb", .model = "x"}), std::invalid_argument);
}

TEST_F(TreeTest, BlockStatCanDropFieldsBeforeIoTicks) {
  tree.ahciController({.address = "0000:00:17.0",
                       .parent = {},
                       .vendor = "0x8086",
                       .device = "0x54d3",
                       .classCode = "0x010601"},
                      1);
  tree.sataDisk("0000:00:17.0", 1, {.name = "sda", .model = "m", .ioTicks = 777});
  EXPECT_EQ(fields(tree.readFile("/sys/class/block/sda/stat")).size(), 17U);
  // Index 9 is the tenth column, the time spent on I/O.
  EXPECT_EQ(fields(tree.readFile("/sys/class/block/sda/stat")).at(9), "777");
  tree.blockStat("sda", 1000, 11);
  EXPECT_EQ(fields(tree.readFile("/sys/block/sda/stat")).at(9), "1000");
  // The last argument is the number of columns. Nine columns end at index 8, so the I/O time is no
  // longer there, as in a truncated stat file.
  tree.blockStat("sda", 1000, 9);
  EXPECT_EQ(fields(tree.readFile("/sys/block/sda/stat")).size(), 9U);
}

// Combines the tree fixture with a board parameter, so each board gets a fresh tree.
class ApplianceTest : public TreeTest, public ::testing::WithParamInterface<Board> {};

TEST_P(ApplianceTest, ProcessorAndPackageZoneMatchTheBoard) {
  buildAppliance(tree, GetParam());
  // Expected values come from the board's facts and not from literals, so one test body serves the
  // different boards.
  const BoardFacts facts = boardFacts(GetParam());
  EXPECT_THAT(tree.readFile("/proc/cpuinfo"),
              HasSubstr(fmt::format("model name\t: {}\n", facts.model)));
  constexpr std::string_view kZone = "/sys/class/powercap/intel-rapl:0/";
  EXPECT_EQ(tree.readFile(std::string(kZone) + "name"), "package-0\n");
  EXPECT_EQ(tree.readFile(std::string(kZone) + "constraint_0_name"), "long_term\n");
  EXPECT_EQ(tree.readFile(std::string(kZone) + "constraint_0_power_limit_uw"),
            fmt::format("{}\n", facts.pl1UW));
  EXPECT_EQ(tree.readFile(std::string(kZone) + "constraint_1_max_power_uw"),
            fmt::format("{}\n", facts.pl2MaxUW));
  EXPECT_EQ(tree.readFile("/sys/class/powercap/intel-rapl:1/name"), "psys\n");
  EXPECT_EQ(tree.readFile("/sys/class/powercap/intel-rapl:0:1/name"), "uncore\n");
  // Every core reports through coretemp: the package sensor plus one per core.
  int coreLabels = 0;
  // Counting the label files gives the number of sensors, since a sensor's other files do not end
  // in "_label".
  for (const std::string& name : entries(tree.path("/sys/class/hwmon/hwmon1"))) {
    coreLabels += name.ends_with("_label") ? 1 : 0;
  }
  EXPECT_EQ(coreLabels, facts.cores + 1);
}

// The unsupported board is included because its tree must be just as complete as the others.
INSTANTIATE_TEST_SUITE_P(Boards, ApplianceTest,
                         ::testing::Values(Board::N100, Board::N150, Board::N305,
                                           Board::Unsupported));

TEST_F(TreeTest, AppliancePciTopologyPlacesControllersBehindTheirRootPorts) {
  buildAppliance(tree, Board::N100);
  EXPECT_EQ(resolved("/sys/bus/pci/devices/0000:01:00.0"),
            "/sys/devices/pci0000:00/0000:00:1c.0/0000:01:00.0");
  // Bus entries are links too, and go three levels up to /sys before descending into the real
  // device tree.
  EXPECT_EQ(linkText("/sys/bus/pci/devices/0000:01:00.0"),
            "../../../devices/pci0000:00/0000:00:1c.0/0000:01:00.0");
  EXPECT_EQ(resolved("/sys/bus/pci/devices/0000:03:00.0"),
            "/sys/devices/pci0000:00/0000:00:1d.0/0000:03:00.0");
  EXPECT_EQ(resolved("/sys/bus/pci/devices/0000:00:17.0"), "/sys/devices/pci0000:00/0000:00:17.0");

  struct Function {
    std::string address, vendor, device, classCode;
  };
  for (const Function& function : {Function{"0000:01:00.0", "0x1b21", "0x1166", "0x010601"},
                                   Function{"0000:00:17.0", "0x8086", "0x54d3", "0x010601"},
                                   Function{"0000:03:00.0", "0x144d", "0xa80a", "0x010802"},
                                   Function{"0000:00:1d.3", "0x8086", "0x54b3", "0x060400"}}) {
    SCOPED_TRACE(function.address);
    std::string base = "/sys/bus/pci/devices/" + function.address;
    EXPECT_EQ(tree.readFile(base + "/vendor"), function.vendor + "\n");
    EXPECT_EQ(tree.readFile(base + "/device"), function.device + "\n");
    EXPECT_EQ(tree.readFile(base + "/class"), function.classCode + "\n");
  }
  // Nothing behind the M.2 root ports 2 to 4.
  for (std::string_view port : {"1d.1", "1d.2", "1d.3"}) {
    // The port's own attribute files may be present; what must be missing is a child named like a
    // PCI address.
    std::vector<std::string> children =
        entries(tree.path(fmt::format("/sys/devices/pci0000:00/0000:00:{}", port)));
    EXPECT_THAT(children, ::testing::Each(::testing::Not(::testing::StartsWith("0000:")))) << port;
  }
}

TEST_F(TreeTest, ApplianceByPathLinksLeadToTheSlotsDisks) {
  buildAppliance(tree, Board::N100);
  struct Slot {
    std::string link, device;
  };
  // One disk can have several names: "ata-4" and "ata-4.0" both lead to sdd, and partitions add a
  // suffix on both sides.
  for (const Slot& slot :
       {Slot{"pci-0000:01:00.0-ata-1", "sdb"}, Slot{"pci-0000:01:00.0-ata-2", "sdc"},
        Slot{"pci-0000:01:00.0-ata-4", "sdd"}, Slot{"pci-0000:01:00.0-ata-4.0", "sdd"},
        Slot{"pci-0000:01:00.0-ata-4-part1", "sdd1"}, Slot{"pci-0000:00:17.0-ata-1", "sda"},
        Slot{"pci-0000:03:00.0-nvme-1", "nvme0n1"},
        Slot{"pci-0000:03:00.0-nvme-1-part2", "nvme0n1p2"}}) {
    SCOPED_TRACE(slot.link);
    std::string link = "/dev/disk/by-path/" + slot.link;
    // Two steps up from /dev/disk/by-path is /dev, where the device node is.
    EXPECT_EQ(linkText(link), "../../" + slot.device);
    EXPECT_EQ(resolved(link), "/dev/" + slot.device);
  }
  // Ports without a disk have no link at all, which is how an empty bay can be told apart.
  for (std::string_view empty : {"pci-0000:01:00.0-ata-3", "pci-0000:01:00.0-ata-5",
                                 "pci-0000:01:00.0-ata-6", "pci-0000:00:17.0-ata-2"}) {
    EXPECT_FALSE(fs::exists(tree.path(fmt::format("/dev/disk/by-path/{}", empty)))) << empty;
  }
}

TEST_F(TreeTest, ApplianceBlockDevicesSitUnderTheirControllers) {
  buildAppliance(tree, Board::N100);
  // Chipset ports are ata1-ata2 (hosts 0-1), the ASM1166's ata3-ata8 (hosts 2-7); bay 4 is ata6.
  EXPECT_EQ(
      resolved("/sys/class/block/sdd"),
      "/sys/devices/pci0000:00/0000:00:1c.0/0000:01:00.0/ata6/host5/target5:0:0/5:0:0:0/block/sdd");
  // Read from the disk's real directory, three steps up reach target5:0:0, and the name then leads
  // to the SCSI device.
  EXPECT_EQ(linkText("/sys/block/sdd/device"), "../../../5:0:0:0");
  EXPECT_EQ(resolved("/sys/class/block/nvme0n1"),
            "/sys/devices/pci0000:00/0000:00:1d.0/0000:03:00.0/nvme/nvme0/nvme0n1");
  // A partition's directory lies inside that of its disk.
  EXPECT_EQ(resolved("/sys/class/block/sdd1"), resolved("/sys/class/block/sdd") + "/sdd1");

  EXPECT_EQ(tree.readFile("/sys/class/block/sdd/device/model"), "ST8000VN004-3CP1\n");
  // The size counts 512-byte sectors, which makes this about 8 TB.
  EXPECT_EQ(tree.readFile("/sys/class/block/sdd/size"), "15628053168\n");
  EXPECT_FALSE(fs::exists(tree.path("/sys/class/block/sdd/device/serial")));
  // The trailing space in the prefix shows that the serial is padded, so a reader has to trim it.
  EXPECT_THAT(tree.readFile("/sys/class/block/nvme0n1/device/serial"),
              ::testing::StartsWith("S5GXNX0T412345A "));
  EXPECT_EQ(tree.readFile("/sys/class/block/md0/md/degraded"), "0\n");
}

}  // namespace
}  // namespace zel::testing
