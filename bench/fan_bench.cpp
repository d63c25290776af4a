// zel-bench-fan: the cost of one fan cycle, in process beside the plain file accesses it needs,
// and the daemon's CPU per cycle beside Debian's fancontrol driving a fan of the same kind of
// tree. bench/README.md explains the figures.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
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
#include "internal/appliance/fan.h"
#include "internal/appliance/file_stamp.h"
#include "internal/appliance/manager.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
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
using zel::bench::RecordingFiles;
using zel::bench::writePlain;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kPollSeconds = 1;
// The longest period the daemon accepts: a re-apply also writes the fans, and would pass for a
// cycle inside a window shorter than this.
constexpr int64_t kReapplySeconds = 300;
// Writes seen before the window opens: start-up writes are not cycles.
constexpr int kWarmUpCycles = 3;
// A loop that has not written its fan for this long has stalled.
constexpr auto kCycleTimeout = 10s;
constexpr std::string_view kDaemonFailure = "fan control failed";
// The name the daemon gives its fan loop's thread.
constexpr std::string_view kFanThread = "zel-fans";

// The target.
constexpr double kMinTimesLessThanFancontrol = 200;
// The fan loop's own thread against fancontrol, and the in-process cycle against its floor.
constexpr double kMinThreadTimesLessThanFancontrol = 100;
constexpr double kMaxCycleOverPlain = 1.3;

std::string_view verdict(bool met) {
  return met ? "MET" : "MISS";
}

// ---- Cycles ----

