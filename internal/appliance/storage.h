// Drive slots: the fixed slot table and the cached storage status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::string Device;
  std::string Model;
  std::string Serial;
  int64_t SizeBytes = 0;
  std::string Purpose;
  std::string Health;
  double TemperatureC = 0;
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
                    field("device", &S::Device, omitEmpty),
                    field("model", &S::Model, omitEmpty),
                    field("serial", &S::Serial, omitEmpty),
                    field("size_bytes", &S::SizeBytes, omitEmpty),
                    field("purpose", &S::Purpose, omitEmpty),
                    field("health", &S::Health, omitEmpty),
                    field("temperature_c", &S::TemperatureC, omitEmpty),
                    field("warning", &S::Warning, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<StorageStatus>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("slots", &StorageStatus::Slots),
                    field("updated_at", &StorageStatus::UpdatedAt),
                    field("last_error", &StorageStatus::LastError, omitEmpty)};
}

}  // namespace zel::appliance
