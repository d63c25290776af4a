// The button section's rules, in their checking order, and the texts users see for actions.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/appliance/gpio.h"
#include "internal/appliance/manager.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using testing::HasMessage;
using testing::IsOk;

// The actions default to "none" and not to empty strings, since an empty action is refused for the
// hold stages. The values stand for short, 3 s, 9 s and 15 s.
GPIOButtonConfig button(std::string id, GPIOActions actions = {"none", "none", "none", "none"}) {
  return {.ID = std::move(id), .Actions = std::move(actions)};
}

// Builds an enabled section of version 1 without checking the buttons, so that tests can pass too
// few, duplicate or unknown ones. Without a second argument the section has no script list at all,
// which is also valid.
GPIOConfig withButtons(std::vector<GPIOButtonConfig> buttons,
                       std::optional<std::vector<GPIOScript>> scripts = std::nullopt) {
  return {
      .Version = 1, .Enabled = true, .Scripts = std::move(scripts), .Buttons = std::move(buttons)};
}

// The three buttons with `copy`'s actions as given.
GPIOConfig withCopyActions(GPIOActions copy,
                           std::optional<std::vector<GPIOScript>> scripts = std::nullopt) {
  // The three identifiers are the valid ones, so an error can come only from the copy button's
  // actions or from the scripts.
  return withButtons({button("copy", std::move(copy)), button("network"), button("rear_reset")},
                     std::move(scripts));
}

// The default body is valid, which leaves the identifier and the name as the parts under test.
GPIOScript script(std::string id, std::string name, std::string body = "echo hi\n") {
  return {.ID = std::move(id), .Name = std::move(name), .Body = std::move(body)};
}

