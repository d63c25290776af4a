// The zel-module executable's command line: selection, exit statuses, options and probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/command.h"
#include "tests/support/tree.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::As;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::runCommand;
using ::testing::StartsWith;

constexpr std::string_view kUsage =
    "usage: zel-module <serve|probe|init|apply|restore|version> [options]\n";

testing::CommandResult zel(const std::vector<std::string>& args, As who = As::Caller) {
  return runCommand(ZEL_MODULE_BINARY, args, who);
}

// A tree the unprivileged user can read.
class CliTest : public ::testing::Test {
 protected:
  // Must be declared before `tree`, whose initializer uses its path.
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path()};
  void SetUp() override {
    // Replaces the directory's mode with 0755; without the execute bit for others, the
    // unprivileged runs could not reach the files below it.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  }
  std::string root() const { return tmp.path().string(); }
};

// Covers no argument, a command in the wrong case, an unknown word, an option where the command
// belongs and an empty string. Standard error is compared whole, so an additional diagnostic would
// fail the test.
TEST(CommandSelectionTest, NoOrUnknownCommandPrintsUsageAndExitsTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"Serve"}, {"help"}, {"-json"}, {""}}) {
    auto r = zel(args);
    EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

// Runs unprivileged, so it also shows that this command needs no root. The undefined option
// --bogus is not reported, unlike in the other commands. The expected text must change together
// with the program's version.
TEST(CommandSelectionTest, VersionIgnoresFurtherArguments) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"version"}, {"version", "--bogus", "x"}}) {
    auto r = zel(args, As::Unprivileged);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "0.10.19\n");
    EXPECT_EQ(r.err, "");
  }
}

// Probes each board twice, as text and as JSON. The JSON is matched only at its start, its profile
// and its end; ProbeJSONIsByteExact compares a whole document.
TEST_F(CliTest, ProbePrintsModelProfileAndPackagesForEachSupportedBoard) {
  struct Case {
    testing::Board board;
    std::string_view model, id;
  } cases[] = {
      {testing::Board::N100, testing::kModelN100, "n100"},
      {testing::Board::N150, testing::kModelN150, "n150"},
      {testing::Board::N305, testing::kModelN305, "n305"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A new directory for each board keeps the previous board's files out of the next probe. The
    // fixture opens up only its own directory, so this one needs its permissions set as well.
    testing::TempDir dir;
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    testing::TreeBuilder t(dir.path());
    testing::buildAppliance(t, c.board);
    // Taken after the tree is built, so that a difference later can only come from the probe run.
    auto before = testing::snapshotTree(dir.path());
    auto r = zel({"probe", "--sys-root", dir.path().string()}, As::Unprivileged);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "CPU: " + std::string(c.model) + "\nProfile: " + std::string(c.id) +
                         "\nRAPL packages: 1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testing::snapshotTree(dir.path()), before) << "probe must not write";

    // Uses a single dash and "=" where the run above used two dashes and a separate value; both
    // spellings must work.
    auto j = zel({"probe", "-sys-root=" + dir.path().string(), "-json"}, As::Unprivileged);
    EXPECT_EQ(j.exitCode, 0) << j.err;
    EXPECT_THAT(j.out, StartsWith("{\"cpu_model\":\"" + std::string(c.model) +
                                  "\",\"packages\":[{\"name\":\"package-0\""));
    EXPECT_THAT(j.out, HasSubstr("],\"profile\":{\"id\":\"" + std::string(c.id) + "\""));
    EXPECT_THAT(j.out, EndsWith("}}}\n"));
    // One newline, at the end, means that the document is on a single line.
    EXPECT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1);
  }
}

