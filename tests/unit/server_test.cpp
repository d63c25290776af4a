/*
 * Runs the appliance server inside the test process and talks to it over a Unix socket in a
 * temporary directory. The fixture builds a fake machine tree, a stored configuration and a web
 * root, then hands a Manager and a Server record to ListenAndServe on a second thread. Settings
 * are changed on the record before startServer, because the serving thread uses the same objects
 * from then on. Ordinary requests go through HttpClient; RawConnection carries the cases that
 * depend on exact bytes, timing or the way a connection ends. The result of ListenAndServe travels
 * back through a promise that can be fulfilled once, so a test starts the server at most once.
 */
#include "internal/appliance/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/appliance/status.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "tests/support/daemon.h"
#include "tests/support/fake_files.h"
#include "tests/support/http_client.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using testing::HttpClient;
using testing::HttpRequest;
using testing::HttpResponse;

// The complete header line, in the form HttpRequest takes its headers. Requests without it are
// treated as coming from an ordinary viewer.
constexpr std::string_view kAdmin = "X-Kova-Isadmin: true";
constexpr std::string_view kRootIndex = "<!doctype html><title>root index</title>";
// This text is written to each file planted outside the web root, so one substring check on a
// reply shows whether a path or link led out of it.
constexpr std::string_view kSecret = "outside the web root";
// Compared as a whole string, so a changed directive, order or space fails the header test. The
// second source of connect-src is the default that ConnectOriginIsASetting replaces.
constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; connect-src 'self' https://api.github.com; style-src 'self'; "
    "script-src 'self'; img-src 'self' data:; frame-ancestors 'self'; form-action 'self'; "
    "base-uri 'none'";
// 3 * 1024 * 1024 = 3145728 bytes. The body tests place a closing brace on this byte and on the
// one after it, so the constant has to agree with the server's limit exactly.
constexpr size_t kBodyLimit = size_t{3} * 1024 * 1024;

// Missing parent directories are made first, and create_directories throws if that fails. An
// existing file is truncated, which is how a test replaces the stored configuration with a broken
// document.
void writeText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// then fails instead of throwing.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The overload with an error code turns bad JSON into a test failure that prints the text. The
// value is null in that case, and a later at() on it throws.
boost::json::value parseJSON(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return value;
}

// Builds the whole expected error body, for example {"error":"EOF"} and a newline. It escapes
// through the same marshal function as other expected bodies here; the literal bytes are pinned
// once, in JSONAnswersAreCompactEscapedAndEndWithANewline.
std::string errorBody(std::string_view message) {
  return base::json::marshal(std::map<std::string, std::string>{{"error", std::string(message)}}) +
         "\n";
}

// A client that writes raw bytes, for what a well-behaved HTTP client never sends.
class RawConnection {
 public:
  // Connects at once, and a failure shows only in connected(). The path has to fit into sun_path
  // together with a closing zero byte, which on Linux means at most 107 characters.
  explicit RawConnection(const std::string& socketPath)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is copied without its terminator; the rest of the zero-initialised structure
    // supplies it.
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    connected_ =
        fd_ && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // True means that the kernel completed the connect. For a Unix stream socket that happens as
  // soon as the connection is queued, so the server need not have accepted it yet.
  [[nodiscard]] bool connected() const { return connected_; }

  // The errno of the first send or receive that failed (EPIPE, ECONNRESET); 0 if none did.
  [[nodiscard]] int error() const { return error_; }

  // False once the server has closed its end.
  bool send(std::string_view data) {
    // A stream socket may take only part of the data, so the loop drops what was written from the
    // front and goes on with the rest. Empty data counts as sent.
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE. Without it SIGPIPE
      // would end the whole test process.
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        noteError(n);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Whether something (or the end) arrives within `limit`, without reading it.
  bool waitReadable(Clock::duration limit) {
    // poll also reports a hang-up, so a closed connection counts as readable. A limit of zero
    // looks at the present state and returns at once.
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1,
                  static_cast<int>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())) > 0;
  }

  // Reads what arrives within `limit`; true when the server closed the connection.
  bool readUntilClosed(Clock::duration limit, std::string* received = nullptr) {
    // The deadline is fixed once for the whole call, so data that keeps trickling in cannot extend
    // the wait.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Tested before poll, because a negative timeout would make poll wait without limit. The
      // remainder is cut to whole milliseconds, so less than one millisecond counts as expired.
      if (left <= 0ms) {
        return false;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides whether
      // to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      // Zero is an orderly end and a negative result an error such as ECONNRESET. Both return
      // true; a caller that must tell a clean end from a reset checks error() afterwards.
      if (n <= 0) {
        noteError(n);
        return true;
      }
      // The caller gets the bytes read by this call. Whatever an earlier readResponse took off the
      // socket beyond its own response stays in pending_.
      if (received != nullptr) {
        received->append(buffer, static_cast<size_t>(n));
      }
    }
  }

  // One whole response (its header and a Content-Length body); empty if none came in time.
  std::string readResponse(Clock::duration limit = 60s) {
    // Buffered bytes are tried before the socket, so the second of two answers that arrived
    // together is returned without another read. An incomplete response stays in pending_ and the
    // result is an empty string.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (std::optional<std::string> response = takeResponse()) {
        return *response;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      // The wait is cut into slices of 100 ms so that the deadline is looked at regularly even
      // when nothing arrives.
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        noteError(n);
        break;
      }
      pending_.append(buffer, static_cast<size_t>(n));
    }
    // One more try after the loop, for a last piece that completed the response just as the
    // deadline passed.
    return takeResponse().value_or("");
  }

 private:
  // Has to run directly after the failing call, before anything else can change errno. A result of
  // zero is an ordinary end and is not recorded, and a later error does not replace the first.
  void noteError(ssize_t result) {
    if (result < 0 && error_ == 0) {
      error_ = errno;
    }
  }

  // Cuts one response off the front of pending_, or leaves the buffer untouched while the header
  // or body is incomplete. The bytes after it belong to the next response on the same connection.
  std::optional<std::string> takeResponse() {
    const size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) {
      return std::nullopt;
    }
    size_t length = 0;
    const std::string head = pending_.substr(0, end);
    // The match is case-sensitive, and the name with its colon and space is 16 characters long, so
    // the number starts at at + 16. stoul stops at the carriage return. Without the field the body
    // counts as empty.
    if (const size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    // With the blank line found at offset 100 and a body of 4 bytes, the response takes 100 + 4 +
    // 4 = 108 bytes; the first 4 are the two line ends that close the header.
    if (pending_.size() < end + 4 + length) {
      return std::nullopt;
    }
    std::string response = pending_.substr(0, end + 4 + length);
    pending_.erase(0, end + 4 + length);
    return response;
  }

  // Closed by its owner's destructor, so leaving a block that holds a RawConnection ends that
  // connection.
  base::UniqueFd fd_;
  bool connected_ = false;
  int error_ = 0;
  // Bytes received but not yet returned by readResponse. It may hold part of a response or the
  // start of the following one.
  std::string pending_;
};

// The status code of a raw response ("HTTP/1.1 404 Not Found..." gives 404); 0 if none.
long statusOf(std::string_view response) {
  // The version and its space take 9 characters and the code 3, hence the minimum of 12. The check
  // comes first because substr and stol would throw on shorter or foreign text.
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) {
    return 0;
  }
  return std::stol(std::string(response.substr(9, 3)));
}

// Returns everything after the first blank line without looking at Content-Length, so it expects a
// response already cut to size by readResponse.
std::string bodyOf(std::string_view response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? "" : std::string(response.substr(end + 4));
}

// The names in `dir`, "." and ".." left out.
std::set<std::string> entriesOf(const fs::path& dir) {
  // A set makes the comparison independent of the order in which the directory lists its entries.
  // The iterator throws if the directory is missing, so comparing with an empty set also shows
  // that the directory exists.
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Each test gets its own directory, manager and server record, and nothing is served until it
// calls startServer. Tests of a failing set-up call ListenAndServe directly, since it returns on
// the calling thread in that case.
class ServerTest : public ::testing::Test {
 protected:
  // The manager's system root points at the fake N100 tree, and both of its state files lie in the
  // temporary directory. Loading the configuration here creates the file with its defaults, which
  // later tests compare against or change.
  void SetUp() override {
    testing::buildAppliance(tree, testing::Board::N100);
    m.sys.Root = tree.root().string();
    m.ConfigPath = (tmp.path() / "etc/zel-module/config.json").string();
    m.StatePath = (tmp.path() / "var/lib/zel-module/original-state.json").string();
    m.Version = "0.10.19";
    auto cfg = m.LoadOrCreateConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();

    // A small site with one file per content type under test, a directory with an index page, and
    // one without an index that has to answer 404.
    writeText(webRoot / "index.html", kRootIndex);
    writeText(webRoot / "style.css", "body{}");
    writeText(webRoot / "app.js", "console.log(1)");
    writeText(webRoot / "sub/index.html", "sub index");
    writeText(webRoot / "sub/page.txt", "page");
    fs::create_directories(webRoot / "empty-dir");
    // Relative link targets are resolved from the link's own directory: this one stays inside the
    // web root, while the ones that begin with two dots leave it.
    fs::create_symlink("app.js", webRoot / "link-inside.js");
    writeText(tmp.path() / "secret.txt", kSecret);
    fs::create_symlink("../secret.txt", webRoot / "link-outside");
    writeText(tmp.path() / "outside-dir/index.html", kSecret);
    fs::create_symlink("../outside-dir", webRoot / "dir-link-outside");
    // Shares the web root's name as a prefix: a plain string comparison would let it in.
    writeText(tmp.path() / "web-private/secret.txt", kSecret);
    fs::create_symlink("../web-private/secret.txt", webRoot / "link-to-sibling");
    // Opening a FIFO for reading normally blocks until a writer appears. The one here has no
    // writer, so a request for it has to be answered without such a wait.
    ASSERT_EQ(::mkfifo((webRoot / "fifo").c_str(), 0644), 0);

    // The remaining settings keep their initial values, and ListenAndServe fills in the defaults.
    // A test that needs another value assigns it before startServer.
    server = Server{.manager = &m, .Socket = socketPath, .WebRoot = webRoot.string()};
  }

  // A test that stopped the server itself has joined the thread and taken the result out of the
  // future, which can be taken once. The joinable check keeps this from doing either again.
  void TearDown() override {
    if (serving.joinable()) {
      static_cast<void>(stopServer());
    }
  }

  // Returns once a request has been answered, so tests can connect without retries. The thread
  // hands its stop token to ListenAndServe, and that is how stopServer later reaches it.
  void startServer() {
    serving = std::jthread([this](std::stop_token stop) {
      outcome.set_value(ListenAndServe(server, std::move(stop)));
    });
    // Serving has begun once a request is answered; the socket's set-up is done by then.
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      // A wait of zero only looks whether ListenAndServe has returned. A failed set-up is then
      // reported at once with its message instead of after the 30 seconds.
      if (ended.wait_for(0s) == std::future_status::ready) {
        FAIL() << "server ended: " << ended.get().message();
      }
      // A new client for each try, so the fixture's own client stays unused until the test sends
      // something. An unknown path answered with 404 shows that routing works, not merely that the
      // socket exists.
      HttpClient probe(socketPath);
      if (auto r = probe.get("/zel-test-readiness"); r && r->status == 404) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "server did not start serving";
  }

  // The order matters: the stop request makes ListenAndServe return, the join waits for the thread
  // to end, and the result is ready by then.
  Error stopServer() {
    serving.request_stop();
    serving.join();
    return ended.get();
  }

  // A request that gets no answer is recorded as a failure but does not end the test. The caller
  // goes on with an empty response, so its own checks fail as well.
  HttpResponse send(const HttpRequest& request) {
    auto response = client.send(request);
    EXPECT_TRUE(response) << response.error().message();
    return response.value_or(HttpResponse{});
  }

  HttpResponse get(std::string path) { return send({.path = std::move(path)}); }

  HttpResponse postAsAdmin(std::string path, std::string body) {
    return send({.method = "POST",
                 .path = std::move(path),
                 .headers = {std::string(kAdmin)},
                 .body = std::move(body)});
  }

  // Loads the file again through the manager, so a test sees what was stored and not merely what
  // an answer claimed.
  Config storedConfig() {
    auto cfg = m.LoadConfig();
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg.value_or(Config{});
  }

  // The order of these members matters. The paths and the tree are built from tmp, the future from
  // the promise and the client from the socket path, so each has to follow what it is built from.
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path() / "root"};
  fs::path webRoot = tmp.path() / "web";
  std::string socketPath = (tmp.path() / "run/zel-module/api.sock").string();
  Manager m;
  Server server;
  std::promise<Error> outcome;
  std::future<Error> ended = outcome.get_future();
  // Declared after the manager, the server record and the promise, because members are destroyed
  // in reverse order. The thread is therefore joined before anything it uses goes away.
  std::jthread serving;
  HttpClient client{socketPath};
};

