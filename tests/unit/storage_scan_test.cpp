// The storage scan on the appliance tree: slot states and drives, SMART with and without the
// standby guard, the by-path failure, the cache and its copies, and the drive temperatures that
// reach the fan curves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/appliance/fan.h"
#include "internal/appliance/manager.h"
#include "internal/appliance/status.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_processes.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs a Manager against a temporary device tree with fake processes and a fake clock, and checks
// what a storage scan publishes. The fixture wires these into m.sys and registers this report as
// the smartctl answer. RefreshStorage returns its result and also keeps it in the Manager, where
// StorageStatus, the next scan and the fan status pick it up. Order therefore matters: a changed
// answer or tree must be in place before the scan that should see it.
constexpr std::string_view kHealthy = R"({"smart_status":{"passed":true},
  "power_mode":"ACTIVE","temperature":{"current":41}})";

class StorageScanTest : public ::testing::Test {
 protected:
  // Has to be declared before tree, whose root is built from this path during member
  // initialisation.
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  testing::FakeProcesses processes;
  testing::FakeClock clock;
  // Gets pointers to processes and clock in SetUp; declared after them, it is destroyed before
  // they are.
  Manager m;
  std::string smartctl;

  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    // Must be set before findSmartctl, which searches through the same m.sys.
    m.sys = {.Root = tree.root().string(), .processes = &processes, .clock = &clock};
    m.ConfigPath = (tmp.path() / "config.json").string();
    m.StatePath = (tmp.path() / "state.json").string();
    auto found = findSmartctl(m.sys);
    if (!found) {
      // A skip in SetUp also keeps the test body from running, so the tests can rely on smartctl
      // holding a path.
      GTEST_SKIP() << "smartctl is not installed";
    }
    smartctl = *found;
    // Registered by program path without arguments, so one report serves all drives until a test
    // replaces it.
    processes.answer(smartctl, {.out = std::string(kHealthy)});
  }

  // The result refers into status, so status must live as long as it is used; a temporary lasts to
  // the end of its expression. Slots must be set. An unknown id throws, which fails the test.
  const StorageSlot& slot(const StorageStatus& status, std::string_view id) {
    for (const StorageSlot& s : *status.Slots) {
      if (s.ID == id) {
        return s;
      }
    }
    throw std::runtime_error("no slot " + std::string(id));
  }
};

TEST_F(StorageScanTest, MapsEverySlotReadsSMARTAndFillsTheCache) {
  EXPECT_EQ(m.StorageStatus().LastError, "硬盘仓位尚未完成首次刷新");

  const StorageStatus status = m.RefreshStorage(false);
  EXPECT_EQ(status.UpdatedAt, clock.now());
  EXPECT_EQ(status.LastError, "");
  ASSERT_TRUE(status.Slots);
  std::vector<std::string> states;
  for (const StorageSlot& s : *status.Slots) {
    states.push_back(s.ID + "=" + s.State);
  }
  // ElementsAre fixes the order and the number of slots too: six front bays, then four M.2 slots,
  // with empty ones listed.
  EXPECT_THAT(states,
              ::testing::ElementsAre("front-1=present", "front-2=present", "front-3=empty",
                                     "front-4=present", "front-5=empty", "front-6=empty",
                                     "m2-1=present", "m2-2=empty", "m2-3=present", "m2-4=empty"));
  const StorageSlot& front1 = slot(status, "front-1");
  EXPECT_EQ(front1.Device, "/dev/sdb");
  EXPECT_EQ(front1.Health, "正常");
  EXPECT_EQ(front1.TemperatureC, 41);
  EXPECT_EQ(slot(status, "front-3").Health, "");

  // Front bays are asked with the standby guard, M.2 drives without, each by its device node.
  std::vector<std::string> asked;
  for (const base::ProcessSpec& call : processes.calls()) {
    if (call.program == smartctl) {
      std::string line;
      for (const std::string& arg : call.args) {
        line += (line.empty() ? "" : " ") + arg;
      }
      asked.push_back(line);
    }
  }
  EXPECT_THAT(asked, Contains("-j -n standby -H -A /dev/sdb"));
  EXPECT_THAT(asked, Contains("-j -H -A /dev/nvme0n1"));
  // One call for each present slot: front-1, front-2, front-4, m2-1 and m2-3. Empty slots are not
  // asked.
  EXPECT_EQ(asked.size(), 5u);

  // The cache holds the scan; a copy can be changed without touching it.
  StorageStatus copy = m.StorageStatus();
  copy.Slots->clear();
  EXPECT_EQ(m.StorageStatus().Slots->size(), 10u);
}

