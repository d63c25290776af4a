/*
 * Checks the file helpers against a real temporary directory: integer reads, verified writes,
 * atomic replacement, bounded reads, reads through a held directory, link resolution below a root,
 * globbing and the sweeps of leftovers. Each fixture test lays out files, links, FIFOs or sockets,
 * calls one helper, then compares both the answer and what is left on disk. Failures are compared
 * by their whole message in many places, so the wording of the errors is part of what is kept.
 * FakeFiles replaces the default file layer where a kernel answer has to be staged, and
 * osFilesRefusingOpenat2 does the same for link resolution.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "internal/base/fd.h"
#include "tests/support/fake_files.h"
#include "tests/support/fixtures.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::base {
namespace {

using testing::HasMessage;
using testing::IsOk;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
// regular file of mode 0600 compares equal to 0600. A failed stat is recorded as a test failure
// and yields 0 from the zeroed struct.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Looks at the directory itself and not below it, so callers must pass the one that holds the
// target file. It matches by prefix alone, which is wider than the sweep's own rule, so a
// temporary with any ending is seen.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".zel-module-")) {
      names.push_back(e.path().filename());
    }
  }
  return names;
}

// GoogleTest builds a new fixture for each test, so names such as "dir" or "limit" can be used
// again without clashing. Names given to path() must be relative: joining an absolute one would
// drop the temporary directory.
class FilesTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string path(std::string_view name) const { return (tmp.path() / name).string(); }
};

TEST_F(FilesTest, ReadIntAcceptsOnlyBaseTenIntegers) {
  struct Case {
    std::string content;
    // Empty when the read must fail; error is compared in that case and ignored otherwise.
    std::optional<int64_t> value;
    std::string error;  // after "parse PATH: "
  } cases[] = {
      {"42", 42, ""},
      {"  42 \n", 42, ""},
      {"\u00a042\u3000", 42, ""},
      {"+7", 7, ""},
      {"-15000000", -15000000, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"4 2", {}, "strconv.ParseInt: parsing \"4 2\": invalid syntax"},
      {"0x10", {}, "strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"", {}, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", {}, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"1.5", {}, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"9223372036854775808",
       {},
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  // The cases show that outer blanks are trimmed, U+00A0 and U+3000 included, while an inner one
  // stays: "4 2" is refused and quoted whole. The range is that of int64_t, so
  // -9223372036854775808 is read and 9223372036854775808, one above the maximum, is out of range.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing::writeText(path("v"), c.content);
    auto got = readInt(path("v"));
    if (c.value) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "parse " + path("v") + ": " + c.error);
    }
  }
}

TEST_F(FilesTest, ReadErrorsComeUnchangedAndStayRecognisable) {
  auto missing = readInt(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
  EXPECT_TRUE(is(missing.error(), errNotExist));

  // Linux lets a directory be opened for reading and fails the read, hence "read" in this message
  // where the missing file has "open". The second check keeps a directory from passing as an
  // absent file.
  fs::create_directory(path("dir"));
  auto dir = readTrim(path("dir"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + path("dir") + ": is a directory");
  EXPECT_FALSE(is(dir.error(), errNotExist));
}

TEST_F(FilesTest, WriteAndVerifyWritesPlainDecimalAndChecksReadBack) {
  // The old text is longer than the new one on purpose of the check: writing 6000000 over 15000000
  // and its newline without truncating would leave 60000000. The exact comparison also shows that
  // no newline is added.
  testing::writeText(path("limit"), "15000000\n");
  ASSERT_THAT(writeAndVerify(path("limit"), 6000000), IsOk());
  EXPECT_EQ(testing::readText(path("limit")), "6000000");

  ASSERT_THAT(writeAndVerify(path("limit"), -3), IsOk());
  EXPECT_EQ(testing::readText(path("limit")), "-3");

  // A control file that is not there is the kernel's answer, never a new file that "verifies".
  EXPECT_THAT(writeAndVerify(path("new"), 5),
              HasMessage("open " + path("new") + ": no such file or directory"));
  EXPECT_FALSE(fs::exists(path("new")));

  // A kernel that keeps its own idea of the value, as a clamping driver does.
  testing::FakeFiles clamping;
  // Reads of this path now give 5000000, so the read-back differs from the 6000000 asked for. The
  // message puts the value read first and the value requested second.
  clamping.overlay(path("limit"), "5000000\n");
  Error err = writeAndVerify(path("limit"), 6000000, clamping);
  EXPECT_EQ(err.message(), "kernel returned 5000000 instead of 6000000");

  // A read-back that is no number is reported as a parse error rather than as a differing value.
  testing::FakeFiles junk;
  junk.overlay(path("limit"), "junk");
  EXPECT_EQ(writeAndVerify(path("limit"), 1, junk).message(),
            "parse " + path("limit") + ": strconv.ParseInt: parsing \"junk\": invalid syntax");

  // Opening a directory for writing fails at the open itself, so the prefix differs from that of a
  // directory being read.
  fs::create_directory(path("dir"));
  EXPECT_EQ(writeAndVerify(path("dir"), 1).message(), "open " + path("dir") + ": is a directory");
}

TEST_F(FilesTest, WriteFileAtomicCreatesMissingDirectoriesWithPrivateModes) {
  const std::string target = path("a/b/config.json");
  ASSERT_THAT(writeFileAtomic(target, "{}\n", 0600), IsOk());
  EXPECT_EQ(testing::readText(target), "{}\n");
  // The file gets the mode passed in, while both created parents, the intermediate one included,
  // get 0700.
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(modeOf(path("a/b")), 0700u);
  EXPECT_THAT(leftovers(path("a/b")), ::testing::IsEmpty());
}

TEST_F(FilesTest, WriteFileAtomicNeverModifiesTheOldFileInPlace) {
  const std::string target = path("state.json");
  testing::writeText(target, "old\n");
  // A second name for the old file shows whether its content was touched.
  ASSERT_EQ(::link(target.c_str(), path("old-link").c_str()), 0);
  // Both names share one inode here. Writing in place would make old-link read "new"; putting a
  // new file under the name leaves the old inode, and so the link, with "old".
  ASSERT_THAT(writeFileAtomic(target, "new\n", 0600), IsOk());
  EXPECT_EQ(testing::readText(target), "new\n");
  EXPECT_EQ(testing::readText(path("old-link")), "old\n");
  EXPECT_THAT(leftovers(tmp.path()), ::testing::IsEmpty());
}

TEST_F(FilesTest, WriteFileAtomicLeavesNoTemporaryFileWhenRenameFails) {
  // A non-empty directory at the target makes the rename fail after the data was written.
  fs::create_directories(path("target/inside"));
  // A file cannot be renamed onto a directory, so the kernel answers EISDIR. By then the temporary
  // exists beside the target, which is why the leftovers are looked for in the parent.
  Error err = writeFileAtomic(path("target"), "data\n", 0600);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("rename "));
  // The kernel's reason stays recognisable through the error.
  EXPECT_TRUE(is(err, Error::fromErrno(EISDIR)));
  EXPECT_THAT(leftovers(tmp.path()), ::testing::IsEmpty());
  EXPECT_TRUE(fs::is_directory(path("target/inside")));

  // A directory that vanished under the writer reads as "does not exist".
  fs::create_directories(path("gone"));
  testing::FakeFiles files;
  // The directory does exist on disk, so ENOENT comes from the injection alone and the check is
  // about how that errno maps to errNotExist.
  files.fail(testing::FakeFiles::Op::replace, "gone/config.json", ENOENT);
  EXPECT_TRUE(is(files.replaceFile(path("gone/config.json"), "{}", 0600), errNotExist));
}

TEST_F(FilesTest, ReadFileTakesRegularFilesOnlyAndWithinABound) {
  // A FIFO in place of an attribute would block a plain open; it is refused at once.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_THAT(osFiles().readFile(path("fifo")),
              HasMessage("read " + path("fifo") + ": not a regular file"));
  // A character device that never ends: reading it until end of file would not finish, so the file
  // type has to decide before the content does.
  EXPECT_THAT(osFiles().readFile("/dev/zero"), HasMessage("read /dev/zero: not a regular file"));

  // A sparse file claims 17 MiB and is never read whole.
  UniqueFd big(::open(path("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(big);
  // The size is set to the bound plus 1 MiB without writing data, so the file takes next to no
  // disk space. The refusal must name the bound, not the size of the file.
  ASSERT_EQ(::ftruncate(big.get(), static_cast<off_t>(kMaxFileBytes) + (1 << 20)), 0);
  EXPECT_THAT(osFiles().readFile(path("big")),
              HasMessage(fmt::format("read {}: larger than {} bytes", path("big"), kMaxFileBytes)));

  // A proc file claims no size and may come in several reads; all of it comes back.
  auto maps = osFiles().readFile("/proc/self/maps");
  ASSERT_THAT(maps, IsOk());
  EXPECT_TRUE(maps->ends_with('\n'));
  EXPECT_GT(maps->size(), 4096u) << "a short read would have cut it";

  // Up to the bound everything comes back, whatever the file claims beforehand.
  const std::string exact(kMaxFileBytes, 'x');
  testing::writeText(path("exact"), exact);
  auto read = osFiles().readFile(path("exact"));
  ASSERT_THAT(read, IsOk());
  // The bound is inclusive: a file of exactly kMaxFileBytes is still returned whole, in line with
  // the "larger than" of the refusal above.
  EXPECT_EQ(read->size(), exact.size());
}

// A read inside a held directory answers as the read of the whole path does, errors included,
// and follows the directory it holds, not whatever takes its path later.
TEST_F(FilesTest, ReadsInAHeldDirectoryAnswerAsReadsByPath) {
  testing::writeText(path("dev/value"), " 42\n");
  testing::writeText(path("dev/word"), "text");
  fs::create_directories(path("dev/sub"));
  ASSERT_EQ(::mkfifo(path("dev/fifo").c_str(), 0600), 0);
  const HeldDir held(path("dev"));
  // A descriptor of 0 or more means the directory is really held. Without this check the reads
  // below could pass by falling back to the path.
  ASSERT_GE(held.fd(), 0);
  // One name that can be read and three that fail in different ways: absent, a directory, a FIFO.
  // Comparing whole messages means readFileIn must report the full path although it is given just
  // the name.
  for (std::string_view name : {"value", "missing", "sub", "fifo"}) {
    SCOPED_TRACE(name);
    auto byPath = osFiles().readFile(path("dev/" + std::string(name)));
    auto inHeld = osFiles().readFileIn(held, name);
    ASSERT_EQ(byPath.has_value(), inHeld.has_value());
    if (byPath) {
      EXPECT_EQ(*inHeld, *byPath);
    } else {
      EXPECT_EQ(inHeld.error().message(), byPath.error().message());
    }
  }
  // value_or(0) turns a failed read into a plain mismatch with 42, so the test fails without
  // touching the value of an error.
  EXPECT_EQ(readIntIn(held, "value").value_or(0), 42);
  EXPECT_THAT(readIntIn(held, "word"), HasMessage(HasSubstr("parse " + path("dev/word") + ": ")));

  // A directory that could not be held is read by its path.
  const HeldDir notYet(path("later"));
  // The directory did not exist when notYet was built, so it has no descriptor. It appears with
  // the next write, and the read after that must find it by path.
  EXPECT_LT(notYet.fd(), 0);
  testing::writeText(path("later/value"), "7\n");
  EXPECT_EQ(readIntIn(notYet, "value").value_or(0), 7);

  // The descriptor follows the directory to its new name. A new dev/value then holds 9, so reading
  // 42 proves that the held directory was used and not whatever now has its path.
  fs::rename(path("dev"), path("moved"));
  testing::writeText(path("dev/value"), "9\n");
  EXPECT_EQ(readIntIn(held, "value").value_or(0), 42);
}

// A file layer that works by path sees the reads inside held directories by their paths, so the
// failures a test injects reach them.
TEST_F(FilesTest, InjectedFailuresReachReadsInHeldDirectories) {
  testing::writeText(path("dev/temp1_input"), "51000\n");
  testing::FakeFiles files;
  // The injection is given the end of a path, while the read below passes the bare name
  // temp1_input. It can match because the fake layer gets to see the joined path.
  files.fail(testing::FakeFiles::Op::read, "/temp1_input", EIO);
  const HeldDir held(path("dev"));
  EXPECT_THAT(readIntIn(held, "temp1_input", files),
              HasMessage("read " + path("dev/temp1_input") + ": input/output error"));
  files.clearInjections();
  // The file on disk still holds 51000, so 49000 can have come from the overlay alone.
  files.overlay("/temp1_input", "49000\n");
  EXPECT_EQ(readIntIn(held, "temp1_input", files).value_or(0), 49000);
}

// saved() separates two kinds of error: errNotDurable means the new content is in place though not
// surely on disk, while a failed rename means it is not in place. No error counts as saved too.
TEST_F(FilesTest, ReplacedFileWhoseDirectoryCannotBeSyncedIsSavedButNotDurable) {
  testing::FakeFiles files;
  files.notDurable("config.json");
  Error err = files.replaceFile(path("config.json"), "{}\n", 0600);
  EXPECT_TRUE(is(err, errNotDurable));
  EXPECT_TRUE(saved(err));
  EXPECT_EQ(testing::readText(path("config.json")), "{}\n");
  EXPECT_FALSE(saved(Error::system("rename", path("x"), EIO)));
  EXPECT_TRUE(saved(Error()));
}

// The kernel resolves with openat2; where a seccomp filter (EPERM, or ENOSYS under systemd) or
// an old kernel refuses it, or renames elsewhere keep it answering EAGAIN, the walk in user
// space must give the very same answers.
TEST_F(FilesTest, ResolveBelowKeepsLinksInsideTheTree) {
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root / "sys/devices/zone0");
  fs::create_directories(root / "sys/class/powercap");
  testing::writeText(root / "sys/devices/zone0/name", "package-0");
  // Relative and absolute links: the absolute one means the tree's /sys, not the host's.
  fs::create_directory_symlink("../../devices/zone0", root / "sys/class/powercap/relative");
  fs::create_directory_symlink("/sys/devices/zone0", root / "sys/class/powercap/absolute");
  // More ".." than the link is deep: the surplus stays at the root.
  fs::create_directory_symlink("../../../../sys/devices/zone0", root / "sys/class/powercap/up");
  // Held at the root, this link means etc inside the tree, which is never created, so the case
  // expects "no such file or directory". An answer would mean the host's /etc was reached.
  fs::create_directory_symlink("/../../../etc", root / "sys/escape");
  // The same name inside and outside the tree: only the inside one may be found.
  fs::create_directories(root / "secret");
  fs::create_directories(tmp.path() / "secret");
  // Seen from sys, the first ".." reaches the root and the second would leave it, where another
  // secret directory waits. The expected answer is the one inside the tree.
  fs::create_directory_symlink("../../secret", root / "sys/sneak");
  // A relative link leading to an absolute one; its case adds "/name", so the rest of the path
  // must survive both substitutions.
  fs::create_directory_symlink("class/powercap/absolute", root / "sys/chain");
  fs::create_symlink("loop-b", root / "sys/loop-a");
  fs::create_symlink("/sys/loop-a", root / "sys/loop-b");
  fs::create_symlink("/sys/devices/zone1", root / "sys/dangling");
  fs::create_symlink("devices/zone0/name", root / "sys/file");
  // The trailing slash demands a directory, and name is a regular file, so this fails with "not a
  // directory" while the link without the slash resolves.
  fs::create_symlink("devices/zone0/name/", root / "sys/file-as-dir");
  // hop0 takes 41 links to reach a directory, hop1 the kernel's limit of 40.
  constexpr int kHops = 41;
  // hop40 points at the directory itself, so hopN takes 41 - N links: 41 for hop0, which fails,
  // and 40 for hop1, which resolves.
  for (int i = 0; i < kHops; ++i) {
    const std::string next = i + 1 < kHops ? fmt::format("hop{}", i + 1) : "devices/zone0";
    fs::create_symlink(next, root / "sys" / fmt::format("hop{}", i));
  }
  // The root given by a caller may itself be a link. Resolving through alias must return paths
  // that begin with alias, not with the directory behind it.
  const fs::path alias = tmp.path() / "alias";
  fs::create_directory_symlink(root, alias);

  const std::string r = root.string();
  const std::string zone = r + "/sys/devices/zone0";
  // Both strings are full paths, and path is expected to lie below root. One that does not, such
  // as /etc/passwd, is refused with "invalid cross-device link" instead of being looked up inside
  // the tree.
  struct Case {
    std::string root, path;
    std::string resolved;
    std::string error;  // the reason after "open PATH: "; empty when it resolves
  } cases[] = {
      {r, r + "/sys/class/powercap/relative", zone, ""},
      {r, r + "/sys/class/powercap/absolute", zone, ""},
      {r, r + "/sys/class/powercap/up", zone, ""},
      {r, r + "/sys/sneak", r + "/secret", ""},
      {r, r + "/sys/chain/name", zone + "/name", ""},
      {r, r + "/sys/file", zone + "/name", ""},
      {r, r + "/sys/hop1", zone, ""},
      {r, r + "/", r, ""},
      // Answers come in the caller's spelling of the root.
      {alias.string(), alias.string() + "/sys/chain", alias.string() + "/sys/devices/zone0", ""},
      {r, r + "/sys/escape", "", "no such file or directory"},
      {r, r + "/sys/dangling", "", "no such file or directory"},
      {r, r + "/sys/devices/zone1/name", "", "no such file or directory"},
      {r, r + "/sys/devices/zone0/name/x", "", "not a directory"},
      {r, r + "/sys/file/x", "", "not a directory"},
      {r, r + "/sys/file-as-dir", "", "not a directory"},
      {r, r + "/sys/loop-a", "", "too many levels of symbolic links"},
      {r, r + "/sys/hop0", "", "too many levels of symbolic links"},
      {r, "/etc/passwd", "", "invalid cross-device link"},
  };
  // Each of these objects behaves as if openat2 failed with the given errno. The table below keeps
  // references to what they own, so they must outlive it.
  const auto withoutOpenat2 = osFilesRefusingOpenat2(ENOSYS);
  const auto sandboxed = osFilesRefusingOpenat2(EPERM);
  const auto racing = osFilesRefusingOpenat2(EAGAIN);
  const struct {
    std::string_view name;
    const FileAccess& files;
  } lookups[] = {
      {"openat2", osFiles()},
      {"openat2 refused with ENOSYS", *withoutOpenat2},
      {"openat2 refused with EPERM", *sandboxed},
      {"openat2 losing every race with renames", *racing},
  };
  // Each case runs through each lookup, so a new case has to hold for the kernel's resolution and
  // for the walk alike, down to the error text.
  for (const auto& lookup : lookups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", lookup.name, c.path));
      auto resolved = lookup.files.resolveBelow(c.root, c.path);
      if (c.error.empty()) {
        ASSERT_THAT(resolved, IsOk());
        EXPECT_EQ(*resolved, c.resolved);
      } else {
        EXPECT_THAT(resolved, HasMessage("open " + c.path + ": " + c.error));
      }
    }
  }
}

// Only a refused openat2 leads to the walk; any other failure is the kernel's answer about the
// path itself.
TEST_F(FilesTest, ResolveBelowReportsOtherOpenat2FailuresAsTheyCome) {
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root / "sys/devices/zone0");
  const std::string zone = (root / "sys/devices/zone0").string();
  // zone exists and would resolve by walking, so getting the injected errno back shows that the
  // walk was not tried.
  for (int errnum : {EACCES, EIO}) {
    SCOPED_TRACE(errnum);
    EXPECT_THAT(osFilesRefusingOpenat2(errnum)->resolveBelow(root.string(), zone),
                HasMessage("open " + zone + ": " + errnoText(errnum)));
  }
}

// A rename anywhere on the system can make the kernel refuse a lookup below a root once; that
// must never read as a missing link (a fan would lose its name and run at full speed).
TEST_F(FilesTest, ResolveBelowIsNotThrownOffByRenamesElsewhere) {
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root / "sys/devices/platform/it87.2608/hwmon/hwmon2");
  fs::create_directories(root / "sys/class/hwmon");
  fs::create_directory_symlink("../../devices/platform/it87.2608/hwmon/hwmon2",
                               root / "sys/class/hwmon/hwmon2");
  // From hwmon2, three steps up lead to platform, and it87.2608 is entered again from there. The
  // ".." steps matter: they are where openat2 may answer EAGAIN when a rename happens at the same
  // time.
  fs::create_directory_symlink("../../../it87.2608",
                               root / "sys/devices/platform/it87.2608/hwmon/hwmon2/device");
  // The renames take place outside root, in the same file system. Each round ends with the file
  // named "a" again, so the next can start. The jthread asks for a stop and joins when the test
  // body is left, also after a failed assertion, and so before the fixture removes the directory.
  std::jthread renamer([dir = tmp.path()](const std::stop_token& stop) {
    testing::writeText(dir / "a", "x");
    while (!stop.stop_requested()) {
      fs::rename(dir / "a", dir / "b");
      fs::rename(dir / "b", dir / "a");
    }
  });
  const std::string link = (root / "sys/class/hwmon/hwmon2/device").string();
  // The race is a matter of chance, so the lookup is repeated many times; the first one that fails
  // ends the test and gives its index.
  for (int i = 0; i < 20000; ++i) {
    auto resolved = osFiles().resolveBelow(root.string(), link);
    ASSERT_THAT(resolved, IsOk()) << "lookup " << i;
  }
}

TEST_F(FilesTest, WriteFileAtomicReportsAFileInPlaceOfTheDirectory) {
  testing::writeText(path("blocker"), "x");
  Error err = writeFileAtomic(path("blocker/config.json"), "{}\n", 0600);
  // The message names the component that is in the way, not the file that was to be written, and
  // the blocking file keeps its content.
  EXPECT_EQ(err.message(), "mkdir " + path("blocker") + ": not a directory");
  EXPECT_EQ(testing::readText(path("blocker")), "x");
}

// The separator appears just when both sides have text, so an empty side leaves no stray "; ".
TEST(CombineErrorTest, JoinsWithSemicolon) {
  EXPECT_EQ(combineError("a", Error("b")), "a; b");
  EXPECT_EQ(combineError("", Error("b")), "b");
  EXPECT_EQ(combineError("a", Error()), "a");
  EXPECT_EQ(combineError("", Error()), "");
}

TEST(CleanPathTest, ResolvesLexically) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"/tmp/t/sys", "/tmp/t/sys"},
      {"./", "."},
  };
  // Worked through: in "a/../../b" the first ".." cancels a and the second has nothing left to
  // cancel, so a relative path keeps it as "../b". In "/../a" the surplus is dropped, as nothing
  // lies above "/". An empty result becomes ".".
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
  }
}

// Read as a pattern, r[1]* matches names that begin with r1 and misses this very directory, whose
// second character is a bracket. Finding anything at all shows the root was taken literally.
TEST_F(FilesTest, GlobBelowTakesTheRootLiterallyAndSortsMatches) {
  // Wildcard characters in the root must not be expanded.
  const fs::path root = tmp.path() / "r[1]*";
  // hwmon1 is created before hwmon0, so the order expected below does not simply follow creation.
  // hwmon2 gets no name file and must be missing from the first result.
  for (std::string_view dir : {"sys/class/hwmon/hwmon1", "sys/class/hwmon/hwmon0",
                               "sys/class/hwmon/other", "sys/class/hwmon/hwmon2"}) {
    fs::create_directories(root / dir);
  }
  testing::writeText(root / "sys/class/hwmon/hwmon0/name", "coretemp");
  testing::writeText(root / "sys/class/hwmon/hwmon1/name", "it8613");
  const std::string r = root.string();
  EXPECT_THAT(globBelow(r, "/sys/class/hwmon/hwmon*/name"),
              ::testing::ElementsAre(r + "/sys/class/hwmon/hwmon0/name",
                                     r + "/sys/class/hwmon/hwmon1/name"));
  EXPECT_THAT(globBelow(r, "/sys/class/hwmon/hwmon?"), ::testing::SizeIs(3));
  EXPECT_THAT(globBelow(r, "/sys/class/missing/*"), ::testing::IsEmpty());
  // A trailing slash on the root must not show up as a double one, and a pattern without wildcards
  // gives the path itself if it exists.
  EXPECT_THAT(globBelow(r + "/", "/sys/class/hwmon/hwmon0"),
              ::testing::ElementsAre(r + "/sys/class/hwmon/hwmon0"));
}