// ---- Socket set-up ----

TEST_F(ServerTest, RefusesToStartWithoutManagerOrSocket) {
  Server noManager{.Socket = socketPath};
  // The empty stop token can never ask for a stop, so the direct call comes back only because the
  // set-up fails.
  EXPECT_EQ(ListenAndServe(noManager, {}).message(), "manager is required");
  Server noSocket{.manager = &m};
  EXPECT_EQ(ListenAndServe(noSocket, {}).message(), "socket path is required");
}

TEST_F(ServerTest, RefusesToRemoveWhatIsNotASocket) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"regular file", [](const fs::path& p) { writeText(p, "keep me"); }},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"fifo",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       }},
  };
  for (const Case& c : cases) {
    // Each kind of entry is made under its own name in one shared directory, so the listing at the
    // end shows both that the three survived and that nothing was added.
    const fs::path path = tmp.path() / "occupied" / c.name;
    c.make(path);
    server.Socket = path.string();
    EXPECT_EQ(ListenAndServe(server, {}).message(),
              "refusing to remove non-socket path " + path.string())
        << c.name;
    // symlink_status looks at the entry itself. Together with the content check below it shows
    // that the refusal came before any removal.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.name;
  }
  EXPECT_EQ(readText(tmp.path() / "occupied/regular file"), "keep me");
  // Nothing was created beside them.
  EXPECT_EQ(entriesOf(tmp.path() / "occupied"),
            (std::set<std::string>{"regular file", "directory", "fifo"}));
}

TEST_F(ServerTest, ReportsASocketDirectoryThatCannotBeMade) {
  writeText(tmp.path() / "blocker", "a file where a directory should be");
  server.Socket = (tmp.path() / "blocker/run/api.sock").string();
  // The expected message is produced by running the same mkdirAll on the same path, so the test
  // does not fix the system's wording. An Error is true when it holds a failure, hence the
  // ASSERT_TRUE.
  const Error want = base::mkdirAll((tmp.path() / "blocker/run").string(), 0755);
  ASSERT_TRUE(want);
  EXPECT_EQ(ListenAndServe(server, {}).message(), want.message());
}

TEST_F(ServerTest, UnknownGroupStopsTheSetUpAndRemovesTheSocket) {
  // The group lookup fails after the socket's directory has been made. What has to be undone is
  // everything placed in that directory, while the directory itself remains and is listed empty
  // below.
  server.SocketGroup = "zel-no-such-group";
  EXPECT_EQ(ListenAndServe(server, {}).message(),
            "lookup socket group zel-no-such-group: group: unknown group zel-no-such-group");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  // Nor is the private directory it was bound in left behind.
  EXPECT_EQ(entriesOf(fs::path(socketPath).parent_path()), std::set<std::string>{});
}

TEST_F(ServerTest, SocketBelongsToTheGatewayGroupWithMode0660) {
  startServer();
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask removes the file type and keeps the permission bits with setuid, setgid and sticky,
  // so an unexpected special bit would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0660);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const group* wwwData = ::getgrnam("www-data");
  ASSERT_NE(wwwData, nullptr) << "the www-data group is missing on this system";
  EXPECT_EQ(st.st_gid, wwwData->gr_gid);

  // The umask can only be read by setting it, so it is set to zero and put back at once. With a
  // mask of 022 the directory is expected to have 0755, and with 077 it is 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat(fs::path(socketPath).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
  // The private directory the socket was bound in is gone.
  EXPECT_EQ(entriesOf(fs::path(socketPath).parent_path()), std::set<std::string>{"api.sock"});
}

// Bound with the umask's permissions and only then narrowed, the socket would be open to all
// for a moment. It is bound in a private directory, given its group and mode there, and
// arrives at its final path by a rename, after which its attributes never change.
TEST_F(ServerTest, SocketIsNeverReachableWithMoreThan0660EvenWithUmaskZero) {
  // The directory has to exist before the server starts, because inotify can only watch an
  // existing one. The queue then holds what happens in it during the whole set-up.
  const fs::path dir = fs::path(socketPath).parent_path();
  fs::create_directories(dir);
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // another event.
  base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), dir.c_str(),
                                IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE),
            0);
  // With a umask of zero nothing is masked from newly created files, so a socket made directly at
  // its final path would briefly be open to everyone. The umask belongs to the process, so it is
  // set before the serving thread starts and restored after the set-up is done.
  const mode_t saved = ::umask(0);
  startServer();
  ::umask(saved);

  struct stat st {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660);
  const group* wwwData = ::getgrnam("www-data");
  ASSERT_NE(wwwData, nullptr) << "the www-data group is missing on this system";
  EXPECT_EQ(st.st_gid, wwwData->gr_gid);

  std::vector<std::string> socketEvents;
  std::string privateDir;
  bool privateDirRemoved = false;
  // Aligned for inotify_event, since the bytes are read through a pointer to that structure.
  alignas(inotify_event) char buffer[16 * 1024];
  ssize_t n = 0;
  // One read returns several whole events, and the inner loop walks through them. The outer loop
  // stops at the error that reports an empty queue.
  while ((n = ::read(watch.get(), buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // The name field is padded with zero bytes and may be absent, so len is tested first and the
      // conversion to a string stops at the first zero.
      const std::string name = event->len > 0 ? event->name : "";
      if (name == "api.sock") {
        // An event on the final name is recorded whatever its kind. A creation in place or a later
        // change of mode would add an entry and break the comparison with the single rename.
        socketEvents.emplace_back((event->mask & IN_CREATE)     ? "create"
                                  : (event->mask & IN_ATTRIB)   ? "attrib"
                                  : (event->mask & IN_MOVED_TO) ? "moved to"
                                                                : "delete");
      } else if ((event->mask & IN_ISDIR) && (event->mask & IN_CREATE)) {
        // The name is kept so that the later deletion can be matched to this same directory, and
        // its prefix checked afterwards.
        privateDir = name;
      } else if ((event->mask & IN_ISDIR) && (event->mask & IN_DELETE) && name == privateDir) {
        privateDirRemoved = true;
      }
      // Events vary in length: the fixed part is followed by len bytes of padded name. With a
      // fixed part of 16 bytes and a len of 16 the next event starts 32 bytes on.
      at += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_EQ(socketEvents, std::vector<std::string>{"moved to"});
  EXPECT_THAT(privateDir, ::testing::StartsWith(".api.sock."));
  EXPECT_TRUE(privateDirRemoved);
  EXPECT_EQ(entriesOf(dir), std::set<std::string>{"api.sock"});
}

// A link at the socket's path is not a stale socket, whatever it leads to: the set-up stops, the
// link stays as it was, and nothing is done to its target.
TEST_F(ServerTest, ALinkAtTheSocketPathIsRefusedAndLeftAlone) {
  const fs::path dir = fs::path(socketPath).parent_path();
  fs::create_directories(dir);
  const fs::path file = tmp.path() / "precious";
  writeText(file, "keep me");
  // Mode 0600 differs from the socket's 0660, so a change of mode that followed the link to this
  // file would show in the comparison.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const fs::path otherSocket = tmp.path() / "other.sock";
  {
    // Bound and then abandoned: a stale socket, but not at the socket's path.
    base::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, otherSocket.c_str(), otherSocket.native().size());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  const fs::path nowhere = tmp.path() / "nowhere";

  // The three targets are a regular file, a stale socket that would be replaced if it lay at the
  // path itself, and a name that does not exist.
  for (const fs::path& target : {file, otherSocket, nowhere}) {
    struct stat before {};
    // lstat records the state before the attempt. For the missing target it fails, and the same
    // failure is expected afterwards, so nothing may be created through the link.
    const bool exists = ::lstat(target.c_str(), &before) == 0;
    fs::create_symlink(target, socketPath);

    EXPECT_EQ(ListenAndServe(server, {}).message(),
              "refusing to remove non-socket path " + socketPath)
        << target;
    EXPECT_TRUE(fs::is_symlink(socketPath)) << target;
    EXPECT_EQ(fs::read_symlink(socketPath), target);
    EXPECT_EQ(entriesOf(dir), std::set<std::string>{"api.sock"}) << target;
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after) == 0, exists) << target;
    if (exists) {
      // An unchanged inode number shows that the target was not deleted and made again; mode and
      // owner show that it was not adjusted through the link.
      EXPECT_EQ(after.st_ino, before.st_ino) << target;
      EXPECT_EQ(after.st_mode, before.st_mode) << target;
      EXPECT_EQ(after.st_uid, before.st_uid) << target;
      EXPECT_EQ(after.st_gid, before.st_gid) << target;
    }
    // The link is taken away for the next round, since create_symlink throws when the path is
    // occupied.
    fs::remove(socketPath);
  }
  EXPECT_EQ(readText(file), "keep me");
  EXPECT_TRUE(fs::is_socket(otherSocket));
}

