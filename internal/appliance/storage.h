// Drive slots: the fixed slot table and the cached storage status.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/system.h"
#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zel::appliance {

// One slot of the appliance; the table fills the first three fields, the mapping the rest.
struct storageSlotSpec {
  std::string ID;
  std::string Kind;  // "front" or "m2"
  int Slot = 0;
  std::string BusPath;
  bool Prefix = false;
  bool MappingKnown = false;
  bool MissingUnknown = false;
  std::string Warning;
};

// The six front bays and four M.2 slots, in the order every storage status lists them.
const std::vector<storageSlotSpec>& storageSlotTable();

// The identifiers of the table's rows of `kind`, in table order.
std::vector<std::string> storageSlotIDs(std::string_view kind);

struct StorageSlot {
  std::string ID;
  std::string Kind;
  int Slot = 0;
  std::string State;
  std::string Activity;
  std::optional<double> Utilization;
  std::string BusPath;
  std::string BusLink;  // the link a prefix matched ("...-nvme-1"), where BusPath is a prefix
  std::string Device;
  std::string Model;
  std::string Serial;
  int64_t SizeBytes = 0;
  std::string Purpose;
  std::string Health;
  double TemperatureC = 0;
  // What smartctl counted, each absent when its report did not say.
  std::optional<int64_t> PowerOnHours;
  std::optional<int64_t> ReallocatedSectors;
  std::optional<int64_t> PendingSectors;
  std::optional<int64_t> OfflineUncorrectable;  // sectors
  std::optional<int64_t> WearPercent;           // an SSD's rated endurance used
  std::string Warning;
  std::string SMARTError;  // reaches users only through the diagnostic report
};

struct StorageStatus {
  std::optional<std::vector<StorageSlot>> Slots;  // absent until the first scan
  base::Time UpdatedAt;
  std::string LastError;
};

// A copy of a storage status that shares nothing the caller could change with the original.
[[nodiscard]] StorageStatus cloneStorageStatus(const StorageStatus& status);

