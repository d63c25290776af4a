// zel-bench-daemon: what the whole daemon costs while it keeps watch over the demo appliance
// (fan control and buttons on), kept alive by zel-sim as the demo runs it: CPU a minute,
// wake-ups a second with the thread that causes them, peak memory and threads. The simulator's
// own CPU is shown apart and not counted; the button loop's CPU a wake-up is set beside a bare
// poll's, measured alongside. bench/README.md explains the figures.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/measure.h"
#include "bench/proc.h"
#include "internal/appliance/fan.h"
#include "internal/appliance/gpio.h"
#include "internal/appliance/history.h"
#include "internal/appliance/system.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/tree.h"

namespace {

namespace fs = std::filesystem;
namespace appliance = zel::appliance;
namespace base = zel::base;
namespace bench = zel::bench;
namespace testing = zel::testing;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The targets decide the PASS or MISS printed beside a figure and nothing else: run() returns 0
// when a target is missed, and fails only when the measurement itself cannot be relied on.
constexpr double kTargetCPUMsPerMinute = 70;
constexpr double kTargetButtonFloorRatio = 1.3;
// Gives the floor's thread about ten waits a second, so some 600 in the default 60 s window.
constexpr auto kButtonPollPeriod = 100ms;
constexpr double kTargetWakeUpsPerSecond = 12;
constexpr double kTargetHistoryCPUMsPerMinute = 5;
constexpr size_t kTargetHistoryBytes = 1024 * 1024;
constexpr auto kStartTimeout = 20s;
// exitText() spells out these 30 seconds in its message, so the two have to change together.
constexpr auto kStopTimeout = 30s;

// Lines the daemon logs when a task fails; a run that logs one measured a broken daemon.
constexpr std::string_view kFailureLines[] = {
    "reapply failed",     "fan control failed",        "storage refresh partially failed",
    "gpio config failed", "gpio open failed",          "gpio poll failed",
    "gpio action failed", "gpio feedback unavailable",
};

struct Options {
  std::string binary;
  std::string mktree;
  std::string sim;
  std::string standinDir;
  int64_t seconds = 0;
  int64_t settleSeconds = 0;
};

// The references show the defaults until parse() has run, so they are read only after it. The
// returned Options holds copies, which outlive the local flag set.
Result<Options> parseOptions(int argc, char** argv) {
  base::FlagSet flags("zel-bench-daemon", std::cerr);
  std::string& binary = flags.stringFlag("binary", ZEL_MODULE_BINARY, "zel-module executable");
  std::string& mktree =
      flags.stringFlag("mktree", ZEL_MKTREE_BINARY, "zel-mktree, which writes the demo tree");
  std::string& sim = flags.stringFlag("sim", ZEL_SIM_BINARY, "zel-sim, which keeps the tree alive");
  std::string& standinDir =
      flags.stringFlag("standin-dir", ZEL_STANDIN_DIR, "directory of the stand-in smartctl");
  std::string& seconds = flags.stringFlag("seconds", "60", "length of the measured window");
  std::string& settle =
      flags.stringFlag("settle", "5", "seconds between the daemon's start and the window");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = flags.parse(args)) {
    return base::fail(err);
  }
  auto secondsValue = base::parseInt64(seconds);
  auto settleValue = base::parseInt64(settle);
  // Text that is no number is refused together with numbers out of range. The window needs at
  // least 1 s because its length divides the rates; a settle time of 0 is allowed and opens the
  // window as soon as the daemon's socket is there.
  if (!secondsValue || *secondsValue < 1 || !settleValue || *settleValue < 0) {
    Error err("--seconds takes a positive integer and --settle one of at least 0");
    fmt::print(stderr, "zel-bench-daemon: {}\n", err.message());
    return base::fail(err);
  }
  return Options{.binary = binary,
                 .mktree = mktree,
                 .sim = sim,
                 .standinDir = standinDir,
                 .seconds = *secondsValue,
                 .settleSeconds = *settleValue};
}

// What the status document says about the two features the demo switches on.
struct StatusView {
  appliance::FanControlStatus FanControl;
  appliance::GPIOStatus GPIO;
};

constexpr auto jsonFields(base::json::Tag<StatusView>) {
  using base::json::field;
  return std::tuple{field("fan_control", &StatusView::FanControl),
                    field("gpio", &StatusView::GPIO)};
}

