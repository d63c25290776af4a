// smartctl's JSON report, and what a reading does to a slot: any output of an outside program.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/appliance/storage.h"
#include "internal/base/strings.h"

namespace {

using zel::fuzz::require;
namespace appliance = zel::appliance;

// Feeds arbitrary bytes to the SMART report parser and checks what comes out, whether a reading or
// an error. Either result is then applied to one fixed slot that is already asleep and already
// carries a warning, so the final checks can tell whether earlier facts survive and the
// word-valued fields stay within their allowed sets.
bool oneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view report(reinterpret_cast<const char*>(data), size);
  const auto reading = appliance::parseSMART(report);
  if (reading) {
    // NaN compares false against any limit, so range checks alone would not catch it.
    require(std::isfinite(reading->TemperatureC), "a temperature is a finite number");
    require(zel::base::trimSpace(reading->PowerMode) == reading->PowerMode,
            "a power mode has no surrounding space");
  } else {
    require(reading.error().message().starts_with("解析 SMART JSON: "), "a refused report says so");
  }

  appliance::StorageSlot slot{.ID = "front-2",
                              .Kind = "front",
                              .Slot = 2,
                              .State = "used",
                              .Activity = "sleeping",
                              .Device = "/dev/sdc",
                              .Warning = "md0 有 1 个降级成员"};
  // Applied for a refused report too, since the error path changes the slot as well.
  appliance::applySMARTReading(slot, reading);
  require(oneOf(slot.Health, {"正常", "告警", "未读取"}), "the health is one of the three words");
  require(oneOf(slot.State, {"used", "warning"}), "SMART only ever raises a warning");
  // A prefix test, because a reading may add its own warning after the existing one.
  require(slot.Warning.starts_with("md0 有 1 个降级成员"), "earlier warnings are kept first");
  require(oneOf(slot.Activity, {"sleeping", "unknown"}), "SMART sets only sleep or unknown");
  require(!slot.Utilization, "a sleeping or woken drive has no utilisation yet");
  // Equality binds both directions: a reading must leave SMARTError empty, and a failure must fill
  // it.
  require(reading.has_value() == slot.SMARTError.empty(), "a failed read is kept for the report");
  return 0;
}
