/*
 * Builds small powercap trees in a temporary directory and checks what package discovery reads
 * from them, in what order the two power limits are written back, and how a package is turned into
 * a status. Discovery comes first: it fills in each constraint's index, values and file path, and
 * applyPackage then works from that Package. Tests that look at writes put a FakeFiles behind the
 * manager's sys before calling, and compare its record of writes. Limits are microwatts in a
 * Package and whole watts in a PackageStatus.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/appliance/manager.h"
#include "tests/support/fake_files.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using testing::IsOk;

using testing::ConstraintSpec;
using ::testing::ElementsAre;
using testing::RaplZoneSpec;

// The trailing slash lets tests append a zone directory name directly.
constexpr std::string_view kZoneDir = "/sys/devices/virtual/powercap/intel-rapl/";

// The position in the constraint list decides the file number: pl1 ends up in
// constraint_0_power_limit_uw and pl2 in constraint_1_power_limit_uw. The write-order tests below
// rely on those two names.
RaplZoneSpec packageZone(std::string dir, std::string name, int64_t pl1, int64_t pl2) {
  return {.dir = std::move(dir),
          .name = std::move(name),
          .constraints = {{"long_term", pl1, 25'000'000}, {"short_term", pl2, 25'000'000}}};
}

class PowerTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Members are initialised in declaration order, so tmp has to stay above tree, which takes its
  // path.
  testing::TreeBuilder tree{tmp.path()};
  Manager m;
  void SetUp() override { m.sys.Root = tmp.path().string(); }

  // On failure the error is recorded and an empty list is returned, so a caller must assert the
  // size before it indexes. The message is evaluated only when the expectation fails, so error()
  // is not called on a success.
  std::vector<Package> discover() {
    auto packages = DiscoverPackages(m.sys);
    EXPECT_TRUE(packages) << packages.error().message();
    return packages.value_or(std::vector<Package>{});
  }
};

TEST_F(PowerTest, ListsEachPackageOnceSortedAndSkipsSubZonesAndPsys) {
  // Directory numbers and names run in opposite directions: intel-rapl:0 is package-1 and
  // intel-rapl:2 is package-0. The expected order can therefore only come from sorting by name,
  // not from the order of the directories.
  RaplZoneSpec second = packageZone("intel-rapl:0", "package-1", 6'000'000, 15'000'000);
  second.subzones = {
      {.dir = "intel-rapl:0:0", .name = "core", .constraints = {{"long_term", 1, 2}}},
      {.dir = "intel-rapl:0:1", .name = "uncore", .constraints = {}}};
  tree.raplZone(second);
  // This zone carries both constraints just as a package does, so nothing but its name sets it
  // apart.
  tree.raplZone({.dir = "intel-rapl:1",
                 .name = "psys",
                 .constraints = {{"long_term", 28'000'000, 0}, {"short_term", 1, 0}}});
  tree.raplZone(packageZone("intel-rapl:2", "package-0", 10'000'000, 25'000'000));

  std::vector<Package> packages = discover();
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].Name, "package-0");
  EXPECT_EQ(packages[1].Name, "package-1");
  // Both zones are reachable through the class links too; the first pattern's path is kept.
  EXPECT_EQ(packages[1].Path, m.sys.rooted(std::string(kZoneDir) + "intel-rapl:0"));
  EXPECT_EQ(packages[1].Long->PowerPath, packages[1].Path + "/constraint_0_power_limit_uw");
}

TEST_F(PowerTest, ZoneReachableOnlyThroughTheClassLinkKeepsThatPath) {
  // Some kernels place the zone under the platform device rather than the virtual tree.
  const std::string real = "/sys/devices/platform/intel_rapl_msr.0/powercap/intel-rapl:0";
  // The zone is written file by file because it lies outside the virtual tree. It gets a name and
  // one long_term limit, with no maximum and no second constraint, which the last expectations
  // depend on.
  tree.writeFile(real + "/name", "package-0\n");
  tree.writeFile(real + "/constraint_0_name", "long_term\n");
  tree.writeFile(real + "/constraint_0_power_limit_uw", "6000000\n");
  // The target is relative to /sys/class/powercap, so two steps up reach /sys inside the temporary
  // tree. An absolute target would be resolved from the real root of the machine.
  tree.symlink("/sys/class/powercap/intel-rapl:0",
               "../../devices/platform/intel_rapl_msr.0/powercap/intel-rapl:0");
  std::vector<Package> packages = discover();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].Path, m.sys.rooted("/sys/class/powercap/intel-rapl:0"));
  ASSERT_TRUE(packages[0].Long);
  EXPECT_EQ(packages[0].Long->CurrentUW, 6'000'000);
  // A constraint without a maximum is kept and reports 0.
  EXPECT_EQ(packages[0].Long->MaxUW, 0);
  EXPECT_FALSE(packages[0].Short);
}

TEST_F(PowerTest, PicksLongAndShortConstraintsAndDropsUnreadableOnes) {
  // peak_power matches neither wanted name and must not show up. The empty maximum of short_term
  // comes out as 0.
  tree.raplZone({.dir = "intel-rapl:0",
                 .name = "package-0",
                 .constraints = {{"long_term", 6'000'000, 10'000'000},
                                 {"short_term", 15'000'000, {}},
                                 {"peak_power", 30'000'000, 40'000'000}}});
  std::vector<Package> packages = discover();
  ASSERT_EQ(packages.size(), 1u);
  const Package& pkg = packages[0];
  ASSERT_TRUE(pkg.Long && pkg.Short);
  EXPECT_EQ(pkg.Long->Index, 0);
  EXPECT_EQ(pkg.Long->MaxUW, 10'000'000);
  EXPECT_EQ(pkg.Short->Index, 1);
  EXPECT_EQ(pkg.Short->MaxUW, 0);
  // A zero maximum is left out of the JSON, so long_term has max_uw and short_term has not.
  EXPECT_EQ(base::json::marshal(pkg),
            "{\"name\":\"package-0\",\"long_term\":{\"index\":0,\"name\":\"long_term\","
            "\"current_uw\":6000000,\"max_uw\":10000000},\"short_term\":{\"index\":1,"
            "\"name\":\"short_term\",\"current_uw\":15000000}}");

  // A limit file holding text, or a directory in its place, drops the constraint; a later
  // constraint of the same name takes over.
  const std::string zone = std::string(kZoneDir) + "intel-rapl:0";
  // Constraint 0 still has its name but no number to read, so long_term moves on to constraint 3
  // with its 7 W. That one has no maximum, hence no max_uw in the JSON below.
  tree.writeFile(zone + "/constraint_0_power_limit_uw", "six watts\n");
  tree.writeFile(zone + "/constraint_3_name", "long_term\n");
  tree.writeFile(zone + "/constraint_3_power_limit_uw", "7000000\n");
  // substr(1) drops the leading slash. With an absolute right-hand side, operator/ would discard
  // the temporary path and the removal would aim at the real /sys.
  std::filesystem::remove(tmp.path() / (zone.substr(1) + "/constraint_1_power_limit_uw"));
  tree.mkdir(zone + "/constraint_1_power_limit_uw");
  packages = discover();
  ASSERT_EQ(packages.size(), 1u);
  ASSERT_TRUE(packages[0].Long);
  EXPECT_EQ(packages[0].Long->Index, 3);
  EXPECT_EQ(packages[0].Long->CurrentUW, 7'000'000);
  EXPECT_FALSE(packages[0].Short);
  EXPECT_EQ(base::json::marshal(packages[0]),
            "{\"name\":\"package-0\",\"long_term\":{\"index\":3,\"name\":\"long_term\","
            "\"current_uw\":7000000}}");
}

TEST_F(PowerTest, NoPackageZoneIsAnError) {
  auto none = DiscoverPackages(m.sys);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no Intel RAPL package power zone was found");

  // A zone without a name file and one that is a sub-zone name do not count.
  tree.raplZone(
      {.dir = "intel-rapl:0", .name = std::nullopt, .constraints = {{"long_term", 1, 1}}});
  tree.raplZone({.dir = "intel-rapl:1", .name = "psys", .constraints = {}});
  auto stillNone = DiscoverPackages(m.sys);
  ASSERT_FALSE(stillNone);
  EXPECT_EQ(stillNone.error().message(), "no Intel RAPL package power zone was found");

  // A package zone without any constraint is still a package.
  tree.raplZone({.dir = "intel-rapl:2", .name = "package-0", .constraints = {}});
  std::vector<Package> packages = discover();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_FALSE(packages[0].Long);
  // Missing constraints leave no key behind, not even a null.
  EXPECT_EQ(base::json::marshal(packages[0]), "{\"name\":\"package-0\"}");
}

// The new PL2 is compared with the PL1 in force. If it is lower, PL1 goes first: with PL1 at 20 W
// and both new limits 15 W, writing PL2 first would leave 15 W below 20 W for a moment. Otherwise
// PL2 goes first, and the third case pins the boundary, where a new PL2 of 15 W equals the PL1 in
// force.
TEST_F(PowerTest, ApplyPackageWritesInTheOrderThatKeepsPL2AbovePL1) {
  struct Case {
    std::string name;
    int64_t currentPL1W, newPL1W, newPL2W;
    // Expected writes in order, each as file name and value in microwatts.
    std::vector<std::string> writes;
  } cases[] = {
      {"lower PL2 below the PL1 in force",
       20,
       15,
       15,
       {"constraint_0_power_limit_uw=15000000", "constraint_1_power_limit_uw=15000000"}},
      {"raise both",
       15,
       20,
       35,
       {"constraint_1_power_limit_uw=35000000", "constraint_0_power_limit_uw=20000000"}},
      {"PL2 equal to PL1 in force",
       15,
       10,
       15,
       {"constraint_1_power_limit_uw=15000000", "constraint_0_power_limit_uw=10000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a tree of its own, since the writes of one case would change the PL1 in
    // force for the next.
    testing::TempDir dir;
    testing::TreeBuilder t(dir.path());
    t.raplZone(packageZone("intel-rapl:0", "package-0", c.currentPL1W * 1'000'000, 25'000'000));
    Manager mgr;
    mgr.sys.Root = dir.path().string();
    testing::FakeFiles files;
    // The manager keeps a plain pointer, so files must stay alive for as long as calls go through
    // mgr.sys.
    mgr.sys.files = &files;
    auto packages = DiscoverPackages(mgr.sys);
    ASSERT_TRUE(packages);
    // An Error converts to true when there is a failure, so false means that both writes went
    // through.
    ASSERT_FALSE(
        applyPackage(mgr.sys, packages->front(), c.newPL1W * 1'000'000, c.newPL2W * 1'000'000));
    EXPECT_EQ(files.writtenNames(), c.writes);
  }
}

TEST_F(PowerTest, ApplyPackageWithoutShortWritesOnlyLongAndWithoutLongNothing) {
  tree.raplZone(
      {.dir = "intel-rapl:0", .name = "package-0", .constraints = {{"long_term", 6'000'000, {}}}});
  tree.raplZone(
      {.dir = "intel-rapl:1", .name = "package-1", .constraints = {{"short_term", 6'000'000, {}}}});
  testing::FakeFiles files;
  m.sys.files = &files;
  std::vector<Package> packages = discover();
  ASSERT_EQ(packages.size(), 2u);
  // There is no short_term here, so the PL2 argument of 1 microwatt must be ignored rather than
  // written or rejected.
  ASSERT_THAT(applyPackage(m.sys, packages[0], 8'000'000, 1), IsOk());
  EXPECT_THAT(files.writtenNames(), ElementsAre("constraint_0_power_limit_uw=8000000"));
  // Empties the record so that the last expectation sees only the second call.
  files.clearWrites();
  // The short_term limit could be written, but without long_term the call fails before it writes
  // anything.
  EXPECT_EQ(applyPackage(m.sys, packages[1], 8'000'000, 9'000'000).message(),
            "package-1 has no long_term constraint");
  EXPECT_THAT(files.writtenNames(), ::testing::IsEmpty());
}

TEST_F(PowerTest, ApplyPackageStopsAtTheFirstRejectedWrite) {
  tree.raplZone(packageZone("intel-rapl:0", "package-0", 20'000'000, 25'000'000));
  testing::FakeFiles files;
  m.sys.files = &files;
  std::vector<Package> packages = discover();
  ASSERT_EQ(packages.size(), 1u);

  // PL1 goes first here; a kernel clamping it to 12 W must leave PL2 untouched.
  files.overlay(packages[0].Long->PowerPath, "12000000\n");
  Error err = applyPackage(m.sys, packages[0], 15'000'000, 15'000'000);
  EXPECT_EQ(err.message(), "set package-0 PL1: kernel returned 12000000 instead of 15000000");
  EXPECT_THAT(files.writtenNames(), ElementsAre("constraint_0_power_limit_uw=15000000"));

  // A PL2 write refused by the kernel (a directory stands in for the file) is reported as PL2.
  files.clearWrites();
  // Takes the overlay away, so that PL1 no longer reads as 12 W.
  files.clearInjections();
  const std::string shortPath = packages[0].Short->PowerPath;
  std::filesystem::remove(shortPath);
  std::filesystem::create_directory(shortPath);
  // The new PL2 of 30 W is above the PL1 in force, so PL2 goes first. Its refusal ends the call,
  // and the PL1 of 20 W is not attempted.
  err = applyPackage(m.sys, packages[0], 20'000'000, 30'000'000);
  EXPECT_EQ(err.message(), "set package-0 PL2: open " + shortPath + ": is a directory");
  EXPECT_THAT(files.writtenNames(), ElementsAre("constraint_1_power_limit_uw=30000000"));
}

TEST(PackageStatusTest, ConvertsToWholeWattsAndOmitsZeros) {
  // The maximum is one microwatt short of a watt. Conversion cuts it to 0, which the JSON then
  // omits.
  Package pkg{.Name = "package-0",
              .Long = Constraint{.Name = "long_term", .CurrentUW = 15'000'000, .MaxUW = 999'999}};
  PackageStatus status = packageStatus(pkg);
  EXPECT_EQ(status.PL1W, 15);
  EXPECT_EQ(status.PL1MaxW, 0);
  // The has_ flags are written even when false, unlike zero watt values.
  EXPECT_EQ(base::json::marshal(status),
            "{\"name\":\"package-0\",\"pl1_w\":15,\"has_pl1\":true,\"has_pl2\":false}");

  // 25'999'999 microwatts become 25 W, not 26: the fraction is dropped, not rounded.
  pkg.Short = Constraint{.Name = "short_term", .CurrentUW = 25'999'999, .MaxUW = 35'000'000};
  EXPECT_EQ(base::json::marshal(packageStatus(pkg)),
            "{\"name\":\"package-0\",\"pl1_w\":15,\"pl2_w\":25,\"pl2_max_w\":35,"
            "\"has_pl1\":true,\"has_pl2\":true}");
}

}  // namespace
}  // namespace zel::appliance
