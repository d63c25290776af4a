// zel-bench-storage: the cost of a storage scan, with the stand-in smartctl and with a trivial
// one, and of an activity sample, in process; then the running daemon's CPU and wake-ups per
// minute, thread by thread. bench/README.md explains the figures.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/measure.h"
#include "bench/proc.h"
#include "internal/appliance/manager.h"
#include "internal/appliance/storage.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/strings.h"
#include "tests/support/daemon.h"
#include "tests/support/tree.h"

namespace {

namespace fs = std::filesystem;
namespace appliance = zel::appliance;
namespace base = zel::base;
namespace testing = zel::testing;
using base::Error;
using base::Result;
using zel::bench::logTail;
using zel::bench::perCall;
using zel::bench::PerCall;
using zel::bench::readPlain;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The daemon samples activity this often (backend/service/daemon.cpp).
constexpr double kActivityTicksPerMinute = 60.0 / 2;
// Searched for word for word in the daemon's log. It has to match the logged message, or failed
// scans would be counted as none.
constexpr std::string_view kScanFailure = "storage refresh partially failed";
constexpr auto kFirstScanTimeout = 60s;

// ---- In process ----

// The drives of a scan: slots with a device.
int64_t drivesOf(const appliance::StorageStatus& status) {
  // Slots may be empty as a whole, which counts as no drives. A slot without a device is an
  // unoccupied one and is left out.
  return status.Slots
             ? std::ranges::count_if(
                   *status.Slots, [](const appliance::StorageSlot& s) { return !s.Device.empty(); })
             : 0;
}

// Why a scan is not one worth measuring: a problem it reports or a drive whose SMART it could
// not read.
Error scanProblem(const appliance::StorageStatus& status) {
  if (!status.LastError.empty()) {
    return Error("the scan reports: " + status.LastError);
  }
  // This check must come before the loop: zero drives also covers absent Slots, which the loop
  // dereferences.
  if (drivesOf(status) == 0) {
    return Error("the scan finds no drive");
  }
  for (const appliance::StorageSlot& slot : *status.Slots) {
    if (!slot.SMARTError.empty()) {
      return Error(fmt::format("SMART of {}: {}", slot.ID, slot.SMARTError));
    }
  }
  return {};
}

// The search path with `dir` first, where findSmartctl looks first on a prepared tree.
void searchFirst(const fs::path& dir, const std::string& basePath) {
  ::setenv("PATH", (dir.string() + ":" + basePath).c_str(), 1);
}

// Mean cost of Manager::RefreshStorage(false) over at least `scans` scans, with the smartctl
// that findSmartctl finds in `smartctlDir`. Every scan must be clean.
Result<PerCall> measureScans(appliance::Manager& m, const fs::path& smartctlDir,
                             const std::string& basePath, int64_t scans) {
  // PATH is set first because the check below asks findSmartctl, which depends on it. Without the
  // check, a different smartctl could be measured under the wrong label.
  searchFirst(smartctlDir, basePath);
  const fs::path expected = smartctlDir / "smartctl";
  if (auto found = appliance::findSmartctl(m.sys); !found || *found != expected.string()) {
    return base::fail(
        Error(fmt::format("the scan would run {} instead of {}",
                          found ? *found : found.error().message(), expected.string())));
  }
  // Keeps the first problem and lets the remaining scans run, as the lambda has no way to stop
  // perCall. The figures are thrown away afterwards if a scan failed.
  Error failed;
  const PerCall cost = perCall(
      [&] {
        if (Error err = scanProblem(m.RefreshStorage(false)); err && !failed) {
          failed = std::move(err);
        }
      },
      scans);
  if (failed) {
    return base::fail(Error::wrap(fmt::format("a scan with {}", expected.string()), failed));
  }
  return cost;
}

double millis(double micros) {
  return micros / 1e3;
}

void printScanRow(std::string_view label, const PerCall& scan, int64_t drives) {
  const double total = scan.cpuMicros + scan.childCPUMicros;
  // drives must not be zero. run() gets here only after measureScans has refused scans that find
  // no drive. A wall time of 2000 us over 4 drives prints as 2.00 ms and 0.50 ms a drive.
  const auto perDrive = [&](double micros) { return millis(micros) / static_cast<double>(drives); };
  fmt::print("  {:<26} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f}   {:>10.2f} {:>10.2f}\n", label,
             millis(scan.wallMicros), millis(scan.cpuMicros), millis(scan.childCPUMicros),
             millis(total), perDrive(scan.wallMicros), perDrive(total));
}

// ---- The run ----

struct Options {
  std::string binary;
  std::string standinDir;
  // Path of an executable that run() links under the name smartctl, so the file itself may be
  // called something else.
  std::string fixedSmartctl;
  int64_t scans = 0;
  int64_t seconds = 0;
};

Result<Options> parseOptions(int argc, char** argv) {
  base::FlagSet flags("zel-bench-storage", std::cerr);
  // The references point into flags and receive their final values in parse(), so the numbers are
  // converted after it.
  std::string& binary = flags.stringFlag("binary", ZEL_MODULE_BINARY, "zel-module executable");
  std::string& standinDir =
      flags.stringFlag("standin-dir", ZEL_STANDIN_DIR, "directory of the stand-in smartctl");
  std::string& fixedSmartctl = flags.stringFlag("fixed-smartctl", ZEL_FIXED_SMARTCTL,
                                                "smartctl that prints one fixed report");
  std::string& scans = flags.stringFlag("scans", "100", "least number of scans measured");
  std::string& seconds = flags.stringFlag("seconds", "120", "daemon window, at least 60");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = flags.parse(args)) {
    return base::fail(err);
  }
  auto scansValue = base::parseInt64(scans);
  auto secondsValue = base::parseInt64(seconds);
  // The empty results are tested before they are dereferenced. The window has a floor of 60 s
  // because the daemon's work is periodic and the figures are scaled to a minute.
  if (!scansValue || *scansValue < 1 || !secondsValue || *secondsValue < 60) {
    Error err("--scans takes a positive integer and --seconds one of at least 60");
    fmt::print(stderr, "zel-bench-storage: {}\n", err.message());
    return base::fail(err);
  }
  return Options{.binary = binary,
                 .standinDir = standinDir,
                 .fixedSmartctl = fixedSmartctl,
                 .scans = *scansValue,
                 .seconds = *secondsValue};
}

