// Block devices: the lsblk parser, lsblk through the process seam, by-path resolution below the
// system root, the sysfs fallback, degraded arrays, and the per-slot decision the scan makes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/appliance/storage.h"
#include "tests/support/fake_files.h"
#include "tests/support/fake_processes.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::FieldsAre;
using testing::HasMessage;
using ::testing::HasSubstr;
using testing::Is;
using ::testing::IsEmpty;
using testing::IsOk;
using ::testing::Not;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The layout of util-linux 2.38's `lsblk -J -b -o NAME,KNAME,TYPE,SIZE,MODEL,SERIAL,FSTYPE,
// MOUNTPOINTS`: a system SSD with swap, two RAID members with md0 mounted on them, a disk with
// an unmounted file system, a blank disk, a loop device and an optical drive.
constexpr std::string_view kApplianceLSBLK = R"({
   "blockdevices": [
      {
         "name": "sda",
         "kname": "sda",
         "type": "disk",
         "size": 500107862016,
         "model": "Samsung SSD 870 EVO 500GB",
         "serial": "S62ANJ0R123456",
         "fstype": null,
         "mountpoints": [
             null
         ],
         "children": [
            {
               "name": "sda1",
               "kname": "sda1",
               "type": "part",
               "size": 482966564864,
               "model": null,
               "serial": null,
               "fstype": "ext4",
               "mountpoints": [
                   "/"
               ]
            },{
               "name": "sda2",
               "kname": "sda2",
               "type": "part",
               "size": 17140023296,
               "model": null,
               "serial": null,
               "fstype": "swap",
               "mountpoints": [
                   "[SWAP]"
               ]
            }
         ]
      },{
         "name": "sdb",
         "kname": "sdb",
         "type": "disk",
         "size": 4000787030016,
         "model": "WDC WD40EFPX-68C6CN0",
         "serial": "WD-WX12D3456789",
         "fstype": null,
         "mountpoints": [
             null
         ],
         "children": [
            {
               "name": "sdb1",
               "kname": "sdb1",
               "type": "part",
               "size": 4000785104896,
               "model": null,
               "serial": null,
               "fstype": "linux_raid_member",
               "mountpoints": [
                   null
               ],
               "children": [
                  {
                     "name": "md0",
                     "kname": "md0",
                     "type": "raid1",
                     "size": 4000650887168,
                     "model": null,
                     "serial": null,
                     "fstype": "ext4",
                     "mountpoints": [
                         "/vol1"
                     ]
                  }
               ]
            }
         ]
      },{
         "name": "sdc",
         "kname": "sdc",
         "type": "disk",
         "size": "4000787030016",
         "model": "WDC WD40EFPX-68C6CN0",
         "serial": "WD-WX12D3456790",
         "fstype": null,
         "mountpoints": [
             null
         ],
         "children": [
            {
               "name": "sdc1",
               "kname": "sdc1",
               "type": "part",
               "size": 4000785104896,
               "model": null,
               "serial": null,
               "fstype": "linux_raid_member",
               "mountpoints": [
                   null
               ],
               "children": [
                  {
                     "name": "md0",
                     "kname": "md0",
                     "type": "raid1",
                     "size": 4000650887168,
                     "model": null,
                     "serial": null,
                     "fstype": "ext4",
                     "mountpoints": [
                         "/vol1"
                     ]
                  }
               ]
            }
         ]
      },{
         "name": "sdd",
         "kname": "sdd",
         "type": "disk",
         "size": 8001563222016,
         "model": "ST8000VN004-3CP101  ",
         "serial": "  ZA1B2C3D",
         "fstype": null,
         "mountpoints": [
             null
         ],
         "children": [
            {
               "name": "sdd1",
               "kname": "sdd1",
               "type": "part",
               "size": 8001561124864,
               "model": null,
               "serial": null,
               "fstype": "xfs",
               "mountpoints": [
                   null
               ]
            }
         ]
      },{
         "name": "nvme0n1",
         "kname": "nvme0n1",
         "type": "disk",
         "size": 1000204886016,
         "model": "Samsung SSD 980 PRO 1TB",
         "serial": "S5GXNX0T412345A",
         "fstype": null,
         "mountpoints": [
             null
         ]
      },{
         "name": "loop0",
         "kname": "loop0",
         "type": "loop",
         "size": 67108864,
         "model": null,
         "serial": null,
         "fstype": "squashfs",
         "mountpoints": [
             "/snap/core/1"
         ]
      },{
         "name": "sr0",
         "kname": "sr0",
         "type": "rom",
         "size": 1073741312,
         "model": "DVD-RW",
         "serial": null,
         "fstype": null,
         "mountpoints": [
             null
         ]
      }
   ]
}
)";

// The result is ordered by kernel name, which puts nvme0n1 first. Purposes are gathered from a
// disk and everything below it and come out in byte order: "RAID 成员" before "md0" before "挂载
// /vol1". As md0 hangs below both sdb1 and sdc1, both disks carry its name and its mount point.
TEST(ParseLSBLKTest, DisksWithTheirPurposes) {
  auto topology = parseLSBLK(kApplianceLSBLK);
  ASSERT_THAT(topology, IsOk());
  // Only whole disks: the loop device and the optical drive are left out.
  EXPECT_THAT(
      *topology,
      ElementsAre(
          Pair("nvme0n1", FieldsAre("nvme0n1", 1000204886016, "Samsung SSD 980 PRO 1TB",
                                    "S5GXNX0T412345A", false, IsEmpty())),
          Pair("sda", FieldsAre("sda", 500107862016, "Samsung SSD 870 EVO 500GB", "S62ANJ0R123456",
                                true, ElementsAre("挂载 [SWAP]", "系统盘"))),
          Pair("sdb", FieldsAre("sdb", 4000787030016, "WDC WD40EFPX-68C6CN0", "WD-WX12D3456789",
                                true, ElementsAre("RAID 成员", "md0", "挂载 /vol1"))),
          // A size given as a string of digits is accepted.
          Pair("sdc", FieldsAre("sdc", 4000787030016, "WDC WD40EFPX-68C6CN0", "WD-WX12D3456790",
                                true, ElementsAre("RAID 成员", "md0", "挂载 /vol1"))),
          // A file system that is not mounted makes the disk used, without a purpose. Model
          // and serial are kept as reported.
          Pair("sdd", FieldsAre("sdd", 8001563222016, "ST8000VN004-3CP101  ", "  ZA1B2C3D", true,
                                IsEmpty()))));
}

