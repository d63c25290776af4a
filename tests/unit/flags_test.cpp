/*
 * Checks command-line parsing: accepted spellings, where parsing stops, error texts and the usage
 * layout. Declaring an option hands back a reference, and a later parse stores the value where
 * that reference points, so tests declare first, parse next and then read the variables. Arguments
 * left over come from args(), while diagnostics and usage go to the stream given at construction.
 * A parse result that tests false means success.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zel::base {
namespace {

// The option set of the daemon plus a boolean, as the commands declare them.
class FlagsTest : public ::testing::Test {
 protected:
  // Must stay above the flag set, which is constructed with this stream; the option references
  // below in turn need the set.
  std::ostringstream output;
  FlagSet flags{"serve", output};
  std::string& config = flags.stringFlag("config", "", "config file");
  std::string& sysRoot = flags.stringFlag("sys-root", "/", "alternate system root");
  bool& json = flags.boolFlag("json", false, "JSON output");

  Error parse(std::vector<std::string> args) { return flags.parse(args); }
};

// Options are listed by name, not in the order declared. A default of "" or false is left out,
// while "/" is shown in quotes.
constexpr std::string_view kUsage =
    "Usage of serve:\n"
    "  -config string\n"
    "    \tconfig file\n"
    "  -json\n"
    "    \tJSON output\n"
    "  -sys-root string\n"
    "    \talternate system root (default \"/\")\n";

TEST_F(FlagsTest, DefaultsHoldWithoutArguments) {
  ASSERT_FALSE(parse({}));
  EXPECT_EQ(config, "");
  EXPECT_EQ(sysRoot, "/");
  EXPECT_FALSE(json);
  EXPECT_TRUE(flags.args().empty());
  EXPECT_EQ(output.str(), "");
}

TEST_F(FlagsTest, AcceptsEveryOptionSpelling) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool json;
    std::vector<std::string> remaining;
  };
  const Case cases[] = {
      {{"-config", "/a"}, "/a", false, {}},
      {{"--config", "/a"}, "/a", false, {}},
      {{"-config=/a"}, "/a", false, {}},
      {{"--config=/a=b"}, "/a=b", false, {}},
      {{"-config="}, "", false, {}},
      // The next argument is the value even when it looks like an option.
      {{"-config", "-json"}, "-json", false, {}},
      {{"-json"}, "", true, {}},
      {{"--json=true"}, "", true, {}},
      {{"-json=T", "-json=0"}, "", false, {}},
      {{"-json=1"}, "", true, {}},
      {{"-json=False"}, "", false, {}},
      // The last occurrence wins.
      {{"-config", "/a", "--config=/b"}, "/b", false, {}},
      // A boolean does not take the next argument, so parsing stops there.
      {{"-json", "false", "-config", "/a"}, "", true, {"false", "-config", "/a"}},
      // Stops at the first non-option, at a lone "-", and after a lone "--".
      {{"stray", "-config", "/a"}, "", false, {"stray", "-config", "/a"}},
      {{"-config", "/a", "stray"}, "/a", false, {"stray"}},
      {{"-", "-json"}, "", false, {"-", "-json"}},
      {{"--", "-json"}, "", false, {"-json"}},
      {{"-json", "--", "--"}, "", true, {"--"}},
  };
  for (const auto& c : cases) {
    // A new set per case is needed because a parsed value stays in its set: "/a" from one case
    // would show up in the next one that gives no config.
    std::ostringstream out;
    FlagSet set("probe", out);
    std::string& cfg = set.stringFlag("config", "", "config file");
    bool& js = set.boolFlag("json", false, "JSON output");
    EXPECT_FALSE(set.parse(c.args)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cfg, c.config) << ::testing::PrintToString(c.args);
    EXPECT_EQ(js, c.json) << ::testing::PrintToString(c.args);
    EXPECT_EQ(set.args(), c.remaining) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(FlagsTest, ErrorsPrintDiagnosticThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-json", "--sys-root"}, "flag needs an argument: -sys-root"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  // The fixture's set is reused here. The case that sets -json before failing leaves it true, yet
  // later cases expect the same usage text, so usage must print declared defaults and not current
  // values.
  for (const auto& c : cases) {
    output.str("");
    Error err = parse(c.args);
    // Messages name the option with a single dash even if it was typed with two, but bad syntax is
    // quoted as typed.
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(is(err, errHelp));
    EXPECT_EQ(output.str(), c.message + "\n" + std::string(kUsage));
  }
}

// A value attached to the help option, as in "-help=x", is ignored. The "/a" parsed just before
// must not appear in the usage either.
TEST_F(FlagsTest, HelpPrintsUsageOnlyAndReturnsSentinel) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=x"}) {
    output.str("");
    Error err = parse({"-config", "/a", arg, "-json"});
    EXPECT_TRUE(is(err, errHelp)) << arg;
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(output.str(), kUsage) << arg;
  }
}

// Help is built in only while no option of that name is declared; here "-h" sets the variable and
// parsing succeeds.
TEST(FlagSetTest, DeclaredHelpIsAnOrdinaryOption) {
  std::ostringstream out;
  FlagSet set("x", out);
  bool& help = set.boolFlag("h", false, "show help");
  ASSERT_FALSE(set.parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(help);
}

// A one-letter boolean has its help on the same line, while a one-letter string option still takes
// a second line. Further help lines get the same indent, and quotes inside a default are escaped.
TEST(FlagSetTest, UsageLayoutForShortBooleansAndMultiLineHelp) {
  std::ostringstream out;
  FlagSet set("tool", out);
  (void)set.boolFlag("v", true, "verbose");
  (void)set.stringFlag("a", "x\"y", "first line\nsecond line");
  set.printUsage();
  EXPECT_EQ(out.str(),
            "Usage of tool:\n"
            "  -a string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"x\\\"y\")\n"
            "  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace zel::base
