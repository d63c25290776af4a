// The whole appliance, put together from the tree builder's parts.
#include <fmt/format.h>

#include <utility>

#include "tests/support/tree.h"

namespace zel::testing {

// Fills a fake device tree with the processor, power zones, sensors, fans, PCI functions and
// drives of one appliance. The board decides only the processor model, the core count and the
// power limits in microwatts, so 10'000'000 is 10 W; the rest is the same on each board.
// buildAppliance() looks these facts up and hands them to the helpers, which write through the
// caller's TreeBuilder. The integration tests compare against the literal figures here, such as
// temperatures and sector counts, so a change to one has to be made in both places.
BoardFacts boardFacts(Board board) {
  // The firmware ships the limits at the zone's maxima, above the service's defaults, so that
  // applying and restoring both change something visible.
  switch (board) {
    case Board::N100:
      return {kModelN100, 4, 10'000'000, 10'000'000, 25'000'000, 25'000'000};
    case Board::N150:
      return {kModelN150, 4, 15'000'000, 15'000'000, 25'000'000, 25'000'000};
    case Board::N305:
      return {kModelN305, 8, 20'000'000, 20'000'000, 35'000'000, 35'000'000};
    // Everything else matches a supported appliance, so the processor model is what sets this
    // board apart.
    case Board::Unsupported:
      return {kModelN97, 4, 12'000'000, 12'000'000, 25'000'000, 25'000'000};
  }
  // Reached only by a value that no case names; the facts are then empty, with no model and no
  // cores.
  return {};
}

namespace {

void power(TreeBuilder& tree, const BoardFacts& facts) {
  // The package zone carries the board's two limits plus a peak limit of 78 W whose maximum is 0.
  // Its subzones have std::nullopt there instead, so a maximum of zero and no maximum at all both
  // occur.
  tree.raplZone({.dir = "intel-rapl:0",
                 .name = "package-0",
                 .constraints = {{"long_term", facts.pl1UW, facts.pl1MaxUW},
                                 {"short_term", facts.pl2UW, facts.pl2MaxUW},
                                 {"peak_power", 78'000'000, 0}},
                 .subzones = {{.dir = "intel-rapl:0:0",
                               .name = "core",
                               .constraints = {{"long_term", 0, std::nullopt}},
                               .subzones = {}},
                              {.dir = "intel-rapl:0:1",
                               .name = "uncore",
                               .constraints = {{"long_term", 0, std::nullopt}},
                               .subzones = {}}}});
  // A second top-level zone with limits of 0: code that took it for the package would read 0 W in
  // place of the board's limits.
  tree.raplZone({.dir = "intel-rapl:1",
                 .name = "psys",
                 .constraints = {{"long_term", 0, 0}, {"short_term", 0, 0}},
                 .subzones = {}});
}

void sensorsAndFans(TreeBuilder& tree, const BoardFacts& facts) {
  std::string acpitz = tree.hwmon("/sys/devices/virtual/thermal/thermal_zone0", "acpitz");
  // Sensor files hold thousandths of a degree, so this is 27.8 °C.
  tree.writeFile(acpitz + "/temp1_input", "27800\n");

  CoretempSpec coretemp{.packageMilliC = 51000, .coreMilliC = {}};
  for (int core = 0; core < facts.cores; ++core) {
    // The pattern repeats after four cores: cores 0 to 3 read 46 to 49 °C, and core 5 of an
    // eight-core board reads 47 °C again. The package, at 51 °C, stays the hottest.
    coretemp.coreMilliC.push_back(46000 + 1000 * (core % 4));
  }
  tree.coretemp(coretemp);

  // fan1's header has no fan; fan2 cools the processor, fan3 the drive cage. The firmware
  // leaves them in automatic mode.
  tree.it87({.chip = "it8613",
             .device = "it87.2608",
             .fans = {{.channel = 1, .rpm = 0, .pwm = 0, .pwmEnable = 2},
                      {.channel = 2, .rpm = 1850, .pwm = 110, .pwmEnable = 2},
                      {.channel = 3, .rpm = 1240, .pwm = 96, .pwmEnable = 2}}});
}

// For functions that sit directly on the root bus, hence the empty parent.
void intelFunction(TreeBuilder& tree, std::string address, std::string device,
                   std::string classCode) {
  tree.pciFunction({.address = std::move(address),
                    .parent = {},
                    .vendor = "0x8086",
                    .device = std::move(device),
                    .classCode = std::move(classCode)});
}

// Controllers are added before the disks that name them by address, and root ports before the
// functions behind them.
void pciAndStorage(TreeBuilder& tree) {
  intelFunction(tree, "0000:00:00.0", "0x461c", "0x060000");  // host bridge
  intelFunction(tree, "0000:00:02.0", "0x46d1", "0x030000");  // UHD graphics
  intelFunction(tree, "0000:00:14.0", "0x54ed", "0x0c0330");  // USB 3.2 xHCI
  intelFunction(tree, "0000:00:16.0", "0x54e0", "0x078000");  // management engine
  // Probed first, so its ports are ata1 and ata2 and its disk is sda.
  tree.ahciController({.address = std::string(kChipsetSataAddress),
                       .parent = {},
                       .vendor = "0x8086",
                       .device = "0x54d3",
                       .classCode = "0x010601"},
                      2);
  tree.pciRootPort("0000:00:1c.0");
  // Its six ports follow the chipset's two, so they are ata3 to ata8, and port 1 here is ata3.
  tree.ahciController({.address = std::string(kAsm1166Address),
                       .parent = "0000:00:1c.0",
                       .vendor = "0x1b21",
                       .device = "0x1166",
                       .classCode = "0x010601"},
                      6);
  tree.pciRootPort("0000:00:1c.6");
  tree.pciFunction({.address = "0000:02:00.0",
                    .parent = "0000:00:1c.6",
                    .vendor = "0x8086",
                    .device = "0x125c",
                    .classCode = "0x020000"});  // I226-V 2.5 GbE
  // Adds 1d.0 to 1d.3; only the first gets a device, the NVMe drive below, and the other three
  // stay empty.
  for (int slot = 0; slot < 4; ++slot) {
    tree.pciRootPort(fmt::format("0000:00:1d.{}", slot));
  }
  tree.pciFunction({.address = std::string(kM2NvmeAddress),
                    .parent = "0000:00:1d.0",
                    .vendor = "0x144d",
                    .device = "0xa80a",
                    .classCode = "0x010802"});
  intelFunction(tree, "0000:00:1f.0", "0x5481", "0x060100");  // LPC/eSPI bridge
  intelFunction(tree, "0000:00:1f.3", "0x54c8", "0x040300");  // audio
  intelFunction(tree, "0000:00:1f.4", "0x54a3", "0x0c0500");  // SMBus
  intelFunction(tree, "0000:00:1f.5", "0x54a4", "0x0c8000");  // SPI flash

  // This disk hangs on the chipset controller and not on the front bays' one; the storage test
  // expects it in slot m2-3.
  tree.sataDisk(kChipsetSataAddress, 1,
                {.name = "sda",
                 .sizeBytes = 500'107'862'016,
                 .model = "Samsung SSD 870 EVO 500GB",
                 .serial = std::nullopt,
                 .partitions = 1,
                 .ioTicks = 48'210});
  // The model has 20 characters, and the storage test expects the first 16, "WDC WD40EFPX-68C".
  tree.sataDisk(kAsm1166Address, 1,
                {.name = "sdb",
                 .sizeBytes = 4'000'787'030'016,
                 .model = "WDC WD40EFPX-68C6CN0",
                 .serial = std::nullopt,
                 .partitions = 1,
                 .ioTicks = 912'004});
  // Same model and size as sdb, so the two can be told apart only by port and device name.
  tree.sataDisk(kAsm1166Address, 2,
                {.name = "sdc",
                 .sizeBytes = 4'000'787'030'016,
                 .model = "WDC WD40EFPX-68C6CN0",
                 .serial = std::nullopt,
                 .partitions = 1,
                 .ioTicks = 905'117});
  // Port 3 is skipped on purpose: the storage test expects front-3 to be empty.
  tree.sataDisk(kAsm1166Address, 4,
                {.name = "sdd",
                 .sizeBytes = 8'001'563'222'016,
                 .model = "ST8000VN004-3CP101",
                 .serial = std::nullopt,
                 .partitions = 1,
                 .ioTicks = 120'554});
  tree.nvmeDisk(kM2NvmeAddress, {.name = "nvme0n1",
                                 .sizeBytes = 1'000'204'886'016,
                                 .model = "Samsung SSD 980 PRO 1TB",
                                 .serial = "S5GXNX0T412345A",
                                 .partitions = 2,
                                 .ioTicks = 301'220});
  tree.mdArray("md0", 4'000'650'887'168, 0);

  // What each drive's smartctl -H -A report holds: an ATA disk its attribute table (the SSD
  // has no pending or offline counts), the NVMe drive its health log. Front bay 2's disk has
  // remapped a few sectors and waits on two more, still well within its thresholds.
  const std::string healthy = R"("smart_status":{"passed":true},"power_mode":"ACTIVE",)";
  // `healthy` ends in a comma and must come right after the opening brace. Doubled braces are
  // literal ones for fmt, and the temperature, though the first argument, is written last.
  const auto ata = [&](int celsius, int hours, std::string_view attributes) {
    return fmt::format(R"({{{}"power_on_time":{{"hours":{}}},)"
                       R"("ata_smart_attributes":{{"revision":16,"table":[{}]}},)"
                       R"("temperature":{{"current":{}}}}})",
                       healthy, hours, attributes, celsius);
  };
  // The raw figure goes in twice, as a number and as text: 8 becomes "value":8 and "string":"8".
  const auto attribute = [](int id, std::string_view name, int raw) {
    return fmt::format(R"({{"id":{},"name":"{}","raw":{{"value":{},"string":"{}"}}}})", id, name,
                       raw, raw);
  };
  const auto diskAttributes = [&](int reallocated, int pending) {
    return attribute(5, "Reallocated_Sector_Ct", reallocated) + "," +
           attribute(197, "Current_Pending_Sector", pending) + "," +
           attribute(198, "Offline_Uncorrectable", 0);
  };
  // At 40 °C this is the warmest SATA drive, yet the storage test expects 39 for the disk curve,
  // which shows that a drive outside the front bays does not count there.
  tree.smartReport("sda", ata(40, 8'123, attribute(5, "Reallocated_Sector_Ct", 0)));
  tree.smartReport("sdb", ata(36, 12'873, diskAttributes(0, 0)));
  // The last argument makes this the sleeping disk. Its 8 remapped and 2 pending sectors appear in
  // the status only after a SMART check has woken it.
  tree.smartReport("sdc", ata(37, 21'544, diskAttributes(8, 2)), true);
  // The hottest front-bay disk, and so the source of the 39 °C expected for the disk curve.
  tree.smartReport("sdd", ata(39, 3'120, diskAttributes(0, 0)));
  // The temperature stands both in the health log and at the top level; the two have to stay equal
  // for the report to agree with itself.
  tree.smartReport("nvme0n1",
                   fmt::format(R"({{{}"power_on_time":{{"hours":5210}},)"
                               R"("nvme_smart_health_information_log":{{"critical_warning":0,)"
                               R"("temperature":48,"percentage_used":3}},)"
                               R"("temperature":{{"current":48}}}})",
                               healthy));
}

}  // namespace

void buildAppliance(TreeBuilder& tree, Board board) {
  const BoardFacts facts = boardFacts(board);
  tree.cpuinfo(facts.model, facts.cores);
  power(tree, facts);
  sensorsAndFans(tree, facts);
  pciAndStorage(tree);
  // The card names the graphics function at 00:02.0, which pciAndStorage() has just created, so it
  // comes after that call.
  tree.drmCard("card0", "0000:00:02.0", "suspended");
  tree.portDevice();
  tree.pcSpeaker();
  tree.identity("zel-nas", "5.1.2");
}

}  // namespace zel::testing