// The rows fix what a node contributes. A file system type or a mount point that is not blank
// marks the disk used; a RAID type adds the node's name. In the trimming row " / " on the disk
// becomes 系统盘, "/srv" and "/srv\n" collapse into one 挂载 /srv, and the partition's "/" repeats 系统盘,
// so two purposes remain.
TEST(ParseLSBLKTest, NodeRules) {
  // Size, use and purposes are compared for the first disk of the result, and not at all when
  // wantNames is empty.
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> wantNames;
    int64_t wantSize;
    bool wantUsed;
    std::vector<std::string> wantPurposes;
  } cases[] = {
      {"no kname: stored under the name",
       R"({"blockdevices":[{"name":"sde","type":"disk","size":1024}]})",
       {"sde"},
       1024,
       false,
       {}},
      {"empty kname: stored under the name",
       R"({"blockdevices":[{"name":"sde","kname":"","type":"disk","size":1024}]})",
       {"sde"},
       1024,
       false,
       {}},
      {"kname wins over the name",
       R"({"blockdevices":[{"name":"mapper-x","kname":"sde","type":"disk"}]})",
       {"sde"},
       0,
       false,
       {}},
      {"keys match without regard to case",
       R"({"BlockDevices":[{"NAME":"x","KNAME":"sde","TYPE":"disk","SIZE":7}]})",
       {"sde"},
       7,
       false,
       {}},
      {"the type must be exactly disk",
       R"({"blockdevices":[{"name":"sde","type":"Disk"},{"name":"sdf","type":"disk "}]})",
       {},
       0,
       false,
       {}},
      {"a later node of the same name replaces an earlier one",
       R"({"blockdevices":[{"kname":"sde","type":"disk","size":1},)"
       R"({"kname":"sde","type":"disk","size":2}]})",
       {"sde"},
       2,
       false,
       {}},
      {"a fraction is no size",
       R"({"blockdevices":[{"kname":"sde","type":"disk","size":1.5}]})",
       {"sde"},
       0,
       false,
       {}},
      {"an exponent is no size",
       R"({"blockdevices":[{"kname":"sde","type":"disk","size":"1e3"}]})",
       {"sde"},
       0,
       false,
       {}},
      {"a size beyond int64 is no size",
       R"({"blockdevices":[{"kname":"sde","type":"disk","size":99999999999999999999}]})",
       {"sde"},
       0,
       false,
       {}},
      {"a negative size is kept",
       R"({"blockdevices":[{"kname":"sde","type":"disk","size":-512}]})",
       {"sde"},
       -512,
       false,
       {}},
      {"null size, model, serial, mount points and children",
       R"({"blockdevices":[{"kname":"sde","type":"disk","size":null,"model":null,)"
       R"("serial":null,"fstype":null,"mountpoints":null,"children":null}]})",
       {"sde"},
       0,
       false,
       {}},
      {"blank mount points do not count",
       R"({"blockdevices":[{"kname":"sde","type":"disk","mountpoints":[null,"","  \t"]}]})",
       {"sde"},
       0,
       false,
       {}},
      {"mount points are trimmed; the same purpose once",
       R"({"blockdevices":[{"kname":"sde","type":"disk","mountpoints":[" / "],"children":[)"
       R"({"kname":"sde1","type":"part","mountpoints":["/srv", "/srv\n", "/"]}]}]})",
       {"sde"},
       0,
       true,
       {"挂载 /srv", "系统盘"}},
      {"a file system on the whole disk",
       R"({"blockdevices":[{"kname":"sde","type":"disk","fstype":"btrfs"}]})",
       {"sde"},
       0,
       true,
       {}},
      {"a RAID member signature on the whole disk",
       R"({"blockdevices":[{"kname":"sde","type":"disk","fstype":"linux_raid_member",)"
       R"("children":[{"name":"md127","type":"raid5"}]}]})",
       {"sde"},
       0,
       true,
       {"RAID 成员", "md127"}},
      {"the old singular mountpoint key is not read",
       R"({"blockdevices":[{"kname":"sde","type":"disk","mountpoint":"/media/x"}]})",
       {"sde"},
       0,
       false,
       {}},
      {"other keys are ignored",
       R"({"blockdevices":[{"kname":"sde","type":"disk","rm":"1","fsuse%":null,)"
       R"("id-link":"wwn-0x5","children":[{"kname":"dm-0","type":"crypt","extra":{"a":[1]}}]}],)"
       R"("other":true})",
       {"sde"},
       0,
       false,
       {}},
      {"deep stacks count at every level",
       R"({"blockdevices":[{"kname":"sde","type":"disk","children":[{"kname":"sde1",)"
       R"("type":"part","children":[{"kname":"dm-0","type":"crypt","children":[{"kname":)"
       R"("dm-1","type":"lvm","mountpoints":["/deep"]}]}]}]}]})",
       {"sde"},
       0,
       true,
       {"挂载 /deep"}},
      {"what follows the document is not read",
       R"({"blockdevices":[{"kname":"sde","type":"disk"}]} trailing {garbage)",
       {"sde"},
       0,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto topology = parseLSBLK(c.json);
    ASSERT_THAT(topology, IsOk());
    std::vector<std::string> names;
    for (const auto& [name, info] : *topology) {
      // The map's key and the KName inside the entry must agree, also when the name had to stand
      // in for a missing kname.
      names.push_back(name);
      EXPECT_EQ(info.KName, name);
    }
    EXPECT_EQ(names, c.wantNames);
    // No row yields more than one disk, so the first entry is the one the row describes.
    if (!c.wantNames.empty()) {
      const blockInfo& info = topology->begin()->second;
      EXPECT_EQ(info.SizeBytes, c.wantSize);
      EXPECT_EQ(info.Used, c.wantUsed);
      EXPECT_EQ(info.Purposes, c.wantPurposes);
    }
  }
}

