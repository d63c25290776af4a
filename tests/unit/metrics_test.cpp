// The Prometheus exposition of a status document and the daemon's counters.
#include "internal/appliance/metrics.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/appliance/manager.h"
#include "internal/appliance/status.h"
#include "internal/appliance/storage.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_processes.h"
#include "tests/support/fixtures.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A status document as the daemon writes it for an administrator: two fans (one stopped under
// control), a drive per health word, a sleeping disk, a script with a body and drive serials.
constexpr std::string_view kStatus = R"({
  "version": "0.10.19", "cpu_model": "Intel(R) N100", "supported": true,
  "profile": {"id": "n100", "display": "Intel N100", "default_pl1_w": 6, "default_pl2_w": 15,
              "min_pl1_w": 3, "max_pl1_w": 15, "max_pl2_w": 25, "power_presets": null},
  "config": {"enabled": true, "pl1_w": 6, "pl2_w": 15, "reapply_seconds": 30,
             "fan": {"enabled": true, "emergency_temp_c": 85, "min_pwm_percent": 20},
             "gpio": {"version": 1, "enabled": true,
                      "scripts": [{"id": "hello", "name": "问候", "body": "TOKEN=hunter2-body"}],
                      "buttons": null}},
  "effective_max_pl1_w": 12, "effective_max_pl2_w": 25,
  "packages": [{"name": "package-0", "pl1_w": 6, "pl1_max_w": 12, "pl2_w": 15,
                "pl2_max_w": 25, "has_pl1": true, "has_pl2": true, "power_w": 4.25}],
  "cpu_temperature": {"available": true, "display_c": 51.5, "core_sensors": 4,
                      "package_sensors": 1},
  "fan_control": {"available": true, "driver_detected": true, "active": true,
                  "cpu_temperature_c": 51.5, "hdd_temperature_c": 38, "cpu_target_pwm_percent": 45,
                  "hdd_target_pwm_percent": 30, "target_pwm_percent": 45,
                  "fans": [{"id": "it8613:it87.2608:fan2", "name": "fan2", "channel": 2,
                            "rpm": 0, "pwm": 255, "pwm_percent": 100, "mode": 1,
                            "selected": true},
                           {"id": "it8613:it87.2608:fan1", "name": "fan1", "channel": 1,
                            "rpm": 900, "pwm": 51, "pwm_percent": 20, "mode": 2,
                            "selected": false}],
                  "last_apply": "2026-01-05T10:00:00Z",
                  "last_error": "fan it8613:it87.2608:fan2 reports no valid RPM"},
  "storage": {"slots": [
      {"id": "front-1", "kind": "front", "slot": 1, "state": "present", "activity": "light",
       "utilization_percent": 12.5, "bus_path": "pci-0000:01:00.0-ata-1", "device": "/dev/sda",
       "serial": "WD-SERIAL-0001", "health": "正常", "temperature_c": 38},
      {"id": "front-2", "kind": "front", "slot": 2, "state": "present", "activity": "sleeping",
       "bus_path": "pci-0000:01:00.0-ata-2", "device": "/dev/sdb", "serial": "WD-SERIAL-0002",
       "health": "告警"},
      {"id": "front-3", "kind": "front", "slot": 3, "state": "empty", "bus_path": "x"},
      {"id": "m2-1", "kind": "m2", "slot": 1, "state": "present", "activity": "idle",
       "bus_path": "y", "device": "/dev/nvme0n1", "health": "未读取", "temperature_c": 88}],
      "updated_at": "2026-01-05T10:00:00Z"},
  "gpio": {"available": true, "enabled": true, "buttons": [
      {"id": "copy", "name": "复制按键", "port": "0xA04", "bit": 6, "pressed": true,
       "held_ms": 1200},
      {"id": "network", "name": "网络按键", "port": "0xA00", "bit": 3, "pressed": false}]},
  "last_apply": "2026-01-05T10:00:00.5Z",
  "last_error": "fan it8613:it87.2608:fan2 reports no valid RPM"
})";