// Several cases break more than one rule to pin down which is reported. Version 2 comes without
// buttons and still gets the version error; a single button beside a script with a bad identifier
// gets the count error.
TEST(GPIOSettingsTest, ValidatesTheSectionInOrder) {
  std::vector<GPIOScript> tooMany;
  for (int i = 0; i < 33; ++i) {
    // Identifiers and names are distinct and valid, so the 33 scripts break no rule but the limit
    // on their number.
    tooMany.push_back(script(fmt::format("s{}", i), fmt::format("Script {}", i)));
  }
  // The first 32 of them, exactly the limit.
  std::vector<GPIOScript> allowed(tooMany.begin(), tooMany.begin() + 32);

  struct Case {
    std::string name;
    GPIOConfig gpio;
    // The exact text of the first error. Duplicate names are compared without surrounding white
    // space and without regard to case, and the message quotes the second name trimmed: "  nightly
    // BACKUP\t" is reported as "nightly BACKUP". Identifiers are compared exactly, so "backup" and
    // "Backup" can stand side by side.
    std::string want;  // empty: valid
  } cases[] = {
      {"default", DefaultGPIOConfig(), ""},
      {"any button order", withButtons({button("rear_reset"), button("copy"), button("network")}),
       ""},
      {"version 0",
       {.Version = 0, .Buttons = DefaultGPIOConfig().Buttons},
       "gpio version must be 1"},
      {"version 2", {.Version = 2}, "gpio version must be 1"},
      {"no buttons", {.Version = 1}, "gpio buttons must contain exactly 3 entries"},
      {"two buttons", withButtons({button("copy"), button("network")}),
       "gpio buttons must contain exactly 3 entries"},
      // The count is checked before any button is looked at.
      {"four buttons",
       withButtons({button("copy"), button("copy"), button("bogus"), button("rear_reset")}),
       "gpio buttons must contain exactly 3 entries"},
      {"count before scripts",
       withButtons({button("copy")}, std::vector<GPIOScript>{script("..", "")}),
       "gpio buttons must contain exactly 3 entries"},
      {"32 scripts", withCopyActions({"none", "none", "none", "none"}, allowed), ""},
      {"33 scripts", withCopyActions({"none", "none", "none", "none"}, tooMany),
       "gpio scripts must contain no more than 32 entries"},
      {"script error unchanged",
       withCopyActions({"none", "none", "none", "none"},
                       std::vector<GPIOScript>{script("ok", "A"), script("bad", "B", " \n")}),
       R"(gpio script "bad" body must not be empty)"},
      {"duplicate id",
       withCopyActions({"none", "none", "none", "none"},
                       std::vector<GPIOScript>{script("backup", "A"), script("backup", "B")}),
       R"(duplicate gpio script id "backup")"},
      {"ids differ by case",
       withCopyActions({"none", "none", "none", "none"},
                       std::vector<GPIOScript>{script("backup", "A"), script("Backup", "B")}),
       ""},
      {"names differ by case and space",
       withCopyActions({"none", "none", "none", "none"},
                       std::vector<GPIOScript>{script("a", "Nightly Backup"),
                                               script("b", "  nightly BACKUP\t")}),
       R"(duplicate gpio script name "nightly BACKUP")"},
      {"names fold Unicode case",
       withCopyActions({"none", "none", "none", "none"},
                       std::vector<GPIOScript>{script("a", "ÄRGER"), script("b", "ärger")}),
       R"(duplicate gpio script name "ärger")"},
      {"unknown button", withButtons({button("copy"), button("Network"), button("rear_reset")}),
       R"(unknown gpio button "Network")"},
      {"duplicate button", withButtons({button("copy"), button("copy"), button("network")}),
       R"(duplicate gpio button "copy")"},
      {"script reference",
       withCopyActions({"none", "script:backup", "log", "reapply_plugin"},
                       std::vector<GPIOScript>{script("backup", "Backup")}),
       ""},
      {"every built-in", withCopyActions({"none", "refresh_storage", "smart_check", "log"}), ""},
      {"missing script", withCopyActions({"none", "none", "script:ghost", "none"}),
       R"(gpio button copy stage hold_9s references missing script "ghost")"},
      {"script ids match exactly",
       withCopyActions({"none", "script:Backup", "none", "none"},
                       std::vector<GPIOScript>{script("backup", "Backup")}),
       R"(gpio button copy stage hold_3s references missing script "Backup")"},
      {"empty script reference", withCopyActions({"none", "none", "none", "script:"}),
       R"(gpio button copy stage hold_15s references missing script "")"},
      {"case matters", withCopyActions({"none", "Log", "none", "none"}),
       R"(gpio button copy stage hold_3s has unsupported action "Log")"},
      {"empty action", withCopyActions({"none", "none", "", "none"}),
       R"(gpio button copy stage hold_9s has unsupported action "")"},
      {"padded action", withCopyActions({"none", "none", "none", " log"}),
       R"(gpio button copy stage hold_15s has unsupported action " log")"},
      {"short is never run, so never checked", withCopyActions({"reboot", "none", "none", "none"}),
       ""},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) {
      EXPECT_THAT(validateGPIOConfig(c.gpio), IsOk()) << c.name;
    } else {
      EXPECT_THAT(validateGPIOConfig(c.gpio), HasMessage(c.want)) << c.name;
    }
  }
}

TEST(GPIOSettingsTest, DisabledSectionsFollowTheSameRules) {
  GPIOConfig gpio = withCopyActions({"none", "reboot", "none", "none"});
  // Switching the section off does not excuse it from the rules, so an unsupported action cannot
  // be stored and come to light when it is switched on.
  gpio.Enabled = false;
  EXPECT_THAT(validateGPIOConfig(gpio),
              HasMessage(R"(gpio button copy stage hold_3s has unsupported action "reboot")"));
}