TEST_F(ServerTest, ReplacesAStaleSocket) {
  fs::create_directories(fs::path(socketPath).parent_path());
  {
    // Bound and then abandoned, as a crashed earlier run leaves it.
    base::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Closing a bound Unix socket leaves its file behind. A bind to such a path fails with
  // EADDRINUSE, so the server has to deal with the leftover before it can serve here.
  ASSERT_TRUE(fs::is_socket(socketPath));
  startServer();
  EXPECT_EQ(get("/style.css").status, 200);
}

TEST_F(ServerTest, StopEndsServingAndRemovesTheSocket) {
  startServer();
  const Error err = stopServer();
  // base::is checks for the particular error value and the next line for its text, so an orderly
  // stop can be told apart from a failure.
  EXPECT_TRUE(base::is(err, errServerStopped));
  EXPECT_EQ(err.message(), "server stopped");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  // With the socket file gone a new client has nothing to connect to, so the request fails instead
  // of waiting.
  EXPECT_FALSE(HttpClient(socketPath).get("/"));
  EXPECT_EQ(entriesOf(fs::path(socketPath).parent_path()), std::set<std::string>{});
  // The defaults were filled in the record itself.
  EXPECT_EQ(server.BasePath, "/app/zel-module");
  // These values can be read without locking because stopServer has joined the serving thread. The
  // time-out tests further down shorten the two limits checked here.
  EXPECT_EQ(server.SocketGroup, "www-data");
  EXPECT_NE(server.Logger, nullptr);
  EXPECT_EQ(server.ReadHeaderTimeout, 5s);
  EXPECT_EQ(server.IdleTimeout, 30s);
}

// ---- Pipeline: headers, prefix, routing ----

TEST_F(ServerTest, EveryKindOfAnswerCarriesTheSecurityHeaders) {
  startServer();
  // The list spans the ways an answer is made: JSON, 405, 403, a 400 for an empty body, files,
  // 404, a redirect and HEAD. Headers added in only one of these paths would be missing in
  // another.
  const HttpRequest requests[] = {
      {.path = "/api/status"},
      {.method = "POST", .path = "/api/status", .body = ""},
      {.method = "POST", .path = "/api/apply", .body = ""},
      {.method = "POST", .path = "/api/config/gpio", .headers = {std::string(kAdmin)}, .body = ""},
      {.path = "/api/debug/report"},
      {.path = "/app/zel-module/"},
      {.path = "/style.css"},
      {.path = "/missing.js"},
      {.path = "/sub"},
      {.method = "HEAD", .path = "/style.css"},
  };
  for (const HttpRequest& request : requests) {
    const HttpResponse r = send(request);
    const std::string what =
        request.method + " " + request.path + " -> " + std::to_string(r.status);
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN") << what;
    EXPECT_EQ(r.header("Content-Security-Policy"), kSecurityPolicy) << what;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << what;
  }
}

TEST_F(ServerTest, ConnectOriginIsASetting) {
  // Set before the start. The expected text includes both semicolons around the directive, which
  // shows that the value replaces the default source and is not added to it.
  server.ConnectOrigin = "https://api.example.org";
  startServer();
  EXPECT_THAT(get("/api/status").header("Content-Security-Policy").value_or(""),
              HasSubstr("; connect-src 'self' https://api.example.org; "));
}

TEST_F(ServerTest, JSONAnswersAreCompactEscapedAndEndWithANewline) {
  startServer();
  const HttpResponse r = postAsAdmin("/api/config/global", R"({"<a&b>":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            "{\"error\":\"配置格式错误: json: unknown field \\\"\\u003ca\\u0026b\\u003e\\\"\"}\n");

  const HttpResponse status = get("/api/status");
  EXPECT_EQ(status.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_FALSE(status.body.empty());
  // The first newline is also the last byte, which shows in one comparison that the JSON is on a
  // single line and that it ends with a newline.
  EXPECT_EQ(status.body.find('\n'), status.body.size() - 1);
  EXPECT_EQ(status.body, base::json::marshal(m.Status()) + "\n");
}

TEST_F(ServerTest, BasePathIsCutBeforeExactRouting) {
  startServer();
  const std::string status = get("/api/status").body;
  // Makes sure the reference body is a real status before the cases below are compared with it.
  // Otherwise two equal error pages could pass.
  ASSERT_THAT(status, HasSubstr("\"version\":\"0.10.19\""));
  struct Case {
    std::string path;
    long status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"/app/zel-module", 200, std::string(kRootIndex)},
      {"/app/zel-module/", 200, std::string(kRootIndex)},
      {"/app/zel-module/api/status", 200, status},
      {"/app/zel-module/api/status?fields=all", 200, status},
      {"/app/zel%2Dmodule/api/status", 200, status},  // the decoded path is what counts
      {"/api/status/", 404, ""},
      {"/app/zel-module/api/status/", 404, ""},
      {"/app/zel-module/app/zel-module/api/status", 404, ""},  // cut once only
      {"/app/zel-modulex", 404, ""},
      {"/APP/zel-module/api/status", 404, ""},
      {"/api//status", 404, ""},
      {"/app/zel-module/sub/page.txt", 200, "page"},
  };
  for (const Case& c : cases) {
    const HttpResponse r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // Behind the prefix the relative redirect still lands inside it.
  const HttpResponse redirect = get("/app/zel-module/sub");
  EXPECT_EQ(redirect.status, 301);
  // Resolved against /app/zel-module/sub this gives /app/zel-module/sub/. An absolute /sub/ would
  // lose the prefix that the browser sees.
  EXPECT_EQ(redirect.header("Location"), "sub/");
}

// RFC 7230 section 5.3.2: an HTTP/1.1 server must accept the absolute form of the target; it
// is routed by its path and query exactly like the origin form.
TEST_F(ServerTest, AbsoluteFormTargetsAreRoutedByTheirPath) {
  startServer();
  const std::string status = get("/api/status").body;
  ASSERT_THAT(status, HasSubstr("\"version\":\"0.10.19\""));
  const std::string index(kRootIndex);
  struct Case {
    std::string target;
    long status;
    std::string body;  // empty: not compared
  } cases[] = {
      {"/api/status", 200, status},
      {"http://localhost/api/status", 200, status},
      {"http://localhost:8080/api/status", 200, status},
      {"http://localhost/api/status?fields=all", 200, status},
      {"http://localhost:8080/api/status?fields=all", 200, status},
      {"http://127.0.0.1/api/status", 200, status},
      {"http://[::1]:8080/api/status", 200, status},
      {"http://localhost:/api/status", 200, status},  // an empty port is allowed
      {"HTTP://Example.ORG/api/status", 200, status},
      {"https://example.org/api/status", 200, status},
      {"http://localhost/app/zel-module/api/status", 200, status},
      {"http://localhost:8080/app/zel-module/api/status?fields=all", 200, status},
      {"http://localhost/app/zel%2Dmodule/api/status", 200, status},
      {"http://localhost/app/zel-module", 200, index},
      {"http://localhost/app/zel-module/", 200, index},
      {"http://localhost", 200, index},  // an empty path is "/"
      {"http://localhost?tab=2", 200, index},
      {"http://localhost/sub/page.txt", 200, "page"},
      {"http://localhost/api/status/", 404, ""},
      {"http://localhost/app/zel-module/app/zel-module/api/status", 404, ""},
      {"http://localhost/%2e%2e/secret.txt", 404, ""},
      // Refused as an origin-form target that is not a path is.
      {"http://", 400, ""},
      {"http:/x", 400, ""},
      {"http:", 400, ""},
      {"http:///api/status", 400, ""},  // no host
      {"http://:8080/api/status", 400, ""},
      {"http:api/status", 400, ""},
      {"http//localhost/api/status", 400, ""},
      {"localhost/api/status", 400, ""},
      {"ftp://localhost/api/status", 400, ""},
      {"://localhost/api/status", 400, ""},
      {"http://user@localhost/api/status", 400, ""},
      {"http://localhost:port/api/status", 400, ""},
      {"http://[::1/api/status", 400, ""},
      {"http://[]/api/status", 400, ""},
      {"http://[::1]x/api/status", 400, ""},
      {"http://local%zzhost/api/status", 400, ""},
      {"http://localhost/bad%zzescape", 400, ""},
  };
  for (const Case& c : cases) {
    // The target is written into the request line byte for byte over a raw connection. Each case
    // has its own, because the requests ask for the connection to be closed.
    RawConnection raw(socketPath);
    ASSERT_TRUE(raw.connected());
    raw.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = raw.readResponse();
    EXPECT_EQ(statusOf(reply), c.status) << c.target;
    // The body is compared only when the status was right, so one wrong route gives one failure
    // and not two.
    if (!c.body.empty() && statusOf(reply) == c.status) {
      EXPECT_EQ(bodyOf(reply), c.body) << c.target;
    }
    EXPECT_THAT(reply, ::testing::Not(HasSubstr(kSecret))) << c.target;
  }
  // The redirect's relative location is the same as for the origin form.
  RawConnection raw(socketPath);
  // The query has to survive the redirect: sub?tab=2 leads to sub/?tab=2, with neither scheme nor
  // host in the location.
  raw.send("GET http://localhost/app/zel-module/sub?tab=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string reply = raw.readResponse();
  EXPECT_EQ(statusOf(reply), 301);
  EXPECT_THAT(reply, HasSubstr("\r\nLocation: sub/?tab=2\r\n"));
}

TEST_F(ServerTest, AdministratorIsWhomTheGatewaySaysInItsFirstHeader) {
  startServer();
  // By these cases true, yes and 1 count, with case and surrounding spaces ignored, and on is
  // refused. Of two headers the first decides: no followed by true is not an administrator.
  struct Case {
    std::vector<std::string> headers;
    bool admin;
  } cases[] = {
      {{"X-Kova-Isadmin: true"}, true},
      {{"X-Kova-Isadmin:   TRUE  "}, true},
      {{"x-kova-isadmin: Yes"}, true},
      {{"X-KOVA-ISADMIN: 1"}, true},
      {{"X-Kova-Isadmin: true", "X-Kova-Isadmin: no"}, true},
      {{"X-Kova-Isadmin: no", "X-Kova-Isadmin: true"}, false},
      {{"X-Kova-Isadmin: on"}, false},
      {{"X-Kova-Isadmin: 2"}, false},
      {{"X-Kova-Isadmin: truee"}, false},
      {{"X-Kova-Isadmin;"}, false},  // present and empty
      {{"X-Kova-Admin: true"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // An empty body tells the two apart: refused (403) or decoded ("EOF", 400).
    const HttpResponse r =
        send({.method = "POST", .path = "/api/config/global", .headers = c.headers, .body = ""});
    EXPECT_EQ(r.status, c.admin ? 400 : 403) << ::testing::PrintToString(c.headers);
  }
}

// ---- Endpoints ----

TEST_F(ServerTest, EndpointsRefuseWrongMethodsOutsidersAndBadBodies) {
  startServer();
  // The limits in the expected message come from the detected profile, so the test follows a
  // change in the N100 figures. The 99 W sent in the matching case has to lie above the profile's
  // maximum.
  const Profile n100 = DetectProfile(testing::kModelN100).value();
  const std::string pl1Refused =
      fmt::format("PL1 must be between {}W and {}W for {}", n100.MinPL1, n100.MaxPL1, n100.Display);
  // The prefix of the messages for configuration bodies that do not decode. A value that decodes
  // but is out of range is answered without it.
  const std::string badConfig = "配置格式错误: ";
  // The table fixes the order of the checks: method, then caller, then body. A GET by an outsider
  // gives 405, and a broken body from an outsider gives 403 and not 400. A body of nullopt sends
  // none, while an empty string sends an empty one.
  struct Case {
    std::string method;
    std::string path;
    bool admin;
    std::optional<std::string> body;
    long status;
    std::string error;
  } cases[] = {
      {"POST", "/api/status", true, "", 405, "method not allowed"},
      {"PUT", "/api/status", false, "", 405, "method not allowed"},
      {"GET", "/api/apply", true, std::nullopt, 405, "method not allowed"},
      {"GET", "/api/restore", true, std::nullopt, 405, "method not allowed"},
      {"GET", "/api/config", true, std::nullopt, 405, "method not allowed"},
      {"post", "/api/apply", true, "", 405, "method not allowed"},
      // The method is checked before the caller.
      {"GET", "/api/config/global", false, std::nullopt, 405, "method not allowed"},
      {"GET", "/api/config/fan", false, std::nullopt, 405, "method not allowed"},
      {"DELETE", "/api/config/gpio", false, std::nullopt, 405, "method not allowed"},
      {"POST", "/api/config", false, "{}", 403, "仅管理员可以修改功耗、风扇与按键配置"},
      // The body of an outsider is not even read.
      {"POST", "/api/config/global", false, "{not json", 403, "仅管理员可以修改模块配置"},
      {"POST", "/api/config/fan", false, "{not json", 403, "仅管理员可以修改模块配置"},
      {"POST", "/api/config/gpio", false, "{not json", 403, "仅管理员可以修改模块配置"},
      {"POST", "/api/apply", false, "", 403, "仅管理员可以应用功耗、风扇与按键配置"},
      {"POST", "/api/restore", false, "", 403, "仅管理员可以恢复原始功耗与风扇配置"},
      {"GET", "/api/storage/smart-check", true, std::nullopt, 405, "method not allowed"},
      {"GET", "/api/gpio/scripts/test", false, std::nullopt, 405, "method not allowed"},
      {"POST", "/api/storage/smart-check", false, "", 403, "仅管理员可以检查硬盘 SMART"},
      {"POST", "/api/gpio/scripts/test", false, "{not json", 403, "仅管理员可以测试按键脚本"},
      {"POST", "/api/gpio/scripts/test", true, "", 400, "请求格式错误: EOF"},
      {"POST", "/api/gpio/scripts/test", true, R"({"id":"hello","stage":"x"})", 400,
       R"(请求格式错误: json: unknown field "stage")"},
      {"POST", "/api/gpio/scripts/test", true, "{}", 400, "请求格式错误: 缺少脚本 id"},
      {"POST", "/api/gpio/scripts/test", true, R"({"id":"nope"})", 400, R"(未找到脚本 "nope")"},
      {"POST", "/api/config/gpio", true, "", 400, badConfig + "EOF"},
      {"POST", "/api/config", true, "  \n", 400, badConfig + "EOF"},
      {"POST", "/api/config/fan", true, R"({"enabled":true)", 400, badConfig + "unexpected EOF"},
      {"POST", "/api/config/global", true, R"({"enabled":true,"extra":1})", 400,
       badConfig + R"(json: unknown field "extra")"},
      {"POST", "/api/config/global", true, R"({"enabled":true,"fan":{}})", 400,
       badConfig + R"(json: unknown field "fan")"},
      {"POST", "/api/config", true, R"({"fan":{"enabled":true,"bogus":1}})", 400,
       badConfig + R"(json: unknown field "bogus")"},
      {"POST", "/api/config/gpio", true, R"({"buttons":[{"id":"copy","actions":{"hold":""}}]})",
       400, badConfig + R"(json: unknown field "hold")"},
      {"POST", "/api/config/global", true,
       R"({"enabled":true,"pl1_w":99,"pl2_w":25,"reapply_seconds":30})", 400, pl1Refused},
      // A whole document is not merged with the stored one: what is left out arrives as zero.
      {"POST", "/api/config", true, R"({"pl1_w":8})", 400,
       "reapply_seconds must be between 5 and 300"},
  };
  for (const Case& c : cases) {
    HttpRequest request{.method = c.method, .path = c.path, .body = c.body};
    if (c.admin) {
      request.headers.emplace_back(kAdmin);
    }
    const HttpResponse r = send(request);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.value_or("");
    EXPECT_EQ(r.body, errorBody(c.error)) << c.method << " " << c.path;
  }
  // HEAD is not GET; its answer has no body to compare.
  EXPECT_EQ(send({.method = "HEAD", .path = "/api/status"}).status, 405);
  // None of the refused changes reached the file.
  EXPECT_EQ(storedConfig().PL1W, n100.DefaultPL1);
}

TEST_F(ServerTest, ChangesMustComeFromThisSiteAsJSON) {
  startServer();
  // A valid document that would store a script, so an accepted request leaves a trace in the
  // configuration. The form variant below inserts an equals sign after 20 characters, which falls
  // inside the second key and turns enabled into enable=d.
  const std::string gpio =
      R"({"version":1,"enabled":true,"scripts":[{"id":"x","name":"x","body":"echo planted\n"}],)"
      R"("buttons":[{"id":"copy","actions":{"short":"none","hold_3s":"script:x",)"
      R"("hold_9s":"none","hold_15s":"none"}},{"id":"network","actions":{"short":"none",)"
      R"("hold_3s":"none","hold_9s":"none","hold_15s":"none"}},{"id":"rear_reset",)"
      R"("actions":{"short":"none","hold_3s":"none","hold_9s":"none","hold_15s":"none"}}]})";
  // What a <form enctype="text/plain"> on another site sends: the form's "=" hidden in the body.
  const std::string formBody = gpio.substr(0, 20) + "=" + gpio.substr(20);
  // Where a request is both cross-site and of the wrong content type, the cases expect this
  // message, so the site is checked before the type.
  const std::string crossSite = "拒绝跨站请求：请在本设备的管理页面中操作";
  const std::string notJSON = "请求内容必须是 JSON（Content-Type: application/json）";
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
    std::string error;  // empty: accepted
  } cases[] = {
      {"/api/config/gpio", {"Content-Type: text/plain"}, formBody, 403, notJSON},
      {"/api/config/gpio", {"Content-Type: application/x-www-form-urlencoded"}, gpio, 403, notJSON},
      {"/api/config/gpio", {"Content-Type: multipart/form-data; boundary=x"}, gpio, 403, notJSON},
      {"/api/config/gpio", {"Content-Type:"}, gpio, 403, notJSON},
      {"/api/config/gpio",
       {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"},
       gpio,
       403,
       crossSite},
      {"/api/config/gpio", {"Sec-Fetch-Site: same-site"}, gpio, 403, crossSite},
      {"/api/apply",
       {"Sec-Fetch-Site: cross-site", "Content-Type: text/plain"},
       "",
       403,
       crossSite},
      {"/api/restore", {"Sec-Fetch-Site: cross-site"}, std::nullopt, 403, crossSite},
      // Without Sec-Fetch-Site (older browsers) the Origin must name the host asked.
      {"/api/restore", {"Origin: https://evil.example"}, std::nullopt, 403, crossSite},
      {"/api/apply", {"Origin: null"}, std::nullopt, 403, crossSite},
      {"/api/apply", {"Origin: http://localhost:8080"}, std::nullopt, 403, crossSite},
      // The page itself, a browser's own navigation, and tools that send neither.
      {"/api/config/gpio",
       {"Origin: http://localhost", "Sec-Fetch-Site: same-origin",
        "Content-Type: application/json; charset=utf-8"},
       gpio,
       200,
       ""},
      {"/api/apply", {"Sec-Fetch-Site: none"}, std::nullopt, 200, ""},
      // A browser's word is taken over a gateway that rewrote the Host.
      {"/api/apply", {"Origin: https://nas.example", "Sec-Fetch-Site: same-origin"}, "", 200, ""},
      {"/api/apply", {"Origin: HTTP://LOCALHOST"}, std::nullopt, 200, ""},
      {"/api/apply", {}, std::nullopt, 200, ""},
  };
  for (const Case& c : cases) {
    // The administrator header is added to each request, so the cases differ only in where the
    // request comes from and what type it claims.
    HttpRequest request{.method = "POST", .path = c.path, .headers = c.headers, .body = c.body};
    request.headers.emplace_back(kAdmin);
    const HttpResponse r = send(request);
    const std::string what = c.path + " " + ::testing::PrintToString(c.headers);
    EXPECT_EQ(r.status, c.status) << what << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, errorBody(c.error)) << what;
    }
  }
  // Only the page's own save got through.
  const std::optional<std::vector<GPIOScript>> scripts = storedConfig().GPIO.Scripts;
  // Scripts is optional and has to hold a value before it is dereferenced below.
  ASSERT_TRUE(scripts);
  ASSERT_EQ(scripts->size(), 1u);
  EXPECT_EQ((*scripts)[0].Body, "echo planted\n");
}

TEST_F(ServerTest, OnlyAdministratorsReadScriptBodiesAndSerials) {
  GPIOConfig gpio = DefaultGPIOConfig();
  gpio.Scripts = std::vector<GPIOScript>{
      {.ID = "hook", .Name = "网络钩子", .Body = "curl -H 'Authorization: Bearer s3cr3t'\n"}};
  // Saved, and the storage scanned once, before the server starts, so the first status already has
  // a script and drive serials to hide or show.
  ASSERT_THAT(m.SaveGPIOConfig(gpio), testing::IsOk());
  static_cast<void>(m.RefreshStorage(false));
  startServer();
  // Gathers each script as id/name/body and then the serials into one list. A left-out body shows
  // as (none), so a viewer's list of exactly one such entry proves that no serial was included
  // either.
  const auto scriptsAndSerials = [](const boost::json::value& doc) {
    std::vector<std::string> found;
    for (const auto& script : doc.at("config").at("gpio").at("scripts").as_array()) {
      const auto* body = script.as_object().if_contains("body");
      found.push_back(fmt::format("{}/{}/{}", script.at("id").as_string().c_str(),
                                  script.at("name").as_string().c_str(),
                                  body ? body->as_string().c_str() : "(none)"));
    }
    for (const auto& slot : doc.at("storage").at("slots").as_array()) {
      if (const auto* serial = slot.as_object().if_contains("serial")) {
        found.push_back(serial->as_string().c_str());
      }
    }
    return found;
  };
  const HttpResponse viewer = get("/api/status");
  ASSERT_EQ(viewer.status, 200);
  EXPECT_THAT(scriptsAndSerials(parseJSON(viewer.body)),
              ::testing::ElementsAre("hook/网络钩子/(none)"));
  EXPECT_THAT(viewer.body, ::testing::Not(HasSubstr("s3cr3t")));

  const HttpResponse admin = send({.path = "/api/status", .headers = {std::string(kAdmin)}});
  ASSERT_EQ(admin.status, 200);
  const std::vector<std::string> full = scriptsAndSerials(parseJSON(admin.body));
  // At least two entries: the script and one or more serials. Without a serial in the fake tree
  // the viewer's check above would prove nothing.
  ASSERT_GE(full.size(), 2u);
  EXPECT_EQ(full[0], "hook/网络钩子/curl -H 'Authorization: Bearer s3cr3t'\n");
}

TEST_F(ServerTest, ChangesAnswerWithTheStatusTheyLeaveBehind) {
  startServer();
  HttpResponse r = postAsAdmin("/api/config/global",
                               R"({"enabled":true,"pl1_w":8,"pl2_w":20,"reapply_seconds":60})");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::value doc = parseJSON(r.body);
  EXPECT_EQ(doc.at("config").at("pl1_w"), 8);
  EXPECT_EQ(doc.at("config").at("reapply_seconds"), 60);
  // The value compared with is the zero time that stands for no apply so far. A different one
  // shows that saving the section also applied it.
  EXPECT_NE(doc.at("last_apply"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(storedConfig().PL2W, 20);
  // The file holds microwatts: 8 W * 1000000 gives 8000000. Reading it from the fake tree shows
  // that the limit reached the hardware interface and not only the stored document.
  EXPECT_EQ(tree.readFile("/sys/devices/virtual/powercap/intel-rapl/intel-rapl:0/"
                          "constraint_0_power_limit_uw"),
            "8000000");

  // A section is sent whole, so the stored one is loaded, changed in one field and sent back.
  // Fields left out would not be filled in from the stored document.
  Config cfg = storedConfig();
  cfg.Fan.PollSeconds = 5;
  r = postAsAdmin("/api/config/fan", base::json::marshal(cfg.Fan));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJSON(r.body).at("config").at("fan").at("poll_seconds"), 5);
  EXPECT_EQ(storedConfig().Fan.PollSeconds, 5);

  cfg = storedConfig();
  // Flipped instead of set to a fixed value, so the request is a real change whatever the default
  // is.
  cfg.GPIO.Enabled = !cfg.GPIO.Enabled;
  r = postAsAdmin("/api/config/gpio", base::json::marshal(cfg.GPIO));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(storedConfig().GPIO.Enabled, cfg.GPIO.Enabled);

  cfg = storedConfig();
  cfg.PL1W = 7;
  r = postAsAdmin("/api/config", base::json::marshal(cfg));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJSON(r.body).at("config").at("pl1_w"), 7);
  EXPECT_EQ(storedConfig().PL1W, 7);

  r = postAsAdmin("/api/apply", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJSON(r.body).at("supported"), true);

  r = postAsAdmin("/api/restore", "");
  ASSERT_EQ(r.status, 200) << r.body;
  doc = parseJSON(r.body);
  // Restoring also switches off the module, the fan control and the buttons.
  EXPECT_EQ(doc.at("config").at("enabled"), false);
  EXPECT_EQ(doc.at("config").at("fan").at("enabled"), false);
  EXPECT_EQ(doc.at("config").at("gpio").at("enabled"), false);

  r = get("/api/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parseJSON(r.body).at("version"), "0.10.19");
}

TEST_F(ServerTest, FailedOperationsAnswerWithTheirMessage) {
  startServer();
  // A stored document that does not validate: the apply fails, as the server's fault.
  Config cfg = storedConfig();
  // One below the allowed minimum of 5. The file is written directly, since the manager would
  // refuse to save such a document.
  cfg.ReapplySeconds = 4;
  ASSERT_FALSE(base::writeJSONAtomic(m.ConfigPath, cfg, 0600));
  HttpResponse r = postAsAdmin("/api/apply", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("reapply_seconds must be between 5 and 300"));
  EXPECT_EQ(parseJSON(get("/api/status").body).at("last_error"),
            "reapply_seconds must be between 5 and 300");

  // A stored document that no longer decodes: every operation that loads it fails.
  writeText(m.ConfigPath, "{\"enabled\": tru");
  // The expected text is taken from the manager's own attempt to load the file, so the test does
  // not depend on the decoder's wording.
  auto loaded = m.LoadConfig();
  ASSERT_FALSE(loaded);
  const std::string cause = loaded.error().message();
  const std::string global = R"({"enabled":true,"pl1_w":8,"pl2_w":20,"reapply_seconds":60})";
  // The same cause gives different codes: 400 where a section was sent to be saved, 500 where
  // apply or restore was asked for.
  struct Case {
    std::string path;
    std::string body;
    long status;
  } cases[] = {
      {"/api/config/global", global, 400}, {"/api/config/fan", "{}", 400},
      {"/api/config/gpio", "{}", 400},     {"/api/apply", "", 500},
      {"/api/restore", "", 500},
  };
  for (const Case& c : cases) {
    r = postAsAdmin(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, errorBody(cause)) << c.path;
  }
  // A whole new document repairs it.
  cfg.ReapplySeconds = 30;
  // Succeeds although the stored file is unreadable, because a whole document replaces it without
  // being merged. The answer also shows that the earlier last_error is cleared.
  r = postAsAdmin("/api/config", base::json::marshal(cfg));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(parseJSON(r.body).as_object().contains("last_error")) << r.body;
}

TEST_F(ServerTest, ASMARTCheckThatCannotReadTheSlotsAnswersWithTheReason) {
  // Without the by-path links the scan reads nothing and runs nothing.
  tree.remove("/dev/disk/by-path");
  startServer();
  const HttpResponse r = postAsAdmin("/api/storage/smart-check", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr(R"({"error":"无法读取硬盘总线路径: )"));
  // The slots still show their state from before any scan, so a failed check does not overwrite
  // what is known.
  EXPECT_EQ(m.StorageStatus().Slots->front().State, "unknown") << "the scan was stored";
}

TEST_F(ServerTest, AScriptTestRunsTheSavedScriptAsAButtonWould) {
  const fs::path logPath = tmp.path() / "zel-module.log";
  auto logger = base::Logger::openFile(logPath.string());
  ASSERT_TRUE(logger) << logger.error().message();
  // The server keeps a pointer to this local logger. The test therefore stops the server itself
  // before its end, as the fixture's TearDown would run only after the logger is gone.
  server.Logger = &*logger;
  const fs::path started = tmp.path() / "slow-started";
  // The first script prints the variables it is given, the second writes two lines and fails, and
  // the third leaves a file to show that it is running and then sleeps far longer than the test
  // should take.
  GPIOConfig gpio = DefaultGPIOConfig();
  gpio.Scripts = std::vector<GPIOScript>{
      {.ID = "env",
       .Name = "环境",
       .Body = "echo \"stage=$ZEL_GPIO_STAGE button=[$ZEL_GPIO_BUTTON_ID] "
               "ms=$ZEL_GPIO_DURATION_MS name=$ZEL_GPIO_SCRIPT_NAME pwd=$PWD\"\n"},
      {.ID = "fails", .Name = "失败", .Body = "echo 'line one\nline two'; exit 3\n"},
      {.ID = "slow", .Name = "慢", .Body = "touch '" + started.string() + "'\nsleep 60\n"}};
  ASSERT_FALSE(m.SaveGPIOConfig(gpio));
  startServer();

  HttpResponse r = postAsAdmin("/api/gpio/scripts/test", R"({"id":"env"})");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::value doc = parseJSON(r.body);
  EXPECT_EQ(doc.at("id"), "env");
  EXPECT_EQ(doc.at("name"), "环境");
  EXPECT_EQ(doc.at("stage"), "测试");
  EXPECT_EQ(doc.at("exit_code"), 0);
  EXPECT_EQ(doc.at("timed_out"), false);
  EXPECT_GE(doc.at("duration_ms").as_int64(), 0);
  // The newline that echo adds is cut off. A test run has no button, so the id is empty and the
  // duration 0, and the script starts in the root directory.
  EXPECT_EQ(doc.at("output"), "stage=测试 button=[] ms=0 name=环境 pwd=/");
  EXPECT_FALSE(doc.as_object().contains("error")) << r.body;

  r = postAsAdmin("/api/gpio/scripts/test", R"({"id":"fails"})");
  // A script that fails is still a test that ran, so the answer is 200 and the failure shows in
  // exit_code and error.
  ASSERT_EQ(r.status, 200) << r.body;
  doc = parseJSON(r.body);
  EXPECT_EQ(doc.at("exit_code"), 3);
  EXPECT_EQ(doc.at("output"), "line one\nline two");
  EXPECT_EQ(doc.at("error"), R"(gpio script "失败" failed: exit status 3)");

  // The saved script is what runs: a changed body is run at once.
  gpio.Scripts->at(0).Body = "echo changed\n";
  ASSERT_FALSE(m.SaveGPIOConfig(gpio));
  r = postAsAdmin("/api/gpio/scripts/test", R"({"id":"env"})");
  EXPECT_EQ(parseJSON(r.body).at("output"), "changed");

  // One test at a time; the stop ends the one running.
  std::jthread slow([&] {
    HttpClient other(socketPath);
    // Never answered: the service stops under it.
    static_cast<void>(other.send({.method = "POST",
                                  .path = "/api/gpio/scripts/test",
                                  .headers = {std::string(kAdmin)},
                                  .body = R"({"id":"slow"})"}));
  });
  // The slow script has to be running before the next request goes out. Otherwise that request
  // could take the single place and the slow one would be refused.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }));
  r = postAsAdmin("/api/gpio/scripts/test", R"({"id":"env"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("已有一个脚本测试正在运行，请等它结束后再试"));
  // The script would sleep for 60 seconds, but the stop kills it, and only then can the serving
  // thread be joined.
  EXPECT_TRUE(base::is(stopServer(), errServerStopped));
  slow.join();

  // Read after the stop, when the slow script's last message has been written too.
  const std::string logged = readText(logPath);
  EXPECT_THAT(logged, HasSubstr(" gpio script test stage=测试 action=script:env\n"));
  EXPECT_THAT(logged, HasSubstr(" gpio script output stage=测试 action=script:env: stage=测试 "
                                "button=[] ms=0 name=环境 pwd=/\n"));
  // The answer gave this output with a real newline. In the log the same newline appears as a
  // backslash and an n, so one script cannot spread over several log lines.
  EXPECT_THAT(logged, HasSubstr(" gpio script output stage=测试 action=script:fails: line "
                                "one\\nline two\n"));
  EXPECT_THAT(logged, HasSubstr(" gpio action failed stage=测试 action=script:fails: gpio script "
                                "\"失败\" failed: exit status 3\n"));
  // Killed by the stop, not left to its time limit.
  EXPECT_THAT(logged, HasSubstr(" gpio action failed stage=测试 action=script:slow: gpio script "
                                "\"慢\" failed: signal: killed\n"));
}

TEST_F(ServerTest, DebugReportAnswersGETWithTheSanitisedReport) {
  // A configuration that cannot be read: the status's last error names its path.
  fs::remove(m.ConfigPath);
  // A directory at the file's path cannot be read as a file even by root, whereas taking away the
  // read permission would not stop root.
  fs::create_directories(m.ConfigPath);
  startServer();
  const HttpResponse r = get("/app/zel-module/api/debug/report");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  const boost::json::value doc = parseJSON(r.body);
  EXPECT_EQ(doc.at("report_version"), 1);
  std::vector<std::string> checks;
  for (const boost::json::value& check : doc.at("checks").as_array()) {
    checks.emplace_back(check.at("name").as_string());
  }
  EXPECT_THAT(checks,
              ::testing::ElementsAre("cpu.coretemp", "rapl", "fan.it87", "storage", "gpio"));
  // Index 3 is storage in the order checked just above. It reports an error because no scan has
  // run yet.
  EXPECT_EQ(doc.at("checks").at(3).at("status"), "error");

  // Before the first scan: the ten placeholder slots and the not-yet-refreshed message.
  const boost::json::array& slots = doc.at("storage").at("slots").as_array();
  ASSERT_EQ(slots.size(), 10u);
  EXPECT_EQ(slots.front().at("id"), "front-1");
  EXPECT_EQ(slots.back().at("id"), "m2-4");
  EXPECT_EQ(slots.back().at("state"), "unknown");
  EXPECT_EQ(doc.at("storage").at("last_error"), "硬盘仓位尚未完成首次刷新");

  // The path shows as its placeholder, escaped by the JSON writer; no local path is left.
  EXPECT_THAT(doc.at("last_error").as_string().c_str(), HasSubstr("<config-path>"));
  EXPECT_THAT(r.body, HasSubstr("\\u003cconfig-path\\u003e"));
  // The configuration, socket, web root and fake tree all lie below this one directory, so a
  // single search covers them.
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr(tmp.path().string())));

  for (std::string method : {"POST", "PUT"}) {
    const HttpResponse refused = send({.method = method, .path = "/api/debug/report", .body = ""});
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, errorBody("method not allowed")) << method;
  }
  EXPECT_EQ(send({.method = "HEAD", .path = "/api/debug/report"}).status, 405);
}

TEST_F(ServerTest, HistoryAnswersGETWithBothWindows) {
  // Two samples are taken before the server starts, so the number of points is known. Both are
  // kept although they follow each other at once.
  m.SampleHistory();
  m.SampleHistory();
  startServer();
  const HttpResponse r = get("/app/zel-module/api/history");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  const boost::json::value doc = parseJSON(r.body);
  const boost::json::object& recent = doc.at("recent").as_object();
  EXPECT_EQ(recent.at("step_seconds"), 2);
  EXPECT_EQ(doc.at("minutes").at("step_seconds"), 60);
  // The length of the time axis is the measure for the others: each series checked here must have
  // one entry per time, or the points could not be matched up.
  const size_t points = recent.at("time").as_array().size();
  EXPECT_EQ(points, 2u);
  for (std::string_view series : {"cpu_c", "package_w"}) {
    EXPECT_EQ(recent.at(series).as_array().size(), points) << series;
  }
  for (std::string_view group : {"drive_c", "fan_pwm_percent", "fan_rpm"}) {
    EXPECT_TRUE(recent.at(group).is_object()) << group;
  }
  EXPECT_EQ(recent.at("fan_rpm").at(testing::kFanIdCpu).as_array().size(), points);

  for (std::string method : {"POST", "PUT"}) {
    const HttpResponse refused = send({.method = method, .path = "/api/history", .body = ""});
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, errorBody("method not allowed")) << method;
  }
}

// ---- Request bodies ----

TEST_F(ServerTest, BodiesAreReadUpToThreeMebibytes) {
  startServer();
  // These 57 bytes lack the closing brace. With 3145670 spaces and the brace the body is 57 +
  // 3145670 + 1 = 3145728 bytes, exactly the limit.
  const std::string value = R"({"enabled":true,"pl1_w":9,"pl2_w":20,"reapply_seconds":30)";
  // The closing brace as the limit's last byte, and as the first byte past it.
  const std::string atLimit = value + std::string(kBodyLimit - value.size() - 1, ' ') + "}";
  // One space more puts the brace at byte 3145729. The part within the limit is then an object
  // that never closes, hence the unexpected EOF.
  const std::string pastLimit = value + std::string(kBodyLimit - value.size(), ' ') + "}";
  // Here the value ends early and the excess is spaces and plain text. It is accepted, since
  // decoding stops after one complete value.
  const std::string completeThenMore =
      value + "}" + std::string(kBodyLimit, ' ') + std::string(size_t{64} * 1024, 'x');
  const std::string scriptPastLimit = R"({"version":1,"scripts":[{"id":"s","name":"n","body":")" +
                                      std::string(kBodyLimit, 'a') + R"("}]})";
  struct Case {
    std::string name, path, body;
    long status;
    std::string error;
  } cases[] = {
      {"value ends at the limit", "/api/config/global", atLimit, 200, ""},
      {"value ends past the limit", "/api/config/global", pastLimit, 400,
       "配置格式错误: unexpected EOF"},
      {"value complete, more follows", "/api/config/global", completeThenMore, 200, ""},
      {"string runs past the limit", "/api/config/gpio", scriptPastLimit, 400,
       "配置格式错误: unexpected EOF"},
      {"trailing text after the value", "/api/config/global", value + "} and then some", 200, ""},
  };
  for (const Case& c : cases) {
    // A new connection for each case keeps what is left of an oversized body from touching the
    // next request.
    HttpClient fresh(socketPath);
    auto r = fresh.post(c.path, c.body, {std::string(kAdmin)});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r->body, errorBody(c.error)) << c.name;
    }
  }
  EXPECT_EQ(storedConfig().PL1W, 9);
}