// Each sample line, its name and labels as written, mapped to its value.
std::map<std::string, std::string> samples(const std::string& exposition) {
  std::map<std::string, std::string> out;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') {
      // The split is at the last space because a label value may hold spaces, while the value
      // after it has none. A line ending `{fan="a b"} 900` gives the key up to the brace and the
      // value 900.
      const size_t space = line.rfind(' ');
      out[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return out;
}

// The fixture pairs a decoded status with counters of known totals. A test may change either
// before it calls render(), which takes a fresh snapshot of the counters at each call.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Strict: a key the status no longer has fails here rather than drop a family unseen.
    ASSERT_FALSE(base::json::decode(kStatus, status, {.strict = true}));
    // The totals differ so that swapped counters show: two applies against one failure, and two
    // scans of which one had problems.
    counters.countApply();
    counters.countApply();
    counters.countFailure();
    counters.countFanFailSafe();
    counters.countStorageScan(false);
    counters.countStorageScan(true);
    counters.countButtonEvent("copy");
    counters.countButtonEvent("copy");
    counters.countButtonAction("copy", true);
    counters.countButtonAction("copy", false);
    // Only a failure is counted for rear_reset. Its success sample must still be written, as 0.
    counters.countButtonAction("rear_reset", false);
    // An ID that belongs to no button must leave the others alone: copy stays at 2 events and
    // network at 0.
    counters.countButtonEvent("no-such-button");
  }
  std::string render() const {
    // The time is fixed so that the timestamp sample can be compared as text: 250,000,000 ns after
    // second 1767607320 must read 1767607320.25, about two minutes after the document's
    // last_apply.
    return metricsExposition(status, counters.snapshot(),
                             base::Time::fromUnix(1767607320, 250'000'000));
  }

  Status status;
  DaemonCounters counters;
};

