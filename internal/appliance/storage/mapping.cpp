// Slot mapping: where each drive slot sits on the PCI topology, as a by-path link per slot.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/appliance/storage.h"
#include "internal/base/strings.h"

namespace zel::appliance {
namespace {

// Decides which by-path link belongs to each physical slot from the PCI devices in sysfs.
// discoverStorageSlotSpecs reads the device list and hands it to mapStorageSlotSpecs, which sorts
// the controllers by role and fills in a copy of the slot table. The table's row order matters,
// since rows are addressed by index. A slot that cannot be placed keeps its row and gets a
// warning, so callers still see the full table.
constexpr std::string_view kASM1166Vendor = "1b21";
constexpr std::string_view kASM1166Device = "1166";
constexpr std::string_view kIntelVendor = "8086";
constexpr std::string_view kSATAClass = "0106";  // mass storage, SATA
constexpr std::string_view kNVMeClass = "0108";  // mass storage, non-volatile memory
constexpr std::string_view kChipsetSATASuffix = ":00:17.0";
constexpr int kM2Slots = 4;
constexpr size_t kFrontRows = 6;  // rows 1-6 are the front bays, rows 7-10 the M.2 slots

constexpr std::string_view kNoASM1166 = "未识别到 ASM1166 SATA 控制器，不能确定前置仓位";
constexpr std::string_view kSeveralASM1166 = "检测到多个 ASM1166 SATA 控制器，不能确定前置仓位";
constexpr std::string_view kNVMeWithoutLink = "已识别 NVMe 控制器，但没有找到对应块设备路径";
constexpr std::string_view kSeveralNVMe = "M.2 {} 根端口下检测到多个 NVMe 控制器，不能确定仓位";
constexpr std::string_view kNoTopology = "无法读取 PCI 拓扑，不能确定物理仓位";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ataPath(std::string_view bdf, int port) {
  return fmt::format("/dev/disk/by-path/pci-{}-ata-{}", base::toLower(bdf), port);
}

}  // namespace

std::vector<storageSlotSpec> cloneStorageSlotSpecs() {
  return storageSlotTable();
}

// Brings sysfs values to the form of the constants above: "0x1B21" with a trailing newline becomes
// "1b21".
std::string pciID(std::string_view text) {
  std::string id = base::toLower(base::trimSpace(text));
  if (id.starts_with("0x")) {
    id.erase(0, 2);
  }
  return id;
}

// Keeps base class and subclass and drops the programming interface, so "0x010601" becomes "0106".
// Shorter values stay as they are.
std::string pciClass(std::string_view text) {
  std::string id = pciID(text);
  if (id.size() > 4) {
    id.resize(4);
  }
  return id;
}

bool isPCIAddress(std::string_view name) {
  // ^[[:xdigit:]]{4}:[[:xdigit:]]{2}:[[:xdigit:]]{2}\.[0-7]$
  constexpr std::string_view kShape = "xxxx:xx:xx.f";
  // The length must match exactly, so the loop can index both strings. "0000:00:1d.0" passes; a
  // name with a five-digit domain does not.
  if (name.size() != kShape.size()) {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    switch (kShape[i]) {
      case 'x':
        if (!isHex(c)) {
          return false;
        }
        break;
      case 'f':
        if (c < '0' || c > '7') {
          return false;
        }
        break;
      default:
        if (c != kShape[i]) {
          return false;
        }
    }
  }
  return true;
}

std::optional<int> zelM2RootSlot(std::string_view component) {
  const std::string piece = base::toLower(base::trimSpace(component));
  for (int n = 0; n < kM2Slots; ++n) {
    // The domain is ignored, but bus 00 is required. "0000:00:1d.2" gives slot 3, and
    // "0000:00:1d.4" gives none.
    if (piece.ends_with(fmt::format(":00:1d.{}", n))) {
      return n + 1;
    }
  }
  return std::nullopt;
}

// Walks the path from the root down and returns the first match, so
// ".../0000:00:1d.2/0000:03:00.0" is slot 3 through the root port, not through the controller's
// own address.
std::optional<int> zelM2SlotFromTopology(std::string_view topology) {
  const std::string path = base::toLower(topology);
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) {
      continue;
    }
    if (auto slot = zelM2RootSlot(piece)) {
      return slot;
    }
  }
  return std::nullopt;
}

