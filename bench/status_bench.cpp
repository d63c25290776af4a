// zel-bench-status: load on the daemon's status endpoint, the daemon's peak memory, and the
// in-process cost of the work behind one answer. bench/README.md explains the figures.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "internal/appliance/history.h"
#include "internal/appliance/manager.h"
#include "internal/appliance/status.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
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
using zel::bench::meanMicros;
using zel::bench::readPlain;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The request names no Connection header, and HTTP/1.1 keeps a connection open by default, so one
// connection can carry many of these. The blank line at the end closes the headers; there is no
// body.
constexpr std::string_view kRequest = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
// A stalled daemon shows up as errors instead of a hung benchmark.
constexpr time_t kIoTimeoutSeconds = 10;
// The shortest period the daemon accepts, so that re-applies take `mu` while the load runs.
constexpr int64_t kReapplySeconds = 5;
// run() looks up the results of levels 8 and 64 for its targets, so both values must stay in this
// list.
constexpr std::array kConnectionLevels = {1, 8, 64};

// The targets.
constexpr double kMinAnswersPerSecondAt8 = 2000;
constexpr double kMaxP99MsAt8 = 10;
constexpr double kMaxPeakRssMiB = 16;
// The status build against the plain reads of the files it reads.
constexpr double kMaxStatusOverPlainReads = 1.3;
// The daemon's CPU for one answer, over a minute of polls.
constexpr double kMaxDaemonMsPerAnswer = 0.6;
// A page polls every 2 s; the minute's polls come faster so that the daemon's own loops weigh
// little in the figure, yet far apart enough that no two answers overlap.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The word is only printed. A MISS does not change the exit status of the benchmark.
std::string_view verdict(bool pass) {
  return pass ? "PASS" : "MISS";
}

// ---- A keep-alive HTTP/1.1 client that knows one request ----

class StatusConnection {
 public:
  [[nodiscard]] static Result<StatusConnection> open(const std::string& socketPath);

  // One GET /api/status: the body of a 200 answer whose length matches its Content-Length.
  [[nodiscard]] Result<std::string> get();
  // The process listening on the socket.
  [[nodiscard]] Result<pid_t> peerPid() const;
  // The server announced it closes after the last answer.
  bool closing() const { return closing_; }

 private:
  // Private, so that a connection starts out only through open(), which hands over a socket that
  // is already connected.
  explicit StatusConnection(base::UniqueFd fd) : fd_(std::move(fd)) {}
  Error send(std::string_view data);
  Error fill();

  // Closed together with the object: replacing a StatusConnection by an error or by a new one ends
  // the old connection.
  base::UniqueFd fd_;
  // May hold more than one answer's header, since fill() appends whatever has arrived; get()
  // removes an answer from the front once its body is complete.
  std::string buffer_;  // received bytes not yet consumed
  bool closing_ = false;
};

Result<StatusConnection> StatusConnection::open(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL. Where it has 108 bytes, as on Linux, the
  // longest path accepted is 107 characters; a longer one is refused here instead of being cut to
  // another path.
  if (socketPath.size() >= sizeof(addr.sun_path)) {
    return base::fail(Error("socket path too long: " + socketPath));
  }
  // copy() writes no NUL of its own. The terminator comes from the zero-initialised addr, whose
  // last byte is never overwritten.
  socketPath.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return base::fail(Error::system("socket", socketPath, errno));
  }
  const timeval timeout{.tv_sec = kIoTimeoutSeconds, .tv_usec = 0};
  // Both directions need a limit, since a stalled peer can block a read as well as a write. They
  // are set before connect(), so that no blocking call on this socket runs without them.
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    if (::setsockopt(fd.get(), SOL_SOCKET, option, &timeout, sizeof(timeout)) != 0) {
      return base::fail(Error::system("setsockopt", socketPath, errno));
    }
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return base::fail(Error::system("connect", socketPath, errno));
  }
  return StatusConnection(std::move(fd));
}