TEST_F(MetricsTest, EveryFigureOfTheStatusAndTheCountersIsASampleWithItsLabels) {
  const std::map<std::string, std::string> got = samples(render());
  // The values are those of kStatus after conversion. Percentages become ratios (45 gives 0.45,
  // 12.5 gives 0.125), mode 1 counts as manual and mode 2 does not, and the three health words map
  // to 0, 1 and 2. Any error text becomes a plain 1, and RFC 3339 times become Unix seconds with
  // their fraction.
  const std::vector<std::pair<std::string, std::string>> want = {
      {R"(zel_build_info{version="0.10.19",profile="n100"})", "1"},
      {"zel_exposition_timestamp_seconds", "1767607320.25"},
      {"zel_last_apply_timestamp_seconds", "1767607200.5"},
      {"zel_last_error", "1"},
      {"zel_power_control_enabled", "1"},
      {"zel_cpu_temperature_celsius", "51.5"},
      {R"(zel_power_limit_watts{zone="package-0",limit="pl1"})", "6"},
      {R"(zel_power_limit_watts{zone="package-0",limit="pl2"})", "15"},
      {R"(zel_power_limit_max_watts{zone="package-0",limit="pl1"})", "12"},
      {R"(zel_power_limit_max_watts{zone="package-0",limit="pl2"})", "25"},
      {R"(zel_power_limit_effective_max_watts{limit="pl1"})", "12"},
      {R"(zel_power_limit_effective_max_watts{limit="pl2"})", "25"},
      {R"(zel_package_power_watts{zone="package-0"})", "4.25"},
      {"zel_fan_control_active", "1"},
      {R"(zel_fan_rpm{fan="it8613:it87.2608:fan2"})", "0"},
      {R"(zel_fan_rpm{fan="it8613:it87.2608:fan1"})", "900"},
      {R"(zel_fan_duty_ratio{fan="it8613:it87.2608:fan2"})", "1"},
      {R"(zel_fan_duty_ratio{fan="it8613:it87.2608:fan1"})", "0.2"},
      {R"(zel_fan_manual{fan="it8613:it87.2608:fan2"})", "1"},
      {R"(zel_fan_manual{fan="it8613:it87.2608:fan1"})", "0"},
      {R"(zel_fan_selected{fan="it8613:it87.2608:fan2"})", "1"},
      {R"(zel_fan_selected{fan="it8613:it87.2608:fan1"})", "0"},
      {R"(zel_fan_group_temperature_celsius{group="cpu"})", "51.5"},
      {R"(zel_fan_group_temperature_celsius{group="hdd"})", "38"},
      {R"(zel_fan_group_target_ratio{group="cpu"})", "0.45"},
      {R"(zel_fan_group_target_ratio{group="hdd"})", "0.3"},
      {"zel_fan_emergency_temperature_celsius", "85"},
      {R"(zel_slot_temperature_celsius{slot="front-1"})", "38"},
      {R"(zel_slot_temperature_celsius{slot="m2-1"})", "88"},
      {R"(zel_slot_health_code{slot="front-1"})", "0"},
      {R"(zel_slot_health_code{slot="front-2"})", "1"},
      {R"(zel_slot_health_code{slot="m2-1"})", "2"},
      {R"(zel_slot_utilization_ratio{slot="front-1"})", "0.125"},
      {R"(zel_slot_sleeping{slot="front-1"})", "0"},
      {R"(zel_slot_sleeping{slot="front-2"})", "1"},
      {R"(zel_slot_sleeping{slot="m2-1"})", "0"},
      {R"(zel_button_pressed{button="copy"})", "1"},
      {R"(zel_button_pressed{button="network"})", "0"},
      {"zel_applies_total", "2"},
      {"zel_apply_failures_total", "1"},
      {"zel_fan_failsafes_total", "1"},
      {R"(zel_button_events_total{button="copy"})", "2"},
      {R"(zel_button_events_total{button="network"})", "0"},
      {R"(zel_button_actions_total{button="copy",result="success"})", "1"},
      {R"(zel_button_actions_total{button="copy",result="failure"})", "1"},
      {R"(zel_button_actions_total{button="rear_reset",result="failure"})", "1"},
      {R"(zel_button_actions_total{button="rear_reset",result="success"})", "0"},
      {"zel_storage_scans_total", "2"},
      {"zel_storage_scan_problems_total", "1"},
  };
  // The check goes one way: each wanted sample must be there, but a sample not listed does not
  // fail. A new figure needs its own line above to be covered.
  for (const auto& [sample, value] : want) {
    const auto it = got.find(sample);
    if (it == got.end()) {
      // This failure is not fatal, so one run names every missing sample instead of ending at the
      // first.
      ADD_FAILURE() << "missing " << sample;
    } else {
      // Values are compared as text, so the number format is part of the contract: 6.0 would fail
      // against 6.
      EXPECT_EQ(it->second, value) << sample;
    }
  }
  // What is not known has no sample: an empty bay, a group without a temperature.
  for (const std::string absent :
       {R"(zel_slot_sleeping{slot="front-3"})", R"(zel_slot_health_code{slot="front-3"})",
        R"(zel_slot_temperature_celsius{slot="front-2"})",
        R"(zel_fan_group_temperature_celsius{group="nvme"})",
        R"(zel_slot_utilization_ratio{slot="m2-1"})"}) {
    // Absence is not the same as zero: front-2 has no temperature_c in the document and m2-1 no
    // utilization_percent, so a 0 would be a false reading. The keys must match the written labels
    // exactly, since a misspelt key would pass here unnoticed.
    EXPECT_FALSE(got.contains(absent)) << absent;
  }
}

// A metric name of ours at the front of `text`, or empty.
std::string_view leadingName(std::string_view text) {
  if (!text.starts_with("zel_")) {
    return {};
  }
  // When every character belongs to the name, `end` is npos and substr takes the whole text. The
  // result is a view into `text`, so a caller that keeps it past the current line must copy it.
  const size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_");
  return text.substr(0, end);
}

