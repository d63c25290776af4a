// Status requests and configuration saves over HTTP while an apply loop runs, all at once.
// Meant for the ThreadSanitizer build as much as for the plain one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/appliance/manager.h"
#include "internal/appliance/server.h"
#include "internal/appliance/status.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

namespace fs = std::filesystem;

TEST(ConcurrencyTest, StatusSavesAndAppliesRunTogether) {
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path() / "root");
  testing::buildAppliance(tree, testing::Board::N100);
  fs::create_directories(tmp.path() / "web");
  std::ofstream(tmp.path() / "web/index.html") << "<!doctype html>\n";
  Manager m;
  m.sys.Root = tree.root().string();
  m.ConfigPath = (tmp.path() / "config.json").string();
  m.StatePath = (tmp.path() / "state.json").string();
  m.Version = "0.10.19";
  ASSERT_TRUE(m.LoadOrCreateConfig());

  const std::string socket = (tmp.path() / "run/api.sock").string();
  Server server{.manager = &m, .Socket = socket, .WebRoot = (tmp.path() / "web").string()};
  std::promise<base::Error> ended;
  std::jthread serving(
      [&](std::stop_token stop) { ended.set_value(ListenAndServe(server, std::move(stop))); });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(socket); }));

  std::atomic<bool> done = false;
  std::atomic<int> failures = 0;
  // The daemon's re-apply loop, without its wait.
  std::jthread applier([&] {
    while (!done) {
      if (m.ApplyCurrent()) {
        ++failures;
      }
    }
  });
  std::vector<std::jthread> clients;
  clients.reserve(4);
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      testing::HttpClient client(socket);
      for (int i = 0; i < 25; ++i) {
        base::Result<testing::HttpResponse> r =
            (c % 2 == 0) ? client.get("/app/zel-module/api/status")
                         : client.post("/api/config/global",
                                       fmt::format(R"({{"enabled":true,"pl1_w":{},"pl2_w":15,)"
                                                   R"("reapply_seconds":30}})",
                                                   4 + (i + c) % 6),
                                       {"X-Kova-Isadmin: true"});
        if (!r || r->status != 200) {
          ++failures;
        }
      }
    });
  }
  clients.clear();
  done = true;
  applier.join();
  serving.request_stop();
  serving.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(base::is(ended.get_future().get(), errServerStopped));
  EXPECT_EQ(m.lastOutcome().lastError, "");
}

}  // namespace
}  // namespace zel::appliance
