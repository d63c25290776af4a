// The daemon's own directories on small disks that fill up or turn read-only while it runs:
// saves fail whole, a capture that cannot be kept follows the fail-safe, a log that cannot be
// written stops nothing, and everything works again once the disk does, without a restart.
//
// Each test runs in a mount namespace of its own (ctest runs every test as its own process), so
// its small file systems vanish with it and never reach the host.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/base/files.h"
#include "tests/integration/serve_fixture.h"
#include "tests/support/http_client.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kCPUFan(testing::kFanIdCpu);          // pwm2: duty 110, automatic
const std::string kChassisFan(testing::kFanIdChassis);  // pwm3: duty 96, automatic
const std::string kAdmin = "X-Kova-Isadmin: true";

class FullDiskTest : public testing::ServeFixture {
 protected:
  // The configuration's, the state's and the log's directories, each a small disk of its own:
  // a disk holding an open log could not be made read-only.
  fs::path etc = config.parent_path();
  fs::path var = state.parent_path();
  fs::path logs = log.parent_path();

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
    }
    // Nothing mounted here propagates back to the host's namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    for (const fs::path& dir : {etc, var, logs}) {
      fs::create_directories(dir);
      ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700"),
                0)
          << dir << ": " << std::strerror(errno);
      mounted.push_back(dir);
    }
  }

  // Before the temporary directory goes, so that it can take the mount points with it.
  void TearDown() override {
    for (const fs::path& dir : mounted) {
      ::umount2(dir.c_str(), MNT_DETACH);
    }
  }

  std::vector<fs::path> mounted;

  // Fan control of `cpuFans` at a one-second poll, re-applied every 5 s.
  static std::string configText(std::vector<std::string> cpuFans, int pl1) {
    appliance::Config cfg;
    EXPECT_FALSE(base::json::decode(testing::defaultConfigText(pl1, 15), cfg));
    cfg.ReapplySeconds = 5;
    cfg.Fan.Enabled = true;
    cfg.Fan.PollSeconds = 1;
    cfg.Fan.CPUFanIDs = std::move(cpuFans);
    return base::jsonFileText(cfg);
  }

  // Fills the disk at `dir` to the last byte; returns the file that holds the space.
  static fs::path fill(const fs::path& dir) {
    const fs::path filler = dir / "filler";
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
    // The last partial block: byte by byte until the disk refuses.
    out.clear();
    while (out.put('x') && out.flush()) {
    }
    return filler;
  }

  static void remount(const fs::path& dir, bool readOnly) {
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV;
    if (readOnly) {
      flags |= MS_RDONLY;
    }
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, flags, "size=512k,mode=0700"), 0)
        << dir << ": " << std::strerror(errno);
  }

  size_t logged(std::string_view line) const {
    const std::string text = testing::readText(log);
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++count;
    }
    return count;
  }

  static bool noSaveTemporaries(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(".zel-module-")) {
        return false;
      }
    }
    return true;
  }

  testing::HttpResponse saveGlobal(int pl1) {
    testing::HttpClient client(socket.string());
    auto response = client.post(
        "/app/zel-module/api/config/global",
        fmt::format(R"({{"enabled":true,"pl1_w":{},"pl2_w":15,"reapply_seconds":5}})", pl1),
        {kAdmin});
    EXPECT_TRUE(response) << response.error().message();
    return response ? *response : testing::HttpResponse{};
  }

  // A failure of the fan cycle that the daemon logs once, and its end: the tachometer of the
  // processor fan goes and comes back.
  void stopAndStartTheFan() {
    const std::string input = it87Dir() + "/fan2_input";
    const std::string rpm = tree.readFile(input);
    tree.remove(input);
    EXPECT_TRUE(testing::eventually(
        [&] { return status().find("fan2 was not found") != std::string::npos; }));
    tree.writeFile(input, rpm);
    EXPECT_TRUE(
        testing::eventually([&] { return status().find("was not found") == std::string::npos; }));
  }
};

