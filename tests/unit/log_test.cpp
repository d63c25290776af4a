/*
 * Checks a logger against real files and pipes by comparing the exact bytes it leaves behind. The
 * file tests open a path inside a temporary directory and look at contents, permission bits and
 * error messages. The pipe tests hand the logger a bare descriptor, close the write end when the
 * writing is done and compare what was read. A fixed clock makes the stamps predictable wherever
 * exact text is expected, and a scoped time zone covers local time.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tree.h"

namespace zel::base {
namespace {

using std::chrono::system_clock;

// 2026-03-04 05:06:07.900 UTC.
system_clock::time_point fixedTime() {
  // The 900 ms show that stamps drop the fraction: the expected text ends in :07, while rounding
  // to the nearest second would give :08.
  return system_clock::from_time_t(1772600767) + std::chrono::milliseconds(900);
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t permissions(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class LogFileTest : public ::testing::Test {
 protected:
  // Must stay above path, whose initialiser calls dir.path(); members are initialised in
  // declaration order.
  zel::testing::TempDir dir;
  std::filesystem::path path = dir.path() / "var" / "log" / "zel-module.log";
};

TEST_F(LogFileTest, CreatesPrivateDirectoryAndFileAndWritesUTCLines) {
  Result<Logger> logger = Logger::openFile(path.string(), fixedTime);
  ASSERT_TRUE(logger) << logger.error().message();
  logger->log("started version=0.10.19 interval=30s");
  logger->logf("reapply failed: {}", "kernel returned 5 instead of 6");
  logger->log("already ends with newline\n");
  logger->log("two\nlines");
  logger->log("");

  // The logger is still open here, so lines must reach the file by the time log returns. A newline
  // is added to a message that has none at its end, an inner newline gets no second stamp, and an
  // empty message still makes a stamped line.
  EXPECT_EQ(readAll(path),
            "2026/03/04 05:06:07 started version=0.10.19 interval=30s\n"
            "2026/03/04 05:06:07 reapply failed: kernel returned 5 instead of 6\n"
            "2026/03/04 05:06:07 already ends with newline\n"
            "2026/03/04 05:06:07 two\nlines\n"
            "2026/03/04 05:06:07 \n");
  EXPECT_EQ(permissions(path.parent_path()), 0700u);
  EXPECT_EQ(permissions(path.parent_path().parent_path()), 0700u);
  EXPECT_EQ(permissions(path), 0600u);
}

TEST_F(LogFileTest, AppendsToExistingFileWithoutChangingIt) {
  std::filesystem::create_directories(path.parent_path());
  // Set explicitly because the umask affects modes at creation, and different from the 0700 and
  // 0600 of new paths, so any tightening on open would show.
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0755));
  { std::ofstream(path) << "earlier line\n"; }
  std::filesystem::permissions(path, std::filesystem::perms(0644));

  {
    Result<Logger> logger = Logger::openFile(path.string(), fixedTime);
    ASSERT_TRUE(logger) << logger.error().message();
    logger->log("stopping: restoring captured power and fan settings");
  }
  {
    Result<Logger> again = Logger::openFile(path.string(), fixedTime);
    ASSERT_TRUE(again) << again.error().message();
    again->log("second run");
  }
  EXPECT_EQ(readAll(path),
            "earlier line\n"
            "2026/03/04 05:06:07 stopping: restoring captured power and fan settings\n"
            "2026/03/04 05:06:07 second run\n");
  EXPECT_EQ(permissions(path.parent_path()), 0755u);
  EXPECT_EQ(permissions(path), 0644u);
}

TEST_F(LogFileTest, ReportsWhyTheFileCannotBeOpened) {
  const std::filesystem::path blocker = dir.path() / "blocker";
  { std::ofstream(blocker) << "a file where a directory should be"; }
  Result<Logger> underFile = Logger::openFile((blocker / "x.log").string());
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(), "mkdir " + blocker.string() + ": not a directory");

  Result<Logger> onDirectory = Logger::openFile(dir.path().string());
  ASSERT_FALSE(onDirectory);
  EXPECT_EQ(onDirectory.error().message(), "open " + dir.path().string() + ": is a directory");
}

TEST_F(LogFileTest, ALinkAtTheLogPathIsNeverFollowed) {
  const std::filesystem::path victim = dir.path() / "victim";
  { std::ofstream(victim) << "untouched\n"; }
  std::filesystem::create_directories(path.parent_path());
  // The target exists, so following the link would reach a file that opens normally; the refusal
  // has to come from the link itself, as ELOOP.
  std::filesystem::create_symlink(victim, path);
  Result<Logger> logger = Logger::openFile(path.string());
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().message(),
            "open " + path.string() + ": too many levels of symbolic links");
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched\n");
}

TEST_F(LogFileTest, ConcurrentLinesNeverInterleave) {
  Result<Logger> logger = Logger::openFile(path.string());
  ASSERT_TRUE(logger) << logger.error().message();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it; the rest can be captured by reference since the
      // vector's jthreads join at the end of the block, before the file is read.
      threads.emplace_back([&, t] {
        // Lines of different lengths, some well beyond a pipe's atomic size.
        const std::string body(static_cast<size_t>(100 + t * 1000), static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          logger->logf("t{} {} {}", t, i, body);
        }
      });
    }
  }
  std::istringstream lines(readAll(path));
  std::map<int, int> nextIndex;
  std::string line;
  int total = 0;
  while (std::getline(lines, line)) {
    ++total;
    // "YYYY/MM/DD HH:MM:SS tT I body"
    ASSERT_GT(line.size(), 21u);
    // The stamp takes 19 characters and a space, so the thread field starts at offset 20.
    std::istringstream fields(line.substr(20));
    std::string thread;
    int index = -1;
    std::string body;
    fields >> thread >> index >> body;
    ASSERT_EQ(thread.size(), 2u) << line.substr(0, 40);
    const int t = thread[1] - '0';
    EXPECT_EQ(body, std::string(static_cast<size_t>(100 + t * 1000), static_cast<char>('a' + t)));
    // A thread seen for the first time starts at 0, so this demands 0 to 199 in order per thread;
    // the total of 8 * 200 = 1600 below catches lines lost at the end.
    EXPECT_EQ(index, nextIndex[t]++);
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(LoggerTest, LongLinesThroughAPipeStayWholeUnderConcurrentWriters) {
  // A pipe takes writes beyond PIPE_BUF in pieces as its reader makes room, so without
  // serialisation pieces of different lines interleave.
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  std::string received;
  // The reader must run alongside the writers, which would otherwise block for good once the pipe
  // is full.
  std::jthread reader([&] {
    // Small reads keep the pipe close to full, where writers get interrupted.
    std::array<char, 4096> buffer;
    while (true) {
      const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        received.append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  });

  // writeEnd keeps ownership of the descriptor. The reset below must close the last write end, or
  // the reader would never see end of file.
  const Logger logger(writeEnd.get(), Logger::Zone::UTC, fixedTime);
  constexpr std::array<size_t, 4> kBodySizes = {16 << 10, 24 << 10, 40 << 10, 64 << 10};
  constexpr int kLines = 40;
  {
    std::vector<std::jthread> writers;
    writers.reserve(kBodySizes.size());
    for (size_t t = 0; t < kBodySizes.size(); ++t) {
      writers.emplace_back([&, t] {
        const std::string body(kBodySizes[t], static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          logger.log(body);
        }
      });
    }
  }
  // The writers have joined by now. Closing must come before the join, which waits for the reader
  // to see end of file, and the join before received is examined.
  writeEnd.reset();
  reader.join();

  const std::string stamp = "2026/03/04 05:06:07 ";
  std::map<char, int> linesPerWriter;
  for (size_t start = 0; start < received.size();) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail at byte " << start;
    const std::string_view line(received.data() + start, end - start);
    // A line too short to hold a body becomes '?', and '?' - 'a' is -34, which wraps to a huge
    // size_t. The t < size test then fails first and keeps kBodySizes[t] from being read out of
    // range.
    const char writer = line.size() > stamp.size() ? line[stamp.size()] : '?';
    const size_t t = static_cast<size_t>(writer - 'a');
    ASSERT_TRUE(t < kBodySizes.size() && line == stamp + std::string(kBodySizes[t], writer))
        << "broken line of " << line.size() << " bytes at byte " << start << ": "
        << line.substr(0, 60) << "...";
    ++linesPerWriter[writer];
    start = end + 1;
  }
  for (size_t t = 0; t < kBodySizes.size(); ++t) {
    EXPECT_EQ(linesPerWriter[static_cast<char>('a' + t)], kLines) << static_cast<char>('a' + t);
  }
}

// Sets TZ for the test's duration.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      // Copied, since the setenv below may invalidate the pointer getenv returned.
      previous_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty when TZ was unset, so the destructor removes it again instead of setting it to an empty
  // value.
  std::optional<std::string> previous_;
};

TEST(LoggerTest, LocalZoneUsesLocalTime) {
  // POSIX counts offsets west of UTC as positive, hence the minus sign.
  ScopedTimeZone zone("XST-9");  // nine hours east of UTC
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  const Logger logger(writeEnd.get(), Logger::Zone::Local, [] {
    // Nine more hours give 10:06:07 on the same day, the stamp expected below.
    return fixedTime() + std::chrono::hours(20);  // 2026-03-05 01:06:07 UTC
  });
  logger.log("local");
  const Logger utc(writeEnd.get(), Logger::Zone::UTC, fixedTime);
  utc.log("utc");
  writeEnd.reset();

  std::string text(256, '\0');
  std::string got;
  ssize_t n = 0;
  while ((n = ::read(readEnd.get(), text.data(), text.size())) > 0) {
    got.append(text.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(got,
            "2026/03/05 10:06:07 local\n"
            "2026/03/04 05:06:07 utc\n");
}

}  // namespace
}  // namespace zel::base