// A null or absent list, and a null in place of a device, mean no devices rather than a malformed
// document.
TEST(ParseLSBLKTest, EmptyDocuments) {
  for (std::string_view json : {"{}", "null", R"({"blockdevices":[]})", R"({"blockdevices":null})",
                                R"({"blockdevices":[null]})", " \n{}\n"}) {
    auto topology = parseLSBLK(json);
    ASSERT_THAT(topology, IsOk()) << json;
    EXPECT_THAT(*topology, IsEmpty()) << json;
  }
}

// A value of the wrong JSON type fails the whole document, while null passes as absent. Sizes draw
// a finer distinction: "1e3" and 1.5 are numbers but not whole ones and count as 0, whereas "4T"
// is no number and is an error.
TEST(ParseLSBLKTest, AnythingElseIsADecodeError) {
  // An empty message means that just the common prefix is checked. Blank input gives EOF, and a
  // document cut off in the middle gives unexpected EOF, so the two can be told apart.
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {"", "解析 lsblk JSON: EOF"},
      {"  \n", "解析 lsblk JSON: EOF"},
      {R"({"blockdevices":[{"kname":"sda","type":"di)", "解析 lsblk JSON: unexpected EOF"},
      {"lsblk: unknown column: MOUNTPOINTS", ""},
      {"[]", ""},
      {"42", ""},
      {R"({"blockdevices":{}})", ""},
      {R"({"blockdevices":[42]})", ""},
      {R"({"blockdevices":[{"kname":7}]})", ""},
      {R"({"blockdevices":[{"kname":"sda","type":"disk","size":"4T"}]})", ""},
      {R"({"blockdevices":[{"kname":"sda","type":"disk","size":true}]})", ""},
      {R"({"blockdevices":[{"kname":"sda","type":"disk","mountpoints":"/"}]})", ""},
      {R"({"blockdevices":[{"kname":"sda","type":"disk","mountpoints":[1]}]})", ""},
      {R"({"blockdevices":[{"kname":"sda","type":"disk","children":{}}]})", ""},
      {R"({"blockdevices":[{"kname":"sda","type":"disk","children":[[]]}]})", ""},
      {"{\"blockdevices\":[{\"kname\":\"sda\",\"type\":\"disk\",}]}", ""},
      {"\xff\xfe{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto topology = parseLSBLK(c.json);
    EXPECT_THAT(topology, HasMessage(StartsWith("解析 lsblk JSON: ")));
    if (!c.message.empty()) {
      EXPECT_THAT(topology, HasMessage(c.message));
    }
  }
}

// Children nested `depth` levels below one disk, the innermost mounted.
std::string nested(int depth) {
  // For a depth of 1 this gives sda, holding dm-0, holding x. The node x closes itself, each turn
  // of the second loop closes one children list and its node, and the final "]}]}" closes sda's
  // list, sda, the device list and the document.
  std::string json = R"({"blockdevices":[{"kname":"sda","type":"disk","children":[)";
  for (int i = 0; i < depth; ++i) {
    // The doubled brace is fmt's escape for a single one; the closing text below does not pass
    // through fmt and has single braces.
    json += fmt::format(R"({{"kname":"dm-{}","type":"lvm","children":[)", i);
  }
  json += R"({"kname":"x","type":"part","mountpoints":["/in"]})";
  for (int i = 0; i < depth; ++i) {
    json += "]}";
  }
  return json + "]}]}";
}

// The mount point 400 levels down must still reach sda's purposes, so the walk covers the full
// depth. At 5000 levels the parser has to return an error instead of exhausting the stack.
TEST(ParseLSBLKTest, DeepAndLargeDocuments) {
  auto deep = parseLSBLK(nested(400));
  ASSERT_THAT(deep, IsOk());
  EXPECT_THAT(deep->at("sda").Purposes, ElementsAre("挂载 /in"));
  // Far deeper than any real stack is refused, not followed.
  EXPECT_THAT(parseLSBLK(nested(5000)), HasMessage(StartsWith("解析 lsblk JSON: ")));

  std::string many = R"({"blockdevices":[)";
  // Names are distinct, so no entry replaces another and the count stays at 20000. Sizes follow
  // the index, which lets the last entry prove that values are not mixed up: 19999 * 512.
  for (int i = 0; i < 20000; ++i) {
    many += fmt::format(R"({}{{"kname":"sd{}","type":"disk","size":{}}})", i == 0 ? "" : ",", i,
                        i * 512);
  }
  many += "]}";
  auto large = parseLSBLK(many);
  ASSERT_THAT(large, IsOk());
  EXPECT_THAT(*large, SizeIs(20000));
  EXPECT_EQ(large->at("sd19999").SizeBytes, 19999 * 512);
}

// inspectLSBLKNode adds to the caller's flag and set, which is how one disk collects the findings
// of its whole tree. It must therefore keep a flag that is already true and purposes that are
// already there.
TEST(InspectLSBLKNodeTest, AddsToWhatIsThere) {
  bool used = true;
  std::set<std::string> purposes = {"zzz"};
  inspectLSBLKNode(used, purposes, {.Name = "md1", .Type = "raid10"});
  EXPECT_TRUE(used);
  EXPECT_THAT(purposes, ElementsAre("md1", "zzz"));

  // Starting from false and an empty set shows that a bare disk with blank mount points adds
  // nothing of its own.
  used = false;
  purposes.clear();
  inspectLSBLKNode(used, purposes, {.Name = "sda", .Type = "disk", .MountPoints = {"", " "}});
  EXPECT_FALSE(used);
  EXPECT_THAT(purposes, IsEmpty());
}