// Sends all of `data` or returns an error. The kernel may accept only a part, so the view shrinks
// from the front by what was taken and the loop goes on with the rest.
Error StatusConnection::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error. Without it SIGPIPE
    // would by default end the whole benchmark instead of counting one error.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Error::fromErrno(errno, "send: " + base::errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Success means that at least one byte was added to buffer_, so the loops in get() that call this
// move forward with each call. An expired receive time-out arrives as EAGAIN and is returned as an
// error; only EINTR is retried.
Error StatusConnection::fill() {
  std::array<char, 16384> chunk;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
    if (n > 0) {
      buffer_.append(chunk.data(), static_cast<size_t>(n));
      return {};
    }
    // Zero bytes from a stream socket mean that the peer has closed its side. get() calls fill()
    // only while an answer is incomplete, so this is an error here.
    if (n == 0) {
      return Error("connection closed before the answer was complete");
    }
    if (errno != EINTR) {
      return Error::fromErrno(errno, "recv: " + base::errnoText(errno));
    }
  }
}

Result<std::string> StatusConnection::get() {
  if (Error err = send(kRequest)) {
    return base::fail(err);
  }
  size_t headerEnd;
  // The end of the headers may be split over several reads, so the whole buffer is searched again
  // after each fill().
  while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (Error err = fill()) {
      return base::fail(err);
    }
  }
  const std::string_view head(buffer_.data(), headerEnd);
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  if (!head.starts_with(kVersion)) {
    return base::fail(Error("not an HTTP/1.1 answer"));
  }
  const std::string_view statusText = head.substr(kVersion.size(), 3);
  std::optional<int64_t> length;
  // `pos` stands on the CRLF before each header line, which skips the status line. On the last
  // line `next` is npos; the length computed from it is then huge, and substr() cuts it to the end
  // of the head. An answer with no header lines never enters the loop.
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string_view line = head.substr(pos + 2, next - (pos + 2));
    pos = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    // Header names are case-insensitive, so "Content-Length" and "content-length" must compare
    // equal.
    const std::string name = base::toLower(base::trimSpace(line.substr(0, colon)));
    const std::string_view value = base::trimSpace(line.substr(colon + 1));
    if (name == "content-length") {
      auto parsed = base::parseInt64(value);
      // A negative length has to be refused here, because the code below converts it to size_t,
      // where it would become a huge number of bytes to wait for.
      if (!parsed || *parsed < 0) {
        return base::fail(Error("bad Content-Length " + base::quote(value)));
      }
      length = *parsed;
    } else if (name == "connection") {
      // runClient() reads this flag before its next request and opens a new connection, so an
      // announced close is not counted as an error.
      closing_ = base::toLower(value) == "close";
    }
  }
  // Without a length there is no way to tell where the body ends on a connection that stays open.
  // Chunked answers are therefore refused as well.
  if (!length) {
    return base::fail(Error("answer without Content-Length"));
  }
  const size_t bodyStart = headerEnd + 4;
  // The reads that completed the header may have brought part or all of the body, so only what is
  // still lacking is awaited.
  while (buffer_.size() < bodyStart + static_cast<size_t>(*length)) {
    if (Error err = fill()) {
      return base::fail(err);
    }
  }
  std::string body = buffer_.substr(bodyStart, static_cast<size_t>(*length));
  // Erases this answer's header and body only. Bytes after them stay at the front of the buffer,
  // where the next get() starts looking.
  buffer_.erase(0, bodyStart + body.size());
  if (statusText != "200") {
    return base::fail(Error(fmt::format("status {}: {}", statusText, body)));
  }
  return body;
}

Result<pid_t> StatusConnection::peerPid() const {
  ucred cred{};
  socklen_t size = sizeof(cred);
  // For the connecting side of a Unix socket, the kernel reports the credentials recorded when the
  // server called listen().
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return base::fail(Error::fromErrno(errno, "SO_PEERCRED: " + base::errnoText(errno)));
  }
  return cred.pid;
}

// ---- Load levels ----

struct LoadOptions {
  std::string socket;
  std::chrono::seconds duration;
  // Counts attempts, not answers: an attempt that fails to connect uses up one as well.
  int64_t maxRequests;  // per level, over all its connections
};

