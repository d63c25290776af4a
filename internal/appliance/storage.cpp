/*
 * Keeps the fixed slot table and hands out copies of the cached storage status. The table is the
 * single source of slot identity and order: the lookup by kind filters it, and the status falls
 * back on it while the cache lists no slots, so readers get a row per slot either way.
 */
#include "internal/appliance/storage.h"

#include <mutex>
#include <shared_mutex>

#include "internal/appliance/manager.h"

namespace zel::appliance {

const std::vector<storageSlotSpec>& storageSlotTable() {
  static const std::vector<storageSlotSpec> table = {
      {.ID = "front-1", .Kind = "front", .Slot = 1}, {.ID = "front-2", .Kind = "front", .Slot = 2},
      {.ID = "front-3", .Kind = "front", .Slot = 3}, {.ID = "front-4", .Kind = "front", .Slot = 4},
      {.ID = "front-5", .Kind = "front", .Slot = 5}, {.ID = "front-6", .Kind = "front", .Slot = 6},
      {.ID = "m2-1", .Kind = "m2", .Slot = 1},       {.ID = "m2-2", .Kind = "m2", .Slot = 2},
      {.ID = "m2-3", .Kind = "m2", .Slot = 3},       {.ID = "m2-4", .Kind = "m2", .Slot = 4},
  };
  return table;
}

std::vector<std::string> storageSlotIDs(std::string_view kind) {
  std::vector<std::string> ids;
  for (const storageSlotSpec& spec : storageSlotTable()) {
    if (spec.Kind == kind) {
      ids.push_back(spec.ID);
    }
  }
  return ids;
}

StorageStatus cloneStorageStatus(const StorageStatus& status) {
  // Slots hold only values, so a copy of the record owns its own list.
  return status;
}

StorageStatus Manager::StorageStatus() {
  appliance::StorageStatus copy;
  {
    // Shared, so readers don't block one another. Manager::Status arrives here holding mu, so
    // storageMu comes after mu.
    std::shared_lock lock(storageMu);
    copy = cloneStorageStatus(storageStatus);
  }
  if (copy.Slots && !copy.Slots->empty()) {
    return copy;
  }
  // No scan has completed yet: every slot is listed, its state not yet known.
  copy.LastError = "硬盘仓位尚未完成首次刷新";
  // Only the local copy is filled in; the cache keeps its empty list, and each call builds these
  // rows again until slots are stored there.
  copy.Slots.emplace();
  for (const storageSlotSpec& spec : storageSlotTable()) {
    copy.Slots->push_back({.ID = spec.ID,
                           .Kind = spec.Kind,
                           .Slot = spec.Slot,
                           .State = "unknown",
                           .BusPath = spec.BusPath});
  }
  return copy;
}

}  // namespace zel::appliance
