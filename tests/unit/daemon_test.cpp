// The daemon's re-apply loop, its wait for a stop, and the stop sequence of its tasks, on a
// stepped clock.
#include "backend/service/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "tests/support/daemon.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::FakeClock;
using testing::HasMessage;
using ::testing::MatchesRegex;

constexpr std::string_view kLongLimit =
    "/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/constraint_0_power_limit_uw";

std::string configWith(std::string_view key, std::string_view value) {
  std::string text = testing::defaultConfigText(6, 15);
  const std::string from = fmt::format("\"{}\": ", key);
  const size_t at = text.find(from) + from.size();
  text.replace(at, text.find(',', at) - at, value);
  return text;
}

class ReapplyLoopTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  fs::path config = tmp.path() / "config.json";
  fs::path logPath = tmp.path() / "daemon.log";
  FakeClock clock;
  appliance::Manager m;
  std::optional<base::Logger> logger;
  std::atomic<bool> ended = false;
  LoopProgress fanProgress{"fan", clock.monotonic()};

  // The package's long-term limit in µW.
  std::string longLimit() const {
    std::string text = tree.readFile(kLongLimit);
    return text.substr(0, text.find('\n'));
  }

  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    m.sys.Root = tree.root().string();
    m.ConfigPath = config.string();
    m.StatePath = (tmp.path() / "state.json").string();
    m.Version = "0.10.19";
    auto opened = base::Logger::openFile(logPath.string());
    ASSERT_THAT(opened, testing::IsOk());
    logger = std::move(*opened);
  }

  std::jthread startLoop() {
    return std::jthread([this](const std::stop_token& stop) {
      reapplyLoop(stop, m, *logger, clock);
      ended = true;
    });
  }
  std::jthread startFanLoop() {
    return std::jthread([this](const std::stop_token& stop) {
      fanLoop(stop, m, *logger, clock, fanProgress);
      ended = true;
    });
  }

  // Stops the loop while it waits and requires it to end without the clock moving; a loop
  // that does not end is released by a large step so that the test fails instead of hanging.
  void stopWhileWaiting(std::jthread& loop) {
    loop.request_stop();
    if (!testing::eventually([&] { return ended.load(); })) {
      ADD_FAILURE() << "the loop did not end when stopped during its wait";
      clock.advance(std::chrono::hours(1));
    }
  }

  struct WaitCase {
    std::string name;
    std::optional<std::string> configText;  // nullopt: no file
    seconds expected;
  };
  // Starts the loop on each case's configuration and checks the wait it chose; a missing file
  // is created with the defaults, one that is there is never rewritten.
  void expectWaits(const std::function<std::jthread()>& start, std::span<const WaitCase> cases) {
    for (const WaitCase& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove(config);
      if (c.configText) {
        testing::writeText(config, *c.configText);
      }
      ended = false;
      std::jthread loop = start();
      ASSERT_TRUE(clock.waitForSleepers(1));
      EXPECT_EQ(clock.lastSleep(), c.expected);
      stopWhileWaiting(loop);
      ASSERT_TRUE(fs::exists(config));
      if (c.configText) {
        EXPECT_EQ(testing::readText(config), *c.configText);
      }
    }
  }
};

TEST_F(ReapplyLoopTest, WaitsForTheStoredIntervalOrThirtySeconds) {
  const WaitCase cases[] = {
      {"lowest", configWith("reapply_seconds", "5"), seconds(5)},
      {"highest", configWith("reapply_seconds", "300"), seconds(300)},
      {"in range", configWith("reapply_seconds", "120"), seconds(120)},
      {"below", configWith("reapply_seconds", "4"), seconds(30)},
      {"above", configWith("reapply_seconds", "301"), seconds(30)},
      {"zero", configWith("reapply_seconds", "0"), seconds(30)},
      {"negative", configWith("reapply_seconds", "-10"), seconds(30)},
      {"not JSON", "{not json", seconds(30)},
      {"unknown key", "{\"reapply_seconds\": 60, \"surprise\": 1}", seconds(30)},
      {"missing", std::nullopt, seconds(30)},
  };
  expectWaits([this] { return startLoop(); }, cases);
}

