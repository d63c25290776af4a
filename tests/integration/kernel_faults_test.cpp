// The daemon on a tree with the kernel's manners (tests/support/kernel_tree.h): attributes that
// refuse, clamp, fail and vanish while it runs. Under each fault it must report the error,
// put the limits back or the fans it holds at full speed, write nothing else, and recover once
// the fault clears.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/base/fd.h"
#include "tests/integration/serve_fixture.h"
#include "tests/support/command.h"
#include "tests/support/http_client.h"
#include "tests/support/kernel_tree.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Access;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kCPUFan(testing::kFanIdCpu);          // pwm2: duty 110, automatic
const std::string kChassisFan(testing::kFanIdChassis);  // pwm3: duty 96, automatic
const std::string kLimitPL1 = std::string(testing::kZone) + "constraint_0_power_limit_uw";
const std::string kLimitPL2 = std::string(testing::kZone) + "constraint_1_power_limit_uw";

class KernelTreeFixture : public testing::ServeFixture {
 public:  // the fault table's entries reach in
  std::unique_ptr<testing::KernelTree> kernel;
  std::string it87;  // tree path of the it87 hwmon directory, as the class link names it

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (std::string why = testing::kernelTreeUnavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    try {
      kernel = std::make_unique<testing::KernelTree>(tree.root(), tmp.path() / "mnt");
    } catch (const std::exception& e) {
      GTEST_SKIP() << "FUSE is not available here: " << e.what();
    }
    sysRoot = kernel->mountPoint();
    it87 = classPath("it8613");
    ASSERT_FALSE(it87.empty());
  }

  // The class path of the hwmon device named `name`.
  std::string classPath(std::string_view name) const {
    for (const auto& entry : fs::directory_iterator(tree.path("/sys/class/hwmon"))) {
      if (testing::readText(entry.path() / "name") == std::string(name) + "\n") {
        return "/sys/class/hwmon/" + entry.path().filename().string();
      }
    }
    return {};
  }

  std::string file(std::string_view name) const { return fmt::format("{}/{}", it87, name); }

  // Fan control on at a one-second poll for both fans, buttons as `buttons` says, and the
  // limits `pl1W`/`pl2W`.
  void writeConfig(int64_t pl1W = 6, int64_t pl2W = 15, bool buttons = false) {
    appliance::Config cfg;
    ASSERT_FALSE(base::json::decode(testing::defaultConfigText(6, 15), cfg));
    cfg.PL1W = pl1W;
    cfg.PL2W = pl2W;
    cfg.ReapplySeconds = 5;  // the shortest: the limits come back by themselves
    cfg.Fan.Enabled = true;
    cfg.Fan.PollSeconds = 1;
    cfg.Fan.CPUFanIDs = {kCPUFan, kChassisFan};
    cfg.GPIO.Enabled = buttons;
    // Whole, as the daemon saves it: its loops read the file at any moment.
    const fs::path next = config.string() + ".next";
    testing::writeText(next, base::jsonFileText(cfg));
    fs::rename(next, config);
  }

  std::unique_ptr<testing::Daemon> startServing() {
    auto daemon = start();
    EXPECT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
    return daemon;
  }

  bool statusHas(std::string_view text) {
    return testing::eventually([&] { return status().find(text) != std::string::npos; });
  }
  bool statusLacks(std::string_view text) {
    return testing::eventually([&] { return status().find(text) == std::string::npos; });
  }
  bool channelBecomes(int n, std::string_view want) {
    return testing::eventually([&] { return channel(n) == want; });
  }