// Asks over the daemon's Unix socket. A failed request, an answer other than 200 and a body that
// does not decode all come back as an error, which describe() turns into the text of the status
// row.
Result<StatusView> fetchStatus(const fs::path& socket) {
  testing::HttpClient client(socket.string());
  auto response = client.get("/app/zel-module/api/status");
  if (!response) {
    return base::fail(response.error());
  }
  if (response->status != 200) {
    return base::fail(Error(
        fmt::format("status answered {}: {}", response->status, base::trimSpace(response->body))));
  }
  StatusView view;
  if (Error err = base::json::decode(response->body, view)) {
    return base::fail(Error::wrap("decode status", err));
  }
  return view;
}

// A failed fetch yields its error message instead of the fields, so a missing status shows in the
// report without failing the run. The remark about the buttons appears only when GPIO is enabled
// but not available.
std::string describe(const Result<StatusView>& status) {
  if (!status) {
    return status.error().message();
  }
  const appliance::GPIOStatus& gpio = status->GPIO;
  return fmt::format("fan_control.active {}; gpio.enabled {}, gpio.available {}{}",
                     status->FanControl.Active, gpio.Enabled, gpio.Available,
                     gpio.Enabled && !gpio.Available ? " (the buttons are not being polled)" : "");
}

std::vector<std::string> failureLines(const fs::path& log) {
  // A log that cannot be read counts as empty and so yields no failure lines.
  const std::string text = base::osFiles().readFile(log.string()).value_or("");
  std::vector<std::string> found;
  size_t begin = 0;
  while (begin < text.size()) {
    // find() gives npos for a last line without a newline, which min() cuts to the text's size.
    // For "ab\ncd" the ends are 2 and 5, and begin goes 0, 3, 6, where the loop stops.
    const size_t end = std::min(text.find('\n', begin), text.size());
    const std::string_view line = std::string_view(text).substr(begin, end - begin);
    // A line is taken once even if it carries several of the texts, so the size of the result
    // counts lines and not matches.
    if (std::ranges::any_of(kFailureLines,
                            [&](std::string_view failure) { return line.contains(failure); })) {
      // Copied into a string of its own, because the view points into `text`, which is gone once
      // the function returns.
      found.emplace_back(line);
    }
    begin = end + 1;
  }
  return found;
}

// Counts newlines, so a last line still being written is left out. A file that cannot be read,
// such as one not created yet, counts as 0, which lets the caller take a difference before the
// first call is noted.
int64_t lineCount(const fs::path& file) {
  return std::ranges::count(base::osFiles().readFile(file.string()).value_or(""), '\n');
}

// The error of the first result that failed, if any.
template <class... Results>
Error firstError(const Results&... results) {
  // The fold runs from left to right and keeps the first error it meets, so the order of the
  // arguments decides which one is reported. An Error that holds nothing is false, and is what
  // comes back when all results are good.
  Error first;
  ((first = first ? first : (results ? Error() : results.error())), ...);
  return first;
}

std::string_view verdict(bool pass) {
  return pass ? "PASS" : "MISS";
}

// An empty status means that the wait ran out before the process ended.
std::string exitText(const std::optional<int>& status) {
  return status ? std::to_string(*status) : std::string("still running after 30 s (killed)");
}

// Sleeps until `until`, taking the open events as they come, so that fanotify's queue never
// overflows, and marking the files the simulator replaced. Stops early when the daemon or the
// simulator ends.
void watchUntil(Clock::time_point until, std::optional<bench::OpenWatch>& watch, Error& attribution,
                testing::Daemon& daemon, testing::Daemon& simulator) {
  // The caller is not told which condition ended the loop. It measures the time that really passed
  // instead of assuming the full length.
  while (Clock::now() < until && daemon.running() && simulator.running()) {
    // Sleeps at most a second, and less for the last step: with 0.4 s left it sleeps 0.4 s. If the
    // deadline passes between the check and this line, the duration is negative and the sleep
    // returns at once.
    std::this_thread::sleep_for(std::min<Clock::duration>(1s, until - Clock::now()));
    // The first error stays in `attribution` and stops both calls from then on. The measurement
    // itself goes on, and only the roles in the thread table are lost.
    if (watch && !attribution) {
      attribution = watch->remarkReplaced();
    }
    if (watch && !attribution) {
      attribution = watch->drain();
    }
  }
}