// The family of a sample line: a name, optional labels (name="value" pairs, value without raw
// quotes or line breaks), a space and a value; empty when the line is not one.
std::string_view sampleFamily(std::string_view line) {
  const std::string_view name = leadingName(line);
  std::string_view rest = line.substr(name.size());
  if (name.empty()) {
    return {};
  }
  if (rest.starts_with('{')) {
    rest.remove_prefix(1);
    // Each pass consumes one pair, and every pair but the first must start with a comma. An empty
    // `{}` is accepted. A trailing comma is not, because a name and `="` must follow it.
    for (bool first = true; !rest.starts_with('}'); first = false) {
      if (!first && !rest.starts_with(',')) {
        return {};
      }
      rest.remove_prefix(first ? 0 : 1);
      const size_t open = rest.find("=\"");
      // An `open` of 0 means a label without a name. Digits are refused in label names here,
      // though leadingName() accepts them in metric names.
      if (open == 0 || open == std::string_view::npos ||
          rest.substr(0, open).find_first_not_of("abcdefghijklmnopqrstuvwxyz_") !=
              std::string_view::npos) {
        return {};
      }
      size_t close = open + 2;
      while (close < rest.size() && rest[close] != '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value. When the line ends in a backslash, `close` steps past the end, which is why the
        // test below is >= and not ==.
        close += rest[close] == '\\' ? 2 : 1;
      }
      if (close >= rest.size()) {
        return {};
      }
      // With `slot="front-1"} 38`, `open` is 4, the value starts at 6 and the closing quote is at
      // 13. Removing 14 characters leaves `} 38`.
      rest.remove_prefix(close + 1);
    }
    rest.remove_prefix(1);
  }
  // Exactly one space and a non-empty value may remain. A second space, as before a sample's
  // optional timestamp, is refused. The value itself is not parsed as a number.
  if (!rest.starts_with(' ') || rest.size() < 2 || rest.find(' ', 1) != std::string_view::npos) {
    return {};
  }
  return name;
}

TEST_F(MetricsTest, EachFamilyHasHelpAndTypeBeforeItsOwnSamplesAndNoSecrets) {
  const std::string text = render();
  // The loop is a small state machine: HELP sets `helped`, TYPE must name the same family and sets
  // `current`, and each sample must belong to `current`. These are strings and not views because
  // getline overwrites `line` on every pass.
  std::set<std::string> described;
  std::string helped;
  std::string current;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view view = line;
    if (view.starts_with("# HELP ")) {
      helped = leadingName(view.substr(7));
      EXPECT_FALSE(helped.empty()) << line;
      // The prefix takes 7 characters, then come the name and one space. Anything longer has at
      // least one character of help text.
      EXPECT_GT(view.size(), 7 + helped.size() + 1) << "no help text: " << line;
    } else if (view.starts_with("# TYPE ")) {
      current = leadingName(view.substr(7));
      EXPECT_EQ(current, helped) << "TYPE without its HELP first: " << line;
      // The min() keeps substr from throwing when the line stops right after the name. The type is
      // then empty and fails the next check as an ordinary mismatch.
      const std::string_view type = view.substr(std::min(view.size(), 8 + current.size()));
      EXPECT_TRUE(type == "gauge" || type == "counter") << line;
      EXPECT_EQ(type == "counter", current.ends_with("_total")) << line;
      // A second TYPE for the same name fails here, so the samples of a family cannot be split
      // into two groups.
      EXPECT_TRUE(described.insert(current).second) << "family twice: " << current;
    } else {
      // Once a family is open, a blank or malformed line fails too, because sampleFamily() returns
      // an empty name for it.
      EXPECT_EQ(sampleFamily(view), current) << "not a sample of its family: " << line;
    }
  }
  const std::vector<std::string_view> families = metricFamilies();
  // Comparing whole sets catches both a family that is listed but never written and one that is
  // written but not listed.
  EXPECT_EQ(described, std::set<std::string>(families.begin(), families.end()));
  // These two words mark the private parts of kStatus: the drive serials and the body of the
  // button script.
  EXPECT_THAT(text, Not(HasSubstr("SERIAL")));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
}

