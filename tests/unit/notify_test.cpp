// The service manager's notifications as datagrams on a socket the test binds, and the
// watchdog settings read from the environment's values.
#include "backend/service/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/datagram.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::service {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using testing::DatagramListener;
using testing::HasMessage;
using testing::IsOk;

// A leading @ selects a Linux abstract name, which leaves no file behind; the process id keeps
// concurrent test runs apart. The four states are sent before the first receive, so the checks
// also cover order and message boundaries.
TEST(ServiceNotifierTest, SendsEachStateAsOneDatagramToAPathOrAnAbstractName) {
  testing::TempDir tmp;
  const std::string names[] = {
      (tmp.path() / "notify").string(),
      "@zel-notify-test-" + std::to_string(::getpid()),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Must be bound before the first send, or the datagram has nowhere to go.
    DatagramListener listener(name);
    const ServiceNotifier notifier(name);
    ASSERT_TRUE(notifier.enabled());
    const std::vector<std::string> states = {"STATUS=applying configuration", "READY=1",
                                             "WATCHDOG=1", "STOPPING=1"};
    for (const std::string& state : states) {
      ASSERT_THAT(notifier.send(state), IsOk());
    }
    for (const std::string& state : states) {
      EXPECT_EQ(listener.receive(seconds(5)), state);
    }
  }
}

TEST(ServiceNotifierTest, WithoutASocketSucceedsWithoutSending) {
  // An empty name turns notification off; send still succeeds, so callers need no check of their
  // own.
  const ServiceNotifier notifier("");
  EXPECT_FALSE(notifier.enabled());
  EXPECT_THAT(notifier.send("READY=1"), IsOk());
}

TEST(ServiceNotifierTest, ReportsWhatCannotBeSent) {
  testing::TempDir tmp;
  const std::string missing = (tmp.path() / "nobody").string();
  // 109 characters with the slash, one more than the 108 bytes Linux allows for a socket address
  // path.
  const std::string tooLong = "/" + std::string(108, 'x');
  const struct {
    std::string socket;
    std::string message;
  } cases[] = {
      {"relative/notify", "notify relative/notify: not a socket path or abstract name"},
      {tooLong, "notify " + tooLong + ": name too long"},
      {missing, "notify " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket);
    // Construction accepts a bad name; the error comes from send.
    EXPECT_THAT(ServiceNotifier(c.socket).send("READY=1"), HasMessage(c.message));
  }
}

// Without an interval nothing is returned, whatever the pid. A pid that is present must be a
// number equal to self, while an absent one fits any process. Text must parse as a whole, so 30s
// is refused and not read as 30; valid values are microseconds, 30000000 giving 30 seconds.
TEST(WatchdogIntervalTest, TakesThePositiveIntervalMeantForThisProcess) {
  constexpr pid_t self = 4242;
  const struct {
    std::string name;
    std::optional<std::string_view> usec;
    std::optional<std::string_view> pid;
    std::optional<microseconds> expected;
  } cases[] = {
      {"no watchdog", std::nullopt, std::nullopt, std::nullopt},
      {"no watchdog, pid given", std::nullopt, "4242", std::nullopt},
      {"any process", "30000000", std::nullopt, seconds(30)},
      {"this process", "1500000", "4242", microseconds(1'500'000)},
      {"another process", "30000000", "4243", std::nullopt},
      {"pid not a number", "30000000", "main", std::nullopt},
      {"empty pid", "30000000", "", std::nullopt},
      {"zero", "0", std::nullopt, std::nullopt},
      {"negative", "-5", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"trailing junk", "30s", std::nullopt, std::nullopt},
      {"out of range", "99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watchdogInterval(c.usec, c.pid, self), c.expected);
  }
}

}  // namespace
}  // namespace zel::service