  // Every write since the last call that went elsewhere than `allowed`: resolved tree paths,
  // or "path=value" for a file that may only be given that value.
  std::vector<std::string> writesOutside(const std::set<std::string>& allowed) {
    std::vector<std::string> stray;
    for (const auto& write : kernel->takeWrites()) {
      const std::string value = write.value.substr(0, write.value.find('\n'));
      if (!allowed.contains(write.path) && !allowed.contains(write.path + "=" + value)) {
        stray.push_back(fmt::format("{}={} ({})", write.path, value, write.error));
      }
    }
    return stray;
  }
  std::string resolved(std::string_view treePath) const {
    const fs::path relative = fs::path(treePath).relative_path();
    return "/" + (fs::canonical(tree.root() / relative.parent_path()) / relative.filename())
                     .lexically_relative(fs::canonical(tree.root()))
                     .string();
  }
  // The selected fans' controls, and the limits in force as the re-apply loop writes them again.
  std::set<std::string> fanFiles() const {
    return {resolved(file("pwm2")),        resolved(file("pwm2_enable")), resolved(file("pwm3")),
            resolved(file("pwm3_enable")), kLimitPL1 + "=6000000",        kLimitPL2 + "=15000000"};
  }

  std::string post(std::string_view path) {
    testing::HttpClient client(socket.string());
    auto response =
        client.post(fmt::format("/app/zel-module{}", path), "", {"X-Kova-Isadmin: true"});
    return response ? response->body : response.error().message();
  }

  void stopCleanly(testing::Daemon& daemon) {
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(30s), 0) << daemon.output();
    EXPECT_EQ(channel(2), "110/2");
    EXPECT_EQ(channel(3), "96/2");
    EXPECT_EQ(limit(0), std::to_string(board.pl1UW));
    EXPECT_EQ(limit(1), std::to_string(board.pl2UW));
  }
};

// The filesystem itself: what a plain file would take and sysfs refuses.
class KernelTreeTest : public KernelTreeFixture {};