TEST_F(MetricsTest, LabelValuesAreEscaped) {
  // This literal and the raw one below look alike but differ. Here the name holds a real quote,
  // backslash and line break. The raw string expects each of them as two characters, starting with
  // a backslash.
  status.Packages->front().Name = "odd\"zone\\with\nbreak";
  EXPECT_THAT(render(),
              HasSubstr(R"(zel_package_power_watts{zone="odd\"zone\\with\nbreak"} 4.25)"));
}

TEST_F(MetricsTest, AStatusWithoutHardwareStillDescribesEveryFamily) {
  const std::string text = metricsExposition(Status{}, DaemonCounts{}, base::Time{});
  for (std::string_view family : metricFamilies()) {
    // The space after the name keeps a longer family name that merely starts the same way from
    // matching.
    EXPECT_THAT(text, HasSubstr(fmt::format("# TYPE {} ", family)));
  }
  const std::map<std::string, std::string> got = samples(text);
  // A status that was never applied still has this sample, as 0, while an unknown temperature or
  // limit has none.
  EXPECT_EQ(got.at("zel_last_apply_timestamp_seconds"), "0");
  EXPECT_FALSE(got.contains("zel_cpu_temperature_celsius"));
  EXPECT_FALSE(got.contains(R"(zel_power_limit_effective_max_watts{limit="pl1"})"));
}

// The Manager counts each operation as it ends: what the exposition's counters report.
class ManagerCountsTest : public ::testing::Test {
 protected:
  // The order of the members matters. `tree` is built from tmp's path, and m.sys points at
  // `processes` and `clock`, which must therefore be declared before `m` to outlive it.
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  testing::FakeProcesses processes;
  testing::FakeClock clock;
  Manager m;

  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    m.sys = {.Root = tree.root().string(), .processes = &processes, .clock = &clock};
    m.ConfigPath = (tmp.path() / "config.json").string();
    m.StatePath = (tmp.path() / "state.json").string();
    Config cfg;
    ASSERT_FALSE(base::json::decode(testing::defaultConfigText(6, 15), cfg));
    cfg.Fan.Enabled = true;
    // Only this fan is listed for the processor, and the test below stops it through its
    // fan2_input.
    cfg.Fan.CPUFanIDs = std::vector<std::string>{std::string(testing::kFanIdCpu)};
    testing::writeText(m.ConfigPath, base::jsonFileText(cfg));
  }
};

TEST_F(ManagerCountsTest, AppliesFailuresFailSafesAndScansAreCountedAsTheyEnd) {
  ASSERT_FALSE(m.ApplyCurrent());
  ASSERT_FALSE(m.ApplyFanCurrent());
  DaemonCounts counts = m.counters.snapshot();
  // ApplyFanCurrent() also succeeded, yet the count is 1: fan cycles are not counted as applies.
  EXPECT_EQ(counts.applies, 1U);
  EXPECT_EQ(counts.applyFailures, 0U);
  EXPECT_EQ(counts.fanFailSafes, 0U);

  // The processor's fan stops: every cycle puts the fans at full speed, and counts it.
  const std::vector<std::string> input = m.sys.glob("/sys/class/hwmon/hwmon*/fan2_input");
  // The hwmon number is not assumed, so the file is found by pattern. Exactly one match makes sure
  // that the right fan is stopped.
  ASSERT_EQ(input.size(), 1U);
  testing::writeText(input[0], "0\n");
  EXPECT_TRUE(m.ApplyFanCurrent());
  EXPECT_TRUE(m.ApplyFanCurrent());
  EXPECT_EQ(m.counters.snapshot().fanFailSafes, 2U);

  // A configuration that cannot be read fails the apply; the applies stay as they were.
  testing::writeText(m.ConfigPath, "{");
  EXPECT_TRUE(m.ApplyCurrent());
  counts = m.counters.snapshot();
  EXPECT_EQ(counts.applies, 1U);
  EXPECT_EQ(counts.applyFailures, 1U);

  ASSERT_EQ(m.RefreshStorage(false).LastError, "");
  EXPECT_EQ(m.counters.snapshot().storageScans, 1U);
  EXPECT_EQ(m.counters.snapshot().storageScanProblems, 0U);
  // Without the bus paths no slot can be placed: a scan with problems.
  tree.remove("/dev/disk/by-path");
  EXPECT_NE(m.RefreshStorage(false).LastError, "");
  counts = m.counters.snapshot();
  // The second scan counts in both figures, so problems are a part of the scans. Applies work
  // differently: a failed one adds only to applyFailures.
  EXPECT_EQ(counts.storageScans, 2U);
  EXPECT_EQ(counts.storageScanProblems, 1U);
}