// ---- lsblk through the process seam ----

class ReadBlockTopologyTest : public ::testing::Test {
 protected:
  // sys points to this fake, which records the calls and plays back the answers a test prepares.
  testing::FakeProcesses processes;
  SystemRoot sys;
  // The root has to be "/" here, because with another root lsblk is not run.
  void SetUp() override {
    sys.Root = "/";
    sys.processes = &processes;
  }
  // A process that ended by itself: no signal, time-out or truncation is set, so a test that needs
  // one of those fills in the result directly.
  static base::ProcessResult exited(int code, std::string out = {}) {
    base::ProcessResult result;
    result.exitCode = code;
    result.out = std::move(out);
    return result;
  }
};

// Checks both the parsed result and the exact command. The columns must match what the parser
// reads: without MOUNTPOINTS or FSTYPE, for example, a disk in use would look blank.
TEST_F(ReadBlockTopologyTest, RunsLSBLKOnTheRealRoot) {
  processes.answer("lsblk", exited(0, std::string(kApplianceLSBLK)));
  auto topology = readBlockTopology(sys);
  ASSERT_THAT(topology, IsOk());
  EXPECT_THAT(*topology, SizeIs(5));
  EXPECT_EQ(topology->at("sdb").Purposes,
            (std::vector<std::string>{"RAID 成员", "md0", "挂载 /vol1"}));

  const std::vector<base::ProcessSpec> calls = processes.calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].program, "lsblk");
  EXPECT_THAT(calls[0].args, ElementsAre("-J", "-b", "-o",
                                         "NAME,KNAME,TYPE,SIZE,MODEL,SERIAL,FSTYPE,MOUNTPOINTS"));
  EXPECT_EQ(calls[0].timeout, 5000ms);
  // Standard error stays apart, since a warning mixed into the output would break the JSON.
  EXPECT_FALSE(calls[0].mergeStderr);

  sys.Root = "";  // the real root, spelled the other way
  EXPECT_THAT(readBlockTopology(sys), IsOk());
  // The second read runs lsblk again; nothing is kept from the first.
  EXPECT_THAT(processes.calls(), SizeIs(2));
}

// lsblk would describe the machine the test runs on, not the tree. The prepared answer is a
// failure, so a run would show up twice: as an error in the result and as a recorded call.
TEST_F(ReadBlockTopologyTest, PreparedTreeRunsNothing) {
  testing::TempDir tmp;
  sys.Root = tmp.path().string();
  processes.answer("lsblk", exited(1));
  auto topology = readBlockTopology(sys);
  ASSERT_THAT(topology, IsOk());
  EXPECT_THAT(*topology, IsEmpty());
  EXPECT_THAT(processes.calls(), IsEmpty());
}

// No answer is prepared, so the fake knows no lsblk. The message is the reader's own, yet the
// error still matches errNotFound for callers that test for it.
TEST_F(ReadBlockTopologyTest, NotFound) {
  auto topology = readBlockTopology(sys);
  EXPECT_THAT(topology, HasMessage("未找到 lsblk，无法判断硬盘是否已使用"));
  EXPECT_THAT(topology, Is(base::errNotFound));
}

