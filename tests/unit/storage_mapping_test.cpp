// Slot mapping from the PCI topology: the pure mapping from a list of PCI functions, and the
// reading of those functions from sysfs below the system root.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/appliance/storage.h"
#include "tests/support/fake_files.h"
#include "tests/support/matchers.h"
#include "tests/support/tree.h"

namespace zel::appliance {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using testing::HasMessage;
using ::testing::HasSubstr;
using testing::Is;
using ::testing::IsEmpty;
using testing::IsOk;
using ::testing::Optional;
using ::testing::StartsWith;

// The tests compare these texts with the Warning field for equality, so a change to the wording or
// punctuation on either side fails them.
constexpr std::string_view kNoASM1166 = "未识别到 ASM1166 SATA 控制器，不能确定前置仓位";
constexpr std::string_view kSeveralASM1166 = "检测到多个 ASM1166 SATA 控制器，不能确定前置仓位";
constexpr std::string_view kNVMeWithoutLink = "已识别 NVMe 控制器，但没有找到对应块设备路径";
constexpr std::string_view kNoTopology = "无法读取 PCI 拓扑，不能确定物理仓位";

// What one mapped row should hold; ID, Kind and Slot are checked against the table.
struct Row {
  // The full by-path link, or only its beginning when prefix is set; empty when the slot has no
  // device path to look for.
  std::string busPath;
  bool prefix = false;
  // True also for a slot that is certainly free: known says that the mapping reached an answer,
  // not that a drive is there.
  bool known = false;
  // Among the rows built here only nvme() sets this, always together with the kNVMeWithoutLink
  // warning.
  bool missingUnknown = false;
  std::string warning;
};

// Only the warning is set, so known stays false: the slot could not be decided, and the text says
// why.
Row unmapped(std::string_view warning) {
  return {.warning = std::string(warning)};
}
// The opposite of unmapped(): no path and no warning, but known is true, because finding no
// controller for an M.2 slot is itself an answer.
Row knownEmpty() {
  return {.known = true};
}
// With "0000:00:17.0" and port 2 this gives /dev/disk/by-path/pci-0000:00:17.0-ata-2, a complete
// link name, so prefix stays false.
Row ata(std::string_view bdf, int port) {
  return {.busPath = fmt::format("/dev/disk/by-path/pci-{}-ata-{}", bdf, port), .known = true};
}
// The path stops after "-nvme-" because the rest of the link name differs from drive to drive;
// prefix tells that it must be matched as a beginning. The warning is already set at mapping time,
// before anyone has looked for a link.
Row nvme(std::string_view bdf) {
  return {.busPath = fmt::format("/dev/disk/by-path/pci-{}-nvme-", bdf),
          .prefix = true,
          .known = true,
          .missingUnknown = true,
          .warning = std::string(kNVMeWithoutLink)};
}
// The six front rows mapped on one ASM1166.
std::vector<Row> frontsOn(std::string_view bdf) {
  std::vector<Row> rows;
  // Ports count from 1, so the first row ends in -ata-1 and the sixth in -ata-6. The order of the
  // rows matters, as expectRows compares by index.
  for (int port = 1; port <= 6; ++port) {
    rows.push_back(ata(bdf, port));
  }
  return rows;
}
// The front bays stand or fall together: without exactly one ASM1166 none of the six can be
// placed, so all carry the same warning.
std::vector<Row> frontsWith(std::string_view warning) {
  return std::vector<Row>(6, unmapped(warning));
}
// The front rows must come first and number six, followed by four M.2 rows, because that is the
// order of the slot table that expectRows walks.
std::vector<Row> concat(std::vector<Row> front, std::vector<Row> m2) {
  front.insert(front.end(), m2.begin(), m2.end());
  return front;
}

// Compares a mapping with the wanted rows by position. Identity (ID, Kind, Slot) is taken from the
// static table, so a mapping that reorders or drops slots fails even if its paths are right.
void expectRows(const std::vector<storageSlotSpec>& specs, const std::vector<Row>& want) {
  // The size checks are fatal so that the loop can't index past the end of want or the table. They
  // leave only this helper; the calling test goes on.
  ASSERT_EQ(specs.size(), 10U);
  ASSERT_EQ(want.size(), 10U);
  for (size_t i = 0; i < specs.size(); ++i) {
    const storageSlotSpec& got = specs[i];
    const storageSlotSpec& table = storageSlotTable()[i];
    // Names the slot in each failure below, which would otherwise show only two differing values.
    SCOPED_TRACE(table.ID);
    EXPECT_EQ(got.ID, table.ID);
    EXPECT_EQ(got.Kind, table.Kind);
    EXPECT_EQ(got.Slot, table.Slot);
    EXPECT_EQ(got.BusPath, want[i].busPath);
    EXPECT_EQ(got.Prefix, want[i].prefix);
    EXPECT_EQ(got.MappingKnown, want[i].known);
    EXPECT_EQ(got.MissingUnknown, want[i].missingUnknown);
    EXPECT_EQ(got.Warning, want[i].warning);
  }
}

// pciClass keeps the first four digits, so these come down to 0106 and 0108; the last two digits
// are cut off.
const std::string kSATAClass = "0x010601";
const std::string kNVMeClass = "0x010802";

// Topology is left empty on purpose of the rule under test: the front bays are mapped from
// identification and address alone, with no need for a path.
storagePCIDevice asm1166(std::string bdf) {
  return {.BDF = std::move(bdf), .Vendor = "0x1b21", .Device = "0x1166", .Class = kSATAClass};
}
// The topology decides which M.2 slot the controller belongs to, while the bdf goes into the
// expected link path. Both have to name the same function for a realistic case.
storagePCIDevice nvmeUnder(std::string bdf, std::string topology) {
  return {.BDF = std::move(bdf),
          .Vendor = "0x144d",
          .Device = "0xa80a",
          .Class = kNVMeClass,
          .Topology = std::move(topology)};
}
// The default address is part of what makes this the chipset controller: the table below shows
// that the same device at 0000:00:17.1 is not accepted, while 0001:00:17.0 is.
storagePCIDevice chipsetSATA(std::string bdf = "0000:00:17.0") {
  return {.BDF = std::move(bdf), .Vendor = "0x8086", .Device = "0x54d3", .Class = kSATAClass};
}

// Surrounding blanks go first, then one leading 0x in either case, and the rest is put in lower
// case. pciClass cuts that result to four characters: "0x010601\n" becomes "010601", then "0106".
// A 0x that isn't at the very start stays, so "x0x1b21" is unchanged and its class is "x0x1".
// Shorter texts are returned whole, and empty ones stay empty.
TEST(PciIDTest, NormalisesIdentifiersAndClasses) {
  struct Case {
    std::string text, id, cls;
  } cases[] = {
      {"0x1b21\n", "1b21", "1b21"},
      {"0x1B21", "1b21", "1b21"},
      {"1b21", "1b21", "1b21"},
      {" \t0X1166 \n", "1166", "1166"},
      {"0x010601\n", "010601", "0106"},
      {"0x010802", "010802", "0108"},
      {"0x0104", "0104", "0104"},
      {"0x", "", ""},
      {"", "", ""},
      {"0x01", "01", "01"},
      {"x0x1b21", "x0x1b21", "x0x1"},
      {"00x1b21", "00x1b21", "00x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pciID(c.text), c.id);
    EXPECT_EQ(pciClass(c.text), c.cls);
  }
}

// The widths are fixed at 4:2:2.1 digits. Hex letters may be in either case, but the function is a
// single digit from 0 to 7, so 1d.7 passes and 1d.8 doesn't. Nothing is trimmed: a trailing blank
// is enough to refuse a name.
TEST(PciAddressTest, AcceptsOnlyDomainBusDeviceFunction) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"0000:00:17.0", true},
      {"0000:01:00.0", true},
      {"0000:00:1d.7", true},
      {"ffff:ff:1f.3", true},
      {"0000:00:1F.0", true},
      {"0000:00:1d.8", false},
      {"0000:0:1d.0", false},
      {"000:00:1d.0", false},
      {"0000:00:1d.0 ", false},
      {"0000:00:1d", false},
      {"0000-00:1d.0", false},
      {"0000:00:1g.0", false},
      {"", false},
      {"pci0000:00", false},
      {"0000:00:1d.00", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPCIAddress(c.name), c.ok) << c.name;
  }
}