// smartctl stays in its run until released, as on a disk that takes its time; every other
// program is left to `others`.
class StalledSmartctl final : public base::ProcessRunner {
 public:
  // Only a reference is kept, so `others` must outlive this object.
  explicit StalledSmartctl(const base::ProcessRunner& others) : others_(others) {}
  base::Result<base::ProcessResult> run(const base::ProcessSpec& spec,
                                        std::stop_token stop) const override {
    if (!spec.program.ends_with("/smartctl")) {
      return others_.run(spec, std::move(stop));
    }
    std::unique_lock lock(mu_);
    inside_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, which lets waitInside() and release() take it. The stop token
    // is not watched on this path, so only release() ends the run. `released_` stays true, so
    // further smartctl runs in the same scan return at once.
    changed_.wait(lock, [this] { return released_; });
    return base::ProcessResult{.out = R"({"smart_status":{"passed":true}})"};
  }
  bool waitInside() const {
    std::unique_lock lock(mu_);
    // The result is false if smartctl was not reached within 30 seconds. A run that began before
    // this call still counts, as `inside_` is never reset.
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return inside_; });
  }
  void release() const {
    const std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const base::ProcessRunner& others_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // The state is mutable because run() is const in the interface and the test holds the runner as
  // a const object.
  mutable bool inside_ = false;
  mutable bool released_ = false;
};

TEST_F(ManagerCountsTest, AScrapeDoesNotWaitForARunningStorageScan) {
  if (!findSmartctl(m.sys)) {
    GTEST_SKIP() << "smartctl is not installed";
  }
  const StalledSmartctl stalled(processes);
  m.sys.processes = &stalled;
  // `scan` is declared after `stalled`, so it is joined before the runner it uses is destroyed.
  std::jthread scan([this] { static_cast<void>(m.RefreshStorage(false)); });
  // The scrape may start only once the scan is held inside smartctl. Started earlier, it could
  // finish before the scan began and prove nothing.
  ASSERT_TRUE(stalled.waitInside()) << "the scan never asked smartctl";
  // launch::async is required: a deferred task would not start during wait_for(), which would then
  // never report ready.
  auto scrape = std::async(std::launch::async, [this] { return metricsExposition(m); });
  // A bound only so that a scrape that waits fails rather than hangs: the scan ends once
  // released, whatever the scrape does.
  const bool answered = scrape.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The release comes before get(). If the scrape did wait for the scan, get() would otherwise
  // block for ever.
  stalled.release();
  EXPECT_TRUE(answered) << "the scrape waited for the scan";
  // The scan was still running, so it is not counted yet. The line breaks around the text pin a
  // whole sample line with the value 0.
  EXPECT_THAT(scrape.get(), HasSubstr("\nzel_storage_scans_total 0\n"));
  // The scan is counted as it ends, so the thread must be joined before the count is read.
  scan.join();
  EXPECT_EQ(m.counters.snapshot().storageScans, 1U);
}

}  // namespace
}  // namespace zel::appliance