TEST_F(ReapplyLoopTest, ReappliesAfterEachIntervalAndTakesAChangedIntervalOnTheNextPass) {
  testing::writeText(config, configWith("reapply_seconds", "10"));
  std::jthread loop = startLoop();
  ASSERT_TRUE(clock.waitForSleepers(1));
  ASSERT_EQ(clock.lastSleep(), seconds(10));
  clock.advance(seconds(9));
  EXPECT_EQ(longLimit(), "10000000") << "applied before the interval passed";

  testing::writeText(config, configWith("reapply_seconds", "20"));
  clock.advance(seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return longLimit() == "6000000"; }));
  ASSERT_TRUE(testing::eventually([&] { return clock.lastSleep() == seconds(20); }));
  EXPECT_EQ(testing::readText(logPath), "") << "a successful apply logs nothing";
  stopWhileWaiting(loop);
}

TEST_F(ReapplyLoopTest, LogsAFailedApplyAndGoesOn) {
  testing::writeText(config, configWith("pl1_w", "60"));
  std::jthread loop = startLoop();
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(seconds(30));
  const std::string line =
      "reapply failed: PL1 must be between 4W and 10W for Intel Processor N100";
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::readText(logPath).find(line) != std::string::npos; }));
  EXPECT_THAT(testing::readText(logPath),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + line + "\n"));

  // The next pass applies the repaired configuration (read at the apply, after the wait).
  testing::writeText(config, configWith("pl1_w", "8"));
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(seconds(30));
  EXPECT_TRUE(testing::eventually([&] { return longLimit() == "8000000"; }));
  stopWhileWaiting(loop);
}

using FanLoopTest = ReapplyLoopTest;

TEST_F(FanLoopTest, WaitsForThePollIntervalOrTwoSeconds) {
  const WaitCase cases[] = {
      {"lowest", configWith("poll_seconds", "1"), seconds(1)},
      {"highest", configWith("poll_seconds", "10"), seconds(10)},
      {"in range", configWith("poll_seconds", "5"), seconds(5)},
      {"zero", configWith("poll_seconds", "0"), seconds(2)},
      {"above", configWith("poll_seconds", "11"), seconds(2)},
      {"not JSON", "{not json", seconds(2)},
      {"missing", std::nullopt, seconds(2)},
  };
  expectWaits([this] { return startFanLoop(); }, cases);
}

TEST_F(FanLoopTest, LogsAPersistingFailureOnceAndEachNewOne) {
  // Fan control on without a fan: every cycle fails the same way. The poll interval alternates
  // so that each new wait shows that a cycle has run.
  auto failing = [](int pollSeconds, std::string_view minimum) {
    std::string text = configWith("poll_seconds", std::to_string(pollSeconds));
    auto replace = [&text](std::string_view from, std::string_view to) {
      text.replace(text.find(from), from.size(), to);
    };
    replace("\"fan\": {\n    \"enabled\": false", "\"fan\": {\n    \"enabled\": true");
    replace("\"min_pwm_percent\": 60", minimum);
    return text;
  };
  const std::string valid = "\"min_pwm_percent\": 60";
  testing::writeText(config, failing(1, valid));
  std::jthread loop = startFanLoop();
  ASSERT_TRUE(clock.waitForSleepers(1));
  int poll = 1;
  for (int cycle = 0; cycle < 4; ++cycle) {
    const int next = poll == 1 ? 2 : 1;
    testing::writeText(config, failing(next, valid));
    clock.advance(seconds(poll));
    ASSERT_TRUE(testing::eventually([&] { return clock.lastSleep() == seconds(next); }));
    poll = next;
  }
  const std::string none =
      "fan control failed: at least one fan must be selected when fan control is enabled\n";
  EXPECT_THAT(testing::readText(logPath), MatchesRegex("[0-9/]{10} [0-9:]{8} " + none));

  testing::writeText(config, failing(poll, "\"min_pwm_percent\": 10"));
  clock.advance(seconds(poll));
  const std::string range = "fan control failed: fan min_pwm_percent must be between 30 and 100\n";
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::readText(logPath).find(range) != std::string::npos; }));
  EXPECT_THAT(testing::readText(logPath),
              MatchesRegex("[0-9/]{10} [0-9:]{8} " + none + "[0-9/]{10} [0-9:]{8} " + range));
  stopWhileWaiting(loop);
}

