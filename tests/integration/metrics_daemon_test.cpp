// The metrics of the live appliance (zel-sim beside the daemon): promtool accepts the exposition
// of the API and of the metrics file, and Debian's node exporter serves the file through its
// textfile collector while the simulator stops a fan. And the shipped dashboard and alerting
// rules: promtool parses them, and they name only families the exposition has.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/appliance/metrics.h"
#include "internal/base/fd.h"
#include "tests/integration/serve_fixture.h"
#include "tests/support/command.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPromtool = "/usr/bin/promtool";
constexpr std::string_view kNodeExporter = "/usr/bin/prometheus-node-exporter";
constexpr std::string_view kCurl = "/usr/bin/curl";
const std::string kCPUFan(testing::kFanIdCpu);
const std::string kChassisFan(testing::kFanIdChassis);

bool installed(std::string_view program) {
  return ::access(std::string(program).c_str(), X_OK) == 0;
}

// `promtool check metrics` on the exposition in `file`, which it reads on standard input.
testing::CommandResult promtoolCheckMetrics(const fs::path& file) {
  return testing::runCommand(
      "/bin/sh", {"-c", R"(exec "$0" check metrics < "$1")", std::string(kPromtool), file});
}

// A loopback port nothing listens on at the moment of asking.
int freeLoopbackPort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

// The value of the sample written exactly `sample` (name and labels) in `exposition`.
std::optional<double> sampleValue(const std::string& exposition, const std::string& sample) {
  const std::string start = sample + " ";
  for (size_t at = exposition.find(start); at != std::string::npos;
       at = exposition.find(start, at + 1)) {
    if (at == 0 || exposition[at - 1] == '\n') {
      const size_t from = at + start.size();
      const size_t end = exposition.find('\n', from);
      double value = 0;
      const char* first = exposition.data() + from;
      const char* last = exposition.data() + (end == std::string::npos ? exposition.size() : end);
      if (std::from_chars(first, last, value).ec == std::errc()) {
        return value;
      }
    }
  }
  return std::nullopt;
}

std::string fanRpm(const std::string& id) {
  return fmt::format(R"(zel_fan_rpm{{fan="{}"}})", id);
}

class MetricsDaemonTest : public testing::ServeFixture {
 protected:
  fs::path textfileDir = tmp.path() / "textfile";
  fs::path metricsFile = textfileDir / "zel-module.prom";

  void SetUp() override {
    ServeFixture::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (!installed(kPromtool)) {
      GTEST_SKIP() << kPromtool << " is missing: Debian's prometheus package (scripts/setup)";
    }
    // Both fans on the processor curve, checked every second.
    appliance::Config cfg;
    ASSERT_FALSE(base::json::decode(testing::defaultConfigText(6, 15), cfg));
    cfg.Fan.Enabled = true;
    cfg.Fan.PollSeconds = 1;
    cfg.Fan.CPUFanIDs = std::vector<std::string>{kCPUFan, kChassisFan};
    testing::writeText(config, base::jsonFileText(cfg));
    fs::create_directories(textfileDir);
  }

  std::unique_ptr<testing::Daemon> startLive() {
    auto daemon = start({}, {"--metrics-file", metricsFile.string()});
    simulator_ = std::make_unique<testing::Daemon>(
        ZEL_SIM_BINARY,
        std::vector<std::string>{"run", tree.root().string(), "--seconds", "180", "--tick", "0.2"},
        tmp.path() / "sim.out");
    return daemon;
  }

  std::string metrics() {
    testing::HttpClient client(socket.string());
    auto response = client.get("/app/zel-module/api/metrics");
    return response ? response->body : response.error().message();
  }

  void stopAll(testing::Daemon& daemon) {
    simulator_->signal(SIGTERM);
    EXPECT_EQ(simulator_->wait(std::chrono::seconds(10)), 0) << simulator_->output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(std::chrono::seconds(30)), 0) << daemon.output();
  }

 private:
  std::unique_ptr<testing::Daemon> simulator_;
};

