// The smartctl and lsblk parsers over real outputs from other machines, when the shared sample
// folder sits beside the repository (it is not part of it). Each sample's expected reading is
// what the file itself shows.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/appliance/storage.h"
#include "tests/support/fixtures.h"

namespace zel::appliance {
namespace {

namespace fs = std::filesystem;

// Checks parser readings of stored tool output against tables keyed by file name. Each test walks
// one sample subfolder, parses the text of every entry, flattens the result into one string and
// compares it with the row of that name, so a mismatch prints as one readable difference. The
// smartctl samples are walked twice, once for what the slot displays and once for its numeric
// figures, the lsblk samples once. The tests share this path and no other state.
const fs::path kSamples = fs::path(ZEL_SOURCE_DIR) / "../shared/samples";

// What the slot shows after the reading: health, temperature, activity, warning.
std::string shown(const Result<smartReading>& reading) {
  // The slot starts as present, so a State of warning in the result must come from
  // applySMARTReading, as with the failed Hitachi sample that ends as warning with 告警.
  StorageSlot slot{.ID = "front-1", .Kind = "front", .State = "present", .Device = "/dev/sdb"};
  applySMARTReading(slot, reading);
  // A value the report lacks still keeps its place between the bars: temperature prints 0,
  // activity and warning print nothing, which gives rows such as present|未读取|0||.
  return fmt::format("{}|{}|{}|{}|{}", slot.State, slot.Health, slot.TemperatureC, slot.Activity,
                     slot.Warning);
}

// Reports of a failed open or an undetected device type belong here too: they have to parse
// without error and leave the slot present and 未读取, so a smartctl error is not shown as a failing
// drive.
TEST(StorageSamplesTest, SmartctlReportsReadAsTheyShow) {
  // The directory_iterator below throws on a missing folder, so the test has to leave before
  // reaching it.
  if (!fs::is_directory(kSamples / "smartctl")) {
    GTEST_SKIP() << "no sample folder beside the repository";
  }
  // state|health|temperature|activity|warning, as each file shows it.
  const std::map<std::string, std::string> want = {
      {"ata-attributes-only-A-no-smart-status.json", "present|未读取|29||"},
      {"ata-health-only-H.json", "present|正常|0||"},
      {"ata-seagate-st3200820as-passed-exit64.json", "present|正常|33||"},
      {"ata-usbjmicron-hitachi-failed-smart.json", "warning|告警|25||SMART 健康检查未通过"},
      {"ata-wdc-wd140edfz-passed-smartctl70.json", "present|正常|32||"},
      {"ata-wdc-wd20efrx-passed.json", "present|正常|34||"},
      {"error-open-failed-exit2.json", "present|未读取|0||"},
      {"error-unable-to-detect-device-type.json", "present|未读取|0||"},
      {"local-missing-device-open-failed-exit2.json", "present|未读取|0||"},
      {"local-virtio-nstandby-unable-to-detect-device-type.json", "present|未读取|0||"},
      {"local-virtio-unable-to-detect-device-type.json", "present|未读取|0||"},
      {"nvme-critical-warning-16-failed.json",
       "warning|告警|40||SMART 健康检查未通过；NVMe critical_warning=16"},
      {"nvme-intel-percentage-used-75.json", "present|正常|19||"},
      {"nvme-sabrent-rocket4-healthy.json", "present|正常|48||"},
      {"nvme-samsung-970-evo-plus-healthy.json", "present|正常|35||"},
      {"sat-usb-sandisk-no-temperature.json", "present|正常|0||"},
      {"scsi-intel-raid-volume-no-smart-status.json", "present|未读取|0||"},
      {"scsi-sas-hitachi-passed.json", "present|正常|26||"},
      {"standby-ata-power-mode.json", "present|未读取|0|sleeping|"},
  };
  // The files drive the loop, not the table: a row whose file is absent is not compared, while a
  // file without a row stops the test.
  for (const auto& entry : fs::directory_iterator(kSamples / "smartctl")) {
    const std::string name = entry.path().filename().string();
    const Result<smartReading> reading = parseSMART(testing::readText(entry.path()));
    ASSERT_TRUE(reading) << name << ": " << reading.error().message();
    auto expected = want.find(name);
    // This has to be an ASSERT, because the next line dereferences expected. The message carries
    // the reading, which helps to write the row for a new file.
    ASSERT_NE(expected, want.end()) << "a new sample: " << name << " reads " << shown(reading);
    EXPECT_EQ(shown(reading), expected->second) << name;
  }
}

// A reported zero and a missing figure have to stay apart. The WD140EDFZ row 1730|0|0|0|- holds
// three real zeros and no wear; the NVMe rows have dashes for the sector counts and a number for
// wear.
TEST(StorageSamplesTest, SmartctlFiguresReadAsTheyShow) {
  if (!fs::is_directory(kSamples / "smartctl")) {
    GTEST_SKIP() << "no sample folder beside the repository";
  }
  // hours|reallocated|pending|offline|wear, "-" when the file does not give it; files not
  // listed give none.
  const std::map<std::string, std::string> want = {
      // smartctl 7.0 printed no power_on_time for this vendor's packed attribute 9.
      {"ata-attributes-only-A-no-smart-status.json", "-|0|0|0|-"},
      {"ata-seagate-st3200820as-passed-exit64.json", "100161|0|0|0|-"},
      {"ata-usbjmicron-hitachi-failed-smart.json", "65592|1975|8|0|-"},
      {"ata-wdc-wd140edfz-passed-smartctl70.json", "1730|0|0|0|-"},
      {"ata-wdc-wd20efrx-passed.json", "47657|0|0|0|-"},
      {"nvme-critical-warning-16-failed.json", "18376|-|-|-|0"},
      {"nvme-intel-percentage-used-75.json", "49441|-|-|-|75"},
      {"nvme-sabrent-rocket4-healthy.json", "8733|-|-|-|4"},
      {"nvme-samsung-970-evo-plus-healthy.json", "3149|-|-|-|0"},
      {"sat-usb-sandisk-no-temperature.json", "11|0|-|-|-"},
      {"scsi-sas-hitachi-passed.json", "22364|-|-|-|-"},
  };
  for (const auto& entry : fs::directory_iterator(kSamples / "smartctl")) {
    const std::string name = entry.path().filename().string();
    const Result<smartReading> reading = parseSMART(testing::readText(entry.path()));
    ASSERT_TRUE(reading) << name << ": " << reading.error().message();
    // A fresh slot per file, so a figure from the previous sample cannot linger where this one
    // gives none.
    StorageSlot slot;
    setSMARTFigures(slot, reading->Figures);
    // Inside the loop this lambda hides the function of the same name above; it formats a single
    // figure, not a whole reading.
    const auto shown = [](const std::optional<int64_t>& v) {
      return v ? std::to_string(*v) : std::string("-");
    };
    const std::string got = fmt::format("{}|{}|{}|{}|{}", shown(slot.PowerOnHours),
                                        shown(slot.ReallocatedSectors), shown(slot.PendingSectors),
                                        shown(slot.OfflineUncorrectable), shown(slot.WearPercent));
    auto expected = want.find(name);
    // A missing row stands for five dashes here and is no failure by itself:
    // standby-ata-power-mode.json is unlisted and must read -|-|-|-|-. An unlisted file that does
    // give a figure fails.
    EXPECT_EQ(got, expected == want.end() ? "-|-|-|-|-" : expected->second) << name;
  }
}

TEST(StorageSamplesTest, LsblkOutputsReadAsTheyShow) {
  if (!fs::is_directory(kSamples / "lsblk")) {
    GTEST_SKIP() << "no sample folder beside the repository";
  }
  // Whole disks as "kname(size[ used])"; outputs with human-readable sizes (lsblk without -b,
  // which the system never runs) are refused.
  const std::map<std::string, std::string> want = {
      {"disko-mountpoints-size-bytes.json",
       "sda(256060514304) sdb(256060514304 used) sdc(2000398934016 used) "
       "sdd(2000398934016 used) "},
      {"disko-mountpoints-size-human.json", "refused"},
      {"drivelist-legacy-mountpoint-swap.json", "refused"},
      {"generated-sysroot-util-linux-multi-devs-bcachefs.json",
       "nvme0n1(1024209543168 used) sda(240057409536 used) sdb(80026361856 used) "
       "sdc(524288000 used) "},
      {"generated-sysroot-util-linux-simple-lvm.json",
       "nvme0n1(240057409536 used) sda(240057409536 used) sdb(80026361856 used) "},
      {"local-loop-swap-multimount.json", "vda(274877906944 used) zram0(0) "},
      {"local-loop-swap-size-human.json", "refused"},
      {"local-vm-virtio-zram.json", "vda(274877906944 used) zram0(0) "},
  };
  for (const auto& entry : fs::directory_iterator(kSamples / "lsblk")) {
    const std::string name = entry.path().filename().string();
    const Result<blockTopology> topology = parseLSBLK(testing::readText(entry.path()));
    // Cleared once parsing succeeds, so a valid output without whole disks would read as an empty
    // string and could not pass for a refusal.
    std::string got = "refused";
    if (topology) {
      got.clear();
      // Disks are joined in the iteration order of blockTopology, and the rows depend on it:
      // ascending by kname, as in nvme0n1, sda, sdb, sdc.
      for (const auto& [kname, info] : *topology) {
        // A space follows every disk, the last one included, and the expected strings keep it.
        got += fmt::format("{}({}{}) ", kname, info.SizeBytes, info.Used ? " used" : "");
      }
    } else {
      // A refusal has to be reported as a JSON parsing error; the detail after the prefix is left
      // open.
      EXPECT_THAT(topology.error().message(), ::testing::StartsWith("解析 lsblk JSON: ")) << name;
    }
    auto expected = want.find(name);
    // Stops before expected is dereferenced, and prints what the new file reads as, be it disks or
    // refused.
    ASSERT_NE(expected, want.end()) << "a new sample: " << name << " reads " << got;
    EXPECT_EQ(got, expected->second) << name;
  }
}

}  // namespace
}  // namespace zel::appliance