// The rows also fix the order of the checks. The first one prints valid JSON and still fails, so
// the exit status counts before the output is parsed. The truncated one reports the cap of 4 MiB
// (4 * 1024 * 1024 bytes) and not the unexpected EOF that parsing the cut text would give. A
// killed process is described by its signal, not by its exit code of -1.
TEST_F(ReadBlockTopologyTest, Failures) {
  struct Case {
    std::string name;
    base::ProcessResult result;
    std::string message;
  } cases[] = {
      {"non-zero exit", exited(1, R"({"blockdevices":[]})"), "执行 lsblk: exit status 1"},
      {"timed out", {.exitCode = -1, .signal = 9, .timedOut = true}, "执行 lsblk: signal: killed"},
      {"output beyond the cap",
       {.exitCode = 0, .out = R"({"blockdevices":[)", .outTruncated = true},
       "执行 lsblk: output exceeds 4194304 bytes"},
      {"not JSON", exited(0, "lsblk: unknown column"),
       "解析 lsblk JSON: invalid character 'l' looking for beginning of value"},
      {"nothing printed", exited(0), "解析 lsblk JSON: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new answer replaces that of the row before.
    processes.answer("lsblk", c.result);
    EXPECT_THAT(readBlockTopology(sys), HasMessage(c.message));
  }

  // A program that exists but cannot be started keeps the runner's message and must not pass for a
  // missing one.
  processes.refuse("lsblk", base::Error("fork/exec /usr/bin/lsblk: permission denied"));
  auto refused = readBlockTopology(sys);
  EXPECT_THAT(refused, HasMessage("执行 lsblk: fork/exec /usr/bin/lsblk: permission denied"));
  EXPECT_THAT(refused, Not(Is(base::errNotFound)));
}

TEST_F(ReadBlockTopologyTest, StopRequestReachesTheRunner) {
  processes.answer("lsblk", exited(0, "{}"));
  std::stop_source stop;
  // The stop is requested before the call and a good answer is waiting, so errCanceled can come
  // from nothing but the token.
  stop.request_stop();
  EXPECT_THAT(readBlockTopology(sys, stop.get_token()), Is(base::errCanceled));
}

// A check against the real tool, which is skipped where lsblk is not installed.
TEST(RealLSBLKTest, ItsOutputParses) {
  if (!base::lookPath("lsblk")) {
    GTEST_SKIP() << "no lsblk on PATH";
  }
  SystemRoot sys;  // the machine itself, with the real process runner
  auto topology = readBlockTopology(sys);
  // A container may hide the block devices; whatever lsblk says must parse or fail cleanly.
  if (!topology) {
    // A failure to run is accepted, but a failure to parse is not: it starts with "解析 lsblk JSON"
    // and so fails this match.
    EXPECT_THAT(topology, HasMessage(StartsWith("执行 lsblk: ")));
    return;
  }
  for (const auto& [name, info] : *topology) {
    EXPECT_EQ(info.KName, name);
    EXPECT_GE(info.SizeBytes, 0);
  }
}

// ---- Against a prepared tree ----

class BlockTreeTest : public ::testing::Test {
 protected:
  // The tree is built on the directory's path, so the directory has to be declared before it.
  testing::TempDir tmp;
  testing::TreeBuilder tree{tmp.path()};
  SystemRoot sys;
  // With this root, paths such as /dev/disk/by-path are looked up below the temporary directory.
  void SetUp() override { sys.Root = tmp.path().string(); }
  // Turns a path as the appliance sees it into the path on the test machine, which is the one that
  // appears in messages from file operations.
  std::string host(std::string_view treePath) const { return tree.path(treePath).string(); }
  // A slot with one exact link. Prefix and MissingUnknown are left unset, so a missing link reads
  // as an empty bay.
  static storageSlotSpec ataSpec(std::string busPath) {
    return {.ID = "front-1",
            .Kind = "front",
            .Slot = 1,
            .BusPath = std::move(busPath),
            .MappingKnown = true};
  }
  // A slot whose path ends in "nvme-" and is completed by matching, because the rest of the link's
  // name is not fixed. Its controller is known to be there, so a missing drive makes the slot
  // unknown and shows the warning instead of reading as empty.
  static storageSlotSpec nvmeSpec(std::string_view bdf) {
    return {.ID = "m2-1",
            .Kind = "m2",
            .Slot = 1,
            .BusPath = fmt::format("/dev/disk/by-path/pci-{}-nvme-", bdf),
            .Prefix = true,
            .MappingKnown = true,
            .MissingUnknown = true,
            .Warning = "已识别 NVMe 控制器，但没有找到对应块设备路径"};
  }
  static std::string ataLink(std::string_view bdf, int port) {
    return fmt::format("/dev/disk/by-path/pci-{}-ata-{}", bdf, port);
  }
};

using ResolveStorageDeviceTest = BlockTreeTest;

// The three fields are the device node, its kernel name and the link that led to it. The node is
// given as the appliance knows it, such as /dev/sdc, without the temporary directory in front.
TEST_F(ResolveStorageDeviceTest, FollowsTheLinkBelowTheRoot) {
  testing::buildAppliance(tree, testing::Board::N100);
  const std::string sata = ataLink(testing::kAsm1166Address, 2);
  EXPECT_THAT(resolveStorageDevice(sys, ataSpec(sata)),
              ::testing::Optional(FieldsAre("/dev/sdc", "sdc", sata)));
  const std::string chipset = ataLink(testing::kChipsetSataAddress, 1);
  EXPECT_THAT(resolveStorageDevice(sys, ataSpec(chipset)),
              ::testing::Optional(FieldsAre("/dev/sda", "sda", chipset)));
  // A prefix takes the namespace link, not its partitions', and names the link it took.
  EXPECT_THAT(resolveStorageDevice(sys, nvmeSpec(testing::kM2NvmeAddress)),
              ::testing::Optional(FieldsAre(
                  "/dev/nvme0n1", "nvme0n1",
                  fmt::format("/dev/disk/by-path/pci-{}-nvme-1", testing::kM2NvmeAddress))));
}

TEST_F(ResolveStorageDeviceTest, PrefixSkipsPartitionLinks) {
  testing::buildAppliance(tree, testing::Board::N100);
  const std::string prefix = fmt::format("/dev/disk/by-path/pci-{}-nvme-", testing::kM2NvmeAddress);
  // Takes away the link of the namespace itself and leaves the links of its partitions, which
  // share the prefix.
  tree.remove(prefix + "1");
  // Only partition links left: no drive.
  auto partitionsOnly = resolveStorageDevice(sys, nvmeSpec(testing::kM2NvmeAddress));
  EXPECT_THAT(partitionsOnly, Is(base::errNotExist));
  // A second namespace sorts after the first one's partitions.
  tree.nvmeDisk(testing::kM2NvmeAddress, {.name = "nvme0n2", .model = "x", .partitions = 1});
  // In sorted order the partition links that start with "nvme-1-part" come before "nvme-2". The
  // resolver has to pass over them and go on, not give up at the first match that is a partition.
  EXPECT_THAT(resolveStorageDevice(sys, nvmeSpec(testing::kM2NvmeAddress)),
              ::testing::Optional(FieldsAre("/dev/nvme0n2", "nvme0n2", prefix + "2")));
}

// Three ways for a drive to be missing, and all of them must match errNotExist, since the scan
// tells an absent drive from a failed lookup by that error.
TEST_F(ResolveStorageDeviceTest, MissingDriveIsNotFound) {
  testing::buildAppliance(tree, testing::Board::N100);
  // No link for an empty bay.
  auto empty = resolveStorageDevice(sys, ataSpec(ataLink(testing::kAsm1166Address, 3)));
  EXPECT_THAT(empty, Is(base::errNotExist));
  // No match at all for a prefix.
  EXPECT_THAT(resolveStorageDevice(sys, nvmeSpec("0000:09:00.0")), Is(base::errNotExist));
  // A link whose target is gone: still not found, inside the resolution message.
  tree.remove("/dev/sdd");
  // The link itself still exists here, so the failure comes from following it; the added message
  // must not hide the errNotExist inside.
  auto gone = resolveStorageDevice(sys, ataSpec(ataLink(testing::kAsm1166Address, 4)));
  EXPECT_THAT(gone, Is(base::errNotExist));
  EXPECT_THAT(
      gone, HasMessage(StartsWith(fmt::format("解析 {}: ", ataLink(testing::kAsm1166Address, 4)))));
}

// A failed lookup has to stay distinct from an absent drive, or a slot that could not be read
// would be shown as empty.
TEST_F(ResolveStorageDeviceTest, OtherFailures) {
  testing::buildAppliance(tree, testing::Board::N100);
  testing::FakeFiles files;
  // The fake fails the operations a test injects on the paths it names; other reads still reach
  // the tree.
  sys.files = &files;
  const std::string link = ataLink(testing::kAsm1166Address, 1);

  // Failing to examine the link is reported as it is, with the path on the test machine.
  files.fail(testing::FakeFiles::Op::lstat, link, EACCES);
  EXPECT_THAT(resolveStorageDevice(sys, ataSpec(link)),
              HasMessage(fmt::format("lstat {}: permission denied", host(link))));
  files.clearInjections();

  // Failing to follow the link names both paths: first the link as the appliance sees it, then the
  // path on the test machine.
  files.fail(testing::FakeFiles::Op::resolve, link, EIO);
  auto io = resolveStorageDevice(sys, ataSpec(link));
  EXPECT_THAT(io,
              HasMessage(fmt::format("解析 {}: open {}: input/output error", link, host(link))));
  EXPECT_THAT(io, Not(Is(base::errNotExist)));
  files.clearInjections();

  // A link that leads to the root of the tree names no device.
  tree.remove(link);
  // Three steps up from /dev/disk/by-path pass /dev/disk and /dev and end at the root, which has
  // no last component to take a device name from.
  tree.symlink(link, "../../..");
  EXPECT_THAT(resolveStorageDevice(sys, ataSpec(link)),
              HasMessage(fmt::format("{} 没有有效块设备", link)));
}

// A default SystemRoot works on the machine itself, so there is no prefix to strip from the
// resolved path.
TEST_F(ResolveStorageDeviceTest, RealRootKeepsPathsAsTheyAre) {
  // /dev/null is no disk, but it resolves like one: the node is /dev/ and its name.
  SystemRoot real;
  storageSlotSpec spec = ataSpec("/dev/null");
  EXPECT_THAT(resolveStorageDevice(real, spec),
              ::testing::Optional(FieldsAre("/dev/null", "null", "/dev/null")));
  // The root resolves without an error but leaves an empty name, which must be refused.
  spec.BusPath = "/";
  EXPECT_THAT(resolveStorageDevice(real, spec), HasMessage("/ 没有有效块设备"));
}

using SysfsBlockInfoTest = BlockTreeTest;

// Sysfs has no notion of use, so Used stays false and the purposes stay empty. That makes these
// entries a fallback for size and identity, not proof that a disk is blank.
TEST_F(SysfsBlockInfoTest, ModelSerialAndSize) {
  testing::buildAppliance(tree, testing::Board::N100);
  // libata shows the model cut to 16 characters and no serial.
  EXPECT_THAT(readBlockInfoFromSysfs(sys, "sda"),
              FieldsAre("sda", 500'107'862'016, "Samsung SSD 870", "", false, IsEmpty()));
  EXPECT_THAT(readBlockInfoFromSysfs(sys, "nvme0n1"),
              FieldsAre("nvme0n1", 1'000'204'886'016, "Samsung SSD 980 PRO 1TB", "S5GXNX0T412345A",
                        false, IsEmpty()));
  // An unknown device still yields an entry with its name; what cannot be read is left at zero or
  // empty.
  EXPECT_THAT(readBlockInfoFromSysfs(sys, "sdz"), FieldsAre("sdz", 0, "", "", false, IsEmpty()));
}

// The file counts sectors of 512 bytes, so 2 becomes 1024. The limit is 2^54 - 1 sectors: one more
// would be 2^54 * 512 = 2^63 bytes, one beyond int64, and gives 0 instead of a wrapped value.
TEST_F(SysfsBlockInfoTest, SizeInSectors) {
  struct Case {
    std::string content;
    int64_t want;
  } cases[] = {
      {"2\n", 1024},
      {"0\n", 0},
      {"junk\n", 0},
      {"", 0},
      {"1.5\n", 0},
      {"18014398509481983\n", 18014398509481983LL * 512},  // the largest that fits
      {"18014398509481984\n", 0},                          // bytes would overflow
      {"99999999999999999999\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    tree.writeFile("/sys/class/block/sdx/size", c.content);
    EXPECT_EQ(readBlockInfoFromSysfs(sys, "sdx").SizeBytes, c.want);
  }
  tree.remove("/sys/class/block/sdx/size");
  // Reading a directory as a file fails, which must give 0 like unreadable content.
  tree.mkdir("/sys/class/block/sdx/size");  // a directory in place of the file
  EXPECT_EQ(readBlockInfoFromSysfs(sys, "sdx").SizeBytes, 0);
}

using MdWarningTest = BlockTreeTest;

// The warning covers the first degraded array in the order of the purposes, not the worst and not
// a list. In the fourth row "RAID 成员" names no array and md0 has no degraded members, so md1 with
// its 2 is reported and md2 is not reached.
TEST_F(MdWarningTest, FirstDegradedArray) {
  // The last argument is the number of degraded members, so md0 is the healthy array.
  tree.mdArray("md0", 1 << 20, 0);
  tree.mdArray("md1", 1 << 20, 2);
  tree.mdArray("md2", 1 << 20, 1);
  tree.writeFile("/sys/class/block/md3/md/degraded", "junk\n");
  // In the last row "挂载 /md2" contains the name of a degraded array but is a mount point, so it
  // must not lead to a lookup.
  struct Case {
    std::vector<std::string> purposes;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"md0"}, ""},
      {{"md2"}, "md2 有 1 个降级成员"},
      {{"RAID 成员", "md0", "md1", "md2", "挂载 /vol1"}, "md1 有 2 个降级成员"},
      {{"md3", "md9", "md2"}, "md2 有 1 个降级成员"},  // unreadable ones are passed over
      {{"系统盘", "挂载 /md2"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mdWarning(sys, c.purposes), c.want) << ::testing::PrintToString(c.purposes);
  }
}

// ---- The per-slot decision of the scan ----

using InspectStorageSlotTest = BlockTreeTest;

// On a prepared tree lsblk is not run, so model, serial and size come from sysfs. With no facts
// about use the occupied slots are "present" and not "used", and the models of the SATA disks are
// the shortened ones.
TEST_F(InspectStorageSlotTest, TheApplianceFromSysfs) {
  testing::buildAppliance(tree, testing::Board::N100);
  storageSlotDrives drives = readStorageSlots(sys);
  EXPECT_EQ(drives.LastError, "");
  ASSERT_THAT(drives.Slots, SizeIs(10));
  std::vector<std::string> summary;
  for (const storageSlotDrive& d : drives.Slots) {
    const StorageSlot& s = d.Slot;
    EXPECT_THAT(d.Problem, IsOk());
    // One string per slot lets a mismatch show the whole scan at once. The brackets make empty
    // text visible.
    summary.push_back(fmt::format("{} {} {} {} {} [{}] [{}] {} [{}] [{}] {}", s.ID, s.Kind, s.Slot,
                                  s.State, s.Device, s.Model, s.Serial, s.SizeBytes, s.Purpose,
                                  s.Warning, d.KName));
  }
  const std::string asm1166 = std::string(testing::kAsm1166Address);
  EXPECT_THAT(
      summary,
      ElementsAre("front-1 front 1 present /dev/sdb [WDC WD40EFPX-68C] [] 4000787030016 [] [] sdb",
                  "front-2 front 2 present /dev/sdc [WDC WD40EFPX-68C] [] 4000787030016 [] [] sdc",
                  "front-3 front 3 empty  [] [] 0 [] [] ",
                  "front-4 front 4 present /dev/sdd [ST8000VN004-3CP1] [] 8001563222016 [] [] sdd",
                  "front-5 front 5 empty  [] [] 0 [] [] ", "front-6 front 6 empty  [] [] 0 [] [] ",
                  "m2-1 m2 1 present /dev/nvme0n1 [Samsung SSD 980 PRO 1TB] [S5GXNX0T412345A] "
                  "1000204886016 [] [] nvme0n1",
                  "m2-2 m2 2 empty  [] [] 0 [] [] ",
                  "m2-3 m2 3 present /dev/sda [Samsung SSD 870] [] 500107862016 [] [] sda",
                  "m2-4 m2 4 empty  [] [] 0 [] [] "));
  EXPECT_EQ(drives.Slots[0].Slot.BusPath, ataLink(asm1166, 1));
  // The M.2 slot's path stays the prefix; the link it matched names the drive.
  EXPECT_EQ(drives.Slots[6].Slot.BusPath,
            fmt::format("/dev/disk/by-path/pci-{}-nvme-", testing::kM2NvmeAddress));
  // BusLink is filled in for a slot matched by prefix. Where the path is already the exact link,
  // as in the first slot, it stays empty.
  EXPECT_EQ(drives.Slots[6].Slot.BusLink,
            fmt::format("/dev/disk/by-path/pci-{}-nvme-1", testing::kM2NvmeAddress));
  EXPECT_EQ(drives.Slots[0].Slot.BusLink, "");
  // An empty bay keeps its path, so the position is known even without a drive.
  EXPECT_EQ(drives.Slots[9].Slot.BusPath, ataLink(testing::kChipsetSataAddress, 2));
}

// The resolved kernel name is the key into the topology. An entry found there supplies the full
// model, the serial and the purposes that sysfs lacks.
TEST_F(InspectStorageSlotTest, FactsFromTheTopologyWinOverSysfs) {
  testing::buildAppliance(tree, testing::Board::N100);
  // Degrades md0, which the topology lists among the purposes of sdb.
  tree.writeFile("/sys/devices/virtual/block/md0/md/degraded", "1\n");
  auto topology = parseLSBLK(kApplianceLSBLK);
  ASSERT_THAT(topology, IsOk());
  const std::string asm1166 = std::string(testing::kAsm1166Address);

  // Port 1 leads to sdb, whose purposes name md0, and md0 has one degraded member. The warning
  // state takes the place of "used", while Problem stays clear: the slot was read without trouble,
  // and the array's condition is not a failed read.
  storageSlotDrive member = inspectStorageSlot(sys, ataSpec(ataLink(asm1166, 1)), *topology);
  EXPECT_EQ(member.Slot.State, "warning");
  EXPECT_EQ(member.Slot.Warning, "md0 有 1 个降级成员");
  EXPECT_EQ(member.Slot.Purpose, "RAID 成员、md0、挂载 /vol1");
  EXPECT_EQ(member.Slot.Model, "WDC WD40EFPX-68C6CN0");
  EXPECT_EQ(member.Slot.Serial, "WD-WX12D3456789");
  EXPECT_THAT(member.Problem, IsOk());

  // Model and serial are trimmed; an unmounted file system is "used" without a purpose.
  storageSlotDrive data = inspectStorageSlot(sys, ataSpec(ataLink(asm1166, 4)), *topology);
  EXPECT_EQ(data.Slot.State, "used");
  EXPECT_EQ(data.Slot.Model, "ST8000VN004-3CP101");
  EXPECT_EQ(data.Slot.Serial, "ZA1B2C3D");
  EXPECT_EQ(data.Slot.Purpose, "");
  EXPECT_EQ(data.Slot.SizeBytes, 8001563222016);

  // The purposes are joined in their sorted order, so the swap mount comes before the system disk.
  storageSlotDrive system =
      inspectStorageSlot(sys, ataSpec(ataLink(testing::kChipsetSataAddress, 1)), *topology);
  EXPECT_EQ(system.Slot.State, "used");
  EXPECT_EQ(system.Slot.Purpose, "挂载 [SWAP]、系统盘");
  EXPECT_EQ(system.Slot.Device, "/dev/sda");

  // A blank disk known to lsblk is present, with lsblk's facts.
  storageSlotDrive blank = inspectStorageSlot(sys, nvmeSpec(testing::kM2NvmeAddress), *topology);
  // Being listed by lsblk does not make a disk used; without a file system, a mount or an array it
  // stays "present".
  EXPECT_EQ(blank.Slot.State, "present");
  EXPECT_EQ(blank.Slot.Warning, "");
  EXPECT_EQ(blank.KName, "nvme0n1");
}

// Separates "empty", where the scan knows that nothing is there, from "unknown", where it cannot
// tell. An unknown slot repeats its warning as a problem with the slot's ID in front; an empty one
// has neither.
TEST_F(InspectStorageSlotTest, SlotStates) {
  testing::buildAppliance(tree, testing::Board::N100);
  testing::FakeFiles files;
  sys.files = &files;
  const std::string asm1166 = std::string(testing::kAsm1166Address);
  // Port 6 has no drive, but the injected failure keeps the scan from finding that out, so the
  // slot must be unknown.
  files.fail(testing::FakeFiles::Op::lstat, ataLink(asm1166, 6), EACCES);
  // Removes the namespace link, so the M.2 slot has a controller but no drive to name.
  tree.remove(fmt::format("/dev/disk/by-path/pci-{}-nvme-1", testing::kM2NvmeAddress));

  struct Case {
    std::string name;
    storageSlotSpec spec;
    std::string state, warning, problem;
  } cases[] = {
      {"position undetermined",
       {.ID = "front-2",
        .Kind = "front",
        .Slot = 2,
        .Warning = "未识别到 ASM1166 SATA 控制器，不能确定前置仓位"},
       "unknown",
       "未识别到 ASM1166 SATA 控制器，不能确定前置仓位",
       "front-2: 未识别到 ASM1166 SATA 控制器，不能确定前置仓位"},
      {"position known, no bus path",
       {.ID = "m2-2", .Kind = "m2", .Slot = 2, .MappingKnown = true},
       "empty",
       "",
       ""},
      {"no drive, an empty bay", ataSpec(ataLink(asm1166, 3)), "empty", "", ""},
      {"no drive where one was expected", nvmeSpec(testing::kM2NvmeAddress), "unknown",
       "已识别 NVMe 控制器，但没有找到对应块设备路径",
       "m2-1: 已识别 NVMe 控制器，但没有找到对应块设备路径"},
      {"the link cannot be examined", ataSpec(ataLink(asm1166, 6)), "unknown",
       fmt::format("lstat {}: permission denied", host(ataLink(asm1166, 6))),
       fmt::format("front-1: lstat {}: permission denied", host(ataLink(asm1166, 6)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The topology is empty; none of these slots gets as far as a device to look up in it.
    storageSlotDrive d = inspectStorageSlot(sys, c.spec, {});
    EXPECT_EQ(d.Slot.ID, c.spec.ID);
    EXPECT_EQ(d.Slot.Kind, c.spec.Kind);
    EXPECT_EQ(d.Slot.Slot, c.spec.Slot);
    // The slot's identity and path are carried over from the spec whatever the outcome.
    EXPECT_EQ(d.Slot.BusPath, c.spec.BusPath);
    EXPECT_EQ(d.Slot.State, c.state);
    EXPECT_EQ(d.Slot.Warning, c.warning);
    // A slot without a problem has an empty message, which the rows for empty slots rely on.
    EXPECT_EQ(d.Problem.message(), c.problem);
    EXPECT_EQ(d.Slot.Device, "");
    EXPECT_EQ(d.KName, "");
  }
}

TEST_F(InspectStorageSlotTest, ProblemsOfTheWholeReadInOrder) {
  // No ASM1166, no NVMe, no chipset SATA: the front bays are undetermined.
  tree.pciRootPort("0000:00:1d.0");
  tree.mkdir("/dev/disk/by-path");
  storageSlotDrives drives = readStorageSlots(sys);
  const std::string warning = "未识别到 ASM1166 SATA 控制器，不能确定前置仓位";
  // Problems are joined with "; " in slot order, so six undetermined front bays give the same text
  // six times under different IDs.
  EXPECT_EQ(drives.LastError,
            fmt::format("front-1: {0}; front-2: {0}; front-3: {0}; front-4: {0}; front-5: {0}; "
                        "front-6: {0}",
                        warning));
  ASSERT_THAT(drives.Slots, SizeIs(10));
  EXPECT_EQ(drives.Slots[5].Slot.State, "unknown");
  // The first M.2 slot has no controller behind it and counts as empty, so it adds nothing to
  // LastError.
  EXPECT_EQ(drives.Slots[6].Slot.State, "empty");

  // Without a PCI device directory every slot is unknown, after the mapping's own error.
  tree.remove("/sys/bus/pci/devices");
  drives = readStorageSlots(sys);
  // The error of the mapping comes first because it explains the problems of the slots that
  // follow.
  EXPECT_THAT(drives.LastError, StartsWith("读取 PCI 拓扑: open "));
  EXPECT_THAT(
      drives.LastError,
      HasSubstr("no such file or directory; front-1: 无法读取 PCI 拓扑，不能确定物理仓位; "));
  // The last slot closes the list, so the text covers the slots to the end and has no trailing
  // separator.
  EXPECT_THAT(drives.LastError, ::testing::EndsWith("; m2-4: 无法读取 PCI 拓扑，不能确定物理仓位"));
}

TEST_F(InspectStorageSlotTest, TopologyFailureComesFirst) {
  // On the real root with a runner that has no lsblk: the topology's message leads, and the
  // mapping of the real machine follows (whatever it is).
  testing::FakeProcesses processes;
  SystemRoot real;
  real.processes = &processes;
  storageSlotDrives drives = readStorageSlots(real);
  EXPECT_THAT(drives.LastError, StartsWith("未找到 lsblk，无法判断硬盘是否已使用"));
  // A failed topology does not stop the scan: the ten slots are still returned, with the failure
  // kept in LastError.
  EXPECT_THAT(drives.Slots, SizeIs(10));
}

}  // namespace
}  // namespace zel::appliance