// ---- Static files ----

TEST_F(ServerTest, StaticFilesStayInsideTheWebRoot) {
  startServer();
  // A content type left empty in the table is not compared. The 404 cases include paths that climb
  // out by dots, plain or percent-encoded, links that lead outside, and names with a zero byte.
  struct Case {
    std::string path;
    long status;
    std::string body;      // compared when the status is 200
    std::string location;  // compared when the status is 301
    std::string contentType;
  } cases[] = {
      {"/", 200, std::string(kRootIndex), "", "text/html; charset=utf-8"},
      {"/style.css", 200, "body{}", "", "text/css; charset=utf-8"},
      {"/sub/page.txt", 200, "page", "", "text/plain; charset=utf-8"},
      {"/sub/", 200, "sub index", "", "text/html; charset=utf-8"},
      {"/sub/./page.txt", 200, "page", ""},
      {"/link-inside.js", 200, "console.log(1)", "", "text/javascript; charset=utf-8"},
      {"/index.html", 301, "", "./"},
      {"/sub/index.html", 301, "", "./"},
      {"/sub", 301, "", "sub/"},
      {"/sub?tab=2", 301, "", "sub/?tab=2"},
      {"/sub/page.txt/", 301, "", "../page.txt"},
      {"/missing.js", 404, ""},
      {"/empty-dir/", 404, ""},
      {"/../secret.txt", 404, ""},
      {"/%2e%2e/secret.txt", 404, ""},
      {"/sub/%2E%2E/%2e%2e/secret.txt", 404, ""},
      {"/..%2fsecret.txt", 404, ""},
      {"/link-outside", 404, ""},
      {"/dir-link-outside/", 404, ""},
      {"/dir-link-outside/index.htm", 404, ""},
      {"/link-to-sibling", 404, ""},
      {"/fifo", 404, ""},
      {"/style.css%00", 404, ""},
      {"/sub%00/page.txt", 404, ""},
      {"/bad%zzescape", 400, ""},
  };
  for (const Case& c : cases) {
    const HttpResponse r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // Checked whatever the status, so the outside text may not appear in an error page or a
    // redirect either.
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr(kSecret))) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    if (c.status == 301) {
      // Locations are relative: ../page.txt seen from /sub/page.txt/ gives /sub/page.txt, and ./
      // seen from /sub/index.html gives /sub/. They therefore hold behind a gateway's prefix too.
      EXPECT_EQ(r.header("Location"), c.location) << c.path;
    }
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.header("Content-Type"), c.contentType) << c.path;
    }
  }
  const HttpResponse head = send({.method = "HEAD", .path = "/style.css"});
  EXPECT_EQ(head.status, 200);
  // HEAD states the length that GET would send, the 6 bytes of body{}, and sends no body.
  EXPECT_EQ(head.header("Content-Length"), "6");
  EXPECT_EQ(head.body, "");
}