// Lists links by their own name without following them, so a dangling one counts as present. The
// set makes the comparison independent of directory order.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.insert(e.path().filename());
  }
  return names;
}

// An entry goes if its name is the prefix plus exactly six letters or digits and it is a regular
// file. The link, directory and FIFO cases have fitting names, so their type alone keeps them.
TEST_F(FilesTest, LeftoverTemporariesGoAndNothingElse) {
  const fs::path dir = tmp.path() / "etc";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(dir);
  fs::create_directories(outside);
  testing::writeText(outside / "target", "keep");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  auto file = [](const fs::path& p) { testing::writeText(p, "{\"half\":"); };
  const Case cases[] = {
      {".zel-module-a1B2c3", file, true},
      {".zel-module-ZZZZZZ", file, true},
      {".zel-module-a1B2c", file, false},    // five characters
      {".zel-module-a1B2c3d", file, false},  // seven
      {".zel-module-a1B2_3", file, false},   // not mkstemp's alphabet
      {".zel-module-a1B2c3.json", file, false},
      {"zel-module-a1B2c3", file, false},
      {".zel-moduleXa1B2c3", file, false},
      {"config.json", file, false},
      {".zel-module-LINK01", [&](const fs::path& p) { fs::create_symlink(outside / "target", p); },
       false},
      {".zel-module-DANGLE", [&](const fs::path& p) { fs::create_symlink(outside / "none", p); },
       false},
      {".zel-module-DIR001", [](const fs::path& p) { fs::create_directory(p); }, false},
      {".zel-module-FIFO01", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       false},
  };
  std::vector<std::string> removed;
  // Kept entries are noted by bare name, as namesIn returns them, and removed ones by full path,
  // as the sweep reports them.
  std::set<std::string> kept;
  for (const Case& c : cases) {
    c.make(dir / c.name);
    if (c.removed) {
      removed.push_back((dir / c.name).string());
    } else {
      kept.insert(c.name);
    }
  }

  const Sweep sweep = removeLeftoverTemporaries(dir.string());
  EXPECT_THAT(sweep.removed, ::testing::UnorderedElementsAreArray(removed));
  EXPECT_THAT(sweep.failures, ::testing::IsEmpty());
  // The sweep's report alone could leave out a deletion; comparing the whole listing catches that
  // as well.
  EXPECT_EQ(namesIn(dir), kept);
  EXPECT_EQ(testing::readText(outside / "target"), "keep");

  // A second sweep finds nothing, and a missing directory is nothing to sweep.
  EXPECT_THAT(removeLeftoverTemporaries(dir.string()).removed, ::testing::IsEmpty());
  const Sweep none = removeLeftoverTemporaries((tmp.path() / "absent").string());
  EXPECT_TRUE(none.removed.empty() && none.failures.empty());
}

