// The pure parts of fan control: curve maths, unit conversions, the selection, the settings
// checks and which group leads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/appliance/fan.h"
#include "tests/support/matchers.h"

namespace zel::appliance {
namespace {

using testing::HasMessage;
using testing::IsOk;
using ::testing::UnorderedElementsAre;

// Each pair is a temperature and a PWM percentage, both rising. The settings cases below edit
// these points by index and rely on their neighbours, so changing a number here shifts expected
// results in several tests.
const std::vector<FanPoint> kCPUCurve = {{40, 60}, {55, 70}, {70, 85}, {80, 100}};

// Every row runs with an emergency temperature of 85. Between two points the duty follows a
// straight line: 50 degrees lies 10 of the 15 degrees from 40 to 55, so 60 + 10 * 10 / 15 = 66.67,
// which rounds to 67.
TEST(FanCurveTest, InterpolatesClampsAndHonoursTheEmergency) {
  struct Case {
    std::vector<FanPoint> curve;
    // A floor under the curve's own value: at 20 degrees the {20, 30} point gives 30, and a
    // minimum of 50 lifts it to 50. With a minimum of 30 the same curve at 60 degrees gives 30 +
    // 70 * 40 / 80 = 65.
    int64_t minimum;
    double tempC;
    int want;
  } cases[] = {
      {kCPUCurve, 60, 30, 60},    // below the first point
      {kCPUCurve, 60, 40, 60},    // on the first point
      {kCPUCurve, 60, 50, 67},    // 66.67
      {kCPUCurve, 60, 62.5, 78},  // 77.5: halves away from zero
      {kCPUCurve, 60, 75, 93},    // 92.5
      {kCPUCurve, 60, 80, 100},   // on the last point
      {kCPUCurve, 60, 84.9, 100},
      {kCPUCurve, 60, 85, 100},  // emergency
      {kCPUCurve, 60, 120, 100},
      // The minimum only matters for a curve that never passed the checks.
      {{{20, 30}, {100, 100}}, 50, 20, 50},
      {{{20, 30}, {100, 100}}, 30, 60, 65},
      // A flat stretch keeps its value.
      {{{30, 70}, {60, 70}, {70, 90}}, 30, 45, 70},
  };
  // The 75 degree row pins the rounding mode: 85 + 15 * 5 / 10 = 92.5 must become 93, where
  // rounding halves to even would give 92. The 77.5 row gives 78 either way.
  for (const Case& c : cases) {
    EXPECT_EQ(interpolatePWMPercent(c.curve, c.minimum, c.tempC, 85), c.want) << c.tempC;
  }
  // No curve at all is no reason to run slow.
  EXPECT_EQ(interpolatePWMPercent({}, 30, 40, 85), 100);
}

// Raw duty runs from 0 to 255 and both directions round to the nearest whole number.
TEST(FanCurveTest, ConvertsBetweenPercentAndRawDuty) {
  struct Case {
    int percent;
    int raw;
  } toRaw[] = {{0, 0}, {30, 77}, {50, 128}, {85, 217}, {100, 255}};
  // 30 percent is 76.5 and 50 percent is 127.5, so halves go up to 77 and 128; 85 percent is
  // 216.75 and becomes 217.
  for (const Case& c : toRaw) {
    EXPECT_EQ(percentToPWM(c.percent), c.raw) << c.percent;
  }
  struct Back {
    int64_t raw;
    int percent;
  } toPercent[] = {{0, 0}, {77, 30}, {128, 50}, {255, 100}, {1, 0}, {2, 1}};
  // Rounded raw values must come back as the percentage they were made from: 77 is 30.2 percent
  // and reads as 30. At the low end, raw 1 is 0.39 percent and reads as 0, while raw 2 is 0.78 and
  // reads as 1.
  for (const Back& c : toPercent) {
    EXPECT_EQ(pwmToPercent(c.raw), c.percent) << c.raw;
  }
}

// The arguments are the CPU, HDD and NVMe duties in that order. Every group that ties for the
// highest value is named, joined by "+" in the same fixed order. All zeros is also a tie, but
// nobody leads then, so the result is empty.
TEST(FanCurveTest, ControlSourceNamesEveryLeadingGroup) {
  EXPECT_EQ(fanControlSource(78, 0, 0), "cpu");
  EXPECT_EQ(fanControlSource(85, 70, 85), "cpu+nvme");
  EXPECT_EQ(fanControlSource(60, 90, 90), "hdd+nvme");
  EXPECT_EQ(fanControlSource(100, 100, 100), "cpu+hdd+nvme");
  EXPECT_EQ(fanControlSource(0, 0, 0), "");
}

// Fan "a" stands in two lists and must become one entry carrying both groups. An unset list adds
// nothing, just like a config with no lists at all.
TEST(FanCurveTest, SelectionListsEachFanOnceWithAllItsGroups) {
  FanConfig fan{.CPUFanIDs = std::vector<std::string>{"a", "b"},
                .HDDFanIDs = std::vector<std::string>{"a"},
                .NVMeFanIDs = std::nullopt};
  const FanSelection selection = selectedFanSources(fan);
  // The size is asserted, not just expected, before the lookups by key. The order of groups within
  // an entry is left open.
  ASSERT_EQ(selection.size(), 2u);
  EXPECT_THAT(selection.at("a"), UnorderedElementsAre("cpu", "hdd"));
  EXPECT_THAT(selection.at("b"), UnorderedElementsAre("cpu"));
  EXPECT_TRUE(selectedFanSources(FanConfig{}).empty());
}

// A slot counts only if it is named in the list, has the requested kind and has a nonzero reading.
TEST(FanCurveTest, StorageTemperatureTakesTheHottestNamedSlotOfTheKind) {
  const std::vector<StorageSlot> slots = {
      {.ID = "front-1", .Kind = "front", .TemperatureC = 38},
      {.ID = "front-2", .Kind = "front", .TemperatureC = 44},
      {.ID = "front-3", .Kind = "front", .TemperatureC = 0},  // no reading
      {.ID = "m2-1", .Kind = "m2", .TemperatureC = 61},
  };
  const std::vector<std::string> front12 = {"front-1", "front-2"};
  const std::vector<std::string> front13 = {"front-1", "front-3"};
  const std::vector<std::string> onlyUnread = {"front-3"};
  const std::vector<std::string> m2InFrontList = {"m2-1"};
  EXPECT_EQ(maximumStorageTemperature(slots, "front", front12), 44);
  EXPECT_EQ(maximumStorageTemperature(slots, "front", front13), 38);
  // With no usable reading the answer is nullopt rather than 0, so a missing value can't pass for
  // a very cold disk.
  EXPECT_EQ(maximumStorageTemperature(slots, "front", onlyUnread), std::nullopt);
  // The slot exists and has a reading of 61, but its kind is m2, so asking for front slots must
  // skip it.
  EXPECT_EQ(maximumStorageTemperature(slots, "front", m2InFrontList), std::nullopt);
  EXPECT_EQ(maximumStorageTemperature(slots, "m2", m2InFrontList), 61);
}

// A section that passes every check; each case breaks it in one way.
FanConfig validSection() {
  FanConfig fan = DefaultFanConfig();
  // Only the CPU curve is replaced; the other fields keep their defaults. Edits such as the one to
  // point 3 therefore know that point 2 holds 55 degrees and 70 percent.
  fan.Curve = kCPUCurve;
  return fan;
}

// Messages are compared whole, so a case with two faults also proves which check runs first.
// Points are numbered from 1 in messages, while the edits index from 0.
TEST(FanSettingsTest, ReportsTheFirstFailedCheckInOrder) {
  using Edit = std::function<void(FanConfig&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // empty: valid
  } cases[] = {
      {"defaults", [](FanConfig&) {}, ""},
      {"min 30", [](FanConfig& f) { f.MinPWMPercent = 30; }, ""},
      {"min 29", [](FanConfig& f) { f.MinPWMPercent = 29; },
       "fan min_pwm_percent must be between 30 and 100"},
      {"min 101", [](FanConfig& f) { f.MinPWMPercent = 101; },
       "fan min_pwm_percent must be between 30 and 100"},
      {"emergency 69.5", [](FanConfig& f) { f.EmergencyTempC = 69.5; },
       "fan emergency_temp_c must be between 70 and 100"},
      {"emergency 100.5", [](FanConfig& f) { f.EmergencyTempC = 100.5; },
       "fan emergency_temp_c must be between 70 and 100"},
      {"poll 0", [](FanConfig& f) { f.PollSeconds = 0; },
       "fan poll_seconds must be between 1 and 10"},
      {"poll 11", [](FanConfig& f) { f.PollSeconds = 11; },
       "fan poll_seconds must be between 1 and 10"},
      {"poll 1", [](FanConfig& f) { f.PollSeconds = 1; }, ""},
      {"poll 10", [](FanConfig& f) { f.PollSeconds = 10; }, ""},
      // Range checks come before the curves.
      {"min and curve both bad",
       [](FanConfig& f) {
         f.MinPWMPercent = 20;
         f.Curve->resize(1);
       },
       "fan min_pwm_percent must be between 30 and 100"},
      {"one point", [](FanConfig& f) { f.Curve->resize(1); },
       "fan CPU curve must contain between 2 and 8 points"},
      {"absent HDD curve", [](FanConfig& f) { f.HDDCurve.reset(); },
       "fan HDD curve must contain between 2 and 8 points"},
      {"nine points",
       [](FanConfig& f) {
         // Starting from an empty list makes the count exactly nine. Temperatures rise from 30 to
         // 38 and the PWM stays at 60, which is allowed, so the count alone is at fault.
         f.NVMeCurve = std::vector<FanPoint>();
         for (int i = 0; i < 9; ++i) {
           f.NVMeCurve->push_back({30.0 + i, 60});
         }
       },
       "fan NVMe curve must contain between 2 and 8 points"},
      {"eight points",
       [](FanConfig& f) {
         f.NVMeCurve = std::vector<FanPoint>();
         for (int i = 0; i < 8; ++i) {
           f.NVMeCurve->push_back({30.0 + i, 60});
         }
       },
       ""},
      {"repeated temperature", [](FanConfig& f) { (*f.Curve)[1].TempC = 40; },
       "fan CPU curve temperatures must be strictly increasing"},
      {"equal PWM", [](FanConfig& f) { (*f.Curve)[1].PWMPercent = 60; }, ""},
      {"point below 20", [](FanConfig& f) { (*f.Curve)[0].TempC = 19.9; },
       "fan CPU curve point 1 temperature must be between 20 and 100"},
      {"PWM below the minimum", [](FanConfig& f) { (*f.Curve)[2].PWMPercent = 55; },
       "fan CPU curve point 3 PWM must be between minimum PWM and 100"},
      // Per point, the temperature range is checked before the PWM order.
      {"point 3 too cold and lower",
       [](FanConfig& f) {
         (*f.Curve)[2].TempC = 19;
         (*f.Curve)[2].PWMPercent = 61;
       },
       "fan CPU curve point 3 temperature must be between 20 and 100"},
      {"PWM decreasing", [](FanConfig& f) { (*f.Curve)[2].PWMPercent = 65; },
       "fan CPU curve PWM values must not decrease as temperature rises"},
      {"emergency on the last CPU point", [](FanConfig& f) { f.EmergencyTempC = 80; }, ""},
      {"emergency below HDD's last point",
       [](FanConfig& f) {
         // 80 still equals the last CPU point, so the CPU curve passes and the failure comes from
         // the HDD curve ending at 85.
         f.EmergencyTempC = 80;
         f.HDDCurve = std::vector<FanPoint>{{30, 60}, {85, 100}};
       },
       "fan emergency temperature must not be below the last HDD curve point"},
      {"m2 slot in the HDD list",
       [](FanConfig& f) {
         // "front-1" is accepted first, so the message must name the offending slot and not merely
         // the list.
         f.HDDSlotIDs = std::vector<std::string>{"front-1", "m2-1"};
       },
       R"(fan HDD slot "m2-1" is not a supported front slot)"},
      {"unknown slot", [](FanConfig& f) { f.NVMeSlotIDs = std::vector<std::string>{"front-7"}; },
       R"(fan NVMe slot "front-7" is not a supported m2 slot)"},
      {"repeated slot",
       [](FanConfig& f) {
         f.HDDSlotIDs = std::vector<std::string>{"front-1", "front-1"};
       },
       R"(fan HDD slot "front-1" is duplicated)"},
      {"quoted slot", [](FanConfig& f) { f.HDDSlotIDs = std::vector<std::string>{"a\"b"}; },
       R"(fan HDD slot "a\"b" is not a supported front slot)"},
      {"empty slot lists",
       [](FanConfig& f) {
         // An empty slot list and an unset one are both valid, unlike an unset curve, which fails
         // the point count.
         f.HDDSlotIDs = std::vector<std::string>{};
         f.NVMeSlotIDs.reset();
       },
       ""},
  };
  for (const Case& c : cases) {
    // The edits change the section in place, so each case needs a new one; otherwise faults would
    // pile up and an earlier check would hide the one under test.
    FanConfig fan = validSection();
    c.edit(fan);
    if (c.want.empty()) {
      EXPECT_THAT(validateFanSettings(fan), IsOk()) << c.name;
    } else {
      EXPECT_THAT(validateFanSettings(fan), HasMessage(c.want)) << c.name;
    }
  }
}

// Calls the curve check directly with its label, points, minimum PWM and emergency temperature.
// The label appears in the message, and 79.9 against a last point of 80 shows that the comparison
// isn't rounded to whole degrees.
TEST(FanSettingsTest, TheEmergencyMayEqualTheLastPointButNotFallBelowIt) {
  const std::vector<FanPoint> curve = {{30, 60}, {80, 100}};
  EXPECT_THAT(validateFanCurve("CPU", curve, 60, 80), IsOk());
  EXPECT_THAT(validateFanCurve("CPU", curve, 60, 79.9),
              HasMessage("fan emergency temperature must not be below the last CPU curve point"));
  // A last point at 100 degrees passes the range check and needs an emergency of 100.
  const std::vector<FanPoint> to100 = {{30, 60}, {100, 100}};
  EXPECT_THAT(validateFanCurve("HDD", to100, 60, 100), IsOk());
}

}  // namespace
}  // namespace zel::appliance