// The identifier is checked first, then the name, then the body. The case "a/b" has an empty name
// and an empty body as well, and still gets the error for its identifier.
TEST(GPIOSettingsTest, ValidatesAScriptInOrder) {
  // 64 characters of three bytes each in UTF-8, 192 bytes in all. It is accepted as a name, which
  // shows that the limit counts characters and not bytes.
  const std::string chinese64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) {
      s += "脚";
    }
    return s;
  }();
  // Exactly the largest size allowed; one more byte is refused.
  const std::string body64K(65536, 'x');
  struct Case {
    // Bodies are std::string because some contain a NUL byte. Those are built with an explicit
    // length, as a plain literal would end at the NUL and the case would test nothing.
    std::string id, name, body;
    std::string want;  // empty: valid
  } cases[] = {
      {"backup", "Backup", "echo hi", ""},
      {"a.b_c-9", "x", "x", ""},
      {"9lives", "x", "x", ""},
      {std::string(64, 'a'), "x", "x", ""},
      {std::string(65, 'a'), "x", "x",
       fmt::format(
           R"(gpio script id "{}" must use 1-64 ASCII letters, numbers, dot, underscore or )"
           "hyphen",
           std::string(65, 'a'))},
      {"", "x", "x",
       R"(gpio script id "" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen)"},
      {".hidden", "x", "x",
       R"(gpio script id ".hidden" must use 1-64 ASCII letters, numbers, dot, underscore or )"
       "hyphen"},
      {"_a", "x", "x",
       R"(gpio script id "_a" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen)"},
      {"-a", "x", "x",
       R"(gpio script id "-a" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen)"},
      {"a b", "x", "x",
       R"(gpio script id "a b" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen)"},
      {"café", "x", "x",
       R"(gpio script id "café" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen)"},
      {"a/b", "", "",
       R"(gpio script id "a/b" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen)"},
      {"s", " \t\u3000", "x", R"(gpio script "s" name must contain 1-64 characters)"},
      {"s", chinese64, "x", ""},
      {"s", "  " + chinese64 + "\n", "x", ""},  // surrounding white space does not count
      {"s", chinese64 + "脚", "x", R"(gpio script "s" name must contain 1-64 characters)"},
      {"s", "a\tb", "x", R"(gpio script "s" name contains control characters)"},
      {"s", "a\x7f", "x", R"(gpio script "s" name contains control characters)"},
      {"s", "a\u009fb", "x", R"(gpio script "s" name contains control characters)"},
      {"s", "\nName\n", "x", ""},
      {"s", "x", "", R"(gpio script "s" body must not be empty)"},
      {"s", "x", " \r\n\t", R"(gpio script "s" body must not be empty)"},
      {"s", "x", body64K, ""},
      {"s", "x", body64K + "\n", R"(gpio script "s" body exceeds 65536 bytes)"},
      {"s", "x", std::string("echo\0hi", 7), R"(gpio script "s" body contains a NUL byte)"},
      // The size is judged before the NUL byte.
      {"s", "x", body64K + std::string(1, '\0'), R"(gpio script "s" body exceeds 65536 bytes)"},
  };
  for (const Case& c : cases) {
    if (c.want.empty()) {
      EXPECT_THAT(validateGPIOScript(c.id, c.name, c.body), IsOk()) << c.id << " " << c.name;
    } else {
      EXPECT_THAT(validateGPIOScript(c.id, c.name, c.body), HasMessage(c.want))
          << c.id << " " << c.name;
    }
  }
}

// The two functions differ in the case of their first letter. The capitalised one sees just the
// action and can show a script's identifier; the other also gets the section and can look up the
// script's name.
TEST(GPIOSettingsTest, DisplaysActions) {
  // Validation would refuse two scripts with one identifier, but the display functions do not
  // validate. The pair shows that the first match is used.
  const GPIOConfig gpio = withCopyActions(
      {"none", "none", "none", "none"},
      std::vector<GPIOScript>{script("backup", " Nightly backup "), script("backup", "Second")});
  struct Case {
    std::string action;
    std::string plain;        // GPIOActionDisplay
    // For a script that is not in the section this falls back to the plain text. Unknown actions
    // are shown as they are, without surrounding white space, and "None" is among them because
    // names match exactly.
    std::string withScripts;  // gpioActionDisplay
  } cases[] = {
      {"none", "无动作", "无动作"},
      {"log", "仅记录日志", "仅记录日志"},
      {"refresh_storage", "刷新硬盘仓位", "刷新硬盘仓位"},
      {"smart_check", "刷新仓位并检查 SMART", "刷新仓位并检查 SMART"},
      {"reapply_plugin", "重新应用插件配置", "重新应用插件配置"},
      // The first script of that identifier, its name as stored.
      {"script:backup", "脚本 backup", "脚本： Nightly backup "},
      {"script:ghost", "脚本 ghost", "脚本 ghost"},
      {"  Reboot now \n", "Reboot now", "Reboot now"},
      {"None", "None", "None"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GPIOActionDisplay(c.action), c.plain) << c.action;
    EXPECT_EQ(gpioActionDisplay(gpio, c.action), c.withScripts) << c.action;
  }
}