TEST(M2SlotTest, RootPortComponents) {
  EXPECT_THAT(zelM2RootSlot("0000:00:1d.0"), Optional(1));
  EXPECT_THAT(zelM2RootSlot("0000:00:1d.3"), Optional(4));
  EXPECT_THAT(zelM2RootSlot(" 0000:00:1D.2\n"), Optional(3));
  EXPECT_EQ(zelM2RootSlot("0000:00:1d.4"), std::nullopt);
  EXPECT_EQ(zelM2RootSlot("0000:00:1c.0"), std::nullopt);
  EXPECT_EQ(zelM2RootSlot("0000:01:1d.0"), std::nullopt);
  EXPECT_EQ(zelM2RootSlot("0000:00:1d.0x"), std::nullopt);
  EXPECT_EQ(zelM2RootSlot(""), std::nullopt);
}

// The path is taken component by component from the left, and the first one that zelM2RootSlot
// accepts wins: 1d.1 followed by 1d.3 gives 2. Doubled slashes, upper case and a longer path in
// front, such as a temporary root, make no difference. The flat /sys/bus/pci/devices form holds no
// root port, so it gives no slot.
TEST(M2SlotTest, FirstRootPortOnThePathDecides) {
  struct Case {
    std::string path;
    std::optional<int> slot;
  } cases[] = {
      {"/sys/devices/pci0000:00/0000:00:1d.0/0000:03:00.0", 1},
      {"/tmp/root/sys/devices/pci0000:00/0000:00:1d.2/0000:04:00.0/0000:05:00.0", 3},
      {"/SYS/DEVICES/PCI0000:00/0000:00:1D.3/0000:06:00.0", 4},
      {"//sys//devices/pci0000:00//0000:00:1d.1///0000:02:00.0", 2},
      {"/sys/devices/pci0000:00/0000:00:1d.1/0000:00:1d.3/0000:02:00.0", 2},
      {"/sys/devices/pci0000:00/0000:00:1c.0/0000:01:00.0", std::nullopt},
      {"/sys/bus/pci/devices/0000:03:00.0", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zelM2SlotFromTopology(c.path), c.slot) << c.path;
  }
}