TEST_F(CliTest, ProbeJSONIsByteExact) {
  tree.cpuinfo("Intel(R) N100 <engineering & sample>", 2);
  // The directory order is the reverse of the package names, and the output must list package-0
  // first. The long_term limit has no maximum here, so "max_uw" must be missing from the result,
  // not zero.
  tree.raplZone(
      {.dir = "intel-rapl:0", .name = "package-1", .constraints = {{"long_term", 6'000'000, {}}}});
  // The peak_power constraint and the core subzone are there to be left out of the output.
  tree.raplZone({.dir = "intel-rapl:1",
                 .name = "package-0",
                 .constraints = {{"long_term", 6'000'000, 10'000'000},
                                 {"short_term", 15'000'000, 25'000'000},
                                 {"peak_power", 40'000'000, 0}},
                 .subzones = {{.dir = "intel-rapl:1:0", .name = "core", .constraints = {}}}});
  // A zone that is not a package: it must not be listed, and the text output counts two packages.
  tree.raplZone({.dir = "intel-rapl:2", .name = "psys", .constraints = {{"long_term", 1, 1}}});
  auto r = zel({"probe", "--json=true", "--sys-root=" + root()}, As::Unprivileged);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\"cpu_model\":\"Intel(R) N100 \\u003cengineering \\u0026 sample\\u003e\",\"packages\":["
      "{\"name\":\"package-0\",\"long_term\":{\"index\":0,\"name\":\"long_term\",\"current_uw\":"
      "6000000,\"max_uw\":10000000},\"short_term\":{\"index\":1,\"name\":\"short_term\","
      "\"current_uw\":15000000,\"max_uw\":25000000}},{\"name\":\"package-1\",\"long_term\":{"
      "\"index\":0,\"name\":\"long_term\",\"current_uw\":6000000}}],\"profile\":{\"id\":\"n100\","
      "\"display\":\"Intel Processor N100\",\"default_pl1_w\":6,\"default_pl2_w\":15,"
      "\"min_pl1_w\":4,\"max_pl1_w\":10,\"max_pl2_w\":25,\"power_presets\":{\"performance\":{"
      "\"pl1_w\":10,\"pl2_w\":25},\"saving\":{\"pl1_w\":4,\"pl2_w\":8},\"standard\":{\"pl1_w\":6,"
      "\"pl2_w\":15}}}}\n");
  EXPECT_EQ(r.err, "");

  // An explicit false selects the text form, just as leaving the option out does.
  auto text = zel({"probe", "--json=false", "--sys-root", root()}, As::Unprivileged);
  EXPECT_EQ(text.out,
            "CPU: Intel(R) N100 <engineering & sample>\nProfile: n100\nRAPL packages: 2\n");
}

// The steps build on one tree and must stay in this order: each adds what the step before lacked,
// so the probe gets further before it fails.
TEST_F(CliTest, ProbeFailuresExitOneWithTheMessage) {
  // The message gives the path twice, as /proc/cpuinfo and as the real file under the alternate
  // root.
  const std::string cpuinfo = tmp.path() / "proc/cpuinfo";
  auto missing = zel({"probe", "--sys-root", root()}, As::Unprivileged);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err,
            "zel-module: read /proc/cpuinfo: open " + cpuinfo + ": no such file or directory\n");
  EXPECT_EQ(missing.out, "");

  // Has a "model" line but no "model name" line; the number must not be taken for the name.
  tree.writeFile("/proc/cpuinfo", "processor\t: 0\nmodel\t\t: 190\n");
  EXPECT_EQ(zel({"probe", "--sys-root", root()}).err,
            "zel-module: CPU model name was not found in /proc/cpuinfo\n");

  tree.cpuinfo(testing::kModelN97);
  // With --json the failure is still plain text on standard error, and standard output stays
  // empty.
  auto unsupported = zel({"probe", "--sys-root", root(), "--json"}, As::Unprivileged);
  EXPECT_EQ(unsupported.exitCode, 1);
  EXPECT_EQ(unsupported.err,
            "zel-module: unsupported CPU \"Intel(R) N97\"; only Intel N100, N150 and i3-N305 "
            "are supported\n");
  EXPECT_EQ(unsupported.out, "");

  tree.cpuinfo(testing::kModelN150);
  // A psys zone alone does not count as a package.
  tree.raplZone({.dir = "intel-rapl:0", .name = "psys", .constraints = {}});
  auto noZone = zel({"probe", "--sys-root", root()}, As::Unprivileged);
  EXPECT_EQ(noZone.exitCode, 1);
  EXPECT_EQ(noZone.err, "zel-module: no Intel RAPL package power zone was found\n");
}

