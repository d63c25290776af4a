// The storage scan: the slots mapped, each drive found with what it is used for, its last
// activity carried over and its SMART read, stored whole as the new cache. A scan never fails
// as a whole; every problem becomes a slot state, a warning or an entry of "last_error".
#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "internal/appliance/manager.h"
#include "internal/base/files.h"

namespace zel::appliance {
namespace {

void addProblem(StorageStatus& status, const Error& err) {
  status.LastError = base::combineError(status.LastError, err);
}

std::vector<StorageSlot> unknownSlots() {
  std::vector<StorageSlot> slots;
  for (const storageSlotSpec& row : storageSlotTable()) {
    slots.push_back({.ID = row.ID, .Kind = row.Kind, .Slot = row.Slot, .State = "unknown"});
  }
  return slots;
}

}  // namespace

appliance::StorageStatus Manager::collectStorage(bool smartCheck, const std::stop_token& stop) {
  appliance::StorageStatus status{.UpdatedAt = sys.clock->now()};
  if (auto byPath = sys.files->stat(sys.rooted("/dev/disk/by-path")); !byPath) {
    status.LastError = fmt::format("无法读取硬盘总线路径: {}", byPath.error().message());
    status.Slots = unknownSlots();
    return status;
  }
  storageSlotDrives drives = readStorageSlots(sys, stop);
  status.LastError = std::move(drives.LastError);
  status.Slots.emplace();
  for (storageSlotDrive& drive : drives.Slots) {
    if (!drive.KName.empty()) {
      storageActivity activity = cachedStorageActivity(drive.Slot.ID, drive.KName);
      drive.Slot.Activity = std::move(activity.Activity);
      drive.Slot.Utilization = activity.Utilization;
    }
    status.Slots->push_back(std::move(drive.Slot));
  }
  auto smartctl = findSmartctl(sys);
  if (!smartctl) {
    addProblem(status, smartctl.error());
    return status;
  }
  std::vector<StorageSlot> previous;
  {
    std::shared_lock lock(storageMu);
    if (storageStatus.Slots) {
      previous = *storageStatus.Slots;
    }
  }
  for (StorageSlot& slot : *status.Slots) {
    if (slot.Device.empty() || slot.State == "unknown") {
      continue;
    }
    applySMARTReading(
        slot, readSMART(sys, *smartctl, slot.Device, slot.Kind == "front", smartCheck, stop));
    keepSleepingSMARTFigures(slot, previous);
  }
  return status;
}

appliance::StorageStatus Manager::RefreshStorage(bool smartCheck, const std::stop_token& stop) {
  std::lock_guard scan(storageScanMu);
  appliance::StorageStatus status = collectStorage(smartCheck, stop);
  counters.countStorageScan(!status.LastError.empty());
  {
    std::unique_lock lock(storageMu);
    storageStatus = status;
  }
  return status;
}

}  // namespace zel::appliance