// ---- Connections ----

TEST_F(ServerTest, KeepsConnectionsAliveAsTheProtocolVersionSays) {
  startServer();
  ASSERT_EQ(client.get("/style.css")->status, 200);
  EXPECT_TRUE(client.get("/style.css")->reusedConnection);

  {
    RawConnection c(socketPath);
    ASSERT_TRUE(c.connected());
    c.send("GET /style.css HTTP/1.0\r\n\r\n");
    EXPECT_THAT(c.readResponse(), ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
    // Without a keep-alive header an HTTP/1.0 connection ends after one answer, and the server is
    // the side that closes it.
    EXPECT_TRUE(c.readUntilClosed(60s));
  }
  {
    RawConnection c(socketPath);
    // Keep-alive has to be asked for with each HTTP/1.0 request. The second one below does not
    // ask, so the connection ends after it.
    c.send("GET /style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_THAT(c.readResponse(), HasSubstr("Connection: keep-alive\r\n"));
    c.send("GET /sub/page.txt HTTP/1.0\r\n\r\n");
    EXPECT_THAT(c.readResponse(), ::testing::EndsWith("\r\n\r\npage"));
    EXPECT_TRUE(c.readUntilClosed(60s));
  }
  {
    RawConnection c(socketPath);
    // Two requests in one write; the body of the first is read, so the second follows.
    c.send(
        "POST /api/config/gpio HTTP/1.1\r\nHost: x\r\nX-Kova-Isadmin: true\r\n"
        "Content-Type: application/json\r\nContent-Length: 3\r\n\r\n{}x"
        "GET /sub/page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The body is 3 bytes long, but its JSON value ends after 2. The leftover x has to be consumed
    // as well, or the next request line would begin with xGET.
    EXPECT_THAT(c.readResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(c.readResponse(), ::testing::EndsWith("\r\n\r\npage"));
    EXPECT_TRUE(c.readUntilClosed(60s));
  }
  {
    RawConnection c(socketPath);
    // An outsider's body is not read by the handler; it is dropped, not taken for a request.
    c.send(
        "POST /api/apply HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"
        "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n\r\n"
        "GET /sub/page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = c.readResponse();
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("Connection: close\r\n")));
    const std::string next = c.readResponse();
    EXPECT_THAT(next, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(next, ::testing::EndsWith("\r\n\r\npage"));
    // readResponse stops as soon as the peer closes, so this does not wait for its 60 seconds.
    EXPECT_EQ(c.readResponse(), "");  // and nothing more: the connection ends
  }
}

// A body the server does not read is dropped (within a bound) before the connection goes on
// or ends: closed with input unread, the connection would be reset by the kernel, and a client
// that sends its body after the header would get a broken pipe instead of the answer.
TEST_F(ServerTest, UnreadBodiesAreDroppedSoTheAnswerArrives) {
  startServer();
  constexpr size_t kMiB = 1 << 20;  // more than the socket's buffers hold
  // The last two fields have defaults, so most cases send 1 MiB with a plain length. The partly
  // read cases send 4.5 MiB, of which 3 MiB go to the handler and 1.5 MiB are left to drop.
  struct Case {
    std::string name;
    std::string head;  // the header up to its blank line, without the body's length
    long status;
    bool keptAlive;
    bool chunked = false;
    size_t bodySize = kMiB;
  } cases[] = {
      {"refused outsider", "POST /api/apply HTTP/1.1\r\nHost: x\r\n", 403, true},
      {"refused outsider of a section", "POST /api/config/gpio HTTP/1.1\r\nHost: x\r\n", 403, true},
      {"wrong method", "PUT /api/status HTTP/1.1\r\nHost: x\r\n", 405, true},
      {"wrong method before the caller", "PUT /api/config/fan HTTP/1.1\r\nHost: x\r\n", 405, true},
      {"no such file", "POST /missing.js HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n",
       404, true},
      {"route that ignores bodies", "GET /api/debug/report HTTP/1.1\r\nHost: x\r\n", 200, true},
      {"a file", "POST /style.css HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", 200,
       true},
      {"chunked", "POST /api/apply HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n", 403,
       true, true},
      // The handler reads 3 MiB and leaves the rest.
      {"read in part",
       "POST /api/config/gpio HTTP/1.1\r\nHost: x\r\nX-Kova-Isadmin: true\r\n"
       "Content-Type: application/json\r\n",
       400, true, false, 4 * kMiB + kMiB / 2},
      {"read in part, chunked",
       "POST /api/config/gpio HTTP/1.1\r\nHost: x\r\nX-Kova-Isadmin: true\r\n"
       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
       400, true, true, 4 * kMiB + kMiB / 2},
      {"connection to close", "POST /api/apply HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", 403,
       false},
      {"HTTP/1.0", "POST /api/apply HTTP/1.0\r\n", 403, false},
      {"100-continue never sent",
       "POST /api/config/global HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n", 403, false},
      {"malformed target", "POST /bad%zzescape HTTP/1.1\r\nHost: x\r\n", 400, false},
  };
  for (const Case& c : cases) {
    const std::string body(c.bodySize, 'x');
    RawConnection raw(socketPath);
    ASSERT_TRUE(raw.connected()) << c.name;
    // A chunked request already names its coding in the head and must not state a length as well.
    const std::string length = c.chunked ? "" : fmt::format("Content-Length: {}\r\n", body.size());
    ASSERT_TRUE(raw.send(c.head + length + "\r\n")) << c.name;
    // The server has the chance to answer (and end the connection) before the body comes.
    static_cast<void>(raw.waitReadable(300ms));
    // The chunk size is written in hexadecimal: 1 MiB gives 100000, followed by the data and the
    // empty chunk that ends the body.
    const std::string sent =
        c.chunked ? fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body) : body;
    EXPECT_TRUE(raw.send(sent)) << c.name << ": " << std::strerror(raw.error());
    const std::string reply = raw.readResponse();
    EXPECT_EQ(statusOf(reply), c.status) << c.name << ": " << reply;
    if (c.keptAlive) {
      EXPECT_THAT(reply, ::testing::Not(HasSubstr("Connection: close\r\n"))) << c.name;
      // A second request on the same connection is understood only if the body was dropped exactly
      // to its end. One byte too few or too many would spoil its request line.
      raw.send("GET /sub/page.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_THAT(raw.readResponse(), ::testing::EndsWith("\r\n\r\npage")) << c.name;
    } else if (c.head.find("HTTP/1.1") != std::string::npos) {
      // Only HTTP/1.1 answers have to announce the end, since closing is the default in HTTP/1.0.
      EXPECT_THAT(reply, HasSubstr("Connection: close\r\n")) << c.name;
    }
    std::string rest;
    EXPECT_TRUE(raw.readUntilClosed(30s, &rest)) << c.name;
    EXPECT_EQ(rest, "") << c.name;
    // No error in sending or receiving means that the connection ended in an orderly way and was
    // not reset while data was still on its way.
    EXPECT_EQ(raw.error(), 0) << c.name << ": " << std::strerror(raw.error());
  }
}

// A body, whether a handler reads it or it is dropped, is waited for no longer than a header
// may take; then the answer comes and the connection ends.
TEST_F(ServerTest, AStalledBodyIsWaitedForOnlyAsLongAsAHeader) {
  server.ReadHeaderTimeout = 500ms;
  startServer();
  // Both requests announce more than they send: 13 of 1000 bytes in the first, and 1 of 100 in the
  // second, where the doubled brace is the format string's way of writing one.
  const struct Case {
    std::string name, request;
    long status;
  } cases[] = {
      {"dropped",
       "POST /api/apply HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly a little", 403},
      {"read by its handler",
       fmt::format("POST /api/config/gpio HTTP/1.1\r\nHost: x\r\n{}\r\nContent-Type: "
                   "application/json\r\nContent-Length: 100\r\n\r\n{{",
                   kAdmin),
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(socketPath);
    ASSERT_TRUE(raw.connected());
    const auto start = Clock::now();
    ASSERT_TRUE(raw.send(c.request));
    const std::string reply = raw.readResponse(30s);
    EXPECT_EQ(statusOf(reply), c.status) << reply;
    EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
    // The limit is 500 ms; the lower bound leaves 50 ms for differences between the clocks. The
    // upper bound equals the default limit, so the shortened setting must have been the one in
    // force.
    EXPECT_GE(Clock::now() - start, 450ms);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(raw.readUntilClosed(30s));
    EXPECT_EQ(raw.error(), 0) << std::strerror(raw.error());
  }
}

// What is dropped is bounded: a client that goes on sending is cut off in the end.
TEST_F(ServerTest, OnlyABoundedAmountOfAnUnreadBodyIsDropped) {
  startServer();
  RawConnection raw(socketPath);
  ASSERT_TRUE(raw.connected());
  // 1 GiB is announced but never sent in full. The loop below is expected to fail long before
  // that.
  const size_t announced = size_t{1} << 30;
  ASSERT_TRUE(raw.send(
      fmt::format("POST /api/apply HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", announced)));
  // Announced as too long to drop: answered at once, without waiting for any of it.
  EXPECT_TRUE(raw.waitReadable(2s));
  const std::string chunk(1 << 20, 'x');
  size_t sent = 0;
  const auto start = Clock::now();
  // sent counts whole chunks that the kernel accepted. The loop ends at the first failed send,
  // with the time limit as a backstop in case the server goes on reading.
  while (sent < announced && Clock::now() - start < 60s && raw.send(chunk)) {
    sent += chunk.size();
  }
  // The 64 MiB leave room for what the server drops and for what the socket buffers hold, yet stay
  // far below the announced size.
  EXPECT_LT(sent, size_t{64} << 20);
  // Which of the two errors appears depends on how far the close had got when the client wrote, so
  // either is accepted.
  EXPECT_THAT(raw.error(), ::testing::AnyOf(EPIPE, ECONNRESET));
}

TEST_F(ServerTest, MalformedRequestsAreAnsweredAndClosedAlone) {
  startServer();
  // Opened before the bad requests and used again after them, so it shows that an error ends only
  // the connection it came from.
  RawConnection bystander(socketPath);
  bystander.send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(bystander.readResponse(), ::testing::EndsWith("body{}"));

  struct Case {
    std::string name, request, statusLine;
  };
  std::vector<Case> cases = {
      {"not HTTP", "NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"target not a path", "GET index.html HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"header over a mebibyte",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // A field folded over two lines could be one thing to the gateway and another here.
      {"administrator header folded",
       "GET /api/status HTTP/1.1\r\nX-Kova-Isadmin:\r\n true\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"other header folded", "GET /style.css HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  // Codings other than chunked alone leave the body's length unknown.
  for (const char* coding : {"xchunked", "identity", "chunked, identity", "gzip, chunked",
                             "chunked\r\nTransfer-Encoding: chunked"}) {
    // The text is pasted into the header as it stands. The last coding carries its own line break
    // and so becomes two Transfer-Encoding fields.
    cases.push_back({fmt::format("coding {}", coding),
                     fmt::format("POST /api/apply HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                 "application/json\r\nTransfer-Encoding: {}\r\n\r\n"
                                 "5\r\nhello\r\n0\r\n\r\n",
                                 coding),
                     "HTTP/1.1 400 Bad Request\r\n"});
  }
  for (const Case& c : cases) {
    RawConnection bad(socketPath);
    ASSERT_TRUE(bad.connected());
    // The server may stop reading (and close) before all of a huge header is written. What
    // follows the bad request is never taken for another.
    static_cast<void>(bad.send(c.request + "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string reply;
    // Everything up to the close is collected, so the checks cover the whole reply: it begins with
    // the expected status line, and the file asked for after the bad request is absent.
    EXPECT_TRUE(bad.readUntilClosed(60s, &reply)) << c.name;
    EXPECT_THAT(reply, ::testing::StartsWith(c.statusLine)) << c.name;
    EXPECT_THAT(reply, ::testing::Not(HasSubstr("body{}"))) << c.name;
  }
  bystander.send("GET /sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(bystander.readResponse(), ::testing::EndsWith("page"));
}

// Five seconds by default (see StopEndsServingAndRemovesTheSocket); shortened here.
TEST_F(ServerTest, AHeaderMustBeCompleteWithinFiveSeconds) {
  server.ReadHeaderTimeout = 600ms;
  startServer();
  RawConnection slow(socketPath);
  ASSERT_TRUE(slow.connected());
  const auto start = Clock::now();
  // The blank line that would end the header is left out, so the request stays incomplete.
  ASSERT_TRUE(slow.send("GET /api/status HTTP/1.1\r\nHost: x\r\n"));
  // Others are served meanwhile.
  EXPECT_EQ(get("/style.css").status, 200);
  // A byte now and then: a limit per read would never end this.
  bool closed = false;
  while (!closed && Clock::now() - start < 60s) {
    // Each round adds one byte and then waits up to 100 ms for the end, so about six bytes fit
    // into the 600 ms limit. Either a failed send or a seen end stops the loop.
    closed = !slow.send("X") || slow.readUntilClosed(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - start, 550ms);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(get("/style.css").status, 200);
}

// Thirty seconds by default (see StopEndsServingAndRemovesTheSocket); shortened here.
TEST_F(ServerTest, IdleConnectionWaitsLongerThanAHeaderButNotForever) {
  // The pause of 800 ms below lies between the two limits. A server that applied the header limit
  // to an idle connection would close it after 300 ms.
  server.ReadHeaderTimeout = 300ms;
  server.IdleTimeout = 1500ms;
  startServer();
  RawConnection c(socketPath);
  ASSERT_TRUE(c.connected());
  c.send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_THAT(c.readResponse(), ::testing::EndsWith("body{}"));
  // Idle for longer than a header may take.
  EXPECT_FALSE(c.readUntilClosed(800ms));
  c.send("GET /sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_THAT(c.readResponse(), ::testing::EndsWith("page"));
  // Taken after the answer has been read, slightly later than the server begins to count. The
  // lower bound is therefore 1200 ms and not the full 1500.
  const auto idleSince = Clock::now();
  EXPECT_TRUE(c.readUntilClosed(60s));
  EXPECT_GE(Clock::now() - idleSince, 1200ms);
  EXPECT_LT(Clock::now() - idleSince, 10s);
}

// Descriptors now open in this process, the test's and the server's together.
size_t openDescriptors() {
  // Reading the directory opens a descriptor that is counted too. It is included each time, so it
  // cancels out when two counts are compared.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// However many clients connect, the server holds only so many descriptors; a connection idle
// between requests gives way to a new one, and otherwise a new one waits for a time-out.
TEST_F(ServerTest, ConnectionsAreCappedAndTheLongestIdleGivesWay) {
  server.MaxConnections = 4;
  server.ReadHeaderTimeout = 1s;
  startServer();
  // Counted with the server running, so its listening socket is already included and the
  // difference later on comes from connections.
  const size_t before = openDescriptors();
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(std::make_unique<RawConnection>(socketPath));
    kept.back()->send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(kept.back()->readResponse(), ::testing::EndsWith("body{}")) << i;
  }
  // The longest idle of the two ends to let a new client in, the other stays.
  std::vector<std::unique_ptr<RawConnection>> silent;
  // Two idle and two silent connections fill the four places, so the client that follows can be
  // served only if one of them gives way.
  for (int i = 0; i < 2; ++i) {
    silent.push_back(std::make_unique<RawConnection>(socketPath));
  }
  RawConnection newcomer(socketPath);
  newcomer.send("GET /sub/page.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(newcomer.readResponse(), ::testing::EndsWith("page"));
  // This connection was answered first and has been idle longest, which makes it the one to go.
  EXPECT_TRUE(kept[0]->readUntilClosed(5s));
  EXPECT_FALSE(kept[1]->readUntilClosed(0ms));

  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<RawConnection>(socketPath));
    // The connects succeed although the server is full, because the kernel queues them until the
    // server accepts.
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // 15 clients, and no more than 4 server ends beside them (a little slack for the loop).
  std::this_thread::sleep_for(200ms);
  // The 15 clients are 2 kept, 12 silent and the newcomer; the test holds their ends open even
  // where the server has closed its own. Adding 4 server ends and 2 spare gives the bound.
  EXPECT_LE(openDescriptors(), before + 15 + 4 + 2);

  // Silent connections are not idle between requests: the next client waits until their
  // header time-out frees a place, and is then served.
  const auto start = Clock::now();
  RawConnection late(socketPath);
  late.send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(late.readResponse(60s), ::testing::EndsWith("body{}"));
  // Even if the twelve silent connections each held a place for one second, one after another, the
  // wait would be about 12 seconds, well within the bound.
  EXPECT_LT(Clock::now() - start, 30s);
}

// A status request that would wait for an operation in progress waits alone: the serving
// thread goes on answering the other connections, and the status follows once the operation ends.
TEST_F(ServerTest, AStatusThatMustWaitLeavesTheOtherConnectionsServed) {
  testing::FakeFiles files;
  // Installed before the start, so that file reads go through the fake from the first request on.
  m.sys.files = &files;
  startServer();
  files.holdNextRead("/etc/hostname");
  std::jthread holder([this] { static_cast<void>(m.Status()); });
  // The read has to be held before the request is sent. Otherwise the request itself could be the
  // status build that gets stuck, and nothing would be waiting for another operation.
  ASSERT_TRUE(files.waitUntilHeld()) << "a status build holds mu";

  RawConnection waiting(socketPath);
  ASSERT_TRUE(waiting.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 3; ++i) {
    auto r = client.get("/style.css");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "body{}");
  }
  // A limit of zero does not wait; it only shows that no answer has arrived by the time the other
  // requests were done.
  EXPECT_FALSE(waiting.waitReadable(0ms)) << "answered while mu was held";

  // Released before the join, since the holder thread cannot end while its read is held.
  files.release();
  holder.join();
  const std::string answer = waiting.readResponse();
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\"device_name\":\"zel-nas\""));
}

TEST_F(ServerTest, HundredsOfIdleConnectionsDoNotStopNewRequests) {
  startServer();
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Half of the 300 have been answered once and are idle between requests, and the other half have
  // sent nothing, so both kinds of waiting connection are present together.
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<RawConnection>(socketPath);
    ASSERT_TRUE(c->connected()) << i;
    if (i % 2 == 0) {
      // Kept alive after an answer rather than silent from the start.
      c->send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_THAT(c->readResponse(), ::testing::EndsWith("body{}")) << i;
    }
    // Moved into the vector to keep it open; a connection left to the end of the loop body would
    // be closed at once.
    idle.push_back(std::move(c));
  }
  HttpClient fresh(socketPath);
  auto r = fresh.get("/api/status");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace zel::appliance
