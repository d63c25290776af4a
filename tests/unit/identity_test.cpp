// Processor temperatures, their summary, graphics runtime power and device identity.
#include "internal/appliance/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <map>

#include "tests/support/fake_files.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::IsEmpty;

// Gives each test a temporary directory, a builder that fills it and a SystemRoot that makes the
// calls under test read from it.
class TreeTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Must stay after tmp: members initialise in declaration order, and this one reads tmp.path().
  testing::TreeBuilder tree{tmp.path()};
  SystemRoot sys;
  void SetUp() override { sys.Root = tmp.path().string(); }
};

using TemperaturesTest = TreeTest;

// Raw readings are in thousandths of a degree, so 52000 becomes 52.0. The list is ordered by label
// text, and capitals sort before lower case, which puts the coretemp/ fallback names last.
TEST_F(TemperaturesTest, ReadsCoretempSensorsSortedByLabel) {
  // Other drivers' sensors never count, however they are named inside.
  std::string acpitz = tree.hwmon("/sys/devices/virtual/thermal/thermal_zone0", "acpitz");
  // With the label Core 9, this reading would land between Core 4 and Package id 0 if labels alone
  // decided; the driver name has to rule it out.
  tree.writeFile(acpitz + "/temp1_input", "27800\n");
  tree.writeFile(acpitz + "/temp1_label", "Core 9\n");
  std::string nct = tree.hwmon("/sys/devices/platform/nct6775.656", "coretemp2");
  tree.writeFile(nct + "/temp1_input", "30000\n");

  std::string core = tree.hwmon("/sys/devices/platform/coretemp.0", "coretemp");
  tree.writeFile(core + "/temp1_input", "52000\n");
  tree.writeFile(core + "/temp1_label", "Package id 0\n");
  tree.writeFile(core + "/temp2_input", "49000\n");
  tree.writeFile(core + "/temp2_label", "Core 0\n");
  // Without a label the name is built from driver and input file, coretemp/temp3.
  tree.writeFile(core + "/temp3_input", "-1500\n");  // no label file
  tree.writeFile(core + "/temp4_input", "n/a\n");    // unreadable value: left out
  tree.writeFile(core + "/temp4_label", "Core 1\n");
  tree.writeFile(core + "/temp5_input", "40123\n");
  // White space counts as no label, so this becomes coretemp/temp5.
  tree.writeFile(core + "/temp5_label", " \n");  // blank label
  // A second package, on its own hwmon device, sorts in with the first.
  std::string second = tree.hwmon("/sys/devices/platform/coretemp.1", "coretemp");
  tree.writeFile(second + "/temp1_input", "51000\n");
  tree.writeFile(second + "/temp1_label", "Package id 1\n");
  tree.writeFile(second + "/temp2_input", "53000\n");
  tree.writeFile(second + "/temp2_label", "Core 4\n");

  EXPECT_THAT(temperatures(sys),
              ElementsAre(FieldsAre("Core 0", 49.0), FieldsAre("Core 4", 53.0),
                          FieldsAre("Package id 0", 52.0), FieldsAre("Package id 1", 51.0),
                          FieldsAre("coretemp/temp3", -1.5), FieldsAre("coretemp/temp5", 40.123)));
}

TEST_F(TemperaturesTest, NoneWithoutCoretemp) {
  EXPECT_THAT(temperatures(sys), IsEmpty());
  tree.hwmon("/sys/devices/platform/coretemp.0", "coretemp");  // device without sensors
  EXPECT_THAT(temperatures(sys), IsEmpty());
}