std::vector<storageSlotSpec> mapStorageSlotSpecs(std::span<const storagePCIDevice> devices) {
  std::vector<storageSlotSpec> specs = cloneStorageSlotSpecs();

  // These pointers refer to the caller's devices and are used only during this call; the returned
  // specs hold their own strings.
  std::vector<const storagePCIDevice*> asm1166;
  const storagePCIDevice* chipsetSATA = nullptr;
  std::array<std::vector<const storagePCIDevice*>, kM2Slots> nvme;
  for (const storagePCIDevice& dev : devices) {
    const std::string vendor = pciID(dev.Vendor);
    const std::string cls = pciClass(dev.Class);
    if (vendor == kASM1166Vendor && pciID(dev.Device) == kASM1166Device && cls == kSATAClass) {
      asm1166.push_back(&dev);
    }
    // The last one wins when several claim the chipset's address.
    if (vendor == kIntelVendor && cls == kSATAClass &&
        base::toLower(dev.BDF).ends_with(kChipsetSATASuffix)) {
      chipsetSATA = &dev;
    }
    // NVMe controllers below any other root port are not in an M.2 slot.
    if (cls == kNVMeClass) {
      if (auto slot = zelM2SlotFromTopology(dev.Topology)) {
        nvme.at(static_cast<size_t>(*slot - 1)).push_back(&dev);
      }
    }
  }

  // Front bay n is SATA port n of the one ASM1166.
  for (size_t row = 0; row < kFrontRows; ++row) {
    storageSlotSpec& spec = specs[row];
    // Neither warning branch sets MappingKnown, which makes inspectStorageSlot report the bay as
    // "unknown" and not as empty.
    if (asm1166.empty()) {
      spec.Warning = kNoASM1166;
    } else if (asm1166.size() > 1) {
      spec.Warning = kSeveralASM1166;
    } else {
      spec.MappingKnown = true;
      spec.BusPath = ataPath(asm1166.front()->BDF, spec.Slot);
    }
  }

  // M.2 slot k is root port 00:1d.(k-1); slots 3 and 4 may carry SATA drives on chipset ports
  // 1 and 2 instead.
  for (int k = 1; k <= kM2Slots; ++k) {
    storageSlotSpec& spec = specs[kFrontRows + static_cast<size_t>(k) - 1];
    const auto& controllers = nvme.at(static_cast<size_t>(k) - 1);
    if (controllers.size() == 1) {
      spec.MappingKnown = true;
      // The controller's presence implies a drive, so a missing link is reported as unknown, not
      // as an empty slot. Prefix is set because the path stops before the namespace number, which
      // is left to a glob.
      spec.MissingUnknown = true;
      spec.Prefix = true;
      spec.BusPath =
          fmt::format("/dev/disk/by-path/pci-{}-nvme-", base::toLower(controllers.front()->BDF));
      spec.Warning = kNVMeWithoutLink;
    } else if (controllers.size() > 1) {
      spec.Warning = fmt::format(fmt::runtime(kSeveralNVMe), k);
    } else if (k >= 3 && chipsetSATA != nullptr) {
      spec.MappingKnown = true;
      spec.BusPath = ataPath(chipsetSATA->BDF, k - 2);
    } else {
      // No controller was found, so the slot is known to be empty: BusPath is left unset and
      // inspectStorageSlot stops there.
      spec.MappingKnown = true;
    }
  }
  return specs;
}

Result<std::vector<storagePCIDevice>> readStoragePCIDevices(const SystemRoot& sys) {
  const std::string dir = sys.rooted("/sys/bus/pci/devices");
  auto names = sys.files->readDir(dir);
  if (!names) {
    return base::fail(names.error());
  }
  // Sorting fixes the device order, and with it which device wins when several match the chipset
  // address.
  std::ranges::sort(*names);
  std::vector<storagePCIDevice> devices;
  for (const std::string& name : *names) {
    std::string bdf = base::toLower(name);
    if (!isPCIAddress(bdf)) {
      continue;
    }
    const std::string entry = dir + "/" + name;
    auto attribute = [&](std::string_view file) {
      // An unreadable attribute becomes empty text, which equals none of the IDs or classes, so
      // the device is ignored and the scan goes on.
      return base::readTrim(fmt::format("{}/{}", entry, file), *sys.files).value_or("");
    };
    storagePCIDevice dev{.BDF = std::move(bdf),
                         .Vendor = attribute("vendor"),
                         .Device = attribute("device"),
                         .Class = attribute("class")};
    // The entry is normally a link into the device tree, and its resolved path names the bridges
    // above the device. If it cannot be resolved, the entry's own path is used, which shows no
    // parent port.
    dev.Topology = sys.resolve(entry).value_or(entry);
    devices.push_back(std::move(dev));
  }
  return devices;
}

storageSlotMapping discoverStorageSlotSpecs(const SystemRoot& sys) {
  auto devices = readStoragePCIDevices(sys);
  if (!devices) {
    storageSlotMapping mapping{.Specs = cloneStorageSlotSpecs(),
                               .Err = Error::wrap("读取 PCI 拓扑", devices.error())};
    // Without the PCI list no row is mapped, so each slot carries the same warning, and the cause
    // is returned in Err beside the full table.
    for (storageSlotSpec& spec : mapping.Specs) {
      spec.Warning = kNoTopology;
    }
    return mapping;
  }
  return {.Specs = mapStorageSlotSpecs(*devices), .Err = {}};
}

}  // namespace zel::appliance