inline constexpr auto jsonFields(base::json::Tag<StorageSlot>) {
  using base::json::field;
  using base::json::omitEmpty;
  using S = StorageSlot;
  return std::tuple{field("id", &S::ID),
                    field("kind", &S::Kind),
                    field("slot", &S::Slot),
                    field("state", &S::State),
                    field("activity", &S::Activity, omitEmpty),
                    field("utilization_percent", &S::Utilization, omitEmpty),
                    field("bus_path", &S::BusPath),
                    field("bus_link", &S::BusLink, omitEmpty),
                    field("device", &S::Device, omitEmpty),
                    field("model", &S::Model, omitEmpty),
                    field("serial", &S::Serial, omitEmpty),
                    field("size_bytes", &S::SizeBytes, omitEmpty),
                    field("purpose", &S::Purpose, omitEmpty),
                    field("health", &S::Health, omitEmpty),
                    field("temperature_c", &S::TemperatureC, omitEmpty),
                    field("power_on_hours", &S::PowerOnHours, omitEmpty),
                    field("reallocated_sectors", &S::ReallocatedSectors, omitEmpty),
                    field("pending_sectors", &S::PendingSectors, omitEmpty),
                    field("offline_uncorrectable_sectors", &S::OfflineUncorrectable, omitEmpty),
                    field("wear_percent", &S::WearPercent, omitEmpty),
                    field("warning", &S::Warning, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<StorageStatus>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("slots", &StorageStatus::Slots),
                    field("updated_at", &StorageStatus::UpdatedAt),
                    field("last_error", &StorageStatus::LastError, omitEmpty)};
}

// ---- Slot mapping and block devices (storage/mapping.cpp, storage/blockdev.cpp) ----
// The pure parts (the mapping from a list of PCI functions, the lsblk parser) stand apart from
// the thin readers of sysfs and the by-path links.
//
// A scan reads the block topology once (on failure it reports it and goes on with an empty
// map), the slot mapping once (its list is usable also with an error), then inspects each slot
// in order; readStorageSlots does all three.

// One PCI function as sysfs shows it.
struct storagePCIDevice {
  std::string BDF;       // "0000:01:00.0", lower case
  std::string Vendor;    // "0x1b21" as the file holds it, trimmed; empty when unreadable
  std::string Device;    // "0x1166"
  std::string Class;     // "0x010601"
  std::string Topology;  // the device directory with every link resolved (a host path below
                         // the root); the unresolved path when resolution fails
};

// A fresh copy of the ten rows of storageSlotTable, for a mapping to fill in.
[[nodiscard]] std::vector<storageSlotSpec> cloneStorageSlotSpecs();

// "0x1B21\n" and "1b21" both as "1b21": trimmed, lower-cased, without a leading "0x".
[[nodiscard]] std::string pciID(std::string_view text);
// The first four characters of pciID(text): "0106" for SATA (AHCI), "0108" for NVMe.
[[nodiscard]] std::string pciClass(std::string_view text);
// Whether a lower-cased sysfs entry name is a PCI address "dddd:bb:dd.f" (function 0 to 7).
[[nodiscard]] bool isPCIAddress(std::string_view name);
// The M.2 slot (1 to 4) of a path element naming root port 00:1d.0 to 00:1d.3.
[[nodiscard]] std::optional<int> zelM2RootSlot(std::string_view component);
// The M.2 slot of the first element of a resolved device path that is an M.2 root port.
[[nodiscard]] std::optional<int> zelM2SlotFromTopology(std::string_view topology);

// The slot table with bus paths, flags and warnings filled in from the PCI functions: the
// ASM1166 for the front bays, the NVMe controllers below root ports 00:1d.0-3 and the chipset
// SATA controller for the M.2 slots. Layouts that cannot be told apart leave the rows concerned
// unmapped with a warning for the user; nothing here is an error.
[[nodiscard]] std::vector<storageSlotSpec> mapStorageSlotSpecs(
    std::span<const storagePCIDevice> devices);

// The functions of /sys/bus/pci/devices below the root, in name order. Unreadable attribute
// files give empty fields; only an unreadable directory fails (its error unchanged).
[[nodiscard]] Result<std::vector<storagePCIDevice>> readStoragePCIDevices(const SystemRoot& sys);

struct storageSlotMapping {
  std::vector<storageSlotSpec> Specs;  // always the ten rows, in table order
  Error Err;                           // "读取 PCI 拓扑: %w"; then no row is mapped
};
// Reads the PCI functions and maps the slots; called once per storage scan.
[[nodiscard]] storageSlotMapping discoverStorageSlotSpecs(const SystemRoot& sys);

// One node of `lsblk -J` output; other keys are ignored.
struct lsblkNode {
  std::string Name;
  std::string KName;
  std::string Type;         // "disk", "part", "raid1", ...
  base::json::Number Size;  // a number, or a string holding one
  std::string Model;
  std::string Serial;
  std::string FSType;
  std::vector<std::string> MountPoints;  // null entries read as ""
  std::vector<lsblkNode> Children;
};

struct lsblkDocument {
  std::vector<lsblkNode> BlockDevices;
};

// What is known of one whole disk.
struct blockInfo {
  std::string KName;
  int64_t SizeBytes = 0;
  std::string Model;   // as reported, untrimmed
  std::string Serial;  // as reported, untrimmed
  bool Used = false;
  std::vector<std::string> Purposes;  // distinct, sorted bytewise
};

// Whole disks by kernel name.
using blockTopology = std::map<std::string, blockInfo, std::less<>>;

// The drive found at a slot's bus path.
struct storageDevice {
  std::string Node;   // "/dev/sdb", never below the system root
  std::string KName;  // "sdb"
  std::string Link;   // the link followed, inside the root: a prefix's match, else BusPath
};

// The block device at the slot's BusPath (below the root; completed by a wildcard when Prefix,
// partition links skipped). A missing link, link target or prefix match fails with an error
// that is(errNotExist); other failures are the lstat error unchanged, "解析 %s: %w" or
// "%s 没有有效块设备".
[[nodiscard]] Result<storageDevice> resolveStorageDevice(const SystemRoot& sys,
                                                         const storageSlotSpec& spec);

// lsblk's facts about the whole disks. On a prepared tree (Root neither empty nor "/") an
// empty map, nothing run. Errors: "未找到 lsblk，无法判断硬盘是否已使用", "执行 lsblk: %w" and
// parseLSBLK's.
[[nodiscard]] Result<blockTopology> readBlockTopology(const SystemRoot& sys,
                                                      const std::stop_token& stop = {});
// The whole disks of `lsblk -J -b` output; any other text fails with "解析 lsblk JSON: %w".
[[nodiscard]] Result<blockTopology> parseLSBLK(std::string_view output);
// Adds what `node` and everything below it say about the disk's use.
void inspectLSBLKNode(bool& used, std::set<std::string>& purposes, const lsblkNode& node);
// Model, serial and size from sysfs below the root; what cannot be read stays empty or 0.
[[nodiscard]] blockInfo readBlockInfoFromSysfs(const SystemRoot& sys, std::string_view kname);
// "md0 有 1 个降级成员" for the first degraded array among the purposes; "" when none.
[[nodiscard]] std::string mdWarning(const SystemRoot& sys, std::span<const std::string> purposes);

// One slot as its drive and use decide it, before activity and SMART.
struct storageSlotDrive {
  // ID, Kind, Slot, BusPath, BusLink; State ("unknown", "empty", "present", "used" or
  // "warning");
  // Device, Model, Serial (trimmed), SizeBytes, Purpose ("、"-joined) and Warning.
  StorageSlot Slot;
  std::string KName;  // the drive's kernel name, for the activity lookup; "" without a drive
  Error Problem;      // the "%s: %s" / "%s: %w" entry for the status's last_error, or none
};
// Decides one mapped slot: its state, the drive there and what it is used for. Facts come from
// `topology` by kernel name, else from sysfs.
[[nodiscard]] storageSlotDrive inspectStorageSlot(const SystemRoot& sys,
                                                  const storageSlotSpec& spec,
                                                  const blockTopology& topology);

struct storageSlotDrives {
  std::vector<storageSlotDrive> Slots;  // one per table row, in table order
  std::string LastError;                // topology and mapping failures, then per-slot entries
};
// A scan's slots without activity and SMART: block topology, mapping, every slot decided.
[[nodiscard]] storageSlotDrives readStorageSlots(const SystemRoot& sys,
                                                 const std::stop_token& stop = {});

inline constexpr auto jsonFields(base::json::Tag<lsblkNode>) {
  using base::json::field;
  using N = lsblkNode;
  return std::tuple{field("name", &N::Name),        field("kname", &N::KName),
                    field("type", &N::Type),        field("size", &N::Size),
                    field("model", &N::Model),      field("serial", &N::Serial),
                    field("fstype", &N::FSType),    field("mountpoints", &N::MountPoints),
                    field("children", &N::Children)};
}

inline constexpr auto jsonFields(base::json::Tag<lsblkDocument>) {
  using base::json::field;
  return std::tuple{field("blockdevices", &lsblkDocument::BlockDevices)};
}

// ---- SMART health (storage/smart.cpp) ----

// The power state a smartctl report gives in "power_mode": a plain string, an object with a
// "name", or null.
struct smartPowerMode {
  std::string Text;
  // `raw` is the JSON text of the "power_mode" value; any other kind of value fails with
  // "unsupported power_mode JSON: RAW".
  [[nodiscard]] Error UnmarshalJSON(std::string_view raw);
};

// The counts an owner checks, each absent when the report does not give it: power-on hours,
// ATA attributes 5, 197 and 198 (raw), and the endurance used (NVMe "percentage_used", else the
// ATA device statistics' "Percentage Used Endurance Indicator").
struct smartFigures {
  std::optional<int64_t> PowerOnHours;
  std::optional<int64_t> ReallocatedSectors;
  std::optional<int64_t> PendingSectors;
  std::optional<int64_t> OfflineUncorrectable;
  std::optional<int64_t> WearPercent;
  friend bool operator==(const smartFigures&, const smartFigures&) = default;
};

// What one smartctl report says about a drive.
struct smartReading {
  std::optional<bool> Passed;  // absent: the report gives no verdict
  double TemperatureC = 0;
  int64_t CriticalWarning = 0;  // NVMe
  int64_t PercentageUsed = 0;   // NVMe
  std::string PowerMode;        // possibly empty
  smartFigures Figures;
};

// The smartctl program on the running system (never below the system root): the usual
// locations first, then the search path. Fails with "未找到 smartctl，仓位可显示但无法读取 SMART".
[[nodiscard]] Result<std::string> findSmartctl(const SystemRoot& sys);

// Asks smartctl about `device`. A front-bay disk is queried with the standby guard, so that a
// routine scan never spins it up; `smartCheck` (an explicit check) queries it unconditionally.
// Bounded by the smartctl time limit even when the killed program cannot be reaped; `stop`
// ends the run early.
[[nodiscard]] Result<smartReading> readSMART(const SystemRoot& sys, const std::string& smartctl,
                                             const std::string& device, bool frontBay,
                                             bool smartCheck, std::stop_token stop = {});

// The reading of smartctl's JSON report; fails with "解析 SMART JSON: ...".
[[nodiscard]] Result<smartReading> parseSMART(std::string_view report);

// Whether a power-state text means the drive is spun down.
[[nodiscard]] bool powerModeIsSleeping(std::string_view powerMode);

// Puts the outcome of readSMART into the slot: health, temperature, SMART warnings, and
// "sleeping" for a drive in standby. A failed read only sets the health and SMARTError.
void applySMARTReading(StorageSlot& slot, const Result<smartReading>& reading);

[[nodiscard]] smartFigures smartFiguresOf(const StorageSlot& slot);
void setSMARTFigures(StorageSlot& slot, const smartFigures& figures);
// A sleeping disk answers no SMART query, so it keeps the figures `previous` (the last scan's
// slots) held for the same drive in the same slot, if any.
void keepSleepingSMARTFigures(StorageSlot& slot, std::span<const StorageSlot> previous);

// ---- Activity and utilisation (storage/activity.cpp) ----

// The last io_ticks sample of one block device.
struct blockIOSample {
  uint64_t IOTicks = 0;  // milliseconds with I/O in flight
  base::Clock::Instant SampledAt{};
  double Util = 0;  // percent
  bool HasUtil = false;
};

// The latest sample of every block device the sampler has seen, by kernel name. One store
// serves the whole process (processWide); it never forgets a device, and needs no other lock.
class blockIOSamples {
 public:
  [[nodiscard]] static blockIOSamples& processWide();

  [[nodiscard]] std::optional<blockIOSample> loadBlockIO(std::string_view kname) const;
  void storeBlockIO(std::string_view kname, const blockIOSample& sample);

 private:
  mutable std::mutex mu_;
  std::map<std::string, blockIOSample, std::less<>> samples_;
};

// An activity level ("unknown", "idle" ... "full", "sleeping") with its utilisation, percent.
struct storageActivity {
  std::string Activity;
  std::optional<double> Utilization;
  friend bool operator==(const storageActivity&, const storageActivity&) = default;
};

// A drive to sample: its slot and kernel name.
struct activityTarget {
  std::string id;
  std::string kname;
  friend bool operator==(const activityTarget&, const activityTarget&) = default;
};

// One sample's outcome for a target.
struct activityResult {
  std::string id;
  std::string kname;
  std::string activity;
  std::optional<double> utilization;
};

// Percent of the time between the samples during which the device had I/O in flight; none when
// less than a millisecond passed or the counter went back.
[[nodiscard]] std::optional<double> storageUtilization(const blockIOSample& previous,
                                                       const blockIOSample& current);
[[nodiscard]] std::string_view activityFromUtilization(double utilization);
// The sample's utilisation, when one was computed.
[[nodiscard]] std::optional<double> utilizationPointer(const blockIOSample& sample);
// Whether the level shows real work (0.5 % or more), enough to wake "sleeping".
[[nodiscard]] bool activityHasIOEvidence(std::string_view level);
// What to store for a slot now showing `current` when a sample gives `level`: a sleeping drive
// stays "sleeping" until it shows real work.
[[nodiscard]] storageActivity mergeStorageActivity(std::string_view current, std::string_view level,
                                                   std::optional<double> utilization);

// Samples the io_ticks of block device `kname` and keeps the sample in `samples`. The first
// sample of a device gives "idle" without utilisation; an unreadable counter "unknown".
[[nodiscard]] storageActivity readBlockActivity(const SystemRoot& sys, blockIOSamples& samples,
                                                std::string_view kname);

// The drives of a cached status worth sampling: slots with a device that are not "empty".
[[nodiscard]] std::vector<activityTarget> storageActivityTargets(const StorageStatus& status);
// readBlockActivity for each target, in order.
[[nodiscard]] std::vector<activityResult> sampleStorageActivity(
    const SystemRoot& sys, blockIOSamples& samples, std::span<const activityTarget> targets);
// Writes the results into the slots that still hold the sampled drive (same slot and kernel
// name); others, such as those a scan replaced meanwhile, are left alone.
void applyStorageActivity(StorageStatus& status, std::span<const activityResult> results);
// The activity `status` holds for the drive `kname` in slot `id`; "unknown" when it holds none.
[[nodiscard]] storageActivity cachedActivityOf(const StorageStatus& status, std::string_view id,
                                               std::string_view kname);

}  // namespace zel::appliance