// Each client thread fills a Tally of its own, so no lock is needed; runLevel() merges them after
// the threads have ended.
struct Tally {
  int64_t answers = 0;
  int64_t errors = 0;
  std::string firstError;
  std::vector<double> latenciesMs;

  void fault(const Error& err) {
    // Only the first message is kept. With a daemon that is down, the later ones would mostly
    // repeat it.
    if (errors++ == 0) {
      firstError = err.message();
    }
  }
};

struct LevelResult {
  int connections = 0;
  double seconds = 0;
  Tally tally;  // latencies sorted

  double answersPerSecond() const { return seconds > 0 ? tally.answers / seconds : 0; }
  // Nearest rank; 0 without answers.
  double percentileMs(double q) const {
    // Relies on the latencies being sorted, which runLevel() does last.
    const auto& l = tally.latenciesMs;
    if (l.empty()) {
      return 0;
    }
    // With 150 latencies and q = 0.99 the product is 148.5, which rounds up to rank 149, index
    // 148. The clamp keeps the rank within 1 and the size, so that q = 0 or a rounding error
    // cannot index outside the vector.
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(l.size())));
    return l[std::clamp<size_t>(rank, 1, l.size()) - 1];
  }
};

// One connection's loop. A failed request drops the connection (its stream position is
// unknown) and the next request opens a new one.
void runClient(const LoadOptions& opts, std::latch& ready, std::atomic<int64_t>& budget,
               Tally& tally) {
  // The result is not checked before the latch: a client that failed to connect must still arrive,
  // or the other threads would wait forever. The loop below sees the failure and tries again.
  Result<StatusConnection> conn = StatusConnection::open(opts.socket);
  ready.arrive_and_wait();
  const auto deadline = Clock::now() + opts.duration;
  // All clients of a level draw on one budget. Relaxed order is enough because the counter guards
  // no other data. Each client can take it below zero at most once before it leaves, so 64 clients
  // end at -64 or above. The deadline is checked only between requests, so one under way may
  // finish after it.
  while (Clock::now() < deadline && budget.fetch_sub(1, std::memory_order_relaxed) > 0) {
    if (!conn || conn->closing()) {
      conn = StatusConnection::open(opts.socket);
      if (!conn) {
        tally.fault(conn.error());
        std::this_thread::sleep_for(10ms);  // a daemon that refuses should not be hammered
        continue;
      }
    }
    // Taken after any reconnect, so a latency covers the request and its answer but not the
    // opening of a connection.
    const auto sent = Clock::now();
    auto body = conn->get();
    if (!body) {
      tally.fault(body.error());
      // Dropping the failed connection closes its socket and discards the bytes left in its
      // buffer, so a late or partial answer cannot be taken for the next one.
      conn = base::fail(body.error());
      continue;
    }
    tally.latenciesMs.push_back(millis(Clock::now() - sent));
    ++tally.answers;
  }
}

LevelResult runLevel(const LoadOptions& opts, int connections) {
  std::atomic<int64_t> budget{opts.maxRequests};
  // One place for each client and one for this thread, which has to arrive as well before anyone
  // goes on.
  std::latch ready(connections + 1);
  // Sized once before the threads start. The clients hold references to the elements, which a
  // later reallocation would invalidate.
  std::vector<Tally> tallies(static_cast<size_t>(connections));
  Clock::time_point start;
  {
    std::vector<std::jthread> clients;
    clients.reserve(tallies.size());
    for (Tally& tally : tallies) {
      clients.emplace_back([&] { runClient(opts, ready, budget, tally); });
    }
    // Connections are open before the clock starts.
    ready.arrive_and_wait();
    // The closing brace below destroys the jthreads, and their destructors join. The end time is
    // therefore read after the last client has finished, and the tallies can be read without a
    // race.
    start = Clock::now();
  }
  LevelResult result{.connections = connections,
                     .seconds = std::chrono::duration<double>(Clock::now() - start).count()};
  Tally& all = result.tally;
  for (Tally& t : tallies) {
    all.answers += t.answers;
    all.errors += t.errors;
    if (all.firstError.empty()) {
      all.firstError = t.firstError;
    }
    all.latenciesMs.insert(all.latenciesMs.end(), t.latenciesMs.begin(), t.latenciesMs.end());
  }
  // The merged list is only sorted within each client's stretch at best in time, not by value, and
  // percentileMs() picks by index.
  std::ranges::sort(all.latenciesMs);
  return result;
}

