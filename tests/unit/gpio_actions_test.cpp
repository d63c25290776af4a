// The actions of released holds: the built-in ones through the Manager, and administrator
// scripts run by the real bash with their environment, line ends, output cap, limit and stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/appliance/gpio.h"
#include "internal/appliance/manager.h"
#include "internal/appliance/storage.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_processes.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::HasMessage;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsOk;
using ::testing::Not;

// The extra 900 µs on the duration shows how it is converted: scripts get whole milliseconds and
// the tests expect 9400, so the fraction is cut off, not rounded up to 9401. The names hold
// non-ASCII text, which has to reach the script and the error messages unchanged.
GPIOEvent scriptEvent(std::string body, std::string name = "备份") {
  return GPIOEvent{
      .ButtonID = "copy",
      .Name = "复制按键",
      .Duration = 9400ms + 900us,
      .Stage = "长按 9 秒",
      .Action = "script:backup",
      .Script = GPIOScript{.ID = "backup", .Name = std::move(name), .Body = std::move(body)},
      .Kind = GPIOEventKind::action};
}

// Starts real processes, so these tests need bash on the machine. With the default arguments the
// script has the production time limit and a token that no source can stop.
GPIOActionResult runScript(std::string body, gpioDuration limit = gpioScriptTimeLimit,
                           const std::stop_token& stop = {}) {
  return executeGPIOScript(base::osProcesses(), stop, scriptEvent(std::move(body)), limit);
}

