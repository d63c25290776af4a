#include "internal/appliance/storage.h"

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

}  // namespace zel::appliance
