// The drive slots in the running daemon, with the stand-in smartctl answering for the tree's
// drives: states, health, temperatures and SMART figures in the status, a sleeping disk left
// asleep until an administrator's SMART check, and the drive temperatures in the disk curves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "internal/appliance/status.h"
#include "tests/integration/serve_fixture.h"
#include "tests/support/http_client.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

class StorageDaemonTest : public testing::ServeFixture {
 protected:
  fs::path calls = tmp.path() / "smartctl.calls";

  appliance::Status status() {
    testing::HttpClient client(socket.string());
    auto response = client.get("/app/zel-module/api/status");
    appliance::Status doc;
    if (!response || base::json::decode(response->body, doc)) {
      ADD_FAILURE() << "no status";
    }
    return doc;
  }
};

TEST_F(StorageDaemonTest, SlotsShowDrivesHealthAndTemperaturesWithoutWakingASleepingDisk) {
  auto daemon = start({"ZEL_SMARTCTL_LOG=" + calls.string()});
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  ASSERT_TRUE(testing::eventually([&] { return status().Storage.UpdatedAt != base::Time(); }));

  const appliance::Status doc = status();
  EXPECT_EQ(doc.Storage.LastError, "");
  std::map<std::string, appliance::StorageSlot> slots;
  for (const appliance::StorageSlot& slot : *doc.Storage.Slots) {
    slots[slot.ID] = slot;
  }
  EXPECT_EQ(slots["front-1"].State, "present");
  EXPECT_EQ(slots["front-1"].Device, "/dev/sdb");
  EXPECT_EQ(slots["front-1"].Model, "WDC WD40EFPX-68C");  // sysfs keeps 16 characters
  EXPECT_EQ(slots["front-1"].Health, "正常");
  EXPECT_EQ(slots["front-1"].TemperatureC, 36);
  EXPECT_EQ(slots["front-2"].Activity, "sleeping");
  EXPECT_EQ(slots["front-2"].TemperatureC, 0);
  EXPECT_EQ(slots["front-3"].State, "empty");
  EXPECT_EQ(slots["m2-1"].TemperatureC, 48);
  EXPECT_EQ(slots["m2-3"].Device, "/dev/sda");

  // The hottest named drives drive the disk curves; the sleeping one adds nothing.
  EXPECT_EQ(doc.FanControl.HDDTemperatureC, 39);
  EXPECT_EQ(doc.FanControl.NVMeTemperatureC, 48);

  // A routine scan asks every front bay with the standby guard, and only them, by the device
  // nodes the appliance has.
  const std::string recorded = testing::readText(calls);
  for (std::string_view front : {"sdb", "sdc", "sdd"}) {
    EXPECT_THAT(recorded, HasSubstr("-j -n standby -H -A /dev/" + std::string(front) + "\n"));
    EXPECT_THAT(recorded, ::testing::Not(HasSubstr("-j -H -A /dev/" + std::string(front))));
  }
  EXPECT_THAT(recorded, HasSubstr("-j -H -A /dev/sda\n")) << "m2-3 is no front bay";

  // The figures of the reports; the sleeping disk has said none yet.
  EXPECT_EQ(slots["front-1"].PowerOnHours, 12873);
  EXPECT_EQ(slots["front-1"].PendingSectors, 0);
  EXPECT_EQ(slots["front-2"].ReallocatedSectors, std::nullopt);
  EXPECT_EQ(slots["m2-1"].WearPercent, 3);

  // An administrator's SMART check wakes it and answers with what it read.
  testing::HttpClient client(socket.string());
  auto checked = client.send({.method = "POST",
                              .path = "/app/zel-module/api/storage/smart-check",
                              .headers = {"X-Kova-Isadmin: true"}});
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_EQ(checked->status, 200) << checked->body;
  appliance::Status after;
  ASSERT_FALSE(base::json::decode(checked->body, after));
  const appliance::StorageSlot& woken = after.Storage.Slots->at(1);
  EXPECT_EQ(woken.ID, "front-2");
  EXPECT_NE(woken.Activity, "sleeping");
  EXPECT_EQ(woken.ReallocatedSectors, 8);
  EXPECT_EQ(woken.PendingSectors, 2);
  EXPECT_EQ(woken.Health, "正常");
  EXPECT_THAT(testing::readText(calls), HasSubstr("-j -H -A /dev/sdc\n"));

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
}

TEST_F(StorageDaemonTest, FrontBaysThatCannotBeToldApartAreUnknownWithTheReason) {
  // The front bays' controller is gone from the PCI bus: their positions are undetermined.
  tree.remove("/sys/bus/pci/devices/0000:01:00.0");
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  ASSERT_TRUE(testing::eventually([&] { return status().Storage.UpdatedAt != base::Time(); }));

  const appliance::Status doc = status();
  const std::string reason = "未识别到 ASM1166 SATA 控制器，不能确定前置仓位";
  std::string expectedError;
  for (const appliance::StorageSlot& slot : *doc.Storage.Slots) {
    if (slot.Kind != "front") {
      continue;
    }
    EXPECT_EQ(slot.State, "unknown") << slot.ID;
    EXPECT_EQ(slot.Warning, reason) << slot.ID;
    expectedError += (expectedError.empty() ? "" : "; ") + slot.ID + ": " + reason;
  }
  EXPECT_EQ(doc.Storage.LastError, expectedError);
  EXPECT_EQ(doc.Storage.Slots->at(6).TemperatureC, 48) << "the M.2 slots are still read";
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readText(log).find("storage refresh partially failed: front-1: " + reason) !=
           std::string::npos;
  }));

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
}

}  // namespace
}  // namespace zel