// Waits (in real time, bounded) for `path` to hold a line.
std::string waitForLine(const std::filesystem::path& path) {
  // At most 500 rounds of 10 ms, so about 5 s. The shell creates the file before echo writes to
  // it, so existing is not enough; the closing newline shows that the whole line has arrived. An
  // empty result means the wait ran out.
  for (int i = 0; i < 500; ++i) {
    std::string text = testing::readText(path);
    if (text.ends_with('\n')) {
      return text;
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Whether process `pid` is gone or a zombie, waiting a bounded time for it.
bool processEnds(pid_t pid) {
  // A zombie counts as ended because a killed orphan keeps its /proc entry until its new parent
  // reaps it, which the test does not control.
  for (int i = 0; i < 500; ++i) {
    const std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold a ')', so the last one is
    // searched for. In "123 (sleep) Z 1" it is at index 10, and the state letter is two further
    // on, at 12.
    const size_t close = stat.rfind(')');
    // The npos check has to come before the addition: npos + 2 wraps round to 1 and would read a
    // digit of the pid as the state.
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(GPIOScriptTest, RunsWithItsEnvironmentLineEndsAndExitStatus) {
  ::setenv("ZEL_GPIO_STAGE", "inherited", 1);  // the event's entry must win
  struct Case {
    std::string body;
    std::string output;
    std::string error;
  };
  // Output loses the white space at both of its ends, so the blank lines from the bare echo
  // commands and the padding around "padded" disappear. A failing script still hands back what it
  // printed: "partial" comes together with exit status 3. Stderr and stdout share one text in the
  // order they were written.
  const std::vector<Case> cases = {
      {"printf '%s|%s|%s|%s|%s\\n' \"$ZEL_GPIO_BUTTON_ID\" \"$ZEL_GPIO_STAGE\" "
       "\"$ZEL_GPIO_DURATION_MS\" \"$ZEL_GPIO_SCRIPT_NAME\" \"$PWD\"",
       "copy|长按 9 秒|9400|备份|/", ""},
      // CR LF and lone CR both end lines; a CR left in would be part of the command name.
      {"echo one\r\necho two\recho three\r\n", "one\ntwo\nthree", ""},
      {"\n  echo '  padded  '\necho\necho\n", "padded", ""},
      {"echo to-stderr >&2; echo to-stdout", "to-stderr\nto-stdout", ""},
      {"echo partial; exit 3", "partial", "gpio script \"备份\" failed: exit status 3"},
      {"kill -9 $$", "", "gpio script \"备份\" failed: signal: killed"},
  };
  for (const Case& c : cases) {
    const GPIOActionResult result = runScript(c.body);
    EXPECT_EQ(result.output, c.output) << c.body;
    EXPECT_EQ(result.error.message(), c.error) << c.body;
  }
  ::unsetenv("ZEL_GPIO_STAGE");
}

// A script read from standard input would share it with its commands: head would swallow the
// following lines and "survived" would not be printed. Here standard input is at its end from the
// start, so cat returns at once and read fails with an empty variable, which runs the part after
// ||.
TEST(GPIOScriptTest, CommandsThatReadTheirInputGetNothingAndLeaveTheScriptAlone) {
  struct Case {
    std::string body;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"head -c 100 >/dev/null\necho survived\n", "survived"},
      {"cat\necho done\n", "done"},
      {"read -r line || echo \"end of input: [$line]\"\necho next\n", "end of input: []\nnext"},
  };
  for (const Case& c : cases) {
    const GPIOActionResult result = runScript(c.body);
    EXPECT_EQ(result.output, c.output) << c.body;
    EXPECT_THAT(result.error, IsOk()) << c.body;
  }
}

// The script writes 70000 letters, more than is kept. The marker file is its last step, so finding
// it shows that the surplus was still drained: a closed or full pipe would have ended or blocked
// the commands before it.
TEST(GPIOScriptTest, OutputBeyondTheCapIsCutWhileTheScriptRunsOn) {
  testing::TempDir tmp;
  const auto marker = tmp.path() / "finished";
  const GPIOActionResult result =
      runScript("head -c 70000 /dev/zero | tr '\\0' a; echo; echo more >&2; echo done > '" +
                marker.string() + "'");
  EXPECT_THAT(result.error, IsOk());
  // The notice comes on top of the limit, so the returned text is longer than
  // gpioScriptOutputLimit by the length of that notice.
  EXPECT_EQ(result.output, std::string(gpioScriptOutputLimit, 'a') + "\n[输出已截断]");
  EXPECT_EQ(testing::readText(marker), "done\n");
}

// $! is the pid of the background subshell, saved before "started" is printed. Killing bash alone
// would leave that child holding the pipe for up to 60 s, and a reader waiting for the end of the
// output would wait with it.
TEST(GPIOScriptTest, AScriptPastItsLimitIsKilledWithEverythingItStarted) {
  testing::TempDir tmp;
  const auto pidFile = tmp.path() / "child";
  // The child keeps the output pipe open and ignores SIGTERM; only the group's SIGKILL ends it.
  const GPIOActionResult result = runScript(
      "(trap '' TERM; sleep 60) & echo $! > '" + pidFile.string() + "'; echo started; sleep 60",
      300ms);
  EXPECT_EQ(result.output, "started");
  EXPECT_THAT(result.error, HasMessage("gpio script \"备份\" timed out after 300ms"));
  // The script writes this file before it prints "started", so after the output check above the
  // pid is normally there at once.
  const std::string pid = waitForLine(pidFile);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(processEnds(std::stoi(pid))) << "the script's child outlived it";
}

// The stop is requested only after the script has written its file, so it hits a running process
// and not one yet to start. The error names the kill signal and not a timeout, which tells a stop
// apart from a passed limit.
TEST(GPIOScriptTest, TheDaemonsStopKillsARunningScript) {
  testing::TempDir tmp;
  const auto started = tmp.path() / "started";
  std::stop_source stop;
  // Declared after the path and the stop source it refers to, so it is destroyed, and thereby
  // joined, before they are.
  std::jthread stopper([&] {
    if (!waitForLine(started).empty()) {
      stop.request_stop();
    }
  });
  const GPIOActionResult result = runScript("echo yes > '" + started.string() + "'; sleep 60",
                                            gpioScriptTimeLimit, stop.get_token());
  EXPECT_THAT(result.error, HasMessage("gpio script \"备份\" failed: signal: killed"));
}

// The action name still says "script:backup", but the body travels in Script; with that unset the
// call returns an error before there is anything to run.
TEST(GPIOScriptTest, WithoutItsScriptAnEventFails) {
  GPIOEvent event = scriptEvent("echo");
  event.Script.reset();
  EXPECT_THAT(executeGPIOScript(base::osProcesses(), {}, event).error,
              HasMessage("gpio script is missing"));
}

// The Manager keeps plain pointers to the fakes, so they are declared before it and outlive it.
class GPIOActionTest : public ::testing::Test {
 protected:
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
    ASSERT_TRUE(m.LoadOrCreateConfig());
  }

  // An error is recorded first, so an empty lastError() afterwards proves that the action replaced
  // it and not merely that nothing had gone wrong so far.
  GPIOActionResult act(GPIOEvent event) {
    m.SetGPIOActionError(Error("an earlier failure"));
    return m.ExecuteGPIOActionContext({}, event);
  }
  std::string lastError() { return m.GPIOStatus(GPIOConfig{}).LastError; }
  // The arguments of every smartctl run, one line each.
  std::vector<std::string> smartctlRuns() const {
    // Matches the end of the program name, so a full path to smartctl counts too. The fake keeps
    // its calls for the whole test, so the list grows from one action to the next.
    std::vector<std::string> runs;
    for (const base::ProcessSpec& call : processes.calls()) {
      if (call.program.ends_with("smartctl")) {
        std::string line;
        for (const std::string& arg : call.args) {
          line += arg + " ";
        }
        runs.push_back(line);
      }
    }
    return runs;
  }
};

// A script action with its Script unset is reported as unsupported, just like an unknown name.
// Each outcome, success included, has to appear both in the returned result and in the Manager's
// last error.
TEST_F(GPIOActionTest, BuiltInActionsRecordTheirOutcome) {
  struct Case {
    std::string action;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"none", ""},
      {"log", ""},
      {"reapply_plugin", ""},
      {"bogus", "unsupported gpio action \"bogus\""},
      {"script:backup", "unsupported gpio action \"script:backup\""},  // no such script
  };
  for (const Case& c : cases) {
    GPIOEvent event = scriptEvent("echo");
    event.Action = c.action;
    event.Script.reset();
    const GPIOActionResult result = act(event);
    EXPECT_EQ(result.error.message(), c.error) << c.action;
    EXPECT_EQ(result.output, "") << c.action;
    EXPECT_EQ(lastError(), c.error) << c.action;
  }
  EXPECT_THAT(processes.calls(), IsEmpty());
  // The fake clock stands still during the test, so the time of the apply can be compared exactly.
  EXPECT_EQ(m.lastOutcome().lastApply, clock.now());  // the re-apply ran

  // A re-apply that fails reports the apply's own error.
  testing::writeText(m.ConfigPath, "{");
  GPIOEvent reapply = scriptEvent("echo");
  reapply.Action = "reapply_plugin";
  const GPIOActionResult failed = act(reapply);
  EXPECT_THAT(failed.error, Not(IsOk()));
  EXPECT_EQ(lastError(), failed.error.message());
}

// smartctl's "-n standby" makes it skip a disk that is spun down. The routine refresh has to pass
// it, while the SMART check asks for a reading even if that wakes the disk.
TEST_F(GPIOActionTest, OnlyTheSMARTCheckWakesSleepingDisks) {
  GPIOEvent event = scriptEvent("echo");
  event.Action = "refresh_storage";
  EXPECT_THAT(act(event).error, IsOk());
  EXPECT_EQ(lastError(), "");
  const std::vector<std::string> routine = smartctlRuns();
  EXPECT_THAT(routine, ::testing::Contains(HasSubstr("-n standby")));

  // Calls from both actions pile up in one list, so this count shows that the second action
  // started something, and the loop below skips the runs of the first. With 2 routine runs it
  // would begin at index 2.
  const size_t before = processes.calls().size();
  event.Action = "smart_check";
  EXPECT_THAT(act(event).error, IsOk());
  const std::vector<std::string> all = smartctlRuns();
  ASSERT_GT(processes.calls().size(), before);
  for (size_t i = routine.size(); i < all.size(); ++i) {
    EXPECT_THAT(all[i], Not(HasSubstr("standby")));
  }
}

// The fake answers for bash, so this checks what would be started, not what a shell makes of it.
// The CR LF in the body is already a plain newline in the file handed over.
TEST_F(GPIOActionTest, AScriptActionRunsBashOnItsBodyAsASealedFile) {
  processes.answer("/bin/bash", {.exitCode = 0, .out = "  hello\n"});
  const GPIOActionResult result = act(scriptEvent("echo hello\r\n"));
  EXPECT_THAT(result.error, IsOk());
  EXPECT_EQ(result.output, "hello");
  EXPECT_EQ(lastError(), "");

  ASSERT_EQ(processes.calls().size(), 1u);
  const base::ProcessSpec spec = processes.calls()[0];
  EXPECT_EQ(spec.program, "/bin/bash");
  EXPECT_THAT(spec.args, ElementsAre("--noprofile", "--norc", "/dev/fd/3"));
  // The first extra file becomes descriptor 3, after the three standard ones, and so has to match
  // the /dev/fd/3 argument.
  EXPECT_THAT(spec.extraFiles, ElementsAre("echo hello\n"));
  EXPECT_EQ(spec.stdinData, "");
  EXPECT_EQ(spec.workDir, "/");
  EXPECT_EQ(spec.outputCap, gpioScriptOutputLimit);
  EXPECT_EQ(spec.timeout, 30s);
  EXPECT_TRUE(spec.mergeStderr);
  EXPECT_TRUE(spec.killProcessGroup);
  // The daemon's environment, then the event's entries, which override it.
  ASSERT_TRUE(spec.env);
  // Guards the iterator arithmetic below: end() - 4 is only valid with at least four entries.
  ASSERT_GE(spec.env->size(), 4u);
  EXPECT_THAT(std::vector<std::string>(spec.env->end() - 4, spec.env->end()),
              ElementsAre("ZEL_GPIO_BUTTON_ID=copy", "ZEL_GPIO_STAGE=长按 9 秒",
                          "ZEL_GPIO_DURATION_MS=9400", "ZEL_GPIO_SCRIPT_NAME=备份"));
}

}  // namespace
}  // namespace zel::appliance