TEST_F(FanLoopTest, FanAndButtonLoopsPromiseTheirNextPassBeforeEachWait) {
  using std::chrono::milliseconds;
  const struct {
    std::string name;
    std::function<void(const std::stop_token&, LoopProgress&)> loop;
    base::Clock::Duration firstWait;
    base::Clock::Duration secondWait;
  } cases[] = {
      // No configuration: two seconds.
      {"fan",
       [&](const std::stop_token& stop, LoopProgress& progress) {
         fanLoop(stop, m, *logger, clock, progress);
       },
       seconds(2), seconds(2)},
      // A poll at once, then with the buttons off a wait for the next configuration load.
      {"button",
       [&](const std::stop_token& stop, LoopProgress& progress) {
         gpioLoop(stop, m, *logger, clock, progress);
       },
       milliseconds(100), seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopProgress progress(c.name, clock.monotonic());
    ended = false;
    std::jthread loop([&](const std::stop_token& stop) {
      c.loop(stop, progress);
      ended = true;
    });
    ASSERT_TRUE(clock.waitForSleepers(1));
    const base::Clock::Instant start = clock.monotonic();
    EXPECT_FALSE(progress.overdue(start + c.firstWait, {}));
    EXPECT_TRUE(progress.overdue(start + c.firstWait + milliseconds(1), {}));

    clock.advance(c.firstWait);
    const base::Clock::Instant second = start + c.firstWait + c.secondWait;
    EXPECT_TRUE(testing::eventually([&] { return !progress.overdue(second, {}); }))
        << "the pass after the first wait promised no later pass";
    EXPECT_TRUE(progress.overdue(second + milliseconds(1), {}));
    stopWhileWaiting(loop);
  }
}

class WatchdogLoopTest : public ::testing::Test {
 protected:
  static constexpr seconds kInterval{20};
  testing::TempDir tmp;
  fs::path logPath = tmp.path() / "daemon.log";
  FakeClock clock;
  LoopProgress fan{"fan", clock.monotonic()};
  LoopProgress buttons{"button", clock.monotonic()};
  std::atomic<int> pings = 0;

  std::jthread start(const base::Logger& logger) {
    return std::jthread([this, &logger](const std::stop_token& stop) {
      const std::array<const LoopProgress*, 2> loops{&fan, &buttons};
      watchdogLoop(
          stop, clock, kInterval, loops, [this] { ++pings; }, logger);
    });
  }
  bool logHas(std::string_view text) const {
    return testing::readText(logPath).find(text) != std::string::npos;
  }
};

TEST_F(WatchdogLoopTest, PingsWhileTheLoopsKeepUpAndNotWhileOneIsStuck) {
  for (LoopProgress* stuck : {&fan, &buttons}) {
    SCOPED_TRACE(stuck->name());
    LoopProgress* alive = stuck == &fan ? &buttons : &fan;
    fs::remove(logPath);
    auto logger = base::Logger::openFile(logPath.string());
    ASSERT_THAT(logger, testing::IsOk());
    pings = 0;
    // The stuck loop last promised a pass two seconds from now and never comes back.
    stuck->expectNextPassBy(clock.monotonic() + seconds(2));
    auto keepAlive = [&] { alive->expectNextPassBy(clock.monotonic() + seconds(1)); };
    keepAlive();
    std::jthread watchdog = start(*logger);
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(clock.lastSleep(), kInterval / 2);
    EXPECT_EQ(pings, 1) << "the first ping comes at once";

    // Still within the interval's grace after the missed pass.
    for (int expected = 2; expected <= 3; ++expected) {
      clock.advance(kInterval / 2);
      keepAlive();
      ASSERT_TRUE(testing::eventually([&] { return pings == expected; }));
    }
    // 30 s: the promised pass is 28 s late, more than the interval.
    clock.advance(kInterval / 2);
    keepAlive();
    const std::string withheld =
        fmt::format("watchdog: {} loop is not making progress, pings withheld", stuck->name());
    ASSERT_TRUE(testing::eventually([&] { return logHas(withheld); }));
    EXPECT_EQ(pings, 3);

    // Running again: the pings come back on the next pass.
    stuck->expectNextPassBy(clock.monotonic() + seconds(2));
    clock.advance(kInterval / 2);
    keepAlive();
    ASSERT_TRUE(testing::eventually([&] { return pings == 4; }));
    const std::string resumed =
        fmt::format("watchdog: {} loop running again, pings resumed", stuck->name());
    EXPECT_TRUE(testing::eventually([&] { return logHas(resumed); }));

    // The stop ends the watchdog without the clock moving.
    watchdog.request_stop();
    watchdog.join();
  }
}

TEST_F(ReapplyLoopTest, StorageLoopScansAtOnceThenEveryMinuteAndLogsEachScansProblems) {
  tree.remove("/dev/disk/by-path");
  std::jthread loop([this](const std::stop_token& stop) {
    storageLoop(stop, m, *logger, clock);
    ended = true;
  });
  const std::string line = "storage refresh partially failed: 无法读取硬盘总线路径: ";
  auto lines = [&] {
    const std::string text = testing::readText(logPath);
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(clock.lastSleep(), seconds(60));
  EXPECT_EQ(lines(), 1u) << "the first scan runs at start";
  clock.advance(seconds(60));
  ASSERT_TRUE(testing::eventually([&] { return lines() == 2; }));
  EXPECT_EQ(m.StorageStatus().Slots->front().State, "unknown");
  stopWhileWaiting(loop);
}

// A poll stand-in that plays a script: each call takes the next step.
struct PollStep {
  int errnum = 0;   // fails with this errno when non-zero
  short ready = 0;  // otherwise: 1 the signal descriptor is ready, 2 the server's, 3 both
};

TEST(WaitForStopTest, RetriesInterruptionsAndEndsOnOtherPollFailures) {
  struct Case {
    std::string name;
    std::vector<PollStep> script;
    std::optional<Woken> woken;  // nullopt: fails
    std::string message;
  } cases[] = {
      {"signal", {{.ready = 1}}, Woken::Signal, ""},
      {"server ended", {{.ready = 2}}, Woken::ServerEnded, ""},
      {"both: the signal wins", {{.ready = 3}}, Woken::Signal, ""},
      {"interrupted twice", {{EINTR}, {EINTR}, {.ready = 1}}, Woken::Signal, ""},
      {"out of memory", {{EINTR}, {ENOMEM}}, std::nullopt, "poll: cannot allocate memory"},
      {"bad descriptor", {{EBADF}}, std::nullopt, "poll: bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    auto fakePoll = [&](pollfd* fds, nfds_t count, int timeout) {
      EXPECT_EQ(count, 2U);
      EXPECT_EQ(timeout, -1);
      if (calls >= c.script.size()) {
        // Ends a wait that keeps polling, so that it fails here instead of spinning.
        ADD_FAILURE() << "poll called again after the end of its script";
        fds[0].revents = POLLIN;
        return 1;
      }
      const PollStep step = c.script[calls++];
      if (step.errnum != 0) {
        errno = step.errnum;
        return -1;
      }
      fds[0].revents = (step.ready & 1) ? POLLIN : 0;
      fds[1].revents = (step.ready & 2) ? POLLIN : 0;
      return (step.ready & 1) + ((step.ready & 2) >> 1);
    };
    base::Result<Woken> woken = waitForStop(7, 8, fakePoll);
    if (c.woken) {
      ASSERT_THAT(woken, testing::IsOk());
      EXPECT_EQ(*woken, *c.woken);
    } else {
      EXPECT_THAT(woken, HasMessage(c.message));
    }
    EXPECT_EQ(calls, c.script.size());
  }
}

// Runs `f` when the scope ends, however it ends.
template <typename F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};

// What the stop sequence's tasks and restore saw, shared with threads that may outlive a test.
struct Observed {
  std::atomic<bool> writerEnded = false;
  std::atomic<bool> readerEnded = false;
  std::atomic<bool> restored = false;
  std::atomic<bool> writerEndedBeforeRestore = false;
  std::atomic<bool> readerEndedBeforeRestore = false;
  std::latch releaseReader{1};
};

// Waits for the stop; when it comes, an apply is still under way for one second on `clock`.
DaemonTasks::Body writerFinishingAnApply(const FakeClock& clock,
                                         const std::shared_ptr<Observed>& seen) {
  return [&clock, seen](std::stop_token stop) {
    static_cast<void>(clock.sleepFor(std::move(stop), std::chrono::hours(24)));
    static_cast<void>(clock.sleepFor(std::stop_token(), seconds(1)));
    seen->writerEnded = true;
  };
}

DaemonTasks::Stopped stopAndRecord(DaemonTasks& tasks, const std::shared_ptr<Observed>& seen) {
  return tasks.stopAndRestore([&] {
    seen->writerEndedBeforeRestore = seen->writerEnded.load();
    seen->readerEndedBeforeRestore = seen->readerEnded.load();
    seen->restored = true;
    return base::Error("restore failed");
  });
}

TEST(DaemonTasksTest, RestoresAfterTheWritersAndDoesNotWaitPastTheBoundForAReader) {
  FakeClock clock;
  auto seen = std::make_shared<Observed>();
  DaemonTasks tasks(clock, seconds(5));
  tasks.startWriter(writerFinishingAnApply(clock, seen));
  // A reader stuck where its stop cannot reach it.
  tasks.startReader([seen](const std::stop_token&) {
    seen->releaseReader.wait();
    seen->readerEnded = true;
  });

  std::optional<DaemonTasks::Stopped> stopped;
  std::atomic<bool> done = false;
  std::jthread stopping([&] {
    stopped = stopAndRecord(tasks, seen);
    done = true;
  });
  // However the test ends, the reader is let go and time runs out for every sleeper.
  const AtExit unblock{[&] {
    seen->releaseReader.count_down();
    clock.advance(std::chrono::hours(48));
  }};
  // The writer is finishing its apply; the restore waits for it.
  ASSERT_TRUE(testing::eventually([&] { return clock.lastSleep() == seconds(1); }));
  clock.advance(seconds(1));
  ASSERT_TRUE(testing::eventually([&] { return seen->restored.load(); }))
      << "the restore waited for the reader";
  EXPECT_TRUE(seen->writerEndedBeforeRestore);
  EXPECT_FALSE(seen->readerEndedBeforeRestore);

  // The reader has the bound, on the clock, and no more.
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(clock.lastSleep(), seconds(5));
  EXPECT_FALSE(done);
  clock.advance(seconds(5));
  ASSERT_TRUE(testing::eventually([&] { return done.load(); }));
  stopping.join();
  EXPECT_THAT(stopped->restored, HasMessage("restore failed"));
  EXPECT_EQ(stopped->overran, 1U);
  EXPECT_FALSE(seen->readerEnded);
}

TEST(DaemonTasksTest, JoinsReadersThatStopWithoutWaitingForTheBound) {
  FakeClock clock;
  auto seen = std::make_shared<Observed>();
  DaemonTasks tasks(clock, seconds(5));
  tasks.startWriter(writerFinishingAnApply(clock, seen));
  for (int i = 0; i < 3; ++i) {
    tasks.startReader([seen](const std::stop_token& stop) {
      std::mutex mu;
      std::condition_variable_any wake;
      std::unique_lock lock(mu);
      wake.wait(lock, stop, [] { return false; });
      seen->readerEnded = true;
    });
  }
  std::atomic<bool> done = false;
  std::jthread stopping([&] {
    DaemonTasks::Stopped stopped = stopAndRecord(tasks, seen);
    EXPECT_EQ(stopped.overran, 0U);
    done = true;
  });
  const AtExit unblock{[&] { clock.advance(std::chrono::hours(48)); }};
  ASSERT_TRUE(testing::eventually([&] { return clock.lastSleep() == seconds(1); }));
  clock.advance(seconds(1));
  // Only the writer's second moved the clock: the readers ended on their stop.
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
  EXPECT_TRUE(seen->readerEnded);
}

}  // namespace
}  // namespace zel::service