// Each write of one file, as the kernel reports it closed after writing. Both loops write their
// fan's duty file once per cycle, so the writes count the cycles.
class CycleWatch {
 public:
  [[nodiscard]] static Result<CycleWatch> open(const std::string& path) {
    base::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd) {
      return base::fail(Error::system("inotify_init1", path, errno));
    }
    if (::inotify_add_watch(fd.get(), path.c_str(), IN_CLOSE_WRITE) < 0) {
      return base::fail(Error::system("inotify_add_watch", path, errno));
    }
    return CycleWatch(std::move(fd), path);
  }

  // Waits for the next write.
  [[nodiscard]] Error next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (pending_ == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) {
        return Error(
            fmt::format("no write of {} within {} s", path_,
                        std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      }
      pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return Error::system("poll", path_, errno);
      }
      if (Error err = drain()) {
        return err;
      }
    }
    --pending_;
    return {};
  }

 private:
  CycleWatch(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Error drain() {
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? Error() : Error::system("read", path_, errno);
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if ((event->mask & IN_CLOSE_WRITE) != 0) {
          ++pending_;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  base::UniqueFd fd_;
  std::string path_;
  int64_t pending_ = 0;
};

struct LoopCost {
  int64_t cycles = 0;
  double cpuSeconds = 0;
  double wallSeconds = 0;
  // The CPU of the thread that runs the cycle, when it has a name of its own.
  std::optional<double> threadCPUSeconds;

  double threadMicrosPerCycle() const {
    return threadCPUSeconds.value_or(0) * 1e6 / static_cast<double>(cycles);
  }

  double cpuMicrosPerCycle() const { return cpuSeconds * 1e6 / static_cast<double>(cycles); }
  double wallSecondsPerCycle() const { return wallSeconds / static_cast<double>(cycles); }
};

// The CPU `pid` spends over `cycles` cycles, from one write of the duty file to the write
// `cycles` later, after a few writes of warm-up.
// The CPU time so far of `pid`'s thread named `name`, in seconds.
Result<double> threadCPUSeconds(pid_t pid, std::string_view name) {
  auto threads = zel::bench::sampleThreads(pid);
  if (!threads) {
    return base::fail(threads.error());
  }
  for (const auto& [tid, thread] : *threads) {
    if (thread.name == name) {
      return static_cast<double>(thread.cpuNanos) / 1e9;
    }
  }
  return base::fail(Error(fmt::format("process {} has no thread named {}", pid, name)));
}

// `threadName`: the thread of the loop, when it has a name of its own; empty for none.
Result<LoopCost> measureLoop(pid_t pid, CycleWatch& watch, int64_t cycles,
                             std::string_view threadName = {}) {
  for (int i = 0; i < kWarmUpCycles; ++i) {
    if (Error err = watch.next(kCycleTimeout)) {
      return base::fail(Error::wrap("warm-up", err));
    }
  }
  auto cpuBefore = zel::bench::processCPU(pid);
  auto threadBefore = threadName.empty() ? Result<double>(0) : threadCPUSeconds(pid, threadName);
  const auto wallBefore = Clock::now();
  if (!cpuBefore || !threadBefore) {
    return base::fail(!cpuBefore ? cpuBefore.error() : threadBefore.error());
  }
  for (int64_t i = 1; i <= cycles; ++i) {
    if (Error err = watch.next(kCycleTimeout)) {
      return base::fail(Error::wrap(fmt::format("cycle {}", i), err));
    }
  }
  auto cpuAfter = zel::bench::processCPU(pid);
  auto threadAfter = threadName.empty() ? Result<double>(0) : threadCPUSeconds(pid, threadName);
  if (!cpuAfter || !threadAfter) {
    return base::fail(!cpuAfter ? cpuAfter.error() : threadAfter.error());
  }
  LoopCost cost{.cycles = cycles,
                .cpuSeconds = (*cpuAfter - *cpuBefore).totalSeconds(),
                .wallSeconds = std::chrono::duration<double>(Clock::now() - wallBefore).count()};
  if (!threadName.empty()) {
    cost.threadCPUSeconds = *threadAfter - *threadBefore;
  }
  return cost;
}

// ---- The tree and the configurations ----

// The hwmon device of the tree named `chip`, as "hwmonN", and its device path below /sys
// ("devices/platform/coretemp.0").
struct Hwmon {
  std::string name;
  std::string devicePath;
};

Result<Hwmon> hwmonNamed(const appliance::SystemRoot& sys, std::string_view chip) {
  for (const std::string& namePath : sys.glob("/sys/class/hwmon/hwmon*/name")) {
    if (base::readTrim(namePath).value_or("") != chip) {
      continue;
    }
    const fs::path dir = fs::path(namePath).parent_path();
    auto device = sys.resolve((dir / "device").string());
    if (!device) {
      return base::fail(device.error());
    }
    return Hwmon{.name = dir.filename().string(),
                 .devicePath = fs::relative(*device, sys.rooted("/sys")).string()};
  }
  return base::fail(Error(fmt::format("no hwmon device named {} in the tree", chip)));
}

// The N100's default configuration with fan control on, every second: the processor curve on
// both fans and the drive curves on the chassis fan. Without drive temperatures (no storage
// scan has run) the drive groups ask for nothing, and a fan that only they drove would be forced
// to full speed with an error; the processor's curve keeps the chassis fan's cycle successful.
Error writeDaemonConfig(const fs::path& path) {
  auto profile = appliance::DetectProfile(testing::boardFacts(testing::Board::N100).model);
  if (!profile) {
    return profile.error();
  }
  appliance::Config cfg = appliance::DefaultConfig(*profile);
  cfg.ReapplySeconds = kReapplySeconds;
  cfg.Fan.Enabled = true;
  cfg.Fan.PollSeconds = kPollSeconds;
  cfg.Fan.CPUFanIDs = std::vector<std::string>{std::string(testing::kFanIdCpu),
                                               std::string(testing::kFanIdChassis)};
  cfg.Fan.HDDFanIDs = std::vector<std::string>{std::string(testing::kFanIdChassis)};
  cfg.Fan.NVMeFanIDs = std::vector<std::string>{std::string(testing::kFanIdChassis)};
  return base::writeJSONAtomic(path.string(), cfg, 0600);
}

// fancontrol's configuration for the CPU fan's channel following the package sensor, over the
// span of the daemon's processor curve.
std::string fancontrolConfig(const Hwmon& coretemp, const Hwmon& it87, int channel) {
  const std::string pwm = fmt::format("{}/pwm{}", it87.name, channel);
  return fmt::format(
      "INTERVAL={interval}\n"
      "DEVPATH={ct}={ctPath} {it}={itPath}\n"
      "DEVNAME={ct}=coretemp {it}={itChip}\n"
      "FCTEMPS={pwm}={ct}/temp1_input\n"
      "FCFANS={pwm}={it}/fan{channel}_input\n"
      "MINTEMP={pwm}=40\n"
      "MAXTEMP={pwm}=80\n"
      "MINSTART={pwm}=150\n"
      "MINSTOP={pwm}=100\n",
      fmt::arg("interval", kPollSeconds), fmt::arg("ct", coretemp.name),
      fmt::arg("ctPath", coretemp.devicePath), fmt::arg("it", it87.name),
      fmt::arg("itPath", it87.devicePath), fmt::arg("itChip", "it8613"), fmt::arg("pwm", pwm),
      fmt::arg("channel", channel));
}

// Run by `unshare -m`: the tree's /sys on a tmpfs over /sys and an empty /run for the pid file,
// seen by fancontrol alone, then fancontrol itself in this process. $1 the tree, $2 fancontrol,
// $3 its configuration.
constexpr std::string_view kFancontrolLauncher = R"(set -eu
mount -t tmpfs -o mode=0755 zel-bench-sys /sys
cp -a "$1/sys/." /sys/
mount -t tmpfs -o mode=0755 zel-bench-run /run
exec "$2" "$3"
)";

// Lines of a log that carry `text`.
std::vector<std::string> linesWith(const fs::path& log, std::string_view text) {
  std::vector<std::string> found;
  const std::string content = base::osFiles().readFile(log.string()).value_or("");
  for (size_t begin = 0; begin < content.size();) {
    size_t end = content.find('\n', begin);
    end = end == std::string::npos ? content.size() : end;
    const std::string_view line = std::string_view(content).substr(begin, end - begin);
    if (line.find(text) != std::string_view::npos) {
      found.emplace_back(line);
    }
    begin = end + 1;
  }
  return found;
}

bool isSocket(const fs::path& path) {
  std::error_code ec;
  return fs::is_socket(path, ec);
}

std::string exitText(const std::optional<int>& status) {
  return status ? std::to_string(*status) : std::string("still running after 30 s (killed)");
}

// ---- The run ----

struct Options {
  std::string binary;
  std::string fancontrol;
  int64_t cycles = 0;
};

Result<Options> parseOptions(int argc, char** argv) {
  base::FlagSet flags("zel-bench-fan", std::cerr);
  std::string& binary = flags.stringFlag("binary", ZEL_MODULE_BINARY, "zel-module executable");
  std::string& fancontrol =
      flags.stringFlag("fancontrol", "/usr/sbin/fancontrol", "fancontrol executable");
  std::string& cycles = flags.stringFlag("cycles", "60", "fan cycles measured for each loop");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = flags.parse(args)) {
    return base::fail(err);
  }
  auto cyclesValue = base::parseInt64(cycles);
  if (!cyclesValue || *cyclesValue < 1) {
    Error err("--cycles takes a positive integer");
    fmt::print(stderr, "zel-bench-fan: {}\n", err.message());
    return base::fail(err);
  }
  return Options{.binary = binary, .fancontrol = fancontrol, .cycles = *cyclesValue};
}

