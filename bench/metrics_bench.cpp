// zel-bench-metrics: what a Prometheus scrape costs the daemon against one status answer, and
// what the metrics file writer costs a minute, in process on an N100 tree with fan control on
// and the drive slots scanned. bench/README.md explains the figures.
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "internal/appliance/manager.h"
#include "internal/appliance/metrics.h"
#include "internal/appliance/status.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "tests/support/tree.h"

namespace {

namespace fs = std::filesystem;
namespace appliance = zel::appliance;
namespace base = zel::base;
namespace testing = zel::testing;
using base::Error;
using zel::bench::PerCall;
using zel::bench::perCall;

// The targets.
constexpr double kMaxScrapeOverStatusAnswer = 1.2;
constexpr double kMaxWriterCPUMsPerMinute = 10;
constexpr int kWritesPerMinute = 4;  // every 15 s

std::string_view verdict(bool pass) {
  return pass ? "PASS" : "MISS";
}

// The fans of the tree on the processor and drive curves, as the demo has them.
Error writeConfig(const fs::path& path) {
  // The profile is looked up from the N100 board's model, so the default config matches the tree
  // that run() builds. An unknown model ends here with the lookup's error, before anything is
  // written.
  auto profile = appliance::DetectProfile(testing::boardFacts(testing::Board::N100).model);
  if (!profile) {
    return profile.error();
  }
  appliance::Config cfg = appliance::DefaultConfig(*profile);
  cfg.Fan.Enabled = true;
  cfg.Fan.CPUFanIDs = std::vector<std::string>{std::string(testing::kFanIdCpu)};
  // The chassis fan is listed for both hard disks and NVMe drives, so the two drive curves share
  // one fan while the processor has its own.
  cfg.Fan.HDDFanIDs = std::vector<std::string>{std::string(testing::kFanIdChassis)};
  cfg.Fan.NVMeFanIDs = std::vector<std::string>{std::string(testing::kFanIdChassis)};
  return base::writeJSONAtomic(path.string(), cfg, 0600);
}

// Sets up the tree, config and environment, lets the manager apply and scan once, then times four
// operations on that same manager. Returns 0 only when both targets are met; a config that cannot
// be written gives 1 before any timing.
int run(const std::string& standinDir) {
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path() / "root");
  testing::buildAppliance(tree, testing::Board::N100);
  const fs::path config = tmp.path() / "etc/config.json";
  if (Error err = writeConfig(config)) {
    fmt::print(stderr, "zel-bench-metrics: write config: {}\n", err.message());
    return 1;
  }
  const char* path = ::getenv("PATH");
  ::setenv("PATH", fmt::format("{}:{}", standinDir, path != nullptr ? path : "").c_str(), 1);
  ::setenv("ZEL_SMARTCTL_ROOT", tree.root().c_str(), 1);

  appliance::Manager m;
  m.sys.Root = tree.root().string();
  m.ConfigPath = config.string();
  m.StatePath = (tmp.path() / "var/original-power.json").string();
  m.Version = "bench";
  // A failed apply or scan is only noted: the measurements still run, and the exit code depends on
  // the targets alone.
  if (Error err = m.ApplyCurrent()) {
    fmt::print("note: the apply failed: {}\n", err.message());
  }
  const appliance::StorageStatus storage = m.RefreshStorage(false);
  if (!storage.LastError.empty()) {
    fmt::print("note: the scan reports {}\n", storage.LastError);
  }

  // Adds up the sizes of the built texts so that the compiler cannot drop the work being timed.
  // Zero at the end means no text was produced, and the report's heading says so.
  size_t sink = 0;
  // What GET /api/status does for a reader, and what GET /api/metrics does.
  const PerCall answer = perCall([&] {
    appliance::Status status = m.Status();
    appliance::hideAdministratorDetails(status);
    sink += base::json::marshal(status).size();
  });
  // Declared outside the lambda so that the last scrape's text is still there for the byte count
  // in the report.
  std::string exposition;
  const PerCall scrape = perCall([&] {
    exposition = appliance::metricsExposition(m);
    sink += exposition.size();
  });
  // Status and counters are taken once, outside the timing, so the next measurement covers only
  // turning them into text. Its difference from the full scrape is roughly the cost of gathering
  // them.
  const appliance::Status status = m.Status();
  const appliance::DaemonCounts counts = m.counters.snapshot();
  const PerCall render =
      perCall([&] { sink += appliance::metricsExposition(status, counts, base::Time{}).size(); });
  const std::string file = (tmp.path() / "textfile/zel-module.prom").string();
  const PerCall write = perCall([&] {
    if (Error err = base::writeFileAtomic(file, appliance::metricsExposition(m), 0644)) {
      fmt::print(stderr, "zel-bench-metrics: write: {}\n", err.message());
    }
  });

  // Both targets compare CPU time, not wall time, so waits for the disk do not count. With 275 us
  // for a scrape and 250 us for an answer the ratio is 1.1, a pass.
  const double ratio = scrape.cpuMicros / answer.cpuMicros;
  // Microseconds per write to milliseconds per minute: 2000 us a write, times 4 writes, over 1000,
  // is 8 ms, within the limit of 10.
  const double writerMsPerMinute = write.cpuMicros * kWritesPerMinute / 1000;
  fmt::print("zel-module metrics benchmark: N100 tree, fan control on, {} slots scanned{}\n\n",
             storage.Slots ? storage.Slots->size() : 0, sink == 0 ? " (nothing was built)" : "");
  fmt::print("in process, mean per call             wall us    CPU us\n");
  fmt::print("  status answer (Status + JSON)      {:>9.1f} {:>9.1f}\n", answer.wallMicros,
             answer.cpuMicros);
  fmt::print("  scrape (Status + exposition)       {:>9.1f} {:>9.1f}  ({} bytes)\n",
             scrape.wallMicros, scrape.cpuMicros, exposition.size());
  fmt::print("  the exposition alone               {:>9.1f} {:>9.1f}\n", render.wallMicros,
             render.cpuMicros);
  fmt::print("  metrics file write (scrape + file) {:>9.1f} {:>9.1f}\n\n", write.wallMicros,
             write.cpuMicros);
  fmt::print("targets\n");
  fmt::print("  scrape CPU / status answer CPU     {:>9.2f}  at most {:.2f}  {}\n", ratio,
             kMaxScrapeOverStatusAnswer, verdict(ratio <= kMaxScrapeOverStatusAnswer));
  fmt::print("  file writer CPU a minute ({} writes) {:>7.2f} ms  at most {:.0f} ms  {}\n",
             kWritesPerMinute, writerMsPerMinute, kMaxWriterCPUMsPerMinute,
             verdict(writerMsPerMinute <= kMaxWriterCPUMsPerMinute));
  std::fflush(stdout);
  return ratio <= kMaxScrapeOverStatusAnswer && writerMsPerMinute <= kMaxWriterCPUMsPerMinute ? 0
                                                                                              : 1;
}

base::Result<std::string> parseOptions(int argc, char** argv) {
  base::FlagSet flags("zel-bench-metrics", std::cerr);
  // A reference, not a copy: it holds the default until flags.parse() runs, so read it only
  // afterwards. The return copies the string out before `flags` goes away.
  std::string& standinDir =
      flags.stringFlag("standin-dir", ZEL_STANDIN_DIR, "directory of the stand-in smartctl");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = flags.parse(args)) {
    return base::fail(err);
  }
  return standinDir;
}

}  // namespace

int main(int argc, char** argv) {
  return zel::bench::benchMain("zel-bench-metrics", argc, argv, parseOptions, run);
}