// ---- In-process cost ----

// The files one status build reads when nothing is known yet: a fresh Manager's first build,
// through a file layer that notes each file once. What the daemon keeps between builds (the
// processor model, the hwmon directories' layout) is read here too, so the list is the most
// any build reads.
std::vector<std::string> statusFiles(const appliance::Manager& like) {
  // Declared before `cold`, which keeps a pointer to it, so that it is destroyed after it.
  zel::bench::RecordingFiles recording;
  appliance::Manager cold;
  cold.sys.Root = like.sys.Root;
  cold.ConfigPath = like.ConfigPath;
  cold.StatePath = like.StatePath;
  cold.Version = like.Version;
  cold.sys.files = &recording;
  // The status itself is not wanted; the call is made for the reads it leaves in `recording`.
  static_cast<void>(cold.Status());
  return recording.read();
}

// ---- Daemon helpers ----

// The two members of the status document the benchmark looks at.
struct StatusOutcome {
  base::Time LastApply;
  std::string LastError;
  size_t BodyBytes = 0;  // not part of the document
};

constexpr auto jsonFields(base::json::Tag<StatusOutcome>) {
  using base::json::field;
  return std::tuple{field("last_apply", &StatusOutcome::LastApply),
                    field("last_error", &StatusOutcome::LastError)};
}

Result<StatusOutcome> fetchOutcome(StatusConnection& conn) {
  auto body = conn.get();
  if (!body) {
    return base::fail(body.error());
  }
  // The size is that of the raw JSON body, which run() prints as the bytes per answer.
  StatusOutcome outcome{.BodyBytes = body->size()};
  if (Error err = base::json::decode(*body, outcome)) {
    return base::fail(Error::wrap("decode status", err));
  }
  return outcome;
}

// The kernel's high-water mark of the process's resident memory, in KiB.
Result<int64_t> peakRssKiB(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/status", pid);
  auto text = base::osFiles().readFile(path);
  if (!text) {
    return base::fail(text.error());
  }
  constexpr std::string_view kKey = "VmHWM:";
  const size_t at = text->find(kKey);
  if (at == std::string::npos) {
    return base::fail(Error("no VmHWM in " + path));
  }
  // The search starts at the key, so it finds the end of that line. A line such as "VmHWM:   12288
  // kB" gives "12288 kB" after trimming, and 12288 once the unit is removed.
  const size_t end = text->find('\n', at);
  std::string_view value =
      base::trimSpace(std::string_view(*text).substr(at + kKey.size(), end - at - kKey.size()));
  // The unit is checked before it is cut off, so that a number in another unit is reported as an
  // error and not read as KiB.
  if (!value.ends_with(" kB")) {
    return base::fail(Error("unexpected VmHWM " + base::quote(value)));
  }
  value.remove_suffix(3);
  return base::parseInt64(value);
}

Error writeConfig(const fs::path& path) {
  // The same board that run() builds its tree for, so that the configuration fits the hardware the
  // daemon finds there.
  auto profile = appliance::DetectProfile(testing::boardFacts(testing::Board::N100).model);
  if (!profile) {
    return profile.error();
  }
  appliance::Config cfg = appliance::DefaultConfig(*profile);
  cfg.ReapplySeconds = kReapplySeconds;
  return base::writeJSONAtomic(path.string(), cfg, 0600);
}

bool isSocket(const fs::path& path) {
  std::error_code ec;
  // The overload with an error code does not throw. A path that does not exist yet simply gives
  // false, which run() needs while it waits for the daemon to start.
  return fs::is_socket(path, ec);
}

