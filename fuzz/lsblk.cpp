// lsblk's JSON output, as the storage scan parses it: untrusted text from another program.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/appliance/storage.h"

namespace {

using zel::fuzz::require;
namespace appliance = zel::appliance;

}  // namespace

// Parses the bytes as a disk listing and requires any failure to carry the decode prefix. On
// success it walks the resulting map, checking each disk's key, purposes and used flag, then
// parses the same text again and compares success and disk count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto topology = appliance::parseLSBLK(text);
  if (!topology) {
    require(topology.error().message().starts_with("解析 lsblk JSON: "),
            "every failure is reported as a decode failure");
    return 0;
  }
  for (const auto& [name, info] : *topology) {
    require(info.KName == name, "a disk is stored under its kernel name");
    require(std::ranges::is_sorted(info.Purposes), "purposes are sorted");
    // Finds equal neighbours only, so it relies on the sort check before it: unsorted "a", "b",
    // "a" would pass here.
    require(std::ranges::adjacent_find(info.Purposes) == info.Purposes.end(),
            "purposes are distinct");
    // Holds in one direction: a used disk may have no purpose.
    require(info.Purposes.empty() || info.Used, "a disk with a purpose is used");
    for (const std::string& purpose : info.Purposes) {
      require(!purpose.empty(), "a purpose is never empty");
    }
  }
  // The same text gives the same answer.
  const auto again = appliance::parseLSBLK(text);
  require(again.has_value() && again->size() == topology->size(), "parsing is deterministic");
  return 0;
}