TEST(GPIOSettingsTest, FindsTheScriptAnActionNames) {
  const GPIOConfig gpio = withCopyActions(
      {"none", "none", "none", "none"},
      std::vector<GPIOScript>{script("backup", "First", "echo 1"), script("backup", "Second")});
  EXPECT_EQ(gpioScriptIDFromAction("script:backup"), "backup");
  // The prefix alone is still a script reference, with an empty identifier. That differs from no
  // reference at all, so callers have to test the optional and not the string.
  EXPECT_EQ(gpioScriptIDFromAction("script:"), "");
  // The prefix is matched with its case, like the identifier after it.
  EXPECT_EQ(gpioScriptIDFromAction("Script:backup"), std::nullopt);
  EXPECT_EQ(gpioScriptIDFromAction("log"), std::nullopt);

  auto found = gpioScriptForAction(gpio, "script:backup");
  // Stops the test here if nothing was found, since the lines below dereference the result.
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Name, "First");
  EXPECT_EQ(found->Body, "echo 1");
  EXPECT_EQ(gpioScriptForAction(gpio, "script:Backup"), std::nullopt);
  // A bare identifier is not an action: without the prefix no script is looked up, although one of
  // that name exists.
  EXPECT_EQ(gpioScriptForAction(gpio, "backup"), std::nullopt);
  EXPECT_EQ(gpioScriptForAction(DefaultGPIOConfig(), "script:backup"), std::nullopt);
}

// Saves go through a Manager whose configuration and state files lie in a temporary directory,
// beside the simulated root and not inside it. The directory is declared first because the other
// paths are built from it.
class GPIOSaveTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  Manager m;
  std::filesystem::path config = tmp.path() / "config.json";

  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    m.sys.Root = tree.root().string();
    m.ConfigPath = config.string();
    m.StatePath = (tmp.path() / "state/original-power.json").string();
    // The file has to exist before a test starts: the tests load it, and compare its text to show
    // that a refused save left it alone.
    testing::writeText(config, testing::defaultConfigText(6, 15));
  }

  // Reads the section back from the file, so that checks see what was stored and not what was
  // passed in. If loading fails, the failure is recorded and an empty section is returned instead
  // of dereferencing the result.
  GPIOConfig stored() {
    auto cfg = m.LoadConfig();
    EXPECT_THAT(cfg, IsOk());
    return cfg ? cfg->GPIO : GPIOConfig{};
  }
};

TEST_F(GPIOSaveTest, RefusesAnInvalidSectionAndKeepsTheFile) {
  const std::string original = testing::readText(config);
  const std::string want = R"(gpio button copy stage hold_9s references missing script "ghost")";
  EXPECT_THAT(m.SaveGPIOConfig(withCopyActions({"none", "none", "script:ghost", "none"})),
              HasMessage(want));
  // A refused save is returned to the caller and also recorded as the last outcome.
  EXPECT_EQ(m.lastOutcome().lastError, want);
  EXPECT_EQ(testing::readText(config), original);

  // The whole document is refused for it too, after the global and fan sections.
  Config cfg = *m.LoadConfig();
  cfg.GPIO = withCopyActions({"none", "Log", "none", "none"});
  EXPECT_THAT(m.SaveAndApply(cfg),
              HasMessage(R"(gpio button copy stage hold_3s has unsupported action "Log")"));
  // The document now breaks two rules, as 4 is below the minimum of 5 and the action is still
  // wrong. The error for the global setting is the one returned, so it is checked first.
  cfg.ReapplySeconds = 4;
  EXPECT_THAT(m.SaveAndApply(cfg), HasMessage("reapply_seconds must be between 5 and 300"));
  EXPECT_EQ(testing::readText(config), original);
}