// ---- The run ----

struct Options {
  std::string binary;
  // The socket path in here stays empty until run() has chosen its temporary directory.
  LoadOptions load;
  std::chrono::seconds pollWindow{60};
};

Result<Options> parseOptions(int argc, char** argv) {
  base::FlagSet flags("zel-bench-status", std::cerr);
  // stringFlag() returns references that hold the defaults until parse() stores the given values
  // in them, so they are converted to numbers only after it.
  std::string& binary = flags.stringFlag("binary", ZEL_MODULE_BINARY, "zel-module executable");
  std::string& seconds = flags.stringFlag("seconds", "5", "duration of each load level");
  std::string& maxRequests =
      flags.stringFlag("max-requests", "500000", "request cap of each load level");
  std::string& pollSeconds =
      flags.stringFlag("poll-seconds", "60", "duration of the window of polls for the CPU figure");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = flags.parse(args)) {
    return base::fail(err);
  }
  auto secondsValue = base::parseInt64(seconds);
  auto maxValue = base::parseInt64(maxRequests);
  auto pollValue = base::parseInt64(pollSeconds);
  // Zero is refused along with negative and unreadable values: a level or a window of no length
  // would leave nothing to divide by.
  if (!secondsValue || *secondsValue < 1 || !maxValue || *maxValue < 1 || !pollValue ||
      *pollValue < 1) {
    Error err("--seconds, --max-requests and --poll-seconds take positive integers");
    fmt::print(stderr, "zel-bench-status: {}\n", err.message());
    return base::fail(err);
  }
  return Options{.binary = binary,
                 .load = {.socket = {},
                          .duration = std::chrono::seconds(*secondsValue),
                          .maxRequests = *maxValue},
                 .pollWindow = std::chrono::seconds(*pollValue)};
}

