// A daemon on a prepared N100 appliance tree, with its files in a temporary directory, for the
// tests that run the real executable.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/daemon.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/tree.h"

namespace zel::testing {

namespace fs = std::filesystem;

constexpr std::string_view kZone = "/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/";

class ServeFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  TreeBuilder tree{tmp.path() / "root"};
  fs::path config = tmp.path() / "etc/config.json";
  fs::path state = tmp.path() / "var/original-power.json";
  fs::path socket = tmp.path() / "run/zel-module.sock";
  fs::path web = tmp.path() / "web";
  fs::path log = tmp.path() / "log/zel/zel-module.log";
  BoardFacts board = boardFacts(Board::N100);
  // What the daemon takes for the system root: the tree itself, unless a test serves it.
  fs::path sysRoot = tree.root();

  void SetUp() override {
    if (!runningAsRoot()) {
      GTEST_SKIP() << "serve needs root";
    }
    buildAppliance(tree, Board::N100);
    writeText(web / "index.html", "<!doctype html><title>zel</title>\n");
  }

  // The stand-in smartctl first on the search path, answering for this tree's drives: smartctl
  // is given /dev/NAME, which the host's own would open on the host.
  std::vector<std::string> standInSmartctl() const {
    const char* path = ::getenv("PATH");
    return {fmt::format("PATH={}:{}", ZEL_STANDIN_DIR, path != nullptr ? path : ""),
            "ZEL_SMARTCTL_ROOT=" + tree.root().string()};
  }

  // `environment`: variables ("NAME=value") the daemon gets beside the test's own and the
  // stand-in smartctl's; `options`: more options of serve.
  std::unique_ptr<Daemon> start(const std::vector<std::string>& environment = {},
                                const std::vector<std::string>& options = {}) {
    std::vector<std::string> variables = standInSmartctl();
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<std::string> args{"serve",         "--config", config.string(), "--state",
                                  state.string(),  "--socket", socket.string(), "--web-root",
                                  web.string(),    "--log",    log.string(),    "--sys-root",
                                  sysRoot.string()};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<Daemon>(ZEL_MODULE_BINARY, args, tmp.path() / "daemon.out", variables);
  }

  std::string limit(int constraint) {
    std::string text =
        tree.readFile(fmt::format("{}constraint_{}_power_limit_uw", kZone, constraint));
    return text.substr(0, text.find('\n'));
  }

  bool logHas(std::string_view text) { return readText(log).find(text) != std::string::npos; }

  // The status document, or the request's error.
  std::string status() {
    HttpClient client(socket.string());
    auto response = client.get("/app/zel-module/api/status");
    return response ? response->body : response.error().message();
  }

  // The tree path of the it87 hwmon directory; empty when the tree has none.
  std::string it87Dir() const {
    for (const auto& entry : fs::directory_iterator(tree.path("/sys/class/hwmon"))) {
      if (readText(entry.path() / "name") == "it8613\n") {
        return "/" + fs::canonical(entry.path()).lexically_relative(tree.root()).string();
      }
    }
    return {};
  }
  // Every coretemp input of the tree at `milliC`.
  void setProcessorMilliC(int64_t milliC) {
    for (const auto& entry : fs::directory_iterator(tree.path("/sys/class/hwmon"))) {
      if (readText(entry.path() / "name") != "coretemp\n") {
        continue;
      }
      for (const auto& file : fs::directory_iterator(entry.path())) {
        const std::string name = file.path().filename().string();
        if (name.starts_with("temp") && name.ends_with("_input")) {
          tree.writeFile("/" + fs::canonical(file.path()).lexically_relative(tree.root()).string(),
                         fmt::format("{}\n", milliC));
        }
      }
    }
  }
  // "duty/mode" of fan channel `n`.
  std::string channel(int n) const {
    auto firstLine = [](std::string s) { return s.substr(0, s.find('\n')); };
    const std::string dir = it87Dir();
    return firstLine(tree.readFile(fmt::format("{}/pwm{}", dir, n))) + "/" +
           firstLine(tree.readFile(fmt::format("{}/pwm{}_enable", dir, n)));
  }
};

}  // namespace zel::testing