// What a bare button poll costs on this machine: a thread of this process that waits 100 ms at a
// time (a timed wait a stop can cut short, nothing more) and then reads the three buttons' bytes
// of the tree's port device, as the daemon's button loop must. It runs beside the daemon through
// the window, so that both pay the same machine's wake-ups.
struct PollFloor {
  double cpuMicros = 0;  // the thread's CPU, every run on a CPU included
  int64_t wakeUps = 0;   // its context switches, as counted for the daemon's threads

  // Micros for one wake-up: 12000 us over 600 wake-ups gives 20. Without any wake-up the answer is
  // 0, which avoids a division by zero.
  [[nodiscard]] double perWakeUp() const {
    return wakeUps > 0 ? cpuMicros / static_cast<double>(wakeUps) : 0;
  }
};

// Reads the clock of the calling thread, so both readings of a difference must be taken on the
// same thread. 2 s and 500000 ns give 2000500 us.
double threadCPUMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Adds voluntary switches, where the thread waits, and involuntary ones, where it is preempted.
// Like the CPU clock this covers only the calling thread, so it has to be called from the thread
// being measured.
int64_t threadSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

Result<PollFloor> measurePollFloor(const std::stop_token& stop, const std::string& portPath) {
  const base::UniqueFd port(::open(portPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!port) {
    return base::fail(Error::system("open", portPath, errno));
  }
  std::mutex mu;
  std::condition_variable woken;
  // The callback takes the mutex so that its notification cannot fall between the waiter's check
  // of the stop flag and its sleep; a notification lost there would leave the thread waiting out
  // its period. If stop was already requested, the callback runs inside this constructor, on this
  // thread, so `mu` must not be held yet.
  const std::stop_callback wake(stop, [&] {
    const std::lock_guard lock(mu);
    woken.notify_all();
  });
  // Read after the port is open and the callback is registered, so that this set-up is not charged
  // to the polls.
  const double cpuBefore = threadCPUMicros();
  const int64_t switchesBefore = threadSwitches();
  // Declared after `wake` and therefore released before it is destroyed. The callback's destructor
  // waits for a callback running on another thread, and that callback may itself be waiting for
  // this mutex; in the other order the two would block each other.
  std::unique_lock lock(mu);
  for (;;) {
    // Returns true only when stop is requested; a period that simply ran out returns false and
    // leads to the reads. Spurious wake-ups go back to waiting, because the predicate is checked
    // again.
    if (woken.wait_for(lock, kButtonPollPeriod, [&] { return stop.stop_requested(); })) {
      break;
    }
    for (const appliance::gpioButtonSpec& button : appliance::gpioButtonTable) {
      uint8_t byte = 0;
      const ssize_t n = ::pread(port.get(), &byte, 1, button.Port);
      // A read at or past the end of the file returns 0 and sets no errno, so EIO stands in for
      // it.
      if (n != 1) {
        return base::fail(Error::system("read", portPath, n < 0 ? errno : EIO));
      }
    }
  }
  return PollFloor{.cpuMicros = threadCPUMicros() - cpuBefore,
                   .wakeUps = threadSwitches() - switchesBefore};
}

// Returns 1 so that run() can return the call directly. With a daemon given, its output and the
// tail of its log follow the message; without one, as before it has started, the message stands
// alone.
int fail(std::string_view message, const testing::Daemon* daemon = nullptr,
         const fs::path& log = {}) {
  fmt::print(stderr, "zel-bench-daemon: {}\n", message);
  if (daemon != nullptr) {
    fmt::print(stderr, "{}{}", daemon->output(), bench::logTail(log));
  }
  return 1;
}

int run(const Options& opts) {
  // Copied now, because the setenv() below replaces PATH and the pointer from getenv() may not
  // survive that.
  const std::string basePath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin";
  // Declared before the mount and the two processes, so it is destroyed after them.
  testing::TempDir tmp;
  // Before anything starts a thread.
  auto memory = bench::PrivateTmpfs::mount(tmp.path());
  if (!memory) {
    return fail(memory.error().message());
  }
  const fs::path root = tmp.path() / "root";
  const fs::path config = tmp.path() / "etc/zel-module/config.json";
  const fs::path state = tmp.path() / "var/lib/zel-module/original-power.json";
  const fs::path socket = tmp.path() / "run/zel-module.sock";
  const fs::path web = tmp.path() / "web";
  const fs::path log = tmp.path() / "log/zel-module.log";
  const fs::path smartctlCalls = tmp.path() / "log/smartctl-calls";

  // This can fail in two ways: no result at all, when the tool could not be run to its end, or a
  // result with a non-zero exit status, which is reported with the tool's own error text.
  auto made = base::run({.program = opts.mktree,
                         .args = {root.string(), "--board", "n100", "--config", config.string()},
                         .timeout = 60s});
  if (!made) {
    return fail(fmt::format("run {}: {}", opts.mktree, made.error().message()));
  }
  if (made->exitCode != 0) {
    return fail(fmt::format("{} exited with status {}: {}", opts.mktree, made->exitCode,
                            base::trimSpace(made->err)));
  }
  if (Error err = base::writeFileAtomic((web / "index.html").string(),
                                        "<!doctype html><title>zel</title>\n", 0644)) {
    return fail("write web root: " + err.message());
  }

  // Watched from the start: the button loop opens the port device once, at its first tick.
  const appliance::SystemRoot sys{.Root = root.string()};
  // Used twice: here to choose the files to mark, and in the thread table to turn the files a
  // thread opened into its role. Both uses need the same list.
  const std::vector<bench::LoopFiles> loops = bench::daemonLoopFiles(sys, config.string());
  std::optional<bench::OpenWatch> watch;
  Error attribution;
  // A failure to start or mark is kept in `attribution` and is not fatal. CPU, wake-ups and memory
  // are still measured, and the table prints "?" for the roles.
  if (auto started = bench::OpenWatch::start()) {
    watch.emplace(std::move(*started));
    attribution = bench::markDaemonFiles(*watch, loops);
  } else {
    attribution = started.error();
  }

  fmt::print(
      "zel-module daemon benchmark: N100 tree with the demo configuration (fan control and "
      "buttons on),\nkept alive by zel-sim; {} s to settle, then {} s measured\n\n",
      opts.settleSeconds, opts.seconds);
  // Standard output may be buffered, and nothing more is printed until the window is over, so the
  // header is pushed out before the long wait.
  std::fflush(stdout);

  // The live appliance, as the demo runs it.
  testing::Daemon simulator(opts.sim, {"run", root.string()}, tmp.path() / "sim.out");

  // The stand-in smartctl answers the storage scans, as on any prepared tree; each call noted.
  ::setenv("PATH", (opts.standinDir + ":" + basePath).c_str(), 1);
  ::setenv("ZEL_SMARTCTL_ROOT", root.c_str(), 1);
  ::setenv("ZEL_SMARTCTL_LOG", smartctlCalls.c_str(), 1);
  // The environment has to be set before this point for the daemon to receive it. The simulator
  // was started earlier and does not see these values.
  testing::Daemon daemon(
      opts.binary,
      {"serve", "--config", config.string(), "--state", state.string(), "--socket", socket.string(),
       "--web-root", web.string(), "--log", log.string(), "--sys-root", root.string()},
      tmp.path() / "daemon.out");
  ::unsetenv("ZEL_SMARTCTL_LOG");
  const pid_t pid = daemon.pid();
  // With an error code, is_socket() does not throw while it is asked again and again about a path
  // that may not exist yet.
  std::error_code ec;
  testing::eventually([&] { return fs::is_socket(socket, ec) || !daemon.running(); },
                      kStartTimeout);
  // The wait above ends when the socket appears, when the daemon dies or when the time is up, so
  // both conditions are checked again to tell a good start from the others.
  if (!fs::is_socket(socket, ec) || !daemon.running()) {
    return fail("the daemon did not start", &daemon, log);
  }
  watchUntil(Clock::now() + std::chrono::seconds(opts.settleSeconds), watch, attribution, daemon,
             simulator);

  // The log also holds calls made before the window, so this count is taken off the one read at
  // its end: 2 lines before and 3 after make 1 call.
  const int64_t callsBefore = lineCount(smartctlCalls);
  auto cpuBefore = bench::processCPU(pid);
  auto simCPUBefore = bench::processCPU(simulator.pid());
  auto threadsBefore = bench::sampleThreads(pid);
  const auto windowStart = Clock::now();
  // Starts as an error, so that a floor never filled in would fail the run instead of passing for
  // a measured one.
  Result<PollFloor> floor = base::fail(Error("not measured"));
  {
    // Leaving the block destroys the jthread, which requests stop and joins. Only after that may
    // `floor` be read, as the thread writes it without a lock.
    const std::jthread floorThread([&](const std::stop_token& stop) {
      floor = measurePollFloor(stop, sys.rooted("/dev/port"));
    });
    watchUntil(windowStart + std::chrono::seconds(opts.seconds), watch, attribution, daemon,
               simulator);
  }
  // The second samples must be taken while the daemon lives, so they come before SIGTERM: its
  // /proc entries go away with it.
  auto cpuAfter = bench::processCPU(pid);
  auto simCPUAfter = bench::processCPU(simulator.pid());
  auto threadsAfter = bench::sampleThreads(pid);
  const double windowSeconds = std::chrono::duration<double>(Clock::now() - windowStart).count();
  // The kernel's high-water mark covers the daemon's whole life up to now, start-up included, and
  // not just the window. The thread count below is that of this moment.
  auto peakKiB = bench::processStatusNumber(pid, "VmHWM");
  auto threadCount = bench::processStatusNumber(pid, "Threads");
  const int64_t calls = lineCount(smartctlCalls) - callsBefore;
  // After the last drain of the open events: a status build opens files of several loops and
  // would blur the server thread's role.
  const Result<StatusView> status = fetchStatus(socket);

  // The daemon is stopped first, and the simulator keeps the tree alive until it has ended or its
  // wait has run out. The log is searched after that wait, so failures logged during shutdown
  // count too.
  daemon.signal(SIGTERM);
  const std::optional<int> exitStatus = daemon.wait(kStopTimeout);
  const std::vector<std::string> failures = failureLines(log);
  simulator.signal(SIGTERM);
  const std::optional<int> simExitStatus = simulator.wait(kStopTimeout);

  // Whatever is dereferenced below without a check has to be listed here. The status is left out
  // on purpose of the report, since describe() can print its error. Checking only now means that
  // both processes have already been told to stop.
  if (const Error err = firstError(cpuBefore, cpuAfter, simCPUBefore, simCPUAfter, threadsBefore,
                                   threadsAfter, peakKiB, threadCount, floor)) {
    return fail(err.message(), &daemon, log);
  }
  // An empty optional also differs from 0, so a simulator that had to be killed fails the run like
  // one with a bad exit status.
  if (simExitStatus != 0) {
    return fail(fmt::format("the simulator's run failed: exit status {}: {}",
                            exitText(simExitStatus), simulator.output()));
  }
  // A clean exit is not enough: one failure line in the log rejects the run, since a daemon whose
  // tasks fail may do less work and look cheaper than it is.
  if (exitStatus != 0 || !failures.empty()) {
    return fail(fmt::format("the daemon's run failed: exit status {}; {} failure lines in its log",
                            exitText(exitStatus), failures.size()),
                &daemon, log);
  }

  const bench::ProcessCPU cpu = *cpuAfter - *cpuBefore;
  // Seconds to milliseconds, then scaled to a minute by the time that really passed: 0.03 s of CPU
  // in a 30 s window gives 60 ms a minute, under the target of 70.
  const double ownMsPerMinute = cpu.ownSeconds * 1e3 * 60 / windowSeconds;
  const double childMsPerMinute = cpu.childSeconds * 1e3 * 60 / windowSeconds;
  const double simMsPerMinute =
      (*simCPUAfter - *simCPUBefore).ownSeconds * 1e3 * 60 / windowSeconds;
  const bench::ThreadWindow threads = bench::threadWindow(*threadsBefore, *threadsAfter);
  // Context switches stand for wake-ups: 600 of them in 60 s give 10 a second, under the target of
  // 12.
  const double wakeUpsPerSecond = static_cast<double>(threads.switches) / windowSeconds;

  fmt::print("zel-module serve, {:.1f} s window\n", windowSeconds);
  fmt::print("  status                   {}\n", describe(status));
  fmt::print("  smartctl calls           {} (the stand-in; a scan every 60 s)\n", calls);
  fmt::print("  CPU a minute             {:>7.2f} ms   target at most {:.0f}   {}\n",
             ownMsPerMinute, kTargetCPUMsPerMinute,
             verdict(ownMsPerMinute <= kTargetCPUMsPerMinute));
  fmt::print("    and its children       {:>7.2f} ms   smartctl runs, scripts: not the daemon's\n",
             childMsPerMinute);
  fmt::print("    zel-sim beside it      {:>7.2f} ms   the simulated hardware: not the daemon's\n",
             simMsPerMinute);
  fmt::print("  wake-ups a second        {:>7.2f}      target at most {:.0f}   {}\n",
             wakeUpsPerSecond, kTargetWakeUpsPerSecond,
             verdict(wakeUpsPerSecond <= kTargetWakeUpsPerSecond));
  fmt::print("    counted                {} in {} threads{}\n", threads.switches,
             threads.rows.size(),
             threads.ended > 0 ? fmt::format(", {} more ended uncounted", threads.ended) : "");
  // The sampler's thread carries its name; its CPU is its time on a CPU in the window.
  const auto sampler =
      std::ranges::find(threads.rows, "zel-history", &bench::ThreadWindow::Row::name);
  // The thread is found by its exact name. If it is missing the row says MISS and the report goes
  // on. Its CPU is already in milliseconds, so only the scaling to a minute is left.
  if (sampler != threads.rows.end()) {
    const double historyMsPerMinute = sampler->cpuMs * 60 / windowSeconds;
    fmt::print("  history sampler CPU      {:>7.2f} ms a minute, target at most {:.0f}   {}\n",
               historyMsPerMinute, kTargetHistoryCPUMsPerMinute,
               verdict(historyMsPerMinute <= kTargetHistoryCPUMsPerMinute));
  } else {
    fmt::print("  history sampler CPU      no zel-history thread in the window   MISS\n");
  }
  const auto buttons =
      std::ranges::find(threads.rows, "zel-buttons", &bench::ThreadWindow::Row::name);
  // The count is the divisor below, so a thread that never switched is treated like a missing one.
  if (buttons != threads.rows.end() && buttons->switches() > 0) {
    // Milliseconds to microseconds, per wake-up: 15 ms over 600 wake-ups is 25 us, and beside a
    // floor of 20 us the ratio is 1.25, a PASS.
    const double perWakeUp = buttons->cpuMs * 1e3 / static_cast<double>(buttons->switches());
    const double ratio = perWakeUp / floor->perWakeUp();
    fmt::print("  button loop              {:>7.1f} us a wake-up ({} wake-ups, {:.2f} ms)\n",
               perWakeUp, buttons->switches(), buttons->cpuMs);
    fmt::print(
        "    bare poll floor        {:>7.1f} us a wake-up ({} wake-ups beside it: a timed "
        "wait and three one-byte port reads)\n",
        floor->perWakeUp(), floor->wakeUps);
    fmt::print("    ratio                  {:>7.2f}      target at most {:.1f}   {}\n", ratio,
               kTargetButtonFloorRatio, verdict(ratio <= kTargetButtonFloorRatio));
  } else {
    fmt::print("  button loop              no zel-buttons wake-ups in the window   MISS\n");
  }
  // Compares two constants, not a measurement, so this row changes only when the code does.
  fmt::print(
      "  history memory           {:>7.1f} KiB at most, fixed   target at most {} KiB   {}\n",
      static_cast<double>(appliance::kHistoryMaxBytes) / 1024, kTargetHistoryBytes / 1024,
      verdict(appliance::kHistoryMaxBytes <= kTargetHistoryBytes));
  fmt::print("  peak RSS (VmHWM)         {:>7.1f} MiB\n", static_cast<double>(*peakKiB) / 1024);
  fmt::print("  threads                  {}\n", *threadCount);
  fmt::print("  exit status on SIGTERM   {}\n\n", exitText(exitStatus));

  fmt::print("  {:>7} {:<15} {:<40} {:>9} {:>11} {:>8} {:>8}\n", "thread", "name", "role",
             "voluntary", "involuntary", "per s", "CPU ms");
  for (const bench::ThreadWindow::Row& row : threads.rows) {
    // Roles are shown only if the watch started and no marking or draining failed; a partial
    // record could name the wrong role.
    const std::string role = watch && !attribution
                                 ? bench::threadRole(row.tid, pid, watch->opened(row.tid), loops)
                                 : "?";
    fmt::print("  {:>7} {:<15} {:<40} {:>9} {:>11} {:>8.2f} {:>8.2f}\n", row.tid, row.name, role,
               row.voluntary, row.involuntary, static_cast<double>(row.switches()) / windowSeconds,
               row.cpuMs);
  }
  // An error explains the "?" in the table. An overflow is milder: the roles are still printed,
  // with a note that some may be missing.
  if (attribution) {
    fmt::print("  roles not found: {}\n", attribution.message());
  } else if (watch && watch->overflowed()) {
    fmt::print("  note: the open events overflowed; some roles may be missing\n");
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zel::bench::benchMain("zel-bench-daemon", argc, argv, parseOptions, run);
}