TEST_F(GPIOSaveTest, StoresTheNormalisedSection) {
  // The short action is given as "log" and comes back as "none", because a short press runs
  // nothing. The script's name and body, with their spaces and line ending, are left as they are.
  ASSERT_THAT(m.SaveGPIOConfig(withCopyActions(
                  {"log", "script:backup", "none", "none"},
                  std::vector<GPIOScript>{script("backup", " Backup ", "echo 1\r\n")})),
              IsOk());
  EXPECT_EQ(m.lastOutcome().lastError, "");
  EXPECT_TRUE(m.lastOutcome().lastApply.isZero()) << "nothing is applied";
  GPIOConfig saved = stored();
  EXPECT_TRUE(saved.Enabled);
  EXPECT_EQ(saved.Buttons->front().Actions.Short, "none");
  EXPECT_EQ(saved.Buttons->front().Actions.Hold3S, "script:backup");
  // The size is checked before front() is used on the list.
  ASSERT_EQ(items(saved.Scripts).size(), 1U);
  EXPECT_EQ(saved.Scripts->front().Name, " Backup ");  // stored as given
  EXPECT_EQ(saved.Scripts->front().Body, "echo 1\r\n");

  // Without a version the section is the default one, whatever came along with it.
  GPIOConfig unversioned =
      withCopyActions({"none", "Log", "none", "none"}, std::vector<GPIOScript>{script("x", "X")});
  // Validation on its own refuses version 0, and "Log" as well. The save succeeds, so the section
  // must have been replaced by the default before it was validated.
  unversioned.Version = 0;
  ASSERT_THAT(m.SaveGPIOConfig(unversioned), IsOk());
  // Comparing the encoded forms covers the whole section in one check, including the script that
  // must be gone.
  EXPECT_EQ(base::json::marshal(stored()), base::json::marshal(DefaultGPIOConfig()));
}

TEST_F(GPIOSaveTest, BoundsTheEncodedConfigurationAndKeepsTheFile) {
  // Each body is valid, but "<" and control characters take six bytes each once encoded.
  const auto scriptsOf = [](char filler) {
    std::vector<GPIOScript> scripts;
    for (size_t i = 0; i < gpioMaxScripts; ++i) {
      scripts.push_back(
          script(fmt::format("s{}", i), fmt::format("S{}", i), "#" + std::string(65535, filler)));
    }
    return withCopyActions({"none", "none", "none", "none"}, scripts);
  };
  const std::string original = testing::readText(config);
  // At six bytes for each filler byte, 32 scripts take 32 × 65535 × 6 = 12582720 bytes, about four
  // times the limit.
  for (const char filler : {'<', '\x01'}) {
    // The pattern leaves the number of bytes open, since it depends on the rest of the document,
    // but fixes the limit.
    EXPECT_THAT(m.SaveGPIOConfig(scriptsOf(filler)).message(),
                ::testing::MatchesRegex(
                    "config takes [0-9]+ bytes encoded, more than the 3145728 allowed"));
    EXPECT_EQ(testing::readText(config), original);
  }

  // As many scripts of the longest ordinary text fit.
  ASSERT_THAT(m.SaveGPIOConfig(scriptsOf('x')), IsOk());
  // Looks at the last script, which would be the first to suffer if the text had been cut short.
  EXPECT_EQ(stored().Scripts->back().Body, "#" + std::string(65535, 'x'));
}

}  // namespace
}  // namespace zel::appliance