// The cases pin the order of precedence. One NVMe under a slot's root port maps the slot to it,
// and several leave it unmapped. With none, M.2 3 and 4 fall back to ports 1 and 2 of the chipset
// SATA controller if there is one; otherwise the slot is known to be empty. M.2 1 and 2 have no
// such fallback. Two ASM1166 are refused, whereas among several chipset controllers the last in
// the list counts.
TEST(MapStorageSlotSpecsTest, Table) {
  // Used only to build topology text; the devices are handed over as values, so these paths need
  // not exist.
  const std::string root = "/sys/devices/pci0000:00/";
  struct Case {
    std::string name;
    std::vector<storagePCIDevice> devices;
    std::vector<Row> want;
  } cases[] = {
      {"nothing at all",
       {},
       concat(frontsWith(kNoASM1166), {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"one ASM1166: bay n on port n",
       {asm1166("0000:03:00.0")},
       concat(frontsOn("0000:03:00.0"), {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"an ASM1166 in RAID class is not counted",
       {{.BDF = "0000:01:00.0", .Vendor = "0x1b21", .Device = "0x1166", .Class = "0x010400"}},
       concat(frontsWith(kNoASM1166), {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"identification files in other spellings",
       {{.BDF = "0000:01:00.0", .Vendor = " 1B21\n", .Device = "0X1166", .Class = "010601\n"}},
       concat(frontsOn("0000:01:00.0"), {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"another ASMedia controller is not the ASM1166",
       {{.BDF = "0000:01:00.0", .Vendor = "0x1b21", .Device = "0x1164", .Class = kSATAClass}},
       concat(frontsWith(kNoASM1166), {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"unreadable identification files",
       {{.BDF = "0000:01:00.0"}},
       concat(frontsWith(kNoASM1166), {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"an upper-case address is written in lower case",
       {asm1166("0000:0A:00.0")},
       concat(frontsOn("0000:0a:00.0"), {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"two ASM1166 cannot be told apart",
       {asm1166("0000:01:00.0"), asm1166("0000:05:00.0")},
       concat(frontsWith(kSeveralASM1166),
              {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"NVMe behind a bridge under root port 1d.2 is M.2 3",
       {nvmeUnder("0000:02:00.0", root + "0000:00:1d.2/0000:04:00.0/0000:02:00.0")},
       concat(frontsWith(kNoASM1166),
              {knownEmpty(), knownEmpty(), nvme("0000:02:00.0"), knownEmpty()})},
      {"NVMe under root port 1c.0 is ignored",
       {nvmeUnder("0000:02:00.0", root + "0000:00:1c.0/0000:02:00.0")},
       concat(frontsWith(kNoASM1166), {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"two NVMe under root port 1d.1",
       {nvmeUnder("0000:02:00.0", root + "0000:00:1d.1/0000:02:00.0"),
        nvmeUnder("0000:02:00.1", root + "0000:00:1d.1/0000:02:00.1")},
       concat(frontsWith(kNoASM1166),
              {knownEmpty(), unmapped("M.2 2 根端口下检测到多个 NVMe 控制器，不能确定仓位"),
               knownEmpty(), knownEmpty()})},
      {"NVMe of any vendor, an unresolved topology matches nothing",
       {nvmeUnder("0000:02:00.0", "/sys/bus/pci/devices/0000:02:00.0"),
        {.BDF = "0000:07:00.0",
         .Vendor = "0x1e0f",
         .Device = "0x0001",
         .Class = "0x010802",
         .Topology = root + "0000:00:1d.3/0000:07:00.0"}},
       concat(frontsWith(kNoASM1166),
              {knownEmpty(), knownEmpty(), knownEmpty(), nvme("0000:07:00.0")})},
      {"a SATA controller in an NVMe-free slot 1d.0 is not an NVMe",
       {{.BDF = "0000:02:00.0",
         .Vendor = "0x1b21",
         .Device = "0x1064",
         .Class = kSATAClass,
         .Topology = root + "0000:00:1d.0/0000:02:00.0"}},
       concat(frontsWith(kNoASM1166), {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"chipset SATA carries M.2 3 and 4 without NVMe",
       {chipsetSATA()},
       concat(frontsWith(kNoASM1166),
              {knownEmpty(), knownEmpty(), ata("0000:00:17.0", 1), ata("0000:00:17.0", 2)})},
      {"NVMe in M.2 3 wins over chipset SATA; M.2 4 stays SATA",
       {chipsetSATA(), nvmeUnder("0000:05:00.0", root + "0000:00:1d.2/0000:05:00.0")},
       concat(frontsWith(kNoASM1166),
              {knownEmpty(), knownEmpty(), nvme("0000:05:00.0"), ata("0000:00:17.0", 2)})},
      {"several NVMe in M.2 4 leave it unmapped despite chipset SATA",
       {chipsetSATA(), nvmeUnder("0000:05:00.0", root + "0000:00:1d.3/0000:05:00.0"),
        nvmeUnder("0000:06:00.0", root + "0000:00:1d.3/0000:06:00.0")},
       concat(frontsWith(kNoASM1166),
              {knownEmpty(), knownEmpty(), ata("0000:00:17.0", 1),
               unmapped("M.2 4 根端口下检测到多个 NVMe 控制器，不能确定仓位")})},
      {"the last chipset SATA controller wins",
       {chipsetSATA("0000:00:17.0"), chipsetSATA("0001:00:17.0")},
       concat(frontsWith(kNoASM1166),
              {knownEmpty(), knownEmpty(), ata("0001:00:17.0", 1), ata("0001:00:17.0", 2)})},
      {"a SATA controller elsewhere, or not Intel, or not SATA, is no chipset SATA",
       {chipsetSATA("0000:00:17.1"),
        {.BDF = "0000:00:17.0", .Vendor = "0x1022", .Device = "0x7901", .Class = kSATAClass},
        {.BDF = "0000:00:17.0", .Vendor = "0x8086", .Device = "0x54d3", .Class = "0x010400"}},
       concat(frontsWith(kNoASM1166), {knownEmpty(), knownEmpty(), knownEmpty(), knownEmpty()})},
      {"the appliance",
       {chipsetSATA(), asm1166("0000:01:00.0"),
        nvmeUnder("0000:03:00.0", root + "0000:00:1d.0/0000:03:00.0")},
       concat(frontsOn("0000:01:00.0"), {nvme("0000:03:00.0"), knownEmpty(), ata("0000:00:17.0", 1),
                                         ata("0000:00:17.0", 2)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of c.devices is part of the input, since the last chipset SATA controller wins.
    expectRows(mapStorageSlotSpecs(c.devices), c.want);
  }
}

// The slot table is shared by all callers, so a mapping that wrote into it would leak one scan's
// paths and warnings into the next.
TEST(MapStorageSlotSpecsTest, LeavesTheTableAlone) {
  // These two controllers fill front rows and M.2 rows alike, so a write into the table from
  // either half would show below.
  const std::vector<storagePCIDevice> devices = {asm1166("0000:01:00.0"), chipsetSATA()};
  (void)mapStorageSlotSpecs(devices);
  std::vector<storageSlotSpec> copy = cloneStorageSlotSpecs();
  ASSERT_EQ(copy.size(), 10U);
  for (const storageSlotSpec& spec : storageSlotTable()) {
    EXPECT_THAT(spec.BusPath, IsEmpty());
    EXPECT_FALSE(spec.MappingKnown || spec.Prefix || spec.MissingUnknown);
    EXPECT_THAT(spec.Warning, IsEmpty());
  }
  // Writing to the clone and reading the table again proves that the two don't share storage.
  copy[0].BusPath = "/changed";
  EXPECT_THAT(storageSlotTable()[0].BusPath, IsEmpty());
}

class StorageMappingTreeTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Built from tmp.path(), so tmp has to be declared before it: members are initialised in the
  // order of declaration.
  testing::TreeBuilder tree{tmp.path()};
  SystemRoot sys;
  // Everything read through sys is looked up below the temporary directory, not in the machine's
  // own /sys.
  void SetUp() override { sys.Root = tmp.path().string(); }
  // Topologies are reported with the temporary root in front, so expected paths need the same
  // prefix.
  std::string host(std::string_view treePath) const { return tree.path(treePath).string(); }
};

TEST_F(StorageMappingTreeTest, ReadsFunctionsInNameOrder) {
  tree.pciRootPort("0000:00:1d.2");
  tree.pciFunction({.address = "0000:04:00.0",
                    .parent = "0000:00:1d.2",
                    .vendor = "0x1b21",
                    .device = "0x1182",
                    .classCode = "0x060400"});  // a switch behind the root port
  // The blanks and the capital D test the reader: it trims the text but keeps its case, so
  // "0x144D" is expected below. Ignoring case is left to the mapping.
  tree.pciFunction({.address = "0000:02:00.0",
                    .parent = "0000:04:00.0",
                    .vendor = " 0x144D \n",
                    .device = "0xa80a",
                    .classCode = "0x010802"});
  tree.ahciController(
      {.address = "0000:00:17.0", .vendor = "0x8086", .device = "0x54d3", .classCode = "0x010601"},
      2);
  // Names that are no PCI address, and a function without identification files.
  tree.mkdir("/sys/bus/pci/devices/0000:00:1f.8");
  // The bus has one digit instead of two, so isPCIAddress refuses the name and the entry is
  // skipped without an error.
  tree.mkdir("/sys/bus/pci/devices/0000:0:1f.0");
  tree.mkdir("/sys/bus/pci/devices/readme");
  // Only a directory is made, with no attribute files. The function is still listed with empty
  // fields; its address is put in lower case, while its topology keeps the spelling on disk.
  tree.mkdir("/sys/devices/pci0000:00/0000:00:1F.3");
  tree.relativeSymlink("/sys/bus/pci/devices/0000:00:1F.3", "/sys/devices/pci0000:00/0000:00:1F.3");
  // A link that leads nowhere keeps its own path as its topology.
  tree.symlink("/sys/bus/pci/devices/0000:09:00.0", "../../../devices/pci0000:00/gone");

  auto devices = readStoragePCIDevices(sys);
  ASSERT_THAT(devices, IsOk());
  const std::string devs = host("/sys/devices/pci0000:00");
  // FieldsAre goes by position: BDF, Vendor, Device, Class, Topology. A field added to
  // storagePCIDevice or moved within it has to be followed here.
  EXPECT_THAT(
      *devices,
      ElementsAre(
          FieldsAre("0000:00:17.0", "0x8086", "0x54d3", "0x010601", devs + "/0000:00:17.0"),
          // Listed by the entries' own names: "1F" sorts before "1d".
          FieldsAre("0000:00:1f.3", "", "", "", devs + "/0000:00:1F.3"),
          FieldsAre("0000:00:1d.2", "0x8086", "0x54b2", "0x060400", devs + "/0000:00:1d.2"),
          FieldsAre("0000:02:00.0", "0x144D", "0xa80a", "0x010802",
                    devs + "/0000:00:1d.2/0000:04:00.0/0000:02:00.0"),
          FieldsAre("0000:04:00.0", "0x1b21", "0x1182", "0x060400",
                    devs + "/0000:00:1d.2/0000:04:00.0"),
          FieldsAre("0000:09:00.0", "", "", "", host("/sys/bus/pci/devices/0000:09:00.0"))));

  // The NVMe behind the switch lands in M.2 3; the chipset SATA then only carries M.2 4.
  expectRows(mapStorageSlotSpecs(*devices),
             concat(frontsWith(kNoASM1166),
                    {knownEmpty(), knownEmpty(), nvme("0000:02:00.0"), ata("0000:00:17.0", 2)}));
}

TEST_F(StorageMappingTreeTest, MapsTheAppliance) {
  testing::buildAppliance(tree, testing::Board::N100);
  // The error travels beside the specs instead of replacing them, so callers have ten rows to show
  // either way.
  storageSlotMapping mapping = discoverStorageSlotSpecs(sys);
  EXPECT_THAT(mapping.Err, IsOk());
  expectRows(mapping.Specs,
             concat(frontsOn(testing::kAsm1166Address),
                    {nvme(testing::kM2NvmeAddress), knownEmpty(),
                     ata(testing::kChipsetSataAddress, 1), ata(testing::kChipsetSataAddress, 2)}));
}

TEST_F(StorageMappingTreeTest, UnreadableTopologyLeavesEverySlotUnknown) {
  // A failed reading still has to give all ten slots, M.2 included. None may be reported as known
  // to be empty, because nothing was seen.
  auto expectUnreadable = [&](const storageSlotMapping& mapping) {
    expectRows(mapping.Specs, std::vector<Row>(10, unmapped(kNoTopology)));
  };
  // No /sys/bus/pci/devices at all.
  storageSlotMapping missing = discoverStorageSlotSpecs(sys);
  EXPECT_THAT(missing.Err, HasMessage(StartsWith("读取 PCI 拓扑: ")));
  EXPECT_THAT(missing.Err, HasMessage(HasSubstr("/sys/bus/pci/devices")));
  // The cause can still be recognised under the added prefix, so callers can tell a missing
  // directory from other failures.
  EXPECT_THAT(missing.Err, Is(base::errNotExist));
  expectUnreadable(missing);

  // A directory the daemon may not list.
  testing::buildAppliance(tree, testing::Board::N100);
  testing::FakeFiles files;
  // The error is injected instead of set through file modes, which wouldn't stop a test run as
  // root.
  files.fail(testing::FakeFiles::Op::readDir, "/sys/bus/pci/devices", EACCES);
  sys.files = &files;
  // The reader returns the plain error; discoverStorageSlotSpecs puts the "读取 PCI 拓扑: " prefix in
  // front of it, as the next check shows.
  EXPECT_THAT(readStoragePCIDevices(sys), HasMessage(HasSubstr("permission denied")));
  storageSlotMapping denied = discoverStorageSlotSpecs(sys);
  EXPECT_THAT(denied.Err, HasMessage(fmt::format("读取 PCI 拓扑: open {}: permission denied",
                                                 host("/sys/bus/pci/devices"))));
  expectUnreadable(denied);
}

TEST_F(StorageMappingTreeTest, UnreadableAttributesOnlyMatchFewerRules) {
  testing::buildAppliance(tree, testing::Board::N100);
  testing::FakeFiles files;
  // Only the class file of the ASM1166 fails. Its class then reads as empty, so the controller no
  // longer counts as SATA and the front bays lose their mapping. The failure isn't reported in
  // Err, and the M.2 rows are the same as in MapsTheAppliance.
  files.fail(testing::FakeFiles::Op::read, std::string(testing::kAsm1166Address) + "/class", EIO);
  sys.files = &files;
  storageSlotMapping mapping = discoverStorageSlotSpecs(sys);
  EXPECT_THAT(mapping.Err, IsOk());
  expectRows(mapping.Specs,
             concat(frontsWith(kNoASM1166),
                    {nvme(testing::kM2NvmeAddress), knownEmpty(),
                     ata(testing::kChipsetSataAddress, 1), ata(testing::kChipsetSataAddress, 2)}));
}

}  // namespace
}  // namespace zel::appliance
