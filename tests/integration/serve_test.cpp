// The daemon: start-up, degraded mode, logging, and the stop with its restore.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "internal/base/fd.h"
#include "tests/integration/serve_fixture.h"
#include "tests/support/command.h"
#include "tests/support/daemon.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/tree.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Drives the real executable and judges it from outside, by the power limits in the prepared tree,
// the log, the captured output, the exit status and the socket. A test first writes whatever
// configuration, state or obstacle it needs, because start() launches the daemon at once, then
// waits for the socket, a file or the exit. Restored limits are read after wait() has returned,
// when the daemon can no longer change them. Paths belong to one test, so daemons started in the
// same test share its log and state file.
class ServeTest : public testing::ServeFixture {};

// No configuration is written beforehand, so the comparison with the default text also shows that
// the daemon creates the document itself. Limits are in microwatts: 6 W reads as 6000000. They are
// read once, without polling, so the socket must not appear before the first apply is done.
TEST_F(ServeTest, StartsAppliesAndRestoresOnSIGTERM) {
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  EXPECT_EQ(limit(0), "6000000");
  EXPECT_EQ(limit(1), "15000000");
  EXPECT_EQ(testing::readText(config), testing::defaultConfigText(6, 15));

  daemon->signal(SIGTERM);
  auto status = daemon->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "daemon did not stop";
  EXPECT_EQ(*status, 0) << daemon->output();
  EXPECT_EQ(limit(0), std::to_string(board.pl1UW));
  EXPECT_EQ(limit(1), std::to_string(board.pl2UW));

  const std::string lines = testing::readText(log);
  // MatchesRegex has to match the whole text, so one extra log line fails the test. The shorter
  // classes in the second line cover the same stamp: 10 characters of date, 8 of time.
  EXPECT_THAT(lines, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                  "started version=0\\.10\\.19 interval=30s\n"
                                  "[0-9/]{10} [0-9:]{8} stopping: restoring captured power and "
                                  "fan settings\n"));
  // Equality, not a mask test: the log must be exactly 0600 and its directory exactly 0700.
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(log.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(daemon->output(), "") << "with a log file nothing goes to standard error";

  // A second run appends to the same log.
  auto again = start();
  ASSERT_TRUE(testing::eventually([&] { return logHas("started") && fs::is_socket(socket); }));
  again->signal(SIGINT);
  ASSERT_EQ(again->wait(std::chrono::seconds(30)), 0);
  // The prefix check proves that the first run's text was kept unchanged, and four newlines are
  // two lines for each of the two runs. SIGINT must therefore log the same stop as SIGTERM.
  const std::string both = testing::readText(log);
  EXPECT_TRUE(both.starts_with(lines));
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 4);
}

