/*
 * Pins down how a disk's SMART data gets from a smartctl run to the slot the appliance reports.
 * The path is findSmartctl for the program, readSMART to run it, parseSMART to turn its JSON into
 * a smartReading, then applySMARTReading to write the result, or the failure, into a StorageSlot.
 * The parser and slot tests are tables fed with literal reports. The run tests use scripted
 * process results first and then real shell scripts in place of smartctl. keepSleepingSMARTFigures
 * comes last in the chain, because it needs a slot already marked asleep and the slots of the
 * previous scan.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/appliance/storage.h"
#include "tests/support/fake_files.h"
#include "tests/support/fake_processes.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using ::testing::ElementsAreArray;
using testing::HasMessage;
using testing::Is;
using testing::IsOk;
using ::testing::StartsWith;

// Serves both as the program handed to readSMART and as the key under which the fake runner files
// its answers, so the two must stay equal.
constexpr std::string_view kSmartctl = "/usr/sbin/smartctl";

// An ATA report trimmed to what a healthy disk prints, with keys the parser must skip.
constexpr std::string_view kHealthyATA = R"({
  "json_format_version": [1, 0],
  "smartctl": {"version": [7, 3], "messages": [], "exit_status": 0},
  "device": {"name": "/dev/sda", "type": "sat", "protocol": "ATA"},
  "smart_status": {"passed": true},
  "ata_smart_attributes": {"table": [{"id": 194, "name": "Temperature_Celsius"}]},
  "power_on_time": {"hours": 120},
  "temperature": {"current": 34}
})";

// What smartctl -n standby prints for a spun-down disk (with exit status 2).
constexpr std::string_view kStandbyATA = R"json({
  "smartctl": {"messages": [{"string": "Device is in STANDBY mode, exit(2)",
                             "severity": "information"}], "exit_status": 2},
  "device": {"name": "/dev/sdc"},
  "power_mode": {"ata_value": 0, "name": "STANDBY"}
})json";

// The trailing fields default to zero or empty, so a row spells out values just up to the last one
// it cares about, and a parser that invents a warning or power mode still fails the row.
struct ReadingCase {
  std::string name;
  std::string report;
  // Three-way on purpose: nullopt means the report gave no verdict, which must not be confused
  // with false, a failed check.
  std::optional<bool> passed;
  double temperatureC = 0;
  int64_t criticalWarning = 0;
  int64_t percentageUsed = 0;
  std::string powerMode;
};

// The ASSERT returns from this helper alone, so one unreadable report doesn't stop the caller's
// loop. It has to come first because the lines below dereference the result.
void expectReading(const Result<smartReading>& got, const ReadingCase& want) {
  ASSERT_THAT(got, IsOk()) << want.name;
  EXPECT_EQ(got->Passed, want.passed) << want.name;
  EXPECT_EQ(got->TemperatureC, want.temperatureC) << want.name;
  EXPECT_EQ(got->CriticalWarning, want.criticalWarning) << want.name;
  EXPECT_EQ(got->PercentageUsed, want.percentageUsed) << want.name;
  EXPECT_EQ(got->PowerMode, want.powerMode) << want.name;
}

// The rows also fix precedence. A current temperature of 40 beats the NVMe log's 41, while a
// current of 0 counts as absent and yields the log's 38. A power_mode that is blank after trimming
// gives way to the smartctl messages, and those produce a plain lower-case "standby" or "sleep"
// instead of the message text.
TEST(ParseSMARTTest, ReadsVerdictTemperatureNVMeLogAndPowerMode) {
  const ReadingCase cases[] = {
      {"healthy ATA disk", std::string(kHealthyATA), true, 34},
      {"failed verdict", R"({"smart_status":{"passed":false},"temperature":{"current":25}})", false,
       25},
      {"no verdict", R"({"temperature":{"current":29}})", std::nullopt, 29},
      {"null verdict", R"({"smart_status":{"passed":null}})", std::nullopt},
      {"null status", R"({"smart_status":null})", std::nullopt},
      {"NVMe verdict beside the NVMe bits",
       R"({"smart_status":{"nvme":{"value":16},"passed":false},"temperature":{"current":40},
           "nvme_smart_health_information_log":{"critical_warning":16,"temperature":41,
                                                 "percentage_used":3}})",
       false, 40, 16, 3},
      {"NVMe log temperature when current is 0",
       R"({"temperature":{"current":0},"nvme_smart_health_information_log":{"temperature":38}})",
       std::nullopt, 38},
      {"NVMe log temperature when current is absent",
       R"({"nvme_smart_health_information_log":{"temperature":36.5,"percentage_used":100}})",
       std::nullopt, 36.5, 0, 100},
      {"keys without regard to case",
       R"({"Smart_Status":{"PASSED":true},"TEMPERATURE":{"current":31}})", true, 31},
      {"standby report", std::string(kStandbyATA), std::nullopt, 0, 0, 0, "STANDBY"},
      {"power mode string, trimmed", R"({"power_mode":"  ACTIVE or IDLE \n"})", std::nullopt, 0, 0,
       0, "ACTIVE or IDLE"},
      {"power mode object", R"({"power_mode":{"name":"Sleep"}})", std::nullopt, 0, 0, 0, "Sleep"},
      {"power mode object without a name", R"({"power_mode":{"ata_value":255}})", std::nullopt},
      {"power mode wins over the messages",
       R"({"power_mode":"ACTIVE","smartctl":{"messages":[{"string":"standby"}]}})", std::nullopt, 0,
       0, 0, "ACTIVE"},
      {"empty power mode falls back to the messages",
       R"({"power_mode":" ","smartctl":{"messages":[{"string":"Device is in STANDBY mode"}]}})",
       std::nullopt, 0, 0, 0, "standby"},
      {"null power mode, sleep message",
       R"({"power_mode":null,"smartctl":{"messages":[{"string":"Drive is in SLEEP mode"}]}})",
       std::nullopt, 0, 0, 0, "sleep"},
      {"first message that says either decides",
       R"({"smartctl":{"messages":[{"string":"nothing"},{"string":"going to Sleep"},
                                   {"string":"STANDBY"}]}})",
       std::nullopt, 0, 0, 0, "sleep"},
      {"messages that say neither", R"({"smartctl":{"messages":[{"string":"open failed"},{}]}})",
       std::nullopt},
  };
  for (const ReadingCase& c : cases) {
    expectReading(parseSMART(c.report), c);
  }
}

// A wrong type in these fields fails the whole report. Plain strings must match the complete
// message; StartsWith rows fix only the front, where the rest of the wording is left open.
TEST(ParseSMARTTest, RejectsWhatIsNotAReport) {
  // The message is a Matcher so that exact strings and StartsWith can share one table.
  const struct {
    std::string report;
    ::testing::Matcher<std::string> message;
  } cases[] = {
      {"", "解析 SMART JSON: unexpected end of JSON input"},
      {R"({"smart_status":{"passed":tr)", "解析 SMART JSON: unexpected end of JSON input"},
      {"Smartctl open device: /dev/sdz failed: No such device",
       StartsWith("解析 SMART JSON: invalid character 'S'")},
      {R"({"temperature":{"current":30}} {"x":1})",
       StartsWith("解析 SMART JSON: invalid character")},
      {"[]", StartsWith("解析 SMART JSON: json: cannot unmarshal array")},
      {R"({"power_mode":3})", "解析 SMART JSON: unsupported power_mode JSON: 3"},
      {R"({"power_mode":true})", "解析 SMART JSON: unsupported power_mode JSON: true"},
      {R"({"power_mode":["STANDBY"]})",
       R"(解析 SMART JSON: unsupported power_mode JSON: ["STANDBY"])"},
      {R"({"power_mode":{"name":5}})",
       StartsWith("解析 SMART JSON: json: cannot unmarshal number")},
      {R"({"temperature":"hot"})", StartsWith("解析 SMART JSON: json: cannot unmarshal string")},
      {R"({"temperature":{"current":1e400}})",
       StartsWith("解析 SMART JSON: json: cannot unmarshal")},
      {R"({"nvme_smart_health_information_log":{"critical_warning":1.5}})",
       StartsWith("解析 SMART JSON: json: cannot unmarshal number 1.5")},
      {R"({"smartctl":{"messages":"standby"}})",
       StartsWith("解析 SMART JSON: json: cannot unmarshal")},
      {R"({"smartctl":{"exit_status":"2"}})",
       StartsWith("解析 SMART JSON: json: cannot unmarshal")},
      {std::string(2000, '[') + std::string(2000, ']'), StartsWith("解析 SMART JSON: ")},
  };
  for (const auto& c : cases) {
    // The cut to 80 characters keeps the row with 4000 brackets from flooding the failure output.
    EXPECT_THAT(parseSMART(c.report), HasMessage(c.message)) << c.report.substr(0, 80);
  }
}

// Figures as "hours|reallocated|pending|offline|wear", "-" for each one absent.
std::string figures(const smartFigures& f) {
  // Keeps a figure of 0 apart from a missing one: 0 prints as "0" and nullopt as "-".
  const auto shown = [](const std::optional<int64_t>& v) {
    return v ? std::to_string(*v) : std::string("-");
  };
  // The position tells the figures apart, so 21544 hours, 8 reallocated, 2 pending, 0 offline and
  // no wear read "21544|8|2|0|-".
  return shown(f.PowerOnHours) + "|" + shown(f.ReallocatedSectors) + "|" + shown(f.PendingSectors) +
         "|" + shown(f.OfflineUncorrectable) + "|" + shown(f.WearPercent);
}

// Unlike temperature or critical_warning, these figures are optional extras: a value of the wrong
// type, sign or shape becomes an absent figure and the rest of the report still reads.
TEST(ParseSMARTTest, ReadsTheFiguresAnOwnerChecks) {
  // The raw value goes in unquoted, which lets a row write -1, 1.5 or a number beyond 32 bits. The
  // fixed "value":100 beside it is a decoy, as the expected figures come from the nested raw
  // value. Doubled braces are how fmt prints a single one.
  const auto attribute = [](int id, std::string_view raw) {
    return fmt::format(R"({{"id":{},"value":100,"raw":{{"value":{},"string":"x"}}}})", id, raw);
  };
  // Puts the entry on the second of two pages, so the parser has to look past the first. That
  // first page holds a Power-on Hours of 9000 which must not be used: the SSD row expects 8123
  // from power_on_time, and the invalid-entry row expects no hours.
  const auto endurance = [](std::string_view entry) {
    return fmt::format(R"("ata_device_statistics":{{"pages":[{{"number":1,"table":[)"
                       R"({{"offset":8,"name":"Power-on Hours","value":9000}}]}},)"
                       R"({{"number":7,"name":"Solid State Device Statistics","table":[{}]}}]}})",
                       entry);
  };
  const struct {
    std::string name;
    std::string report;
    std::string want;
  } cases[] = {
      {"ATA hard disk",
       fmt::format(R"({{"power_on_time":{{"hours":21544,"minutes":12}},)"
                   R"("ata_smart_attributes":{{"table":[{},{},{},{},{}]}}}})",
                   attribute(1, "0"), attribute(5, "8"), attribute(9, "21544"), attribute(197, "2"),
                   attribute(198, "0")),
       "21544|8|2|0|-"},
      {"SATA SSD: device statistics give the wear",
       fmt::format(R"({{"power_on_time":{{"hours":8123}},)"
                   R"("ata_smart_attributes":{{"table":[{}]}},{}}})",
                   attribute(5, "0"),
                   endurance(R"({"offset":8,"name":"Percentage Used Endurance Indicator",)"
                             R"("value":6,"flags":{"valid":true,"string":"N--- "}})")),
       "8123|0|-|-|6"},
      {"SATA SSD: an entry marked invalid is no figure",
       "{" +
           endurance(R"({"name":"Percentage Used Endurance Indicator","value":0,)"
                     R"("flags":{"valid":false}})") +
           "}",
       "-|-|-|-|-"},
      {"NVMe", R"({"power_on_time":{"hours":5210},"nvme_smart_health_information_log":
                  {"critical_warning":0,"percentage_used":3,"power_on_hours":5210}})",
       "5210|-|-|-|3"},
      {"NVMe wear 0 is a figure", R"({"nvme_smart_health_information_log":{"percentage_used":0}})",
       "-|-|-|-|0"},
      {"nothing given", R"({"smart_status":{"passed":true},"temperature":{"current":30}})",
       "-|-|-|-|-"},
      {"standby report", std::string(kStandbyATA), "-|-|-|-|-"},
      {"odd values are left out, the report still reads",
       fmt::format(R"({{"power_on_time":{{"hours":"12"}},"ata_smart_attributes":{{"table":[)"
                   R"({},{},{{"id":198,"raw":{{"string":"0"}}}},{{"id":"5"}}]}},)"
                   R"("ata_device_statistics":{{"pages":{{}}}}}})",
                   attribute(5, "-1"), attribute(197, "1.5")),
       "-|-|-|-|-"},
      {"an attribute table that is not one", R"({"ata_smart_attributes":[5,197]})", "-|-|-|-|-"},
      {"a raw value wider than 32 bits",
       fmt::format(R"({{"ata_smart_attributes":{{"table":[{}]}}}})",
                   attribute(197, "167031278144165")),
       "-|-|167031278144165|-|-"},
  };
  for (const auto& c : cases) {
    // Kept in a local so the ASSERT can check it before the figures are read through the arrow. A
    // failure here ends the whole test, not just the row.
    const Result<smartReading> reading = parseSMART(c.report);
    ASSERT_THAT(reading, IsOk()) << c.name;
    EXPECT_EQ(figures(reading->Figures), c.want) << c.name;
  }
}

// Calls the JSON hook directly with raw text, so its errors arrive without the prefix that
// parseSMART puts in front of them.
TEST(SmartPowerModeTest, TakesTheRawValueAsWritten) {
  const struct {
    std::string raw;
    std::string text;
  } accepted[] = {
      {"", ""},
      {" \n null \t", ""},
      {R"( "STANDBY" )", "STANDBY"},
      {"{}", ""},
      {R"({"name":"Sleep","x":1})", "Sleep"},
  };
  for (const auto& c : accepted) {
    // Starts from a non-empty text so that the rows expecting "" prove the old value is
    // overwritten, even for empty input and null.
    smartPowerMode mode{.Text = "before"};
    EXPECT_THAT(mode.UnmarshalJSON(c.raw), IsOk()) << c.raw;
    EXPECT_EQ(mode.Text, c.text) << c.raw;
  }
  smartPowerMode mode;
  // The message quotes the input untrimmed, hence the two spaces after the colon and the one at
  // the end.
  EXPECT_THAT(mode.UnmarshalJSON(" 42 "), HasMessage("unsupported power_mode JSON:  42 "));
  EXPECT_THAT(mode.UnmarshalJSON(R"("unterminated)"), HasMessage(StartsWith("unexpected")));
}

TEST(PowerModeIsSleepingTest, StandbyOrSleepInAnyCase) {
  // Matching is by substring and ignores case, so "SLEEP mode" and "standby_y" count as asleep.
  for (std::string_view sleeping : {"STANDBY", " standby\n", "Sleep", "SLEEP mode", "standby_y"}) {
    EXPECT_TRUE(powerModeIsSleeping(sleeping)) << sleeping;
  }
  // "stand by" shows that the word has to be unbroken, and an empty mode, meaning nothing was
  // reported, counts as awake.
  for (std::string_view awake : {"", "ACTIVE", "IDLE_A", "ACTIVE or IDLE", "stand by"}) {
    EXPECT_FALSE(powerModeIsSleeping(awake)) << awake;
  }
}

// Builds a front bay slot in which just the state and activity vary. Serial stays unset, and
// Utilization holds 0.0 instead of nothing so that a later reset to nullopt can be seen.
StorageSlot drive(std::string state = "present", std::string activity = "idle") {
  return {.ID = "front-1",
          .Kind = "front",
          .Slot = 1,
          .State = std::move(state),
          .Activity = std::move(activity),
          .Utilization = 0.0,
          .Device = "/dev/sda"};
}

// Two limits are fixed here. Any of a failed verdict, a non-zero critical warning or wear of 100
// percent turns state and health to a warning, even if the disk itself says passed; wear of 99
// does not. Without a verdict or a warning the health stays unread, whatever the temperature.
TEST(ApplySMARTReadingTest, SetsHealthTemperatureWarningsAndSleep) {
  // The defaults for activity, utilization and error equal what drive() produces, so a row that
  // omits them asserts that they were left alone.
  const struct Case {
    std::string name;
    StorageSlot slot;
    // Holds a Result instead of a bare reading so that a failed read can go through the same
    // table.
    Result<smartReading> reading;
    std::string state;
    std::string health;
    std::string warning;
    double temperatureC = 0;
    std::string activity = "idle";
    std::optional<double> utilization = 0.0;
    std::string smartError = "";
  } cases[] = {
      {"passed", drive("used"), smartReading{.Passed = true, .TemperatureC = 34}, "used", "正常",
       "", 34},
      {"failed verdict", drive(), smartReading{.Passed = false, .TemperatureC = 25}, "warning",
       "告警", "SMART 健康检查未通过", 25},
      {"worn and warning NVMe", drive(),
       smartReading{
           .Passed = true, .TemperatureC = 40, .CriticalWarning = 4, .PercentageUsed = 100},
       "warning", "告警", "NVMe critical_warning=4；NVMe 寿命使用率 100%", 40},
      {"every warning, in order", drive(),
       smartReading{.Passed = false, .CriticalWarning = 16, .PercentageUsed = 255}, "warning",
       "告警", "SMART 健康检查未通过；NVMe critical_warning=16；NVMe 寿命使用率 255%"},
      {"99 percent used is still fine", drive(),
       smartReading{.Passed = true, .TemperatureC = 19, .PercentageUsed = 99}, "present", "正常",
       "", 19},
      {"no verdict", drive(), smartReading{.TemperatureC = 29}, "present", "未读取", "", 29},
      {"no verdict, but a critical warning counts as one", drive(),
       smartReading{.CriticalWarning = 2}, "warning", "告警", "NVMe critical_warning=2"},
      {"no verdict, worn out", drive(), smartReading{.PercentageUsed = 100}, "warning", "告警",
       "NVMe 寿命使用率 100%"},
      {"array warning first",
       [] {
         // A warning from the array is already present, so the SMART text must be appended after
         // it and not replace it.
         StorageSlot s = drive("warning");
         s.Warning = "md0 有 1 个降级成员";
         return s;
       }(),
       smartReading{.Passed = false}, "warning", "告警",
       "md0 有 1 个降级成员；SMART 健康检查未通过"},
      {"separators at the ends are dropped",
       [] {
         // Trimming applies to the joined text. "；旧警告；" plus "；" plus the SMART warning loses the
         // leading separator, while the doubled one in the middle remains.
         StorageSlot s = drive();
         s.Warning = "；旧警告；";
         return s;
       }(),
       smartReading{.Passed = false}, "warning", "告警", "旧警告；；SMART 健康检查未通过"},
      {"standby", drive(), smartReading{.PowerMode = "STANDBY"}, "present", "未读取", "", 0,
       "sleeping", std::nullopt},
      {"awake again", drive("present", "sleeping"),
       smartReading{.Passed = true, .PowerMode = "ACTIVE"}, "present", "正常", "", 0, "unknown",
       std::nullopt},
      {"failed read changes only health and error",
       [] {
         // Each field gets a value that differs from its default, so the row shows that a failed
         // read keeps the last temperature, activity and array warning instead of clearing them.
         StorageSlot s = drive("warning", "light");
         s.Warning = "md0 有 1 个降级成员";
         s.TemperatureC = 33;
         return s;
       }(),
       base::fail(base::Error("smartctl /dev/sda: signal: killed")), "warning", "未读取",
       "md0 有 1 个降级成员", 33, "light", 0.0, "smartctl /dev/sda: signal: killed"},
  };
  for (const Case& c : cases) {
    // applySMARTReading changes the slot in place and the table is const, so it works on a copy.
    StorageSlot slot = c.slot;
    // Sleep affects more than the activity: a standby reading also clears the utilization. A slot
    // marked sleeping whose disk now reports ACTIVE becomes "unknown", not "idle", again with no
    // utilization.
    applySMARTReading(slot, c.reading);
    EXPECT_EQ(slot.State, c.state) << c.name;
    EXPECT_EQ(slot.Health, c.health) << c.name;
    EXPECT_EQ(slot.Warning, c.warning) << c.name;
    EXPECT_EQ(slot.TemperatureC, c.temperatureC) << c.name;
    EXPECT_EQ(slot.Activity, c.activity) << c.name;
    EXPECT_EQ(slot.Utilization, c.utilization) << c.name;
    EXPECT_EQ(slot.SMARTError, c.smartError) << c.name;
  }
}

TEST(ApplySMARTReadingTest, SlotWithoutTemperatureHasNoTemperatureKey) {
  StorageSlot slot = drive();
  // An empty NVMe log parses but gives no temperature, so the field stays 0 and must be left out
  // of the JSON, where a 0 would read as a real measurement.
  applySMARTReading(slot, parseSMART(R"({"nvme_smart_health_information_log":{}})"));
  EXPECT_EQ(slot.Health, "未读取");
  EXPECT_THAT(base::json::marshal(slot), ::testing::Not(::testing::HasSubstr("temperature_c")));
}

TEST(ApplySMARTReadingTest, FiguresReachTheStatusAndSleepingDisksKeepTheirLast) {
  // Mixes a zero with an absent value on purpose: offline 0 has to appear in the JSON below, and
  // the missing wear must leave no key at all.
  const smartFigures worn{.PowerOnHours = 21544,
                          .ReallocatedSectors = 8,
                          .PendingSectors = 2,
                          .OfflineUncorrectable = 0,
                          .WearPercent = std::nullopt};
  StorageSlot awake = drive();
  applySMARTReading(awake, smartReading{.Passed = true, .Figures = worn});
  EXPECT_EQ(smartFiguresOf(awake), worn);
  const std::string json = base::json::marshal(awake);
  EXPECT_THAT(json,
              ::testing::HasSubstr(R"("power_on_hours":21544,"reallocated_sectors":8,)"
                                   R"("pending_sectors":2,"offline_uncorrectable_sectors":0)"));
  EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("wear_percent")));

  // Stands for the previous scan, with one awake disk in front-1 that has figures and no serial.
  const std::vector<StorageSlot> previous{awake};
  // Takes the slot by value and returns it, so each row gets its own. The standby reading carries
  // no figures, which leaves the slot empty for keepSleepingSMARTFigures to fill.
  const auto asleep = [](StorageSlot s) {
    applySMARTReading(s, smartReading{.PowerMode = "STANDBY"});
    return s;
  };
  const struct {
    std::string name;
    StorageSlot slot;
    smartFigures want;
  } cases[] = {
      {"the same disk asleep keeps them", asleep(drive()), worn},
      {"an awake disk has its own", drive(), {}},
      {"another disk in the bay has none yet",
       [&] {
         StorageSlot s = asleep(drive());
         // The bay is the same but the serial no longer equals the previous one, so the old
         // figures belong to a different disk and must not be carried over.
         s.Serial = "WD-NEW";
         return s;
       }(),
       {}},
      {"another bay has none",
       [&] {
         StorageSlot s = asleep(drive());
         // The device path is still /dev/sda here, which shows that a matching device alone is not
         // enough to inherit figures.
         s.ID = "front-2";
         return s;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    StorageSlot slot = c.slot;
    keepSleepingSMARTFigures(slot, previous);
    EXPECT_EQ(smartFiguresOf(slot), c.want) << c.name;
  }
}

// Describes a program that ended by itself; signal, timeout and truncation keep their defaults.
base::ProcessResult exited(int code, std::string out) {
  return {.exitCode = code, .out = std::move(out)};
}

// Runs readSMART against scripted results, so the tests can inspect the command that would have
// been started.
class ReadSMARTTest : public ::testing::Test {
 protected:
  testing::FakeProcesses processes;
  // Points at the member above, which must be declared first. A test may redirect it to another
  // runner, but that runner has to outlive the next read.
  SystemRoot sys{.processes = &processes};

  Result<smartReading> read(const std::string& device, bool frontBay, bool smartCheck) {
    return readSMART(sys, std::string(kSmartctl), device, frontBay, smartCheck);
  }
};

// The device node is the appliance's own on every system root; on a prepared tree a stand-in
// smartctl first on the search path answers for it.
TEST_F(ReadSMARTTest, StandbyGuardOnlyForFrontBaysInRoutineScans) {
  processes.answer(std::string(kSmartctl), exited(0, std::string(kHealthyATA)));
  // Covers the four flag combinations. The guard "-n standby" appears just for a front bay outside
  // a SMART check; an explicit check has to read the disk even if that wakes it.
  const struct {
    bool frontBay;
    bool smartCheck;
    std::vector<std::string> args;
  } cases[] = {
      {true, false, {"-j", "-n", "standby", "-H", "-A", "/dev/sdb"}},
      {true, true, {"-j", "-H", "-A", "/dev/sdb"}},
      {false, false, {"-j", "-H", "-A", "/dev/sdb"}},
      {false, true, {"-j", "-H", "-A", "/dev/sdb"}},
  };
  // An empty root, "/" and a prepared tree must produce the same command, so the root never leaks
  // into the program or device path.
  for (const char* root : {"", "/", "/tmp/tree"}) {
    sys.Root = root;
    for (const auto& c : cases) {
      EXPECT_THAT(read("/dev/sdb", c.frontBay, c.smartCheck), IsOk());
      // Calling back() on an empty list would be undefined, so a missing call has to stop the test
      // first.
      ASSERT_FALSE(processes.calls().empty());
      // Calls pile up across the loops, so the latest one belongs to this row.
      const base::ProcessSpec spec = processes.calls().back();
      EXPECT_EQ(spec.program, kSmartctl);
      EXPECT_THAT(spec.args, ElementsAreArray(c.args))
          << "root " << root << " " << c.frontBay << c.smartCheck;
    }
  }
}

TEST_F(ReadSMARTTest, RunsWithinTheTimeLimitEvenWhenTheKilledProgramLingers) {
  processes.answer(std::string(kSmartctl), exited(0, std::string(kHealthyATA)));
  ASSERT_THAT(read("/dev/nvme0n1", false, false), IsOk());
  const base::ProcessSpec spec = processes.calls().at(0);
  // The time limit is fixed exactly, while the reap time and output cap below are bounds and may
  // be tuned within them.
  EXPECT_EQ(spec.timeout, std::chrono::seconds(6));
  EXPECT_TRUE(spec.killProcessGroup);
  // Error output joins the normal output in one buffer, so a complaint printed to either stream
  // reaches the parser.
  EXPECT_TRUE(spec.mergeStderr);
  // A program stuck in the kernel is given up on soon after the kill, not after the default.
  EXPECT_GT(spec.reapTimeout, std::chrono::milliseconds(0));
  EXPECT_LE(spec.reapTimeout, std::chrono::seconds(1));
  EXPECT_LE(spec.outputCap, size_t{1} << 20);
}

TEST_F(ReadSMARTTest, AReportThatParsesWinsOverTheExitStatus) {
  // Exit status 2 accompanies a complete standby report here. Treating the status as failure would
  // turn a sleeping disk into a read error.
  processes.answer(std::string(kSmartctl), exited(2, std::string(kStandbyATA)));
  Result<smartReading> reading = read("/dev/sdc", true, false);
  ASSERT_THAT(reading, IsOk());
  EXPECT_EQ(reading->PowerMode, "STANDBY");

  StorageSlot slot = drive("used", "idle");
  applySMARTReading(slot, reading);
  EXPECT_EQ(slot.Activity, "sleeping");
  EXPECT_EQ(slot.Utilization, std::nullopt);
}

// Two kinds of message are told apart. If the program was refused, was killed or exited non-zero,
// the error names the device and the cause; with exit 0 the parser's own error stands alone.
TEST_F(ReadSMARTTest, FailuresNameTheDeviceWhenTheCommandFailed) {
  // Carries errNotReaped as its cause besides the text, so callers can test for the condition
  // without comparing strings.
  const base::Error notReaped = base::Error::withCause(
      "/usr/sbin/smartctl (pid 4242) did not exit within 1s of SIGKILL", base::errNotReaped);
  // The half-written JSON would fail to parse as well, but the expected message is the signal,
  // since that explains why the output broke off.
  base::ProcessResult killed{
      .signal = SIGKILL, .out = R"({"smart_status":{"pass)", .timedOut = true};
  base::ProcessResult huge{
      .exitCode = 0, .out = R"({"smartctl":{"messages":[)", .outTruncated = true};
  // JSON permits blanks between tokens, so 1,048,576 spaces bring no invalid character and the
  // parser fails at the end of the input instead.
  huge.out.append(1 << 20, ' ');

  const struct {
    std::string name;
    // When nullopt, the runner refuses to start the program and uses the refusal below; otherwise
    // the refusal is left empty.
    std::optional<base::ProcessResult> result;
    base::Error refusal;
    std::string message;
  } cases[] = {
      {"open failed",
       exited(2, "Smartctl open device: /dev/sdz failed: No such device"),
       {},
       "smartctl /dev/sdz: exit status 2"},
      {"hung and killed", killed, {}, "smartctl /dev/sdz: signal: killed"},
      {"killed but not reaped", std::nullopt, notReaped,
       "smartctl /dev/sdz: /usr/sbin/smartctl (pid 4242) did not exit within 1s of SIGKILL"},
      {"cannot start", std::nullopt, base::Error::system("fork/exec", "/usr/sbin/smartctl", EACCES),
       "smartctl /dev/sdz: fork/exec /usr/sbin/smartctl: permission denied"},
      {"exit 0, not JSON",
       exited(0, "smartctl 7.3\n"),
       {},
       "解析 SMART JSON: invalid character 's' looking for beginning of value"},
      {"exit 0, output cut at the cap", huge, {}, "解析 SMART JSON: unexpected end of JSON input"},
      {"exit 0, unsupported power mode",
       exited(0, R"({"power_mode":1})"),
       {},
       "解析 SMART JSON: unsupported power_mode JSON: 1"},
  };
  for (const auto& c : cases) {
    // A fresh runner for each row keeps one row's answer or refusal from affecting the next.
    testing::FakeProcesses runner;
    if (c.result) {
      runner.answer(std::string(kSmartctl), *c.result);
    } else {
      runner.refuse(std::string(kSmartctl), c.refusal);
    }
    // The runner lives for one pass of the loop, so this pointer is stale once the loop ends and
    // must be set again before any further read.
    sys.processes = &runner;
    Result<smartReading> reading = read("/dev/sdz", true, false);
    EXPECT_THAT(reading, HasMessage(c.message)) << c.name;

    StorageSlot slot = drive("used");
    // Carries the same error on to the slot: the state stays "used", since an unreadable disk is
    // not a failing one, and the message arrives unchanged.
    applySMARTReading(slot, reading);
    EXPECT_EQ(slot.State, "used") << c.name;
    EXPECT_EQ(slot.Health, "未读取") << c.name;
    EXPECT_EQ(slot.SMARTError, c.message) << c.name;
  }
  processes.refuse(std::string(kSmartctl), notReaped);
  sys.processes = &processes;
  // Checks the cause instead of the text: errNotReaped must still be recognisable after readSMART
  // has added the device to the message.
  EXPECT_THAT(read("/dev/sdz", true, false), Is(base::errNotReaped));
}

// The real runner with stand-in programs: what a real smartctl run can throw at the parser.
class ReadSMARTProgramTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  SystemRoot sys;

  // Writes an executable bash script into the temporary directory and returns its full path, ready
  // to be passed as the smartctl program.
  std::string script(const std::string& name, const std::string& body) {
    const std::filesystem::path path = tmp.path() / name;
    testing::writeText(path, "#!/bin/bash\n" + body);
    // Without the execute permission the program could not be started and the tests would see a
    // start error instead of the script's behaviour.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
};

TEST_F(ReadSMARTProgramTest, ArgumentsReachTheProgramAndItsExitStatusIsIgnored) {
  // Echoes its arguments as the power mode, so a guarded run reads as standby.
  const std::string smartctl =
      script("smartctl", R"(printf '{"power_mode":"%s","smart_status":{"passed":true}}' "$*"
exit 4
)");
  Result<smartReading> guarded = readSMART(sys, smartctl, "/dev/sda", true, false);
  ASSERT_THAT(guarded, IsOk());
  // The shell's "$*" joins the arguments with spaces, so this one string proves both their order
  // and their number. It parses although the script exits with 4.
  EXPECT_EQ(guarded->PowerMode, "-j -n standby -H -A /dev/sda");
  EXPECT_TRUE(powerModeIsSleeping(guarded->PowerMode));

  // With the SMART check on, the guard is gone from the same front bay's command.
  Result<smartReading> check = readSMART(sys, smartctl, "/dev/sda", true, true);
  ASSERT_THAT(check, IsOk());
  EXPECT_EQ(check->PowerMode, "-j -H -A /dev/sda");
}

TEST_F(ReadSMARTProgramTest, HugeOutputIsCutAndRefused) {
  // The script opens a JSON array and then sends 8,000,000 zero bytes, well beyond the 1,048,576
  // allowed as the output cap above.
  const std::string smartctl =
      script("smartctl", "printf '{\"smartctl\":{\"messages\":['; head -c 8000000 /dev/zero\n");
  EXPECT_THAT(readSMART(sys, smartctl, "/dev/sda", false, false),
              HasMessage(StartsWith("解析 SMART JSON: ")));
}

TEST_F(ReadSMARTProgramTest, KilledProgramIsReported) {
  // The double dollar is the shell's own process id, so the script kills itself before printing
  // anything. A real death by signal must read the same as the scripted one.
  const std::string smartctl = script("smartctl", "kill -KILL $$\n");
  EXPECT_THAT(readSMART(sys, smartctl, "/dev/sdb", false, false),
              HasMessage("smartctl /dev/sdb: signal: killed"));
}

// Sets PATH for the test's duration.
class ScopedSearchPath {
 public:
  // PATH belongs to the whole process, so other threads see the change too while the object lives.
  explicit ScopedSearchPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) {
      // Copies the text right away, because the pointer from getenv may stop being valid once
      // setenv replaces the value.
      previous_ = old;
    }
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedSearchPath() {
    // Tells an unset PATH from an empty one, so the environment returns to exactly what it was.
    if (previous_) {
      ::setenv("PATH", previous_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // A copy would restore PATH a second time, possibly while another scope still depends on its own
  // value.
  ScopedSearchPath(const ScopedSearchPath&) = delete;
  ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

 private:
  std::optional<std::string> previous_;
};

TEST(FindSmartctlTest, FixedLocationsFirstThenTheSearchPath) {
  testing::TempDir bin;
  testing::FakeFiles files;
  const SystemRoot sys{.files = &files};
  // The directory is still empty, so a smartctl on the machine's real search path can't answer.
  ScopedSearchPath path(bin.path().string());

  // The first fixed location is reported missing and the second present, so the lookup has to move
  // on to /usr/bin.
  files.fail(testing::FakeFiles::Op::stat, "/usr/sbin/smartctl", ENOENT);
  files.overlay("/usr/bin/smartctl", "");
  EXPECT_EQ(findSmartctl(sys).value_or(""), "/usr/bin/smartctl");

  files.clearInjections();
  // Both fixed locations are made to fail, so the outcome doesn't depend on whether this machine
  // has smartctl installed.
  files.fail(testing::FakeFiles::Op::stat, "/usr/sbin/smartctl", ENOENT);
  files.fail(testing::FakeFiles::Op::stat, "/usr/bin/smartctl", ENOENT);
  EXPECT_THAT(findSmartctl(sys), HasMessage("未找到 smartctl，仓位可显示但无法读取 SMART"));

  // Neither fixed location, but on the search path.
  const std::filesystem::path program = bin.path() / "smartctl";
  // The script's content doesn't matter, since findSmartctl's answer is compared as a path and the
  // program isn't run here.
  testing::writeText(program, "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The two failures set above still apply, which leaves the search path as the one place to find
  // it.
  EXPECT_EQ(findSmartctl(sys).value_or(""), program.string());

  // With a prepared tree a stand-in on the search path answers even when smartctl is installed.
  files.clearInjections();
  files.overlay("/usr/sbin/smartctl", "");
  // Both candidates exist now, and the fixed location wins over the one on the search path.
  EXPECT_EQ(findSmartctl(sys).value_or(""), "/usr/sbin/smartctl");
  // Setting a root reverses that order with the same files and the same PATH.
  const SystemRoot tree{.Root = bin.path().string(), .files = &files};
  EXPECT_EQ(findSmartctl(tree).value_or(""), program.string());
}

}  // namespace
}  // namespace zel::appliance