TEST_F(MetricsDaemonTest, PromtoolAcceptsTheExpositionOfTheApiAndOfTheFile) {
  auto daemon = startLive();
  // Once the fans turn and the drives have been scanned, every kind of sample is there.
  std::string text;
  EXPECT_TRUE(testing::eventually(
      [&] {
        text = metrics();
        return sampleValue(text, fanRpm(kCPUFan)).value_or(0) > 0 &&
               text.find("\nzel_slot_temperature_celsius{") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << text;
  testing::HttpClient client(socket.string());
  auto response = client.get("/api/metrics");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(response->header("Cache-Control"), "no-store");
  testing::writeText(tmp.path() / "api.prom", response->body);
  const auto checked = promtoolCheckMetrics(tmp.path() / "api.prom");
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err << response->body;
  EXPECT_THAT(response->body, Not(HasSubstr("serial")));

  auto posted = client.post("/api/metrics", "{}", {"X-Kova-Isadmin: true"});
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 405);

  ASSERT_TRUE(testing::eventually([&] { return fs::exists(metricsFile); })) << daemon->output();
  const auto fileChecked = promtoolCheckMetrics(metricsFile);
  EXPECT_EQ(fileChecked.exitCode, 0) << fileChecked.out << fileChecked.err;
  // The node exporter reads it as its own user, whatever the daemon's umask.
  EXPECT_EQ(fs::status(metricsFile).permissions() & fs::perms::others_read, fs::perms::others_read);
  stopAll(*daemon);
}

TEST_F(MetricsDaemonTest, TheNodeExporterServesTheFileAndSeesAStoppedFanTripTheFailSafe) {
  if (!installed(kNodeExporter) || !installed(kCurl)) {
    GTEST_SKIP() << kNodeExporter << " or " << kCurl
                 << " is missing: Debian's prometheus-node-exporter package (scripts/setup)";
  }
  auto daemon = startLive();
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  // Only the textfile collector, on a loopback port of this test's own; the Daemon ends it.
  testing::Daemon exporter(
      std::string(kNodeExporter),
      {fmt::format("--web.listen-address=127.0.0.1:{}", port), "--collector.disable-defaults",
       "--collector.textfile", "--collector.textfile.directory=" + textfileDir.string()},
      tmp.path() / "exporter.out");
  const std::string url = fmt::format("http://127.0.0.1:{}/metrics", port);
  std::string scraped;
  auto scrape = [&] {
    const auto got = testing::runCommand(std::string(kCurl), {"-sf", "--max-time", "5", url});
    scraped = got.exitCode == 0 ? got.out : got.err;
    return got.exitCode == 0;
  };

  // The file is rewritten every 15 s: each step may wait for the next one.
  const auto fileStep = std::chrono::seconds(60);
  EXPECT_TRUE(testing::eventually(
      [&] { return scrape() && sampleValue(scraped, fanRpm(kCPUFan)).value_or(0) > 0; }, fileStep))
      << scraped << exporter.output();
  EXPECT_THAT(scraped, HasSubstr("# TYPE zel_fan_failsafes_total counter"));
  const double failSafesBefore = sampleValue(scraped, "zel_fan_failsafes_total").value_or(-1);
  EXPECT_GE(failSafesBefore, 0) << scraped;

  auto stopped = testing::runCommand(ZEL_SIM_BINARY, {"fan", tree.root().string(), "2", "stop"});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_TRUE(testing::eventually(
      [&] {
        return scrape() && sampleValue(scraped, fanRpm(kCPUFan)) == 0.0 &&
               sampleValue(scraped, "zel_fan_failsafes_total").value_or(0) > failSafesBefore;
      },
      fileStep))
      << scraped;
  EXPECT_EQ(sampleValue(scraped, fmt::format(R"(zel_fan_duty_ratio{{fan="{}"}})", kChassisFan)),
            1.0)
      << scraped;

  exporter.signal(SIGTERM);
  EXPECT_TRUE(exporter.wait(std::chrono::seconds(10)).has_value()) << exporter.output();
  stopAll(*daemon);
}

// ---- The dashboard and the alerting rules ----

constexpr std::string_view kDashboard = "packaging/monitoring/zel-module-dashboard.json";
constexpr std::string_view kAlerts = "packaging/monitoring/zel-module-alerts.yml";

std::string sourcePath(std::string_view relative) {
  return fmt::format("{}/{}", ZEL_SOURCE_DIR, relative);
}

struct Queries {
  std::vector<std::string> panels;     // PromQL of every panel target
  std::vector<std::string> variables;  // the dashboard variables' queries (Grafana's own syntax)
  std::vector<std::string> rules;      // the alerting rules' expressions
  size_t alerts = 0;                   // "- alert:" entries of the rules file
};

void collectDashboardQueries(const boost::json::value& v, Queries& queries) {
  if (const auto* object = v.if_object()) {
    if (const auto* expr = object->if_contains("expr"); expr != nullptr && expr->is_string()) {
      queries.panels.emplace_back(expr->as_string());
    }
    const auto* type = object->if_contains("type");
    const auto* definition = object->if_contains("definition");
    if (type != nullptr && *type == "query" && definition != nullptr && definition->is_string()) {
      queries.variables.emplace_back(definition->as_string());
    }
    for (const auto& member : *object) {
      collectDashboardQueries(member.value(), queries);
    }
  } else if (const auto* array = v.if_array()) {
    for (const auto& element : *array) {
      collectDashboardQueries(element, queries);
    }
  }
}

Queries monitoringQueries() {
  Queries queries;
  collectDashboardQueries(boost::json::parse(testing::readText(sourcePath(kDashboard))), queries);
  // The rules file keeps each expression on one line, so a line-wise read sees all of them.
  std::istringstream lines(testing::readText(sourcePath(kAlerts)));
  for (std::string line; std::getline(lines, line);) {
    const std::string_view item =
        std::string_view(line).substr(std::min(line.size(), line.find_first_not_of(' ')));
    if (item.starts_with("expr:")) {
      queries.rules.emplace_back(item.substr(item.find_first_not_of(' ', 5)));
    } else if (item.starts_with("- alert:")) {
      ++queries.alerts;
    }
  }
  return queries;
}

// Every metric name a query mentions: the families all start with the prefix, and no label,
// function or keyword of PromQL does.
std::vector<std::string> metricNames(const std::string& query) {
  constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::vector<std::string> names;
  for (size_t at = query.find("zel_"); at != std::string::npos; at = query.find("zel_", at + 1)) {
    const bool starts = at == 0 || (kNameChars.find(query[at - 1]) == std::string_view::npos &&
                                    std::isupper(static_cast<unsigned char>(query[at - 1])) == 0 &&
                                    query[at - 1] != ':');
    if (starts) {
      names.push_back(query.substr(at, query.find_first_not_of(kNameChars, at) - at));
    }
  }
  return names;
}

TEST(MonitoringFiles, EveryPanelQueryAndAlertRuleNamesOnlyFamiliesTheExpositionHas) {
  const std::vector<std::string_view> list = appliance::metricFamilies();
  const std::set<std::string> families(list.begin(), list.end());
  const Queries queries = monitoringQueries();
  EXPECT_GE(queries.panels.size(), 20U) << "the dashboard's queries were not found";
  EXPECT_EQ(queries.variables.size(), 1U) << "the instance variable";
  EXPECT_EQ(queries.rules.size(), queries.alerts) << "an alert without a one-line expr";
  EXPECT_EQ(queries.alerts, 5U);
  for (const auto* group : {&queries.panels, &queries.variables, &queries.rules}) {
    for (const std::string& query : *group) {
      const std::vector<std::string> names = metricNames(query);
      EXPECT_FALSE(names.empty()) << "names no family: " << query;
      for (const std::string& name : names) {
        EXPECT_TRUE(families.contains(name)) << name << " in " << query;
      }
    }
  }
}

TEST(MonitoringFiles, PromtoolAcceptsTheRulesTheirTestsAndEveryPanelQuery) {
  if (!installed(kPromtool)) {
    GTEST_SKIP() << kPromtool << " is missing: Debian's prometheus package (scripts/setup)";
  }
  const auto rules =
      testing::runCommand(std::string(kPromtool), {"check", "rules", sourcePath(kAlerts)});
  EXPECT_EQ(rules.exitCode, 0) << rules.out << rules.err;
  EXPECT_THAT(rules.out, HasSubstr("SUCCESS: 5 rules found"));
  // Each alert against series that should and should not raise it.
  const auto fired = testing::runCommand(
      std::string(kPromtool), {"test", "rules", sourcePath("tests/monitoring/alerts_test.yml")});
  EXPECT_EQ(fired.exitCode, 0) << fired.out << fired.err;

  // The panels' queries as recording rules, so that promtool parses each one; the instance
  // variable as Grafana fills it in.
  const Queries queries = monitoringQueries();
  testing::TempDir tmp;
  std::string recording = "groups:\n  - name: dashboard\n    rules:\n";
  for (size_t i = 0; i < queries.panels.size(); ++i) {
    std::string expr = queries.panels[i];
    for (size_t at = expr.find("$instance"); at != std::string::npos; at = expr.find("$instance")) {
      expr.replace(at, std::string_view("$instance").size(), ".*");
    }
    recording += fmt::format("      - record: dashboard:panel{}\n        expr: '{}'\n", i, expr);
  }
  testing::writeText(tmp.path() / "dashboard.yml", recording);
  const auto panels = testing::runCommand(
      std::string(kPromtool), {"check", "rules", (tmp.path() / "dashboard.yml").string()});
  EXPECT_EQ(panels.exitCode, 0) << panels.out << panels.err << recording;
}

// The unit's metrics line, off by default, is the daemon's own line with the option added, so
// the two cannot drift apart.
TEST(MonitoringFiles, TheUnitsMetricsLineIsItsExecStartWithTheMetricsFile) {
  std::istringstream lines(testing::readText(sourcePath("packaging/zel-module.service")));
  std::vector<std::string> active;
  std::vector<std::string> offered;
  std::vector<std::string> writable;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ExecStart=")) {
      active.push_back(line);
    } else if (line.starts_with("#ExecStart=")) {
      offered.push_back(line.substr(1));
    } else if (line.starts_with("#ReadWritePaths=")) {
      writable.push_back(line.substr(1));
    }
  }
  ASSERT_EQ(active.size(), 1U);
  ASSERT_EQ(offered.size(), 1U);
  const std::string metricsDir = "/var/lib/prometheus/node-exporter";
  EXPECT_EQ(offered[0], active[0] + " --metrics-file " + metricsDir + "/zel-module.prom");
  EXPECT_EQ(writable, std::vector<std::string>{"ReadWritePaths=" + metricsDir});
}

}  // namespace
}  // namespace zel