// The displayed value is the highest core, even when a package is hotter: cores at 49, 50.5 and
// 50.5 with a package at 52 show 50.5. Packages decide only when there is no core. Other labels
// count towards neither group, so coretemp/temp9 at 99 changes nothing.
TEST(SummarizeCPUTemperaturesTest, PrefersTheHottestCore) {
  struct Case {
    std::string name;
    std::vector<Temperature> temps;
    // Comparing whole JSON text also settles the field order and the left-out fields: core_max_c
    // is missing without cores, and display_c without a usable sensor. With cores at -5 and -7 the
    // result is -5, so the maximum cannot start from zero.
    std::string wantJSON;
  } cases[] = {
      {"cores beat a hotter package",
       {{"Core 0", 49}, {"Package id 0", 52}, {"Core 1", 50.5}, {"Core 2", 50.5}},
       R"({"available":true,"display_c":50.5,"display_source":"core_max_rr","core_max_c":50.5,)"
       R"("package_max_c":52,"core_sensors":3,"package_sensors":1})"},
      {"package fallback",
       {{"Package id 0", 47}, {"Package id 1", 48.5}, {"coretemp/temp9", 99}},
       R"({"available":true,"display_c":48.5,"display_source":"package_fallback",)"
       R"("package_max_c":48.5,"core_sensors":0,"package_sensors":2})"},
      {"first core counts even below zero",
       {{"Core 0", -5}, {"Core 1", -7}},
       R"({"available":true,"display_c":-5,"display_source":"core_max_rr","core_max_c":-5,)"
       R"("core_sensors":2,"package_sensors":0})"},
      {"labels need the space",
       {{"Core0", 60}, {"Package id", 61}, {"core 1", 62}, {"acpitz", 63}},
       R"({"available":false,"core_sensors":0,"package_sensors":0})"},
      {"nothing", {}, R"({"available":false,"core_sensors":0,"package_sensors":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::json::marshal(summarizeCPUTemperatures(c.temps)), c.wantJSON) << c.name;
  }
}

using GPURuntimeTest = TreeTest;

TEST_F(GPURuntimeTest, ListsEachCardSorted) {
  EXPECT_THAT(gpuRuntime(sys), IsEmpty());
  tree.drmCard("card1", "0000:03:00.0", "suspended");
  tree.drmCard("card0", "0000:00:02.0", "active");
  // A status that cannot be read is left out.
  tree.drmCard("card2", "0000:04:00.0", "active");
  // A directory in the file's place makes the read fail even for root, whom file permissions would
  // not stop.
  tree.remove("/sys/bus/pci/devices/0000:04:00.0/power/runtime_status");
  tree.mkdir("/sys/bus/pci/devices/0000:04:00.0/power/runtime_status");
  EXPECT_THAT(gpuRuntime(sys), ElementsAre("card0: active", "card1: suspended"));
}

// The /etc files of one case; absent ones are not written.
struct EtcFiles {
  std::optional<std::string> hostname, osRelease, issue, quorvelRelease, quorvelVersion;
};

using DeviceSystemInfoTest = TreeTest;

// The rows together settle the order for name and version: quorvel-release, then quorvel_version,
// then a matching version line in issue, then os-release. The source that wins supplies both
// values, so an issue line naming Quorvel without a version leaves the version empty instead of
// borrowing 12 from os-release.
TEST_F(DeviceSystemInfoTest, FollowsThePrecedenceOfTheEtcFiles) {
  // Holds preferred and fallback keys together: NAME beats PRETTY_NAME and VERSION_ID beats
  // VERSION. Fallbacks apply when the preferred value is empty, and of repeated keys the last
  // counts.
  const std::string debian =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID='12'\nVERSION=\"12 (bookworm)\"\n";
  struct Case {
    std::string name;
    EtcFiles files;
    // In a version file, quotes and white space are trimmed at the ends of the value alone. For
    // Build_Version = '6.0' followed by BUILD=7, the value runs to the end of the file, so the
    // opening quote goes while the one after 6.0 stays inside.
    DeviceIdentity want;
  } cases[] = {
      {"nothing readable", {}, {"", "", ""}},
      {"os-release quotes stripped",
       {.hostname = "  nas-1 \n", .osRelease = debian},
       {"nas-1", "Debian GNU/Linux", "12"}},
      {"os-release fallbacks and repeated keys",
       {.osRelease = "NAME=\nPRETTY_NAME = '\"Pretty OS\"' \nVERSION=\"1 (old)\"\n"
                     "no equals sign\nVERSION = \"2 (new)\"\nVERSION_ID=\"\"\n"},
       {"", "Pretty OS", "2 (new)"}},
      {"issue overrides os-release",
       {.osRelease = debian, .issue = "Quorvel NAS\n  oS VeRsIoN:  Quorvel v5.1.2  \n\\n \\l\n"},
       {"", "Quorvel", "5.1.2"}},
      {"issue name in any case, only a lower-case v dropped",
       {.issue = "OS version: QUORVEL V7\n"},
       {"", "Quorvel", "V7"}},
      {"issue without a version",
       {.osRelease = debian, .issue = "os version:quorvel\n"},
       {"", "Quorvel", ""}},
      {"only the first version line of the issue counts",
       {.osRelease = debian, .issue = "OS version: Debian 12\nOS version: Quorvel v9\n"},
       {"", "Debian GNU/Linux", "12"}},
      {"a short line is no version line",
       {.osRelease = debian, .issue = "os version\nOS version: Quorvel v3\n"},
       {"", "Quorvel", "3"}},
      {"version file with a key",
       {.osRelease = debian,
        .issue = "OS version: Quorvel v5.1.2\n",
        .quorvelVersion = "VERSION=\"5.2.0\"\n"},
       {"", "Quorvel", "5.2.0"}},
      {"version file with a bare version", {.quorvelVersion = "5.2.0\n"}, {"", "Quorvel", "5.2.0"}},
      {"version key in any case takes every line after it",
       {.quorvelVersion = "Build_Version = '6.0'\nBUILD=7"},
       {"", "Quorvel", "6.0'\nBUILD=7"}},
      {"a first key that is not a version: the whole content",
       {.quorvelVersion = "ID=quorvel\nVERSION=1"},
       {"", "Quorvel", "ID=quorvel\nVERSION=1"}},
      {"release file wins over the version file",
       {.hostname = "zel", .quorvelRelease = "VERSION=\"5.3.1\"", .quorvelVersion = "9.9"},
       {"zel", "Quorvel", "5.3.1"}},
      {"a blank release file is skipped",
       {.quorvelRelease = " \n", .quorvelVersion = "9.9"},
       {"", "Quorvel", "9.9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per row keeps the files of one case from leaking into the next.
    testing::TempDir dir;
    testing::TreeBuilder etc(dir.path());
    const std::pair<std::string_view, const std::optional<std::string>&> files[] = {
        {"/etc/hostname", c.files.hostname},
        {"/etc/os-release", c.files.osRelease},
        {"/etc/issue", c.files.issue},
        {"/etc/quorvel-release", c.files.quorvelRelease},
        {"/etc/quorvel_version", c.files.quorvelVersion},
    };
    for (const auto& [path, content] : files) {
      if (content) {
        etc.writeFile(path, *content);
      }
    }
    const SystemRoot alt{.Root = dir.path().string()};
    // Under an alternate root an empty host name stays empty.
    EXPECT_THAT(deviceSystemInfo(alt),
                FieldsAre(c.want.DeviceName, c.want.OSName, c.want.OSVersion));
  }
}

TEST_F(DeviceSystemInfoTest, ReadsTheBuilderIdentity) {
  tree.identity("zel-nas", "5.1.2");
  EXPECT_THAT(deviceSystemInfo(sys), FieldsAre("zel-nas", "Quorvel", "5.1.2"));
}

TEST(DeviceNameTest, FallsBackToTheKernelHostNameOnTheRealRootOnly) {
  // Zero-filled and one byte larger than the size passed on, so the text stays terminated even if
  // gethostname cuts a long name.
  std::array<char, 256> kernel{};
  ASSERT_EQ(::gethostname(kernel.data(), kernel.size() - 1), 0);
  // With an empty kernel name the fallback could not be told from no fallback.
  ASSERT_NE(std::string(kernel.data()), "");

  // The real root's host name file, served from memory.
  testing::FakeFiles files;
  // A file that is present but blank is what triggers the fallback here.
  files.overlay("/etc/hostname", "\n");
  // Both spellings stand for the real root.
  for (std::string root : {"", "/"}) {
    const SystemRoot real{.Root = root, .files = &files};
    EXPECT_EQ(deviceSystemInfo(real).DeviceName, kernel.data()) << "root " << root;
  }

  files.overlay("/etc/hostname", "from-file\n");
  const SystemRoot real{.files = &files};
  EXPECT_EQ(deviceSystemInfo(real).DeviceName, "from-file");
}

}  // namespace
}  // namespace zel::appliance