// Expects standard error to hold the message (parse errors only), the command's option list, and
// last the message again with the "zel-module: " prefix. The exit status is 1, while a bad command
// name gives 2.
TEST_F(CliTest, MalformedOptionsShowTheOptionListAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string lastLine;
    bool diagnostic;  // a parse error repeats its message before the option list
  } cases[] = {
      {{"probe", "--bogus"}, "zel-module: flag provided but not defined: -bogus\n", true},
      {{"probe", "--json=maybe"},
       "zel-module: invalid boolean value \"maybe\" for -json: parse error\n",
       true},
      {{"probe", "--sys-root"}, "zel-module: flag needs an argument: -sys-root\n", true},
      {{"probe", "-h"}, "zel-module: flag: help requested\n", false},
      {{"apply", "-help"}, "zel-module: flag: help requested\n", false},
      {{"apply", "--config", "/c", "--state"},
       "zel-module: flag needs an argument: -state\n",
       true},
      // A parse error wins over the root check for unprivileged users.
      {{"restore", "-unknown=1"}, "zel-module: flag provided but not defined: -unknown\n", true},
      {{"serve", "--json"}, "zel-module: flag provided but not defined: -json\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = zel(c.args, As::Unprivileged);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, EndsWith(c.lastLine));
    EXPECT_THAT(r.err, HasSubstr("Usage of " + c.args[0] + ":\n"));
    // Only probe has -json; the other commands in the table are recognized by their -config
    // option.
    if (c.args[0] == "probe") {
      EXPECT_THAT(r.err, HasSubstr("  -json\n    \tJSON output\n"));
      EXPECT_THAT(r.err,
                  HasSubstr("  -sys-root string\n    \talternate system root (default \"/\")\n"));
    } else {
      EXPECT_THAT(r.err, HasSubstr("  -config string\n    \tconfig file\n"));
    }
    // Without its prefix the last line is what a parse error prints first. For --bogus the output
    // must start with "flag provided but not defined: -bogus"; for -h it must not start with
    // "flag: help requested".
    const std::string message = c.lastLine.substr(std::string("zel-module: ").size());
    EXPECT_EQ(r.err.starts_with(message), c.diagnostic) << r.err;
  }
}

// Missing options are reported before missing root rights, even to an unprivileged user. The
// As::Caller cases all stop at the option check, so their result is the same whether or not the
// tests run as root.
TEST_F(CliTest, OneShotCommandsCheckOptionsThenRoot) {
  const std::string config = tmp.path() / "etc/zel/config.json";
  const std::string state = tmp.path() / "var/zel/state.json";
  auto before = testing::snapshotTree(tmp.path());
  // In the "stray" case both options are given but still count as missing, because option reading
  // ends at the first plain word.
  struct Case {
    std::vector<std::string> args;
    As who;
    std::string err;
  } cases[] = {
      {{"apply", "--config", config},
       As::Caller,
       "zel-module: --config and --state are required\n"},
      {{"init", "--state", state},
       As::Unprivileged,
       "zel-module: --config and --state are required\n"},
      {{"apply", "stray", "--config", config, "--state", state},
       As::Caller,
       "zel-module: --config and --state are required\n"},
      {{"apply", "--config", config, "--state", state},
       As::Unprivileged,
       "zel-module: root privileges are required\n"},
      {{"restore", "--config=" + config, "-state=" + state, "--sys-root", root()},
       As::Unprivileged,
       "zel-module: root privileges are required\n"},
      {{"serve", "--config", config, "--state", state},
       As::Unprivileged,
       "zel-module: --config, --state, --socket and --web-root are required\n"},
      {{"serve", "--config", config, "--state", state, "--socket", "/s", "--web-root", "/w"},
       As::Unprivileged,
       "zel-module: root privileges are required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = zel(c.args, c.who);
    EXPECT_EQ(r.exitCode, 1);
    // Compared whole: unlike a malformed option, a missing one does not bring up the option list.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // One snapshot covers all the cases, so neither the config nor the state path may have been
  // created by any of them.
  EXPECT_EQ(testing::snapshotTree(tmp.path()), before) << "a refused command must not write";
}

}  // namespace
}  // namespace zel