int run(Options opts) {
  // Declared first and so destroyed last, after the daemon object whose files all lie inside it.
  testing::TempDir tmp;
  testing::TreeBuilder tree(tmp.path() / "root");
  testing::buildAppliance(tree, testing::Board::N100);
  const fs::path config = tmp.path() / "etc/config.json";
  const fs::path state = tmp.path() / "var/original-power.json";
  const fs::path socket = tmp.path() / "run/zel-module.sock";
  const fs::path web = tmp.path() / "web";
  const fs::path log = tmp.path() / "log/zel-module.log";
  // Has to come before both the in-process Manager and the daemon, which are given this path.
  if (Error err = writeConfig(config)) {
    fmt::print(stderr, "zel-bench-status: write config: {}\n", err.message());
    return 1;
  }
  if (Error err = base::writeFileAtomic((web / "index.html").string(),
                                        "<!doctype html><title>zel</title>\n", 0644)) {
    fmt::print(stderr, "zel-bench-status: write web root: {}\n", err.message());
    return 1;
  }
  opts.load.socket = socket.string();

  fmt::print("zel-module status benchmark: N100 tree, {} s and at most {} requests per level\n\n",
             opts.load.duration.count(), opts.load.maxRequests);

  // In process, before the daemon runs, so nothing competes for the cores.
  double statusOverReads = 0;
  {
    appliance::Manager m;
    m.sys.Root = tree.root().string();
    m.ConfigPath = config.string();
    m.StatePath = state.string();
    m.Version = "bench";
    const std::vector<std::string> files = statusFiles(m);
    // Collects something from each measured call, so that the compiler cannot drop the work as
    // unused.
    size_t sink = 0;
    const double readUs = meanMicros([&] {
      for (const std::string& f : files) {
        sink += readPlain(f);
      }
    });
    // The same Manager is called again and again, so what it keeps between builds is reused, as in
    // a running daemon. The plain reads cover the longer list of a first build.
    const double statusUs = meanMicros([&] { sink += m.Status().Version.size(); });
    // Built once outside the measurement, so that the next figure holds the cost of the JSON
    // alone.
    const appliance::Status status = m.Status();
    const double marshalUs = meanMicros([&] { sink += base::json::marshal(status).size(); });
    fmt::print("in process, mean per call{}\n", sink == 0 ? " (nothing was read)" : "");
    fmt::print("  plain reads of the {} status files  {:>9.1f} us\n", files.size(), readUs);
    fmt::print("  Manager::Status()                    {:>9.1f} us  ({:.2f} x the plain reads)\n",
               statusUs, statusUs / readUs);
    statusOverReads = statusUs / readUs;
    fmt::print("  json::marshal of the status          {:>9.1f} us\n", marshalUs);

    // The history sampler's share: one sample every 2 s, 30 a minute. Fan control is off in
    // this configuration, so each sample reads the fans itself (the daemon with fan control on
    // takes the fan loop's last readings instead).
    const zel::bench::PerCall sample = zel::bench::perCall([&] { m.SampleHistory(); });
    fmt::print(
        "  Manager::SampleHistory()             {:>9.1f} us CPU  ({:.2f} ms a minute at 30)\n",
        sample.cpuMicros, sample.cpuMicros * 30 / 1000);
    // A full day recorded, as GET /api/history would answer after 24 hours.
    appliance::HistoryRecorder full;
    // One sample every 2 s makes 43200 for the day. The last is stamped 2 s before the time that
    // snapshot() is asked for below.
    for (int64_t t = 0; t < 24 * 3600; t += 2) {
      appliance::HistorySample day{.UnixSeconds = 1'700'000'000 + t, .CPUC = 50, .PackageW = 6};
      for (size_t slot = 0; slot < 5; ++slot) {
        day.DriveC[slot] = 40;
      }
      for (int fan = 1; fan <= 3; ++fan) {
        day.Fans.push_back(
            {.ID = fmt::format("it8613:it87.2608:fan{}", fan), .PWMPercent = 40, .RPM = 1500});
      }
      full.record(day);
    }
    std::string body;
    const double historyUs = meanMicros([&] {
      body = base::json::marshal(full.snapshot(1'700'000'000 + 24 * 3600));
      sink += body.size();
    });
    fmt::print("  a full day's history, snapshot + JSON {:>8.1f} us  ({} bytes)\n", historyUs,
               body.size());
    fmt::print("  history memory, fixed               {:>9.1f} KiB at most\n\n",
               static_cast<double>(appliance::kHistoryMaxBytes) / 1024);
    // Shows the figures so far before the long runs begin; stdout is fully buffered when it goes
    // to a file or a pipe.
    std::fflush(stdout);
  }

  testing::Daemon daemon(
      opts.binary,
      {"serve", "--config", config.string(), "--state", state.string(), "--socket", socket.string(),
       "--web-root", web.string(), "--log", log.string(), "--sys-root", tree.root().string()},
      tmp.path() / "daemon.out");
  // Waiting for either event means that a daemon that dies at start-up ends the wait at once
  // instead of after 60 s. Which of the two happened shows when the connection is opened.
  testing::eventually([&] { return isSocket(socket) || !daemon.running(); }, 60s);
  // A socket that accepts but whose daemon cannot answer fails at the first request below.
  auto probe = StatusConnection::open(socket.string());
  // Kept as the state before the load: its LastApply is compared with a second status at the end.
  auto before = probe ? fetchOutcome(*probe) : base::fail(probe.error());
  auto pid = probe ? probe->peerPid() : base::fail(probe.error());
  if (!before || !pid) {
    fmt::print(stderr, "zel-bench-status: the daemon does not answer: {}\n{}{}",
               (before ? pid.error() : before.error()).message(), daemon.output(), logTail(log));
    return 1;
  }
  if (!before->LastError.empty()) {
    fmt::print("note: the daemon reports last_error {}\n\n", base::quote(before->LastError));
  }

  fmt::print("GET /api/status, keep-alive, {} bytes per answer\n", before->BodyBytes);
  fmt::print("  {:>5} {:>9} {:>9} {:>8} {:>8} {:>7} {:>12}\n", "conns", "answers", "per s",
             "p50 ms", "p99 ms", "errors", "CPU ms/ans");
  std::vector<LevelResult> levels;
  for (int connections : kConnectionLevels) {
    const auto cpuBefore = zel::bench::processCPU(*pid);
    // `r` points into `levels` and is valid until the next emplace_back, so it is used only within
    // this pass.
    const LevelResult& r = levels.emplace_back(runLevel(opts.load, connections));
    const auto cpuAfter = zel::bench::processCPU(*pid);
    // For example, 1.2 s of CPU over 6000 answers is 0.2 ms each. The daemon's own loops are
    // included here, unlike in the poll figure below. Without both readings or without answers the
    // column shows 0.
    const double cpuMs =
        cpuBefore && cpuAfter && r.tally.answers > 0
            ? (*cpuAfter - *cpuBefore).ownSeconds * 1e3 / static_cast<double>(r.tally.answers)
            : 0;
    fmt::print("  {:>5} {:>9} {:>9.0f} {:>8.2f} {:>8.2f} {:>7} {:>12.3f}\n", r.connections,
               r.tally.answers, r.answersPerSecond(), r.percentileMs(0.50), r.percentileMs(0.99),
               r.tally.errors, cpuMs);
    if (r.tally.errors > 0) {
      fmt::print("        first error: {}\n", r.tally.firstError);
    }
    std::fflush(stdout);
  }

  // Polls one at a time, as pages make them: the daemon's CPU (every thread) over the window,
  // less what it spends in a window of the same length without polls (its own loops: re-apply,
  // samplers, the storage scan), per answer.
  int64_t polls = 0;
  double msPerPoll = 0;
  double idleMs = 0;
  double pollingMs = 0;
  std::string pollError;
  {
    // The window without polls comes first and lasts as long as the one with polls, so that one
    // can be subtracted from the other directly.
    const auto idleBefore = zel::bench::processCPU(*pid);
    std::this_thread::sleep_for(opts.pollWindow);
    const auto idleAfter = zel::bench::processCPU(*pid);
    // Opened only after the idle window, so that it has not sat unused for that long before its
    // first request.
    auto conn = StatusConnection::open(socket.string());
    const auto cpuBefore = zel::bench::processCPU(*pid);
    const auto start = Clock::now();
    auto next = start;
    while (conn && cpuBefore && Clock::now() - start < opts.pollWindow) {
      auto body = conn->get();
      if (!body) {
        pollError = body.error().message();
        break;
      }
      ++polls;
      // The schedule advances from its start and not from the end of each answer, so the time an
      // answer takes does not stretch the interval. After an answer slower than 100 ms,
      // sleep_until() returns at once until the polls have caught up.
      next += kPollInterval;
      std::this_thread::sleep_until(next);
    }
    const auto cpuAfter = zel::bench::processCPU(*pid);
    if (!conn || !cpuBefore || !cpuAfter || !idleBefore || !idleAfter) {
      pollError = !conn         ? conn.error().message()
                  : !cpuBefore  ? cpuBefore.error().message()
                  : !cpuAfter   ? cpuAfter.error().message()
                  : !idleBefore ? idleBefore.error().message()
                                : idleAfter.error().message();
    } else if (polls > 0) {
      idleMs = (*idleAfter - *idleBefore).ownSeconds * 1e3;
      pollingMs = (*cpuAfter - *cpuBefore).ownSeconds * 1e3;
      // For example, 300 ms with polls less 60 ms without, over 600 polls, is 0.4 ms an answer.
      msPerPoll = (pollingMs - idleMs) / static_cast<double>(polls);
    }
  }
  fmt::print(
      "\n{} s of polls every {} ms, one connection: {} answers; the daemon's CPU {:.1f} ms, "
      "{:.1f} ms in {} s without polls: {:.3f} ms an answer\n",
      opts.pollWindow.count(), kPollInterval.count(), polls, pollingMs, idleMs,
      opts.pollWindow.count(), msPerPoll);
  if (!pollError.empty()) {
    fmt::print("  polls failed: {}\n", pollError);
  }

  // A fresh connection: long levels may outlast the daemon's idle time-out on the first one.
  auto again = StatusConnection::open(socket.string());
  auto after = again ? fetchOutcome(*again) : base::fail(again.error());
  // Must be read before the SIGTERM, because the /proc entry goes away with the process. The mark
  // covers the daemon's whole life, so it includes all load levels.
  auto peakKiB = peakRssKiB(*pid);
  daemon.signal(SIGTERM);
  const std::optional<int> exitStatus = daemon.wait(30s);

  const double peakMiB = peakKiB ? static_cast<double>(*peakKiB) / 1024 : 0;
  fmt::print("\ndaemon\n");
  fmt::print("  peak RSS (VmHWM)         {}\n",
             peakKiB ? fmt::format("{:.1f} MiB", peakMiB) : peakKiB.error().message());
  // Each successful re-apply moves last_apply, so a moved stamp shows the loop ran under load.
  double loadSeconds = 0;
  // Three levels of 1 s add up to about 3 s, less than the 5 s period, and then an unmoved stamp
  // says nothing about the loop.
  for (const LevelResult& r : levels) {
    loadSeconds += r.seconds;
  }
  std::string reapplied = "yes, last_apply moved";
  if (!after) {
    reapplied = after.error().message();
  } else if (after->LastApply == before->LastApply) {
    reapplied = loadSeconds < kReapplySeconds ? "not seen: the load was shorter than its period"
                                              : "no, last_apply did not move";
  }
  fmt::print("  re-apply under load      {}\n", reapplied);
  fmt::print("  exit status on SIGTERM   {}\n",
             exitStatus ? std::to_string(*exitStatus) : std::string("still running after 30 s"));

  auto level = [&](int connections) -> const LevelResult& {
    // The result of find() is used without a check, so only levels from kConnectionLevels may be
    // asked for.
    return *std::ranges::find(levels, connections, &LevelResult::connections);
  };
  const LevelResult& at8 = level(8);
  const LevelResult& at64 = level(64);
  fmt::print("\ntargets\n");
  fmt::print("  status build <= {:.1f} x plain reads   {:>10.2f} x    {}\n",
             kMaxStatusOverPlainReads, statusOverReads,
             verdict(statusOverReads > 0 && statusOverReads <= kMaxStatusOverPlainReads));
  fmt::print("  daemon CPU <= {:.1f} ms per answer      {:>10.3f} ms   {}\n", kMaxDaemonMsPerAnswer,
             msPerPoll,
             verdict(polls > 0 && pollError.empty() && msPerPoll <= kMaxDaemonMsPerAnswer));
  fmt::print("  >= {:.0f} answers/s at 8 connections  {:>10.0f}      {}\n", kMinAnswersPerSecondAt8,
             at8.answersPerSecond(), verdict(at8.answersPerSecond() >= kMinAnswersPerSecondAt8));
  fmt::print("  p99 < {:.0f} ms at 8 connections       {:>10.2f} ms   {}\n", kMaxP99MsAt8,
             at8.percentileMs(0.99),
             verdict(at8.tally.answers > 0 && at8.percentileMs(0.99) < kMaxP99MsAt8));
  // Requiring an answer keeps a level that recorded nothing at all from passing for having no
  // errors.
  fmt::print("  no errors at 64 connections        {:>10}      {}\n", at64.tally.errors,
             verdict(at64.tally.answers > 0 && at64.tally.errors == 0));
  fmt::print("  peak RSS < {:.0f} MiB                  {:>10.1f} MiB  {}\n", kMaxPeakRssMiB,
             peakMiB, verdict(peakKiB && peakMiB < kMaxPeakRssMiB));

  std::fflush(stdout);
  // An empty optional also differs from 0, so a daemon still running after the wait fails the
  // benchmark just like one with another exit status.
  if (exitStatus != 0) {
    fmt::print(stderr, "zel-bench-status: the daemon did not exit 0 on SIGTERM\n{}{}",
               daemon.output(), logTail(log));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zel::bench::benchMain("zel-bench-status", argc, argv, parseOptions, run);
}
