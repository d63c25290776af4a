// The daemon under a service manager: readiness, status, watchdog pings and the stop, received
// on a notification socket of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/serve_fixture.h"
#include "tests/support/datagram.h"
#include "tests/support/http_client.h"
#include "tests/support/matchers.h"

namespace zel {
namespace {

using std::chrono::seconds;
using ::testing::Contains;

class NotifyDaemonTest : public testing::ServeFixture {};

TEST_F(NotifyDaemonTest, ReportsReadyOnceServingPingsTheWatchdogAndReportsTheStop) {
  const std::string notifySocket = (tmp.path() / "notify").string();
  testing::DatagramListener manager(notifySocket);
  // Pings every two seconds; no WATCHDOG_PID, so they are meant for whoever reads it.
  auto daemon = start({"NOTIFY_SOCKET=" + notifySocket, "WATCHDOG_USEC=4000000"});

  std::vector<std::string> beforeReady;
  std::optional<std::string> message;
  while ((message = manager.receive(seconds(30))) && *message != "READY=1") {
    beforeReady.push_back(*message);
  }
  ASSERT_EQ(message, "READY=1") << daemon->output();
  // Ready means serving: the socket takes a request at once.
  testing::HttpClient client(socket.string());
  auto status = client.get("/app/zel-module/api/status");
  ASSERT_THAT(status, testing::IsOk());
  EXPECT_EQ(status->status, 200);
  ASSERT_FALSE(beforeReady.empty());
  EXPECT_EQ(beforeReady.front(), "STATUS=applying configuration");

  std::vector<std::string> afterReady;
  int pings = 0;
  while (pings < 3 && (message = manager.receive(seconds(30)))) {
    afterReady.push_back(*message);
    pings += *message == "WATCHDOG=1" ? 1 : 0;
  }
  EXPECT_EQ(pings, 3) << "the watchdog pings stopped while the loops run";
  EXPECT_THAT(afterReady, Contains("STATUS=running"));

  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(seconds(30)), 0) << daemon->output();
  std::vector<std::string> atStop;
  while ((message = manager.receive(seconds(1)))) {
    atStop.push_back(*message);
  }
  EXPECT_THAT(atStop, Contains("STOPPING=1"));
  EXPECT_FALSE(logHas("notification failed")) << testing::readText(log);
  EXPECT_EQ(limit(0), std::to_string(board.pl1UW)) << "restored after the stop";
}

}  // namespace
}  // namespace zel