TEST_F(KernelTreeTest, AttributesKeepTheKernelsRules) {
  struct Case {
    std::string path;
    std::string value;
    int error;  // 0: stored
  };
  const std::vector<Case> cases = {
      {file("pwm2"), "255", 0},
      {file("pwm2"), "256", EINVAL},
      {file("pwm2"), "-1", EINVAL},
      {file("pwm2"), "12x", EINVAL},
      {file("pwm2_enable"), "1\n", 0},
      {file("pwm2_enable"), "3", EINVAL},
      {file("fan2_input"), "0", EACCES},
      {file("name"), "it87", EACCES},
      {std::string(testing::kZone) + "constraint_0_max_power_uw", "1", EACCES},
      {kLimitPL1, std::to_string(board.pl1MaxUW), 0},
      {kLimitPL1, std::to_string(board.pl1MaxUW + 1), EINVAL},
      {classPath("coretemp") + "/temp1_input", "1000", EACCES},
      {"/proc/cpuinfo", "x", EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " <- " + c.value);
    const fs::path served = kernel->mountPoint() / fs::path(c.path).relative_path();
    const std::string before = tree.readFile(c.path);
    base::UniqueFd fd(::open(served.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    int error = fd ? 0 : errno;
    if (fd && ::write(fd.get(), c.value.data(), c.value.size()) < 0) {
      error = errno;
    }
    EXPECT_EQ(error, c.error) << std::strerror(error);
    std::string want = c.error == 0 ? c.value : before;
    if (!want.ends_with('\n')) {
      want += '\n';
    }
    EXPECT_EQ(testing::readText(served), want);
  }

  // Each read is the value of its moment, from the start.
  const fs::path input = kernel->mountPoint() / fs::path(file("fan2_input")).relative_path();
  tree.writeFile(file("fan2_input"), "1234\n");
  EXPECT_EQ(testing::readText(input), "1234\n");
  tree.writeFile(file("fan2_input"), "987\n");
  EXPECT_EQ(testing::readText(input), "987\n");

  // One read of a whole value, or its error.
  auto readOnce = [&]() -> std::string {
    base::UniqueFd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    std::array<char, 64> buf{};
    const ssize_t n = fd ? ::read(fd.get(), buf.data(), buf.size()) : -1;
    return n < 0 ? std::strerror(errno) : std::string(buf.data(), static_cast<size_t>(n));
  };
  kernel->failAccess(file("fan2_input"), Access::Read, EIO, 2, false);
  EXPECT_EQ(readOnce(), "987\n");
  EXPECT_EQ(readOnce(), std::strerror(EIO)) << "the second read fails";
  EXPECT_EQ(readOnce(), "987\n");
}

// One fan fault: what it turns on, and what the daemon shows and leaves under it.
struct FanFault {
  std::string name;
  std::function<void(KernelTreeFixture&)> arm;
  std::vector<std::string> errors;  // in the status while it lasts
  std::string fan2, fan3;           // duty/mode under the fault
  // What ends it beside every fault switched off.
  std::function<void(KernelTreeFixture&)> clear = [](KernelTreeFixture&) {};
};

void PrintTo(const FanFault& fault, std::ostream* out) {
  *out << fault.name;
}

class FanFaultTest : public KernelTreeFixture, public ::testing::WithParamInterface<FanFault> {};

TEST_P(FanFaultTest, FullSpeedErrorAndRecovery) {
  const FanFault& fault = GetParam();
  writeConfig();
  auto daemon = startServing();
  ASSERT_TRUE(channelBecomes(2, "171/1")) << channel(2);  // 51 °C: 67 %
  ASSERT_TRUE(channelBecomes(3, "171/1")) << channel(3);
  kernel->takeWrites();

  fault.arm(*this);
  for (const std::string& error : fault.errors) {
    EXPECT_TRUE(statusHas(error)) << error << "\n" << status();
  }
  EXPECT_TRUE(channelBecomes(2, fault.fan2)) << channel(2);
  EXPECT_TRUE(channelBecomes(3, fault.fan3)) << channel(3);
  EXPECT_THAT(writesOutside(fanFiles()), ::testing::IsEmpty());
  EXPECT_TRUE(daemon->running());

  kernel->clearFaults();
  fault.clear(*this);
  EXPECT_TRUE(channelBecomes(2, "171/1")) << channel(2);
  EXPECT_TRUE(channelBecomes(3, "171/1")) << channel(3);
  for (const std::string& error : fault.errors) {
    EXPECT_TRUE(statusLacks(error)) << error << "\n" << status();
  }
  EXPECT_THAT(writesOutside(fanFiles()), ::testing::IsEmpty());
  stopCleanly(*daemon);
}

const std::string kFan2Missing = "configured fan " + kCPUFan + " was not found";

INSTANTIATE_TEST_SUITE_P(
    KernelFaults, FanFaultTest,
    ::testing::Values(
        // A duty that cannot be read hides the channel: the fan is missing, the rest forced.
        FanFault{"DutyReadFails",
                 [](KernelTreeFixture& fixture) {
                   fixture.kernel->failAccess(fixture.file("pwm2"), Access::Read, EIO);
                 },
                 {kFan2Missing, "fan " + kCPUFan + " is no longer present for fail-safe"},
                 "171/1",
                 "255/1"},
        FanFault{"TachometerOffline",
                 [](KernelTreeFixture& fixture) {
                   fixture.kernel->failAccess(fixture.file("fan2_input"), Access::Read, ENXIO);
                 },
                 {kFan2Missing},
                 "171/1",
                 "255/1"},
        // The driver refuses the curve's duty but takes full speed.
        FanFault{"DutyRefused",
                 [](KernelTreeFixture& fixture) {
                   fixture.kernel->refuseValue(fixture.file("pwm2"), 171, EAGAIN);
                 },
                 {"set fan " + kCPUFan + " to 67%: write pwm2: write "},
                 "255/1",
                 "171/1"},
        FanFault{"DutyClamped",
                 [](KernelTreeFixture& fixture) {
                   fixture.kernel->clampWrites(fixture.file("pwm2"), 150);
                 },
                 {"set fan " + kCPUFan + " to 67%: write pwm2: kernel returned 150 instead of 171",
                  "write pwm2: kernel returned 150 instead of 255"},
                 "150/1",
                 "171/1"},
        FanFault{
            "ChannelFlipsToAutomatic",
            [](KernelTreeFixture& fixture) {
              fixture.kernel->changeAfterWrite(fixture.file("pwm3"), fixture.file("pwm3_enable"),
                                               2);
            },
            {"set fan " + kChassisFan + " to 67%: pwm3 mode changed to 2 instead of manual mode",
             "pwm3 returned unexpected full-speed mode 2"},
            "171/1",
            "255/2"},
        FanFault{"CoretempOffline",
                 [](KernelTreeFixture& fixture) {
                   fixture.kernel->failAccess(fixture.classPath("coretemp") + "/temp*_input",
                                              Access::Read, ENXIO);
                 },
                 {"no selected temperature source is available for fan " + kCPUFan +
                      "; forced to full speed",
                  "no readable coretemp sensor was found"},
                 "255/1",
                 "255/1"},
        // The processor's sensors go with their driver and come back under another number.
        FanFault{"CoretempReloaded",
                 [](KernelTreeFixture& fixture) {
                   fixture.kernel->unloadHwmon(fixture.classPath("coretemp"));
                 },
                 {"no selected temperature source is available for fan " + kCPUFan +
                      "; forced to full speed",
                  "no readable coretemp sensor was found"},
                 "255/1",
                 "255/1",
                 [](KernelTreeFixture& fixture) { fixture.kernel->reloadHwmon(); }}),
    [](const ::testing::TestParamInfo<FanFault>& entry) { return entry.param.name; });

// The it87 driver reloads: its directory goes and comes back under another number.
TEST_F(KernelTreeTest, FansFollowTheirHwmonDirectoryAcrossADriverReload) {
  writeConfig();
  auto daemon = startServing();
  ASSERT_TRUE(channelBecomes(2, "171/1")) << channel(2);
  kernel->takeWrites();

  const std::string before = it87;
  kernel->unloadHwmon(it87);
  EXPECT_TRUE(statusHas(kFan2Missing));
  EXPECT_TRUE(statusHas("fan " + kCPUFan + " is no longer present for fail-safe"));
  EXPECT_TRUE(statusHas(R"("driver_detected":false)"));
  EXPECT_THAT(writesOutside({kLimitPL1 + "=6000000", kLimitPL2 + "=15000000"}),
              ::testing::IsEmpty())
      << "no fan is left to write";

  it87 = kernel->reloadHwmon();
  ASSERT_NE(it87, before);
  EXPECT_TRUE(channelBecomes(2, "171/1")) << channel(2);
  EXPECT_TRUE(channelBecomes(3, "171/1")) << channel(3);
  EXPECT_TRUE(statusLacks(kFan2Missing));
  EXPECT_THAT(writesOutside(fanFiles()), ::testing::IsEmpty());
  stopCleanly(*daemon);
}

// A transient error on one write: forced to full speed for that pass, then the curve again.
TEST_F(KernelTreeTest, AOneOffWriteErrorForcesFullSpeedOnce) {
  writeConfig();
  auto daemon = startServing();
  ASSERT_TRUE(channelBecomes(2, "171/1")) << channel(2);
  kernel->takeWrites();

  kernel->failAccess(file("pwm2"), Access::Write, EIO, 1, false);
  const std::string failed = "fan control failed: set fan " + kCPUFan + " to 67%: write pwm2: ";
  EXPECT_TRUE(testing::eventually([&] { return logHas(failed); })) << testing::readText(log);
  std::vector<std::string> pwm2;
  for (const auto& write : kernel->takeWrites()) {
    if (write.path == resolved(file("pwm2"))) {
      pwm2.push_back(fmt::format("{}:{}", write.value, write.error));
    }
  }
  // The failed duty, full speed at once, and the curve at the next pass.
  ASSERT_GE(pwm2.size(), 2u);
  EXPECT_EQ(pwm2[0], fmt::format("171:{}", EIO));
  EXPECT_EQ(pwm2[1], "255:0");
  EXPECT_TRUE(channelBecomes(2, "171/1")) << channel(2);
  EXPECT_TRUE(statusLacks("write pwm2"));
  stopCleanly(*daemon);
}

// Slow sensors make every pass slow, not wrong.
TEST_F(KernelTreeTest, SlowSensorReadsDelayButDoNotDerail) {
  writeConfig();
  auto daemon = startServing();
  ASSERT_TRUE(channelBecomes(2, "171/1")) << channel(2);

  kernel->delayReads(classPath("coretemp") + "/temp*_input", 200ms);
  setProcessorMilliC(75000);  // 93 %
  EXPECT_TRUE(channelBecomes(2, "237/1")) << channel(2);
  EXPECT_THAT(status(), HasSubstr(R"("cpu_target_pwm_percent":93,)"));
  kernel->clearFaults();
  setProcessorMilliC(51000);
  EXPECT_TRUE(channelBecomes(2, "171/1")) << channel(2);
  EXPECT_THAT(status(), Not(HasSubstr("fan control failed")));
  stopCleanly(*daemon);
}

// One power-limit fault met by an apply from 6/15 W to 8/20 W through the API; the re-apply
// loop sets the new limits once the fault has gone.
struct PowerFault {
  std::string name;
  std::function<void(KernelTreeFixture&)> arm;
  std::string error;
  std::vector<std::string> writes;  // "file=value:errno", in order, within what was written
};

void PrintTo(const PowerFault& fault, std::ostream* out) {
  *out << fault.name;
}

class PowerFaultTest : public KernelTreeFixture,
                       public ::testing::WithParamInterface<PowerFault> {};

TEST_P(PowerFaultTest, TheLimitsGoBackAndTheReapplyTakesOnceItClears) {
  const PowerFault& fault = GetParam();
  writeConfig();
  auto daemon = startServing();
  ASSERT_EQ(limit(0), "6000000") << testing::readText(log);
  ASSERT_EQ(limit(1), "15000000");
  kernel->takeWrites();

  fault.arm(*this);
  writeConfig(8, 20);
  const std::string refused = post("/api/apply");
  EXPECT_THAT(refused, HasSubstr(R"({"error":")" + fault.error)) << testing::readText(log);
  EXPECT_EQ(limit(0), "6000000");
  EXPECT_EQ(limit(1), "15000000");
  EXPECT_THAT(status(), HasSubstr(R"("last_error":")" + fault.error));
  std::vector<std::string> power;
  for (const auto& write : kernel->takeWrites()) {
    const std::string file = fs::path(write.path).filename().string();
    if (file.starts_with("constraint_")) {
      power.push_back(fmt::format("{}={}:{}", file, write.value, write.error));
    } else {
      EXPECT_THAT(fanFiles(), ::testing::Contains(write.path)) << "stray write " << write.path;
    }
  }
  // The re-apply loop may have met the fault too, with the same writes.
  ASSERT_FALSE(power.empty()) << refused << "\n" << testing::readText(log);
  for (size_t i = 0; i < power.size(); i += fault.writes.size()) {
    const std::vector<std::string> round(
        power.begin() + static_cast<std::ptrdiff_t>(i),
        power.begin() +
            static_cast<std::ptrdiff_t>(std::min(power.size(), i + fault.writes.size())));
    EXPECT_THAT(round, ::testing::ElementsAreArray(fault.writes));
  }

  kernel->clearFaults();
  EXPECT_TRUE(testing::eventually([&] { return limit(0) == "8000000" && limit(1) == "20000000"; }))
      << limit(0) << "/" << limit(1);
  EXPECT_TRUE(statusLacks(fault.error));
  stopCleanly(*daemon);
}

const std::string kPL1 = "constraint_0_power_limit_uw=";
const std::string kPL2 = "constraint_1_power_limit_uw=";

INSTANTIATE_TEST_SUITE_P(
    KernelFaults, PowerFaultTest,
    ::testing::Values(
        // PL2 first (it rises), PL1 refused, then both back as they were.
        PowerFault{"PL1Refused",
                   [](KernelTreeFixture& fixture) {
                     fixture.kernel->refuseValue(kLimitPL1, 8'000'000, EINVAL);
                   },
                   "set package-0 PL1: write ",
                   {kPL2 + "20000000:0", kPL1 + fmt::format("8000000:{}", EINVAL),
                    kPL2 + "15000000:0", kPL1 + "6000000:0"}},
        // The driver keeps less than asked: PL1 is never reached.
        PowerFault{
            "PL2Clamped",
            [](KernelTreeFixture& fixture) { fixture.kernel->clampWrites(kLimitPL2, 18'000'000); },
            "set package-0 PL2: kernel returned 18000000 instead of 20000000",
            {kPL2 + "20000000:0", kPL2 + "15000000:0", kPL1 + "6000000:0"}},
        PowerFault{"PL1BusyOnce",
                   [](KernelTreeFixture& fixture) {
                     fixture.kernel->failAccess(kLimitPL1, Access::Write, EAGAIN, 1, false);
                   },
                   "set package-0 PL1: write ",
                   {kPL2 + "20000000:0", kPL1 + fmt::format("8000000:{}", EAGAIN),
                    kPL2 + "15000000:0", kPL1 + "6000000:0"}}),
    [](const ::testing::TestParamInfo<PowerFault>& entry) { return entry.param.name; });

// The one-shot commands meet the same driver: apply rolls back to the firmware's limits, and a
// restore refused at the daemon's stop still gives the fans back, reports the failure, and
// completes once the driver takes the value.
TEST_F(KernelTreeTest, OneShotsAndTheStopUnderARefusedLimit) {
  writeConfig(6, 20);
  kernel->refuseValue(kLimitPL1, 6'000'000, EINVAL);
  auto run = [&](const std::string& command) {
    return testing::runCommand(ZEL_MODULE_BINARY, {command, "--config", config.string(), "--state",
                                                   state.string(), "--sys-root", sysRoot.string()});
  };
  const auto applied = run("apply");
  EXPECT_EQ(applied.exitCode, 1);
  EXPECT_THAT(applied.err, HasSubstr("zel-module: set package-0 PL1: write "));
  EXPECT_THAT(applied.err, HasSubstr(": invalid argument"));
  EXPECT_EQ(limit(0), std::to_string(board.pl1UW));
  EXPECT_EQ(limit(1), std::to_string(board.pl2UW));
  kernel->clearFaults();

  writeConfig();
  auto daemon = startServing();
  ASSERT_TRUE(channelBecomes(2, "171/1")) << channel(2);
  ASSERT_EQ(limit(0), "6000000");
  kernel->refuseValue(kLimitPL1, board.pl1UW, EINVAL);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(30s), 1);
  EXPECT_THAT(daemon->output(), HasSubstr("set package-0 PL1: write "));
  EXPECT_EQ(channel(2), "110/2");
  EXPECT_EQ(channel(3), "96/2");
  EXPECT_EQ(limit(0), "6000000");
  EXPECT_EQ(limit(1), std::to_string(board.pl2UW));

  kernel->clearFaults();
  const auto restored = run("restore");
  EXPECT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(limit(0), std::to_string(board.pl1UW));
}

// The port device answers short or fails: the buttons are unavailable with the reason, and
// polling resumes when it answers again.
TEST_F(KernelTreeTest, PortDeviceFaultsMakeTheButtonsUnavailableUntilTheyPass) {
  writeConfig(6, 15, true);
  auto daemon = startServing();
  ASSERT_TRUE(statusHas(R"("gpio":{"available":true)")) << status();
  kernel->takeWrites();

  kernel->shortReads("/dev/port");
  EXPECT_TRUE(statusHas(R"("last_error":"read GPIO port 0xA04: EOF")")) << status();
  EXPECT_TRUE(statusHas(R"("gpio":{"available":false)")) << status();
  kernel->clearFaults();
  EXPECT_TRUE(statusHas(R"("gpio":{"available":true)")) << status();
  EXPECT_TRUE(statusLacks("read GPIO port")) << status();

  kernel->failAccess("/dev/port", Access::Read, EIO);
  EXPECT_TRUE(statusHas("read GPIO port 0xA04: read ")) << status();
  kernel->clearFaults();
  EXPECT_TRUE(statusLacks("read GPIO port")) << status();
  EXPECT_THAT(writesOutside(fanFiles()), ::testing::IsEmpty());
  stopCleanly(*daemon);
}

}  // namespace
}  // namespace zel