int run(const Options& opts) {
  if (::access(opts.fancontrol.c_str(), X_OK) != 0) {
    fmt::print(stderr, "zel-bench-fan: {} cannot be run; scripts/bench fan installs fancontrol\n",
               opts.fancontrol);
    return 1;
  }
  testing::TempDir tmp;
  auto memory = zel::bench::PrivateTmpfs::mount(tmp.path());
  if (!memory) {
    fmt::print(stderr, "zel-bench-fan: {}\n", memory.error().message());
    return 1;
  }
  testing::TreeBuilder tree(tmp.path() / "root");
  testing::buildAppliance(tree, testing::Board::N100);
  const fs::path config = tmp.path() / "etc/config.json";
  const fs::path state = tmp.path() / "var/original-power.json";
  const fs::path socket = tmp.path() / "run/zel-module.sock";
  const fs::path web = tmp.path() / "web";
  const fs::path log = tmp.path() / "log/zel-module.log";
  const fs::path fancontrolConfigPath = tmp.path() / "etc/fancontrol";
  if (Error err = writeDaemonConfig(config)) {
    fmt::print(stderr, "zel-bench-fan: write config: {}\n", err.message());
    return 1;
  }
  if (Error err = base::writeFileAtomic((web / "index.html").string(),
                                        "<!doctype html><title>zel</title>\n", 0644)) {
    fmt::print(stderr, "zel-bench-fan: write web root: {}\n", err.message());
    return 1;
  }

  appliance::Manager m;
  m.sys.Root = tree.root().string();
  m.ConfigPath = config.string();
  m.StatePath = state.string();
  m.Version = "bench";

  auto coretemp = hwmonNamed(m.sys, "coretemp");
  auto it87 = hwmonNamed(m.sys, "it8613");
  const std::vector<appliance::FanDevice> fans = appliance::DiscoverFans(m.sys);
  auto cpuFan = std::ranges::find(fans, testing::kFanIdCpu, &appliance::FanDevice::ID);
  if (!coretemp || !it87 || cpuFan == fans.end()) {
    fmt::print(stderr, "zel-bench-fan: the tree lacks its sensors or fans: {}\n",
               !coretemp ? coretemp.error().message()
               : !it87   ? it87.error().message()
                         : fmt::format("no fan {}", testing::kFanIdCpu));
    return 1;
  }
  const std::string dutyFile = cpuFan->PWMPath;
  const std::string dutyFileInTree = "/" + fs::relative(dutyFile, tree.root()).string();
  if (Error err =
          base::writeFileAtomic(fancontrolConfigPath.string(),
                                fancontrolConfig(*coretemp, *it87, cpuFan->Channel), 0644)) {
    fmt::print(stderr, "zel-bench-fan: write fancontrol's configuration: {}\n", err.message());
    return 1;
  }

  fmt::print(
      "zel-module fan benchmark: N100 tree, fans {} and {}, poll_seconds {}, {} cycles per "
      "loop\n\n",
      testing::kFanIdCpu, testing::kFanIdChassis, kPollSeconds, opts.cycles);

  // In process, before either loop runs, so nothing competes for the cores. The first cycle
  // records the fans' original state; the measured ones are the steady state after it.
  PerCall cycle;
  double cycleOverPlain = 0;
  {
    if (Error err = m.ApplyFanCurrent()) {
      fmt::print(stderr, "zel-bench-fan: the fan cycle fails: {}\n", err.message());
      return 1;
    }
    // The daemon's files are older than this once it runs; until then each cycle reads the
    // configuration and the fan state again, as it must for a file changed so recently. The
    // cycle after the wait finds them settled, and the ones after it rely on that.
    std::this_thread::sleep_for(appliance::FileStamp::kSettleTime + 100ms);
    if (Error err = m.ApplyFanCurrent()) {
      fmt::print(stderr, "zel-bench-fan: the fan cycle fails: {}\n", err.message());
      return 1;
    }
    // The floor's list: every file a cycle reads or writes when nothing is known yet, from a
    // fresh Manager (the fans' state is on disk by now, so it is the steady state's list).
    RecordingFiles recording;
    {
      appliance::Manager cold;
      cold.sys.Root = m.sys.Root;
      cold.ConfigPath = m.ConfigPath;
      cold.StatePath = m.StatePath;
      cold.Version = m.Version;
      cold.sys.files = &recording;
      if (Error err = cold.ApplyFanCurrent()) {
        fmt::print(stderr, "zel-bench-fan: the fan cycle fails: {}\n", err.message());
        return 1;
      }
    }
    // The calls of a cycle in the steady state.
    RecordingFiles steady;
    m.sys.files = &steady;
    Error recorded = m.ApplyFanCurrent();
    m.sys.files = &base::osFiles();
    if (recorded) {
      fmt::print(stderr, "zel-bench-fan: the fan cycle fails: {}\n", recorded.message());
      return 1;
    }
    // What the cycle writes is what the files hold now.
    std::vector<std::pair<std::string, std::string>> writes;
    for (const std::string& path : recording.written()) {
      writes.emplace_back(path, base::osFiles().readFile(path).value_or(""));
    }
    size_t sink = 0;
    const PerCall plain = perCall([&] {
      for (const std::string& path : recording.read()) {
        sink += readPlain(path);
      }
      for (const auto& [path, data] : writes) {
        sink += writePlain(path, data);
      }
    });
    Error failed;
    cycle = perCall([&] {
      if (Error err = m.ApplyFanCurrent(); err && !failed) {
        failed = err;
      }
    });
    if (failed) {
      fmt::print(stderr, "zel-bench-fan: a measured fan cycle failed: {}\n", failed.message());
      return 1;
    }
    // The loop reads the configuration for its interval before each cycle.
    const PerCall loadConfig = perCall([&] { sink += m.LoadConfig() ? 1 : 0; });
    const RecordingFiles::Calls& calls = steady.calls();
    fmt::print("in process, mean per cycle{}\n", sink == 0 ? " (nothing was read)" : "");
    fmt::print("  {:<42} {:>9} {:>9}\n", "", "wall us", "CPU us");
    fmt::print("  {:<42} {:>9.1f} {:>9.1f}\n",
               fmt::format("plain accesses: {} files read, {} written", recording.read().size(),
                           writes.size()),
               plain.wallMicros, plain.cpuMicros);
    fmt::print("  {:<42} {:>9.1f} {:>9.1f}  ({:.2f} x the plain accesses' CPU)\n",
               "Manager::ApplyFanCurrent()", cycle.wallMicros, cycle.cpuMicros,
               cycle.cpuMicros / plain.cpuMicros);
    cycleOverPlain = cycle.cpuMicros / plain.cpuMicros;
    fmt::print("  {:<42} {:>9.1f} {:>9.1f}\n", "Manager::LoadConfig(), the loop's own read",
               loadConfig.wallMicros, loadConfig.cpuMicros);
    fmt::print(
        "  one cycle's calls: {} reads, {} writes, {} replaces, {} directory reads, {} stats, "
        "{} link resolutions\n\n",
        calls.reads, calls.writes, calls.replaces, calls.readDirs, calls.stats, calls.resolves);
    std::fflush(stdout);
  }

  // The daemon.
  std::optional<LoopCost> daemonCost;
  {
    testing::Daemon daemon(opts.binary,
                           {"serve", "--config", config.string(), "--state", state.string(),
                            "--socket", socket.string(), "--web-root", web.string(), "--log",
                            log.string(), "--sys-root", tree.root().string()},
                           tmp.path() / "daemon.out");
    testing::eventually([&] { return isSocket(socket) || !daemon.running(); }, 60s);
    auto watch = CycleWatch::open(dutyFile);
    auto cost = watch ? measureLoop(daemon.pid(), *watch, opts.cycles, kFanThread)
                      : base::fail(watch.error());
    daemon.signal(SIGTERM);
    const std::optional<int> exitStatus = daemon.wait(30s);
    const std::vector<std::string> failures = linesWith(log, kDaemonFailure);
    if (!cost || exitStatus != 0 || !failures.empty()) {
      fmt::print(stderr,
                 "zel-bench-fan: the daemon's run failed: {}; exit status {}; {} failed "
                 "cycles\n{}{}",
                 cost ? "measured" : cost.error().message(), exitText(exitStatus), failures.size(),
                 daemon.output(), logTail(log));
      return 1;
    }
    daemonCost = *cost;
  }

  // fancontrol, on its own copy of the tree's /sys.
  std::optional<LoopCost> fancontrolCost;
  std::optional<int> fancontrolExit;
  {
    const fs::path output = tmp.path() / "fancontrol.out";
    testing::Daemon fancontrol(
        "/usr/bin/unshare",
        {"-m", "--propagation", "private", "/bin/sh", "-c", std::string(kFancontrolLauncher),
         "zel-bench-fancontrol", tree.root().string(), opts.fancontrol,
         fancontrolConfigPath.string()},
        output);
    // Seen through the process's own root, which holds its mounts.
    const std::string dutyFileSeen =
        fmt::format("/proc/{}/root{}", fancontrol.pid(), dutyFileInTree);
    testing::eventually([&] { return fs::exists(dutyFileSeen) || !fancontrol.running(); }, 20s);
    auto watch = CycleWatch::open(dutyFileSeen);
    auto cost =
        watch ? measureLoop(fancontrol.pid(), *watch, opts.cycles) : base::fail(watch.error());
    fancontrol.signal(SIGTERM);
    fancontrolExit = fancontrol.wait(30s);
    if (!cost) {
      fmt::print(stderr, "zel-bench-fan: fancontrol's run failed: {}; exit status {}\n{}",
                 cost.error().message(), exitText(fancontrolExit), fancontrol.output());
      return 1;
    }
    fancontrolCost = *cost;
  }

  const double ratio = fancontrolCost->cpuMicrosPerCycle() / daemonCost->cpuMicrosPerCycle();
  fmt::print("whole process CPU per cycle, {} cycles each\n", opts.cycles);
  fmt::print("  {:<18} {:>10} {:>14} {:>13}\n", "", "CPU ms", "per cycle us", "wall s/cycle");
  for (const auto& [name, cost] :
       {std::pair{"zel-module serve", *daemonCost}, std::pair{"fancontrol", *fancontrolCost}}) {
    fmt::print("  {:<18} {:>10.2f} {:>14.1f} {:>13.3f}\n", name, cost.cpuSeconds * 1e3,
               cost.cpuMicrosPerCycle(), cost.wallSecondsPerCycle());
  }
  fmt::print("  fancontrol / zel-module  {:.0f} x\n", ratio);
  const double threadRatio =
      fancontrolCost->cpuMicrosPerCycle() / daemonCost->threadMicrosPerCycle();
  fmt::print(
      "  the daemon's fan loop thread ({}) alone: {:.2f} ms, {:.1f} us per cycle; "
      "fancontrol / it {:.0f} x\n",
      kFanThread, daemonCost->threadCPUSeconds.value_or(0) * 1e3,
      daemonCost->threadMicrosPerCycle(), threadRatio);
  fmt::print("  the daemon's CPU per cycle beyond one in-process cycle  {:.1f} us\n\n",
             daemonCost->cpuMicrosPerCycle() - cycle.cpuMicros);
  fmt::print("daemon: exit status on SIGTERM 0, no failed fan cycle in its log\n");
  fmt::print("fancontrol: exit status on SIGTERM {}\n\n", exitText(fancontrolExit));

  fmt::print("targets\n");
  fmt::print("  in-process cycle <= {:.1f} x its plain accesses        {:>8.2f} x   {}\n",
             kMaxCycleOverPlain, cycleOverPlain, verdict(cycleOverPlain <= kMaxCycleOverPlain));
  fmt::print("  fan loop thread >= {:.0f} x less CPU than fancontrol  {:>8.0f} x   {}\n",
             kMinThreadTimesLessThanFancontrol, threadRatio,
             verdict(threadRatio >= kMinThreadTimesLessThanFancontrol));
  fmt::print("  whole process >= {:.0f} x less CPU than fancontrol    {:>8.0f} x   {}\n",
             kMinTimesLessThanFancontrol, ratio, verdict(ratio >= kMinTimesLessThanFancontrol));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zel::bench::benchMain("zel-bench-fan", argc, argv, parseOptions, run);
}