TEST_F(StorageScanTest, ASMARTCheckWakesFrontBayDisks) {
  static_cast<void>(m.RefreshStorage(true));
  for (const base::ProcessSpec& call : processes.calls()) {
    // Without the standby argument smartctl does not hold back from a sleeping disk, which is how
    // the check wakes it.
    EXPECT_THAT(call.args, ::testing::Not(Contains("standby")));
  }
}

TEST_F(StorageScanTest, SleepingDisksKeepTheFiguresOfTheirLastAwakeReport) {
  processes.answer(smartctl, {.out = R"({"smart_status":{"passed":true},
    "power_on_time":{"hours":100},"temperature":{"current":41}})"});
  EXPECT_EQ(slot(m.RefreshStorage(false), "front-1").PowerOnHours, 100);
  processes.answer(smartctl, {.exitCode = 2, .out = std::string(R"({"power_mode":"STANDBY"})")});
  // The second scan follows one that was itself asleep, so the 100 hours must be carried on from
  // scan to scan, not just from the awake report.
  for (int scan = 0; scan < 2; ++scan) {
    const StorageStatus status = m.RefreshStorage(false);
    EXPECT_EQ(slot(status, "front-1").Activity, "sleeping");
    EXPECT_EQ(slot(status, "front-1").PowerOnHours, 100) << "scan " << scan;
  }
  // Awake again, a report without the figure has none.
  processes.answer(smartctl, {.out = std::string(kHealthy)});
  // kHealthy has no power_on_time, so this shows that old hours are kept for sleep and not for any
  // report lacking them.
  EXPECT_EQ(slot(m.RefreshStorage(false), "front-1").PowerOnHours, std::nullopt);
}

TEST_F(StorageScanTest, WithoutByPathLinksEverySlotIsUnknownAndNothingRuns) {
  tree.remove("/dev/disk/by-path");
  const StorageStatus status = m.RefreshStorage(false);
  EXPECT_THAT(status.LastError, StartsWith("无法读取硬盘总线路径: "));
  ASSERT_TRUE(status.Slots);
  // Stops on a wrong size, so the loop below cannot pass by having no slots to look at.
  ASSERT_EQ(status.Slots->size(), 10u);
  for (const StorageSlot& s : *status.Slots) {
    EXPECT_EQ(s.State, "unknown") << s.ID;
    EXPECT_EQ(s.BusPath, "") << s.ID;
  }
  // The scan has to give up before starting any process, not only before smartctl.
  EXPECT_THAT(processes.calls(), IsEmpty());
}

TEST_F(StorageScanTest, DriveTemperaturesReachTheDiskCurves) {
  // The scan comes first because it supplies the temperatures that the fan status reads.
  static_cast<void>(m.RefreshStorage(false));
  ASSERT_THAT(m.LoadOrCreateConfig(), testing::IsOk());
  const FanControlStatus fans = m.Status().FanControl;
  // 41 °C on the default drive curve (25: 60, 35: 85, 50: 100): 91 %.
  EXPECT_EQ(fans.HDDTemperatureC, 41);
  EXPECT_EQ(fans.NVMeTemperatureC, 41);
  // 41 lies between the points 35 and 50: 85 + (41 - 35) * (100 - 85) / (50 - 35) = 91.
  EXPECT_EQ(fans.HDDTargetPWMPercent, 91);
  EXPECT_EQ(fans.ControlSource, "hdd+nvme");
}

}  // namespace
}  // namespace zel::appliance