TEST_F(FullDiskTest, SavesFailWholeTheLogFailsQuietlyAndAllWorksAgainOnceTheDisksDo) {
  testing::writeText(config, configText({kCPUFan}, 6));
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  ASSERT_TRUE(testing::eventually([&] { return channel(2) == "171/1"; })) << channel(2);
  const std::string saved = testing::readText(config);

  // Every disk full.
  const std::vector<fs::path> fillers{fill(etc), fill(var), fill(logs)};
  const testing::HttpResponse refused = saveGlobal(7);
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("no space left on device")) << refused.body;
  EXPECT_EQ(testing::readText(config), saved);
  EXPECT_TRUE(noSaveTemporaries(etc));
  // The loops go on though the log cannot take a line (beyond what its last page holds): the
  // fans follow the processor, and a failure of the fan cycle comes and goes.
  setProcessorMilliC(75000);
  EXPECT_TRUE(testing::eventually([&] { return channel(2) == "237/1"; })) << channel(2);
  stopAndStartTheFan();
  EXPECT_TRUE(daemon->running());

  // Space again: the save goes through and the log is written, with no restart.
  for (const fs::path& filler : fillers) {
    fs::remove(filler);
  }
  EXPECT_EQ(saveGlobal(7).status, 200);
  EXPECT_THAT(testing::readText(config), HasSubstr("\"pl1_w\": 7,"));
  EXPECT_EQ(limit(0), "7000000");
  const size_t failuresLogged = logged("fan control failed: configured fan");
  stopAndStartTheFan();
  EXPECT_TRUE(testing::eventually(
      [&] { return logged("fan control failed: configured fan") > failuresLogged; }));

  // The configuration's disk read-only: refused whole again, then accepted once writable.
  const std::string before = testing::readText(config);
  remount(etc, true);
  const testing::HttpResponse readOnly = saveGlobal(8);
  EXPECT_EQ(readOnly.status, 400);
  EXPECT_THAT(readOnly.body, HasSubstr("read-only file system")) << readOnly.body;
  EXPECT_EQ(testing::readText(config), before);
  EXPECT_EQ(limit(0), "7000000");
  remount(etc, false);
  EXPECT_EQ(saveGlobal(8).status, 200);
  EXPECT_EQ(limit(0), "8000000");

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
  EXPECT_EQ(channel(2), "110/2");
}

TEST_F(FullDiskTest, AFanCaptureThatCannotBeKeptForcesTheFansHeldAndTouchesNoOther) {
  testing::writeText(config, configText({kCPUFan}, 6));
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  ASSERT_TRUE(testing::eventually([&] { return channel(2) == "171/1"; })) << channel(2);

  // The state's disk full, the chassis fan added: its original state cannot be kept, so it is
  // not touched, and the fan already held runs at full speed.
  const fs::path filler = fill(var);
  testing::HttpClient client(socket.string());
  const std::string section = fmt::format(
      R"({{"enabled":true,"cpu_fan_ids":["{}","{}"],"min_pwm_percent":60,)"
      R"("emergency_temp_c":85,"poll_seconds":1,"curve":[{{"temp_c":40,"pwm_percent":60}},)"
      R"({{"temp_c":55,"pwm_percent":70}},{{"temp_c":70,"pwm_percent":85}},)"
      R"({{"temp_c":80,"pwm_percent":100}}]}})",
      kCPUFan, kChassisFan);
  auto added = client.post("/app/zel-module/api/config/fan", section, {kAdmin});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->status, 400) << added->body;
  EXPECT_THAT(added->body, HasSubstr("no space left on device"));
  EXPECT_TRUE(testing::eventually([&] { return channel(2) == "255/1"; })) << channel(2);
  EXPECT_EQ(channel(3), "96/2");
  EXPECT_TRUE(daemon->running());

  // Space again: the next pass keeps the chassis fan's original state and both follow the curve.
  fs::remove(filler);
  EXPECT_TRUE(testing::eventually([&] { return channel(2) == "171/1" && channel(3) == "171/1"; }))
      << channel(2) << " " << channel(3);
  EXPECT_TRUE(noSaveTemporaries(var));

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
  EXPECT_EQ(channel(2), "110/2");
  EXPECT_EQ(channel(3), "96/2");
}

TEST_F(FullDiskTest, AStartWhoseOriginalsCannotBeKeptChangesNothingUntilTheyCanBe) {
  testing::writeText(config, configText({kCPUFan}, 7));
  const std::string limits = limit(0);
  const fs::path filler = fill(var);
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  // Neither the original limits nor the fan's state can be kept: nothing is changed.
  EXPECT_TRUE(testing::eventually(
      [&] { return status().find("no space left on device") != std::string::npos; }));
  EXPECT_EQ(limit(0), limits);
  EXPECT_EQ(channel(2), "110/2");

  fs::remove(filler);
  EXPECT_TRUE(testing::eventually([&] { return channel(2) == "171/1"; })) << channel(2);
  EXPECT_TRUE(testing::eventually([&] { return limit(0) == "7000000"; })) << limit(0);

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
  EXPECT_EQ(limit(0), limits);
  EXPECT_EQ(channel(2), "110/2");
}

}  // namespace
}  // namespace zel
