// The saved power and fan state the fan cycle keeps between cycles: a file edited by hand,
// replaced or removed under a running cycle is seen by the next one.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/appliance/fan.h"
#include "internal/appliance/manager.h"
#include "internal/base/strings.h"
#include "tests/support/daemon.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_files.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

namespace fs = std::filesystem;
using testing::Is;
using ::testing::IsEmpty;
using testing::IsOk;

const std::string kCPUFan(testing::kFanIdCpu);          // fan2: duty 110, automatic
const std::string kChassisFan(testing::kFanIdChassis);  // fan3: duty 96, automatic

int64_t changedNanos(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

enum class Edit { inPlace, replaced };

struct EditCase {
  std::string_view name;
  Edit how;
};
constexpr EditCase kEdits[] = {{"edited in place, same size", Edit::inPlace},
                               {"replaced", Edit::replaced}};

// Real files, the clock an hour ahead: every saved state the cycle reads counts as settled at
// once, so only a file's identity can tell the cycle that it changed.
class FanCacheTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  testing::FakeFiles files;
  testing::FakeClock later{base::Time::fromUnix(base::Time::now().unixSeconds() + 3600)};
  Manager m;
  fs::path config = tmp.path() / "etc/config.json";
  fs::path powerState = tmp.path() / "var/original-power.json";
  fs::path fanState = tmp.path() / "var/original-fan-state.json";
  std::string hwmon;  // the it87 device's tree path

  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    m.sys.Root = tree.root().string();
    m.sys.files = &files;
    m.sys.clock = &later;
    m.ConfigPath = config.string();
    m.StatePath = powerState.string();
    for (const FanDevice& fan : DiscoverFans(m.sys)) {
      if (fan.ID == kCPUFan) {
        hwmon = "/" + fs::path(fan.PWMPath).parent_path().lexically_relative(tree.root()).string();
      }
    }
    ASSERT_FALSE(hwmon.empty());
  }

  void select(std::vector<std::string> fans) {
    ASSERT_THAT(m.LoadOrCreateConfig(), IsOk());
    auto cfg = m.LoadConfig();
    ASSERT_THAT(cfg, IsOk());
    cfg->Fan = DefaultFanConfig();
    cfg->Fan.Enabled = true;
    cfg->Fan.CPUFanIDs = std::move(fans);
    cfg->Fan.HDDFanIDs = std::vector<std::string>{};
    cfg->Fan.NVMeFanIDs = std::vector<std::string>{};
    const fs::path edited = config.parent_path() / "edited-config";
    testing::writeText(edited, base::jsonFileText(*cfg));
    fs::rename(edited, config);
  }

  // "duty/mode" of channel `n`.
  std::string channel(int n) {
    return fmt::format("{}/{}", base::trimSpace(tree.readFile(fmt::format("{}/pwm{}", hwmon, n))),
                       base::trimSpace(tree.readFile(fmt::format("{}/pwm{}_enable", hwmon, n))));
  }

  // Replaces the file's text as `how` says. In place, it waits until a file changed now gets a
  // later change time than `file` has, so that the edit differs from it by its times whatever
  // their granularity, as it does for a cycle whose clock is right.
  void edit(const fs::path& file, std::string_view text, Edit how) {
    if (how == Edit::inPlace) {
      const fs::path probe = file.parent_path() / "probe";
      ASSERT_TRUE(testing::eventually([&] {
        testing::writeText(probe, "x");
        return changedNanos(probe) > changedNanos(file);
      }));
      testing::writeText(file, text);
      return;
    }
    const fs::path edited = file.parent_path() / "edited";
    testing::writeText(edited, text);
    fs::rename(edited, file);
  }

  static std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  }
};

TEST_F(FanCacheTest, TheFanStateChangedByHandIsWhatTheNextCycleGivesBack) {
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.name);
    fs::remove(fanState);
    tree.writeFile(hwmon + "/pwm3", "96\n");
    tree.writeFile(hwmon + "/pwm3_enable", "2\n");
    select({kCPUFan, kChassisFan});
    ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
    // The cycle after the capture reads the saved state and keeps it.
    ASSERT_THAT(m.ApplyFanCurrent(), IsOk());

    const std::string text = testing::readText(fanState);
    const std::string edited = replaced(text, R"("pwm": 96)", R"("pwm": 50)");
    ASSERT_EQ(edited.size(), text.size());
    edit(fanState, edited, c.how);
    select({kCPUFan});
    ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
    EXPECT_EQ(channel(3), "50/2") << "the fan taken out goes back to the edited duty";
  }
}

TEST_F(FanCacheTest, ARemovedFanStateIsCapturedAgainByTheNextCycle) {
  select({kCPUFan});
  ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
  ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
  const std::string driven = channel(2);
  ASSERT_NE(driven, "110/2");

  fs::remove(fanState);
  ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
  auto saved = loadFanState(m.sys, m.StatePath);
  ASSERT_THAT(saved, IsOk());
  ASSERT_EQ(saved->Fans.size(), 1U);
  EXPECT_EQ(fmt::format("{}/{}", saved->Fans[0].PWM, saved->Fans[0].Mode), driven)
      << "with the record gone, the fan is captured as it is now";

  // A saved state that can no longer be decoded stops the capture, and so the pass.
  edit(fanState, "{", Edit::replaced);
  files.clearWrites();
  EXPECT_THAT(m.ApplyFanCurrent().message(), ::testing::StartsWith("decode fan state: "));
  EXPECT_THAT(files.writes(), IsEmpty());
}

TEST_F(FanCacheTest, APowerStateChangedByHandIsCheckedByTheNextCycle) {
  select({kCPUFan});
  const std::string ours = fmt::format(R"({{"version":1,"cpu_model":"{}"}})", testing::kModelN100);
  const std::string other = fmt::format(R"({{"version":1,"cpu_model":"{}"}})", testing::kModelN150);
  ASSERT_EQ(ours.size(), other.size());
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.name);
    testing::writeText(powerState, ours);
    ASSERT_THAT(m.ApplyFanCurrent(), IsOk());
    ASSERT_THAT(m.ApplyFanCurrent(), IsOk());

    edit(powerState, other, c.how);
    files.clearWrites();
    EXPECT_THAT(m.ApplyFanCurrent(), Is(errCPUModelMismatch));
    EXPECT_THAT(files.writes(), IsEmpty()) << "a fan state of another machine is never used";
  }
  // Without a power state there is nothing to check the fan state against.
  fs::remove(powerState);
  EXPECT_THAT(m.ApplyFanCurrent(), IsOk());
}

}  // namespace
}  // namespace zel::appliance