TEST_F(FilesTest, LeftoverSocketDirectoriesGoOnlyWhenOursAndHoldingAtMostTheSocket) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a directory another owner";
  }
  const fs::path dir = tmp.path() / "run";
  const fs::path outside = tmp.path() / "o";
  fs::create_directories(dir);
  fs::create_directories(outside);
  // A directory holding just this socket would qualify for removal by its content. The symlink
  // case points here, so being a link is what must protect it.
  testing::bindSocketAt(outside / "s");
  auto privateDir = [](const fs::path& p) { fs::create_directory(p); };
  auto withSocket = [](const fs::path& p) {
    fs::create_directory(p);
    testing::bindSocketAt(p / "s");
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const Case cases[] = {
      {".z.sock.abc123", privateDir, true},
      {".z.sock.Abc124", withSocket, true},
      {".z.sock.abc125",
       [](const fs::path& p) {
         // The entry has the expected name "s" but is a regular file, so the name alone must not
         // be enough to delete it.
         fs::create_directory(p);
         testing::writeText(p / "s", "not a socket");
       },
       false},
      {".z.sock.abc126",
       [&](const fs::path& p) {
         withSocket(p);
         testing::writeText(p / "other", "");
       },
       false},
      {".z.sock.abc127",
       [](const fs::path& p) {
         fs::create_directory(p);
         testing::writeText(p / "x", "");
       },
       false},
      {".z.sock.abc128", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); },
       false},
      {".z.sock.abc129",
       [](const fs::path& p) {
         fs::create_directory(p);
         // The directory is empty and well named like the first case, so its owner alone decides.
         // A failed ASSERT here leaves the lambda and not the test.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       false},
      {".z.sock.abc130", [](const fs::path& p) { testing::writeText(p, ""); }, false},
      {".z.sock.abc12", privateDir, false},
      {".z.sock.abc1234", privateDir, false},
      {".y.sock.abc123", privateDir, false},
      {"z.sock", [](const fs::path& p) { testing::bindSocketAt(p); }, false},
  };
  std::vector<std::string> removed;
  std::set<std::string> kept;
  for (const Case& c : cases) {
    c.make(dir / c.name);
    if (c.removed) {
      removed.push_back((dir / c.name).string());
    } else {
      kept.insert(c.name);
    }
  }

  // The prefix is followed by exactly six characters in the names that go; "abc12" and "abc1234"
  // stay. The last argument is the one entry such a directory may hold.
  const Sweep sweep = removeLeftoverSocketDirectories(dir.string(), ".z.sock.", "s");
  EXPECT_THAT(sweep.removed, ::testing::UnorderedElementsAreArray(removed));
  EXPECT_THAT(sweep.failures, ::testing::IsEmpty());
  EXPECT_EQ(namesIn(dir), kept);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(outside / "s")));
  // namesIn sees the top level alone, so a directory that was kept but emptied would pass the
  // comparison above; this looks inside.
  EXPECT_TRUE(fs::exists(dir / ".z.sock.abc125" / "s"));
}

}  // namespace
}  // namespace zel::base