// Waits, without polling intervals, until a file named `name` is created or renamed into `dir`;
// false when that did not happen within `bound`.
bool awaitFileIn(const base::UniqueFd& watch, std::string_view name,
                 std::chrono::milliseconds bound) {
  // Fixed once, so events for other names use up the bound instead of extending it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The bytes are read back as inotify_event, so the buffer needs that type's alignment.
  alignas(inotify_event) std::array<char, 4096> buffer;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{watch.get(), POLLIN, 0};
    // A negative timeout would make poll wait forever, hence the check on `left` first. A timeout
    // and a poll error both count as not seen.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    // The caller's descriptor is non-blocking. A failed read gives -1, the loop below runs zero
    // times, and control returns to poll.
    const ssize_t got = ::read(watch.get(), buffer.data(), buffer.size());
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // Events without a name have len 0. The name is padded with NUL bytes, and the comparison
      // stops at the first.
      if (event->len > 0 && name == event->name) {
        return true;
      }
      // One read can return several records of different sizes. `len` includes the padding:
      // "original-power.json" takes 20 bytes with its NUL, padded to 32, so with the 16-byte
      // header `at` moves on by 48.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// The signal lands while the first apply is still under way (the state file it captures is the
// first thing that apply writes): the daemon must finish starting, then stop and restore.
TEST_F(ServeTest, StopSignalDuringStartUpIsActedOnWithTheRestore) {
  // A watch can only be placed on a directory that exists, and the daemon has not run yet.
  fs::create_directories(state.parent_path());
  // Where the signal lands within the apply varies from run to run, so the race is tried five
  // times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    // Without a file from the previous attempt, the event awaited can only come from this
    // attempt's capture.
    fs::remove(state);
    base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    // Placed before start(), so even a very early event is queued, not missed. IN_MOVED_TO covers
    // a file written under another name and then renamed.
    ASSERT_GE(
        ::inotify_add_watch(watch.get(), state.parent_path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    auto daemon = start();
    ASSERT_TRUE(awaitFileIn(watch, state.filename().string(), std::chrono::seconds(30)))
        << daemon->output();
    daemon->signal(SIGTERM);
    auto status = daemon->wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "daemon did not stop";
    ASSERT_EQ(*status, 0) << daemon->output();
    EXPECT_EQ(limit(0), std::to_string(board.pl1UW));
    EXPECT_EQ(limit(1), std::to_string(board.pl2UW));
    EXPECT_FALSE(fs::exists(socket));
  }
  const std::string lines = testing::readText(log);
  // Two lines for each of the five attempts: a daemon that quit without finishing its start, or
  // without the orderly stop, would leave fewer.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 10) << lines;
  EXPECT_THAT(lines, HasSubstr(" started version=0.10.19 interval=30s\n"));
  EXPECT_THAT(lines, HasSubstr(" stopping: restoring captured power and fan settings\n"));
}

TEST_F(ServeTest, DegradedStartKeepsServing) {
  std::string text = testing::defaultConfigText(6, 15);
  // Out of range: the first apply fails and the loop falls back to its default interval.
  text.replace(text.find("\"reapply_seconds\": 30"), 21, "\"reapply_seconds\": 0");
  testing::writeText(config, text);
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  // Read once as soon as the socket exists, so the failure has to be logged before the daemon
  // starts serving.
  EXPECT_THAT(testing::readText(log),
              HasSubstr(" initial apply failed; continuing in degraded mode so configuration can "
                        "be repaired: reapply_seconds must be between 5 and 300\n"));
  // The line shows the configured value, not the interval the loop falls back to.
  EXPECT_THAT(testing::readText(log), HasSubstr(" started version=0.10.19 interval=0s\n"));
  EXPECT_EQ(limit(0), std::to_string(board.pl1UW)) << "nothing applied";
  EXPECT_TRUE(daemon->running());
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0);
}

TEST_F(ServeTest, DegradedStartIsRepairedThroughTheAPI) {
  std::string text = testing::defaultConfigText(6, 15);
  // 10 is the length of the text `"pl1_w": 6`; a change to the default document's spacing must be
  // followed here. The new value still decodes but lies above the 10 W maximum.
  text.replace(text.find("\"pl1_w\": 6"), 10, "\"pl1_w\": 60");
  testing::writeText(config, text);
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  const std::string pl1Message = "PL1 must be between 4W and 10W for Intel Processor N100";
  EXPECT_THAT(testing::readText(log),
              HasSubstr(" initial apply failed; continuing in degraded mode so "
                        "configuration can be repaired: " +
                        pl1Message + "\n"));

  testing::HttpClient client(socket.string());
  auto status = client.get("/app/zel-module/api/status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, 200);
  // The rejected value is still reported, so a client can see what has to be repaired.
  EXPECT_THAT(status->body, HasSubstr("\"pl1_w\":60,"));
  // No apply has succeeded yet, so the time is still the year-one value.
  EXPECT_THAT(status->body, HasSubstr("\"last_apply\":\"0001-01-01T00:00:00Z\""));
  EXPECT_THAT(status->body, HasSubstr("\"last_error\":\"" + pl1Message + "\"}"));

  auto saved = client.post("/app/zel-module/api/config/global",
                           R"({"enabled":true,"pl1_w":8,"pl2_w":20,"reapply_seconds":30})",
                           {"X-Kova-Isadmin: true"});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->status, 200) << saved->body;
  EXPECT_THAT(saved->body, ::testing::Not(HasSubstr("\"last_error\":\"PL1")));
  // Read right after the reply, without polling: the save must apply the new limits before it
  // answers.
  EXPECT_EQ(limit(0), "8000000");
  EXPECT_EQ(limit(1), "20000000");

  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
  EXPECT_EQ(limit(0), std::to_string(board.pl1UW));
  EXPECT_FALSE(fs::exists(socket)) << "the service is stopped before the restore";
}

TEST_F(ServeTest, RefusesToStartOnAnUnreadableConfiguration) {
  // Text that cannot be decoded ends the start with exit status 1, whereas the decodable but
  // out-of-range values of the degraded tests keep the daemon serving.
  testing::writeText(config, "{not json");
  auto daemon = start();
  ASSERT_EQ(daemon->wait(std::chrono::seconds(30)), 1);
  EXPECT_THAT(daemon->output(), ::testing::StartsWith("zel-module: decode config: "));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(logHas("started"));
}

TEST_F(ServeTest, StopSkipsTheRestoreOfStateFromOtherHardware) {
  testing::writeText(config, testing::defaultConfigText(6, 15));
  // The saved limit of 1 microwatt would show up in the tree if this state were restored by
  // mistake.
  testing::writeText(
      state,
      R"({"version":1,"cpu_model":"Intel(R) N150","packages":[{"name":"package-0","long_uw":1}]})");
  auto daemon = start();
  ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket); })) << daemon->output();
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(std::chrono::seconds(30)), 0) << daemon->output();
  EXPECT_THAT(testing::readText(log),
              HasSubstr(" stopping: restoring captured power and fan settings\n"));
  EXPECT_THAT(testing::readText(log),
              HasSubstr(" restore skipped because saved state belongs to different hardware: "
                        "original state CPU model does not match current CPU: "
                        "state=\"Intel(R) N150\" current=\"Intel(R) N100\"\n"));
  // As the restore was skipped, the original limit also means that the start-up apply wrote
  // nothing.
  EXPECT_EQ(limit(0), std::to_string(board.pl1UW));
}

TEST_F(ServeTest, ServerFailureStopsTheDaemonAfterRestoring) {
  // An ordinary file occupies the socket path, so serving fails after the first apply, and the
  // daemon must exit by itself, without a signal.
  testing::writeText(socket, "not a socket");
  auto daemon = start();
  ASSERT_EQ(daemon->wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(daemon->output(),
            "zel-module: refusing to remove non-socket path " + socket.string() + "\n");
  EXPECT_THAT(testing::readText(log),
              HasSubstr(" server stopped: restoring captured power and fan settings\n"));
  // The refusal must leave the foreign file as it was.
  EXPECT_EQ(testing::readText(socket), "not a socket");
  EXPECT_EQ(limit(0), std::to_string(board.pl1UW)) << "the start-up apply was restored";
}

}  // namespace
}  // namespace zel
