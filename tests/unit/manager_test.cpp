#include "internal/appliance/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/appliance/identity.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using ::testing::HasSubstr;

TEST(SystemRootTest, RootedMapsSystemPathsBelowTheRoot) {
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {"", "/sys/class/hwmon", "/sys/class/hwmon"},
      {"/", "/sys/class/hwmon", "/sys/class/hwmon"},
      {"/tmp/t", "/proc/cpuinfo", "/tmp/t/proc/cpuinfo"},
      {"/tmp/t/", "/sys/class/hwmon", "/tmp/t/sys/class/hwmon"},
      {"/tmp/t", "sys//class/./hwmon/", "/tmp/t/sys/class/hwmon"},
      {"rel/tree", "/etc/hostname", "rel/tree/etc/hostname"},
  };
  for (const Case& c : cases) {
    const SystemRoot sys{.Root = c.root};
    EXPECT_EQ(sys.rooted(c.path), c.want) << c.root << " " << c.path;
  }
}

class CPUModelTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path()};
  SystemRoot sys;
  void SetUp() override { sys.Root = tmp.path().string(); }
};

TEST_F(CPUModelTest, TakesTheFirstNonEmptyModelNameLine) {
  tree.writeFile("/proc/cpuinfo",
                 "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 190\n"
                 "model name\t:   \nno colon here\n"
                 "model name\t: Intel(R) N100\n\nprocessor\t: 1\nmodel name\t: Other CPU\n");
  auto model = CPUModel(sys);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(*model, "Intel(R) N100");
}

TEST_F(CPUModelTest, ReportsMissingAndBlankModels) {
  auto missing = CPUModel(sys);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read /proc/cpuinfo: open " + sys.rooted("/proc/cpuinfo") +
                                           ": no such file or directory");
  EXPECT_TRUE(base::is(missing.error(), base::errNotExist));

  tree.writeFile("/proc/cpuinfo", "processor\t: 0\nmodel name\t:\t \nmodel\t: 190\n");
  auto blank = CPUModel(sys);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "CPU model name was not found in /proc/cpuinfo");
}

TEST(DetectProfileTest, PicksTheSupportedProcessors) {
  struct Case {
    std::string model;
    std::string id;  // empty: unsupported
  } cases[] = {
      {"Intel(R) N100", "n100"},
      {"Intel(R) N150", "n150"},
      {"Intel(R) Core(TM) i3-N305", "n305"},
      {"  Intel(R)   Core(TM)  I3-n305  ", "n305"},
      {"Intel Core i3 N305", "n305"},
      {"Intel(R) N150 (N100 stepping)", "n150"},
      {"Intel(R) N100 N150", "n100"},
      {"intel-n100@3.4GHz", "n100"},
      {"Intel(R) N305", ""},
      {"Intel(R) N1000", ""},
      {"Intel(R) N97", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto profile = DetectProfile(c.model);
    if (c.id.empty()) {
      EXPECT_FALSE(profile) << c.model;
    } else {
      ASSERT_TRUE(profile) << c.model << ": " << profile.error().message();
      EXPECT_EQ(profile->ID, c.id) << c.model;
    }
  }
}

TEST(DetectProfileTest, UnsupportedMessageQuotesTheTrimmedModel) {
  auto profile = DetectProfile("  Intel(R) N97\n");
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message(),
            "unsupported CPU \"Intel(R) N97\"; only Intel N100, N150 and i3-N305 are supported");
  auto quoted = DetectProfile("AMD \"Ryzen\"\t9");
  ASSERT_FALSE(quoted);
  EXPECT_THAT(quoted.error().message(), HasSubstr("\"AMD \\\"Ryzen\\\"\\t9\""));
}

TEST(DetectProfileTest, DetectedProfileCarriesItsRowAndPresets) {
  auto profile = DetectProfile("Intel(R) N150");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->Display, "Intel Processor N150");
  EXPECT_EQ(profile->MaxPL1, 15);
  EXPECT_EQ(profile->PowerPresets->at("performance").PL1W, 15);
  EXPECT_EQ(base::json::marshal(*profile),
            "{\"id\":\"n150\",\"display\":\"Intel Processor N150\",\"default_pl1_w\":6,"
            "\"default_pl2_w\":15,\"min_pl1_w\":4,\"max_pl1_w\":15,\"max_pl2_w\":25,"
            "\"power_presets\":{\"performance\":{\"pl1_w\":15,\"pl2_w\":25},"
            "\"saving\":{\"pl1_w\":4,\"pl2_w\":8},\"standard\":{\"pl1_w\":6,\"pl2_w\":15}}}");
}

TEST(NormalizeCPUModelTest, CollapsesSpaceAndLowerCases) {
  EXPECT_EQ(normalizeCPUModel("  Intel(R)\t\tCore(TM)   i3-N305\n"), "intel(r) core(tm) i3-n305");
  EXPECT_EQ(normalizeCPUModel(""), "");
}

}  // namespace
}  // namespace zel::appliance