Error writeConfig(const fs::path& path) {
  // Must be the same board as the tree that run() builds, so that the default configuration fits
  // it.
  auto profile = appliance::DetectProfile(testing::boardFacts(testing::Board::N100).model);
  if (!profile) {
    return profile.error();
  }
  return base::writeJSONAtomic(path.string(), appliance::DefaultConfig(*profile), 0600);
}

int64_t lineCount(const fs::path& file) {
  // A missing file reads as empty and gives 0, so this can be polled before the first smartctl
  // call has created the log.
  return std::ranges::count(base::osFiles().readFile(file.string()).value_or(""), '\n');
}

int64_t occurrences(const fs::path& file, std::string_view text) {
  const std::string content = base::osFiles().readFile(file.string()).value_or("");
  int64_t count = 0;
  // The search resumes one character after the start of the last match, so the loop moves forward
  // and ends at npos.
  for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
    ++count;
  }
  return count;
}

bool isSocket(const fs::path& path) {
  std::error_code ec;
  return fs::is_socket(path, ec);
}

std::string exitText(const std::optional<int>& status) {
  return status ? std::to_string(*status) : std::string("still running after 30 s (killed)");
}

int run(const Options& opts) {
  // Saved before PATH is changed. The later searchFirst calls each build on this copy, so their
  // directories replace one another instead of piling up.
  const std::string basePath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin";
  ::unsetenv("ZEL_SMARTCTL_LOG");
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path() / "root");
  testing::buildAppliance(tree, testing::Board::N100);
  const fs::path config = tmp.path() / "etc/config.json";
  const fs::path state = tmp.path() / "var/original-power.json";
  const fs::path socket = tmp.path() / "run/zel-module.sock";
  const fs::path web = tmp.path() / "web";
  const fs::path log = tmp.path() / "log/zel-module.log";
  const fs::path smartctlCalls = tmp.path() / "log/smartctl-calls";
  const fs::path fixedDir = tmp.path() / "fixed-smartctl";
  if (Error err = writeConfig(config)) {
    fmt::print(stderr, "zel-bench-storage: write config: {}\n", err.message());
    return 1;
  }
  if (Error err = base::writeFileAtomic((web / "index.html").string(),
                                        "<!doctype html><title>zel</title>\n", 0644)) {
    fmt::print(stderr, "zel-bench-storage: write web root: {}\n", err.message());
    return 1;
  }
  std::error_code linkError;
  fs::create_directories(fixedDir, linkError);
  if (!linkError) {
    // findSmartctl looks for a file called smartctl, hence the link name. Directory and link share
    // linkError, and the link is skipped if the directory failed, so one check below covers both.
    fs::create_symlink(opts.fixedSmartctl, fixedDir / "smartctl", linkError);
  }
  if (linkError) {
    fmt::print(stderr, "zel-bench-storage: put the fixed smartctl in {}: {}\n", fixedDir.string(),
               linkError.message());
    return 1;
  }

  fmt::print("zel-module storage benchmark: N100 tree, at least {} scans, daemon for {} s\n\n",
             opts.scans, opts.seconds);

  // In process, before the daemon runs, so nothing competes for the cores.
  appliance::Manager m;
  m.sys.Root = tree.root().string();
  m.ConfigPath = config.string();
  m.StatePath = state.string();
  m.Version = "bench";
  ::setenv("ZEL_SMARTCTL_ROOT", tree.root().c_str(), 1);  // the tree the stand-in answers for
  auto standin = measureScans(m, opts.standinDir, basePath, opts.scans);
  // If the first measurement failed, its error is copied and the second is skipped. The message
  // below then picks the result that failed first.
  auto fixed = standin ? measureScans(m, fixedDir, basePath, opts.scans) : standin;
  if (!standin || !fixed) {
    fmt::print(stderr, "zel-bench-storage: {}\n", (!standin ? standin : fixed).error().message());
    return 1;
  }
  const appliance::StorageStatus cached = m.StorageStatus();
  // Used as a divisor and as the number of smartctl calls that make up one scan, which is how the
  // daemon's first scan is recognised further down.
  const int64_t drives = drivesOf(cached);
  fmt::print("in process, mean per Manager::RefreshStorage(false), {} drives\n", drives);
  fmt::print("  {:<26} {:>8} {:>8} {:>8} {:>8}   {:>10} {:>10}\n", "smartctl", "wall ms", "own CPU",
             "children", "all CPU", "wall/drive", "CPU/drive");
  printScanRow("stand-in (bash script)", *standin, drives);
  printScanRow("fixed report (compiled)", *fixed, drives);
  // The scan's CPU time is its own plus its children's. With 10 ms of its own and 30 ms in
  // smartctl the sum is 40 ms and smartctl's share prints as 75 %.
  const double standinCPU = standin->cpuMicros + standin->childCPUMicros;
  fmt::print(
      "  with the stand-in, smartctl takes {:.0f} % of the scan's CPU; the daemon's own work is\n"
      "  {:.2f} ms a scan ({:.3f} ms a drive), spawning included\n\n",
      100 * standin->childCPUMicros / standinCPU, millis(standin->cpuMicros),
      millis(standin->cpuMicros) / static_cast<double>(drives));

  std::vector<std::string> statFiles;
  for (const appliance::StorageSlot& slot : *cached.Slots) {
    if (!slot.Device.empty()) {
      // A device such as /dev/sda is cut to its last part, which gives /sys/class/block/sda/stat,
      // placed under the tree's root. Slots without a device are skipped, as in drivesOf.
      statFiles.push_back(m.sys.rooted(
          fmt::format("/sys/class/block/{}/stat", fs::path(slot.Device).filename().string())));
    }
  }
  // Uses the bytes read so that the compiler can't drop the reads, and lets the heading tell when
  // there were none.
  size_t sink = 0;
  const PerCall plainStats = perCall([&] {
    for (const std::string& file : statFiles) {
      sink += readPlain(file);
    }
  });
  const PerCall sample = perCall([&] { m.RefreshStorageActivity(); });
  fmt::print("in process, mean per activity sample{}\n", sink == 0 ? " (nothing was read)" : "");
  fmt::print("  {:<40} {:>9} {:>9}\n", "", "wall us", "CPU us");
  fmt::print("  {:<40} {:>9.1f} {:>9.1f}\n",
             fmt::format("plain reads of the {} stat files", statFiles.size()),
             plainStats.wallMicros, plainStats.cpuMicros);
  fmt::print("  {:<40} {:>9.1f} {:>9.1f}  ({:.2f} x the plain reads' CPU)\n",
             "Manager::RefreshStorageActivity()", sample.wallMicros, sample.cpuMicros,
             sample.cpuMicros / plainStats.cpuMicros);
  // One sample every 2 s makes 30 a minute, so a sample that costs 100 us of CPU prints as 3.00
  // ms.
  fmt::print("  at one sample every 2 s: {:.2f} ms CPU a minute\n\n",
             millis(sample.cpuMicros) * kActivityTicksPerMinute);
  // Shows the first half of the results before the long daemon window starts, even when stdout
  // goes to a file or pipe.
  std::fflush(stdout);

  // The daemon, with the stand-in smartctl as on any prepared tree, each call noted.
  searchFirst(opts.standinDir, basePath);
  ::setenv("ZEL_SMARTCTL_LOG", smartctlCalls.c_str(), 1);
  // The log variable is set just before the daemon starts, so that it inherits it, and is removed
  // from this process right after. PATH and ZEL_SMARTCTL_ROOT stay set and reach it the same way.
  testing::Daemon daemon(
      opts.binary,
      {"serve", "--config", config.string(), "--state", state.string(), "--socket", socket.string(),
       "--web-root", web.string(), "--log", log.string(), "--sys-root", tree.root().string()},
      tmp.path() / "daemon.out");
  ::unsetenv("ZEL_SMARTCTL_LOG");
  const pid_t pid = daemon.pid();
  // The window opens after the start-up scan, so it holds the periodic work only.
  testing::eventually([&] { return lineCount(smartctlCalls) >= drives || !daemon.running(); },
                      kFirstScanTimeout);
  // The call count shows that smartctl was run for the last drive, not that the daemon has dealt
  // with the answer. The extra second leaves time for that before the counters are read.
  std::this_thread::sleep_for(1s);
  // Checked anew because the wait above may also have ended by time-out or because the daemon
  // exited.
  if (!isSocket(socket) || lineCount(smartctlCalls) < drives || !daemon.running()) {
    fmt::print(stderr, "zel-bench-storage: the daemon did not start and scan\n{}{}",
               daemon.output(), logTail(log));
    return 1;
  }

  const std::vector<zel::bench::LoopFiles> loops = zel::bench::daemonLoopFiles(m.sys, m.ConfigPath);
  auto watch = zel::bench::OpenWatch::start();
  // An empty Error means the threads can be attributed. A failure here doesn't stop the benchmark:
  // the CPU and wake-up figures stand without it, and the roles are printed as "?".
  Error attribution = watch ? zel::bench::markDaemonFiles(*watch, loops) : watch.error();
  // The three starting values are read right before the clock starts and their counterparts right
  // after the loop, so their differences match the measured window closely.
  const int64_t callsBefore = lineCount(smartctlCalls);
  auto cpuBefore = zel::bench::processCPU(pid);
  auto threadsBefore = zel::bench::sampleThreads(pid);
  const auto windowStart = Clock::now();
  const auto windowEnd = windowStart + std::chrono::seconds(opts.seconds);
  while (Clock::now() < windowEnd) {
    // Sleeps in steps of at most 1 s, the last one cut to the time left. A negative remainder
    // makes sleep_for return at once.
    std::this_thread::sleep_for(std::min<Clock::duration>(1s, windowEnd - Clock::now()));
    if (!attribution && watch) {
      // Emptied about once a second so that the queued open events don't build up over the window.
      // After the first error the draining stops and the error is kept for the report.
      attribution = watch->drain();
    }
  }
  auto cpuAfter = zel::bench::processCPU(pid);
  auto threadsAfter = zel::bench::sampleThreads(pid);
  // The real length is measured, not taken from the option, since sleeps and drains may run over;
  // the rates a minute divide by it.
  const double windowSeconds = std::chrono::duration<double>(Clock::now() - windowStart).count();
  const int64_t calls = lineCount(smartctlCalls) - callsBefore;
  // The signal follows the last readings, because the process and thread counters can't be read
  // once the daemon is gone. The log is searched after the wait, so failures logged during
  // shutdown count too.
  daemon.signal(SIGTERM);
  const std::optional<int> exitStatus = daemon.wait(30s);
  const int64_t scanFailures = occurrences(log, kScanFailure);

  if (!cpuBefore || !cpuAfter || !threadsBefore || !threadsAfter || exitStatus != 0 ||
      scanFailures > 0) {
    // Picks the first reading that failed. If the readings all succeeded it stays empty, the
    // message says "measured", and the exit status and the failed-scan count show what went wrong.
    const Error measured = !cpuBefore       ? cpuBefore.error()
                           : !cpuAfter      ? cpuAfter.error()
                           : !threadsBefore ? threadsBefore.error()
                           : !threadsAfter  ? threadsAfter.error()
                                            : Error();
    fmt::print(stderr,
               "zel-bench-storage: the daemon's run failed: {}; exit status {}; {} failed "
               "scans\n{}{}",
               measured ? measured.message() : "measured", exitText(exitStatus), scanFailures,
               daemon.output(), logTail(log));
    return 1;
  }

  // Scales the window's counts to a minute: for 120 s the factor is 0.5, so 300 wake-ups print as
  // 150.0.
  const double perMinute = 60 / windowSeconds;
  const zel::bench::ProcessCPU cpu = *cpuAfter - *cpuBefore;
  const zel::bench::ThreadWindow threads = zel::bench::threadWindow(*threadsBefore, *threadsAfter);
  fmt::print("zel-module serve, fan control off, {:.0f} s after its first scan\n", windowSeconds);
  // A scan calls smartctl once per drive, so 12 calls with 4 drives print as 3.0 scans. A fraction
  // means the window cut through a scan.
  fmt::print("  smartctl calls           {} ({:.1f} scans)\n", calls,
             static_cast<double>(calls) / static_cast<double>(drives));
  fmt::print("  CPU a minute             {:.2f} ms: {:.2f} ms its own, {:.2f} ms smartctl's\n",
             cpu.totalSeconds() * 1e3 * perMinute, cpu.ownSeconds * 1e3 * perMinute,
             cpu.childSeconds * 1e3 * perMinute);
  // Counts the threads that have a row in the window. Threads that ended during it are named
  // separately, as their switches aren't in the sum.
  fmt::print("  wake-ups a minute        {:.1f} ({} in {} threads{})\n",
             static_cast<double>(threads.switches) * perMinute, threads.switches,
             threads.rows.size(),
             threads.ended > 0 ? fmt::format(", {} more ended uncounted", threads.ended) : "");
  fmt::print("  exit status on SIGTERM   {}\n\n", exitText(exitStatus));

  fmt::print("  {:>7} {:<42} {:>9} {:>10} {:>9}\n", "thread", "opened the files of", "wake-ups",
             "per minute", "CPU ms");
  for (const zel::bench::ThreadWindow::Row& row : threads.rows) {
    // A role is worked out from the files the thread opened, so it needs a working watch and no
    // attribution error; otherwise the column shows "?".
    const std::string role =
        watch && !attribution ? zel::bench::threadRole(row.tid, pid, watch->opened(row.tid), loops)
                              : "?";
    fmt::print("  {:>7} {:<42} {:>9} {:>10.1f} {:>9.2f}\n", row.tid, role, row.switches(),
               static_cast<double>(row.switches()) * perMinute, row.cpuMs);
  }
  // An attribution error explains the "?" entries. An overflow is a milder case: the roles are
  // still printed, but lost events may leave some threads without one.
  if (attribution) {
    fmt::print("  threads not attributed: {}\n", attribution.message());
  } else if (watch && watch->overflowed()) {
    fmt::print("  note: the open events overflowed; some threads may be unattributed\n");
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zel::bench::benchMain("zel-bench-storage", argc, argv, parseOptions, run);
}
