// The fan section as the API takes it: strict decoding, the normalisation a stored document
// gets, then the section's checks. A curve that passes is one the control loop can follow.
#include "internal/appliance/fan.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/appliance/config.h"
#include "internal/appliance/storage.h"
#include "internal/appliance/system.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace {

using zel::appliance::Config;
using zel::appliance::FanConfig;
using zel::appliance::FanPoint;
using zel::appliance::items;
using zel::fuzz::require;
namespace json = zel::base::json;

void checkValidCurve(std::span<const FanPoint> curve, const FanConfig& fan) {
  require(curve.size() >= 2 && curve.size() <= 8, "a valid curve has 2 to 8 points");
  for (size_t i = 0; i < curve.size(); ++i) {
    const FanPoint& point = curve[i];
    require(point.TempC >= 20 && point.TempC <= 100, "a valid curve stays within 20-100 °C");
    require(point.PWMPercent >= fan.MinPWMPercent && point.PWMPercent <= 100,
            "a valid curve stays between the minimum duty and 100 %");
    if (i > 0) {
      require(curve[i - 1].TempC < point.TempC, "a valid curve rises strictly in temperature");
      require(curve[i - 1].PWMPercent <= point.PWMPercent, "a valid curve never lowers the duty");
    }
  }
  require(curve.back().TempC <= fan.EmergencyTempC, "a valid curve ends below the emergency");
}

void checkValidSlots(std::span<const std::string> slots, std::string_view kind) {
  const std::vector<std::string> accepted = zel::appliance::storageSlotIDs(kind);
  for (size_t i = 0; i < slots.size(); ++i) {
    require(std::ranges::find(accepted, slots[i]) != accepted.end(), "a valid slot exists");
    require(std::find(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(i), slots[i]) ==
                slots.begin() + static_cast<std::ptrdiff_t>(i),
            "a valid slot list has no repeats");
  }
}

void checkSelections(const FanConfig& fan) {
  for (const auto* list : {&fan.CPUFanIDs, &fan.HDDFanIDs, &fan.NVMeFanIDs}) {
    require(list->has_value(), "normalised fan lists are present");
    for (auto it = (*list)->begin(); it != (*list)->end(); ++it) {
      require(!it->empty() && zel::base::trimSpace(*it) == *it, "fan ids are trimmed, not empty");
      require(std::find((*list)->begin(), it, *it) == it, "fan ids are not repeated");
    }
  }
  // Fans that turn under every selected id satisfy the selection check, and none satisfy it
  // when nothing is selected or nothing is found.
  const zel::appliance::FanSelection selection = zel::appliance::selectedFanSources(fan);
  std::vector<zel::appliance::FanDevice> turning;
  for (const auto& [id, groups] : selection) {
    require(!groups.empty(), "a selected fan belongs to a group");
    turning.push_back({.ID = id, .RPM = 1200});
  }
  require(!zel::appliance::validateSelectedFans(fan, turning) == !selection.empty(),
          "turning selected fans pass the selection check exactly when there are some");
  require(static_cast<bool>(zel::appliance::validateSelectedFans(fan, {})),
          "a selection without fans found never passes");
  if (!turning.empty()) {
    turning.back().RPM = 0;
    require(static_cast<bool>(zel::appliance::validateSelectedFans(fan, turning)),
            "a selected fan that does not turn is refused");
  }
}

// A tree without any hwmon device: no fan can be found there.
class EmptyTree {
 public:
  EmptyTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zel-fuzz-fan.XXXXXX").native();
    require(::mkdtemp(pattern.data()) != nullptr, "the fixture directory can be made");
    sys_.Root = pattern;
  }
  EmptyTree(const EmptyTree&) = delete;
  EmptyTree& operator=(const EmptyTree&) = delete;
  ~EmptyTree() { ::rmdir(sys_.Root.c_str()); }

  [[nodiscard]] const zel::appliance::SystemRoot& sys() const { return sys_; }

 private:
  zel::appliance::SystemRoot sys_;
};

const EmptyTree& emptyTree() {
  static const EmptyTree made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config cfg{.GPIO = zel::appliance::DefaultGPIOConfig()};
  if (json::decode(text, cfg.Fan, {.strict = true})) {
    return 0;
  }
  zel::appliance::normalizeConfig(cfg);
  const FanConfig& fan = cfg.Fan;
  require(!fan.DiskCurve, "normalisation removes the old disk curve");
  checkSelections(fan);
  const zel::base::Error err = zel::appliance::validateFanSettings(fan);
  // Without fans to control, only the settings decide; with control on, nothing passes.
  require(!zel::appliance::validateFanConfig(emptyTree().sys(), fan) == (!err && !fan.Enabled),
          "a tree without fans accepts exactly the valid sections that leave control off");

  const std::string normalised = json::marshal(cfg);
  if (!fan.HDDCurve) {
    // Only an empty old disk curve leaves no HDD curve; the next read would fill in the
    // default, so such a section must never be accepted.
    require(static_cast<bool>(err), "a section without an HDD curve is refused");
    return 0;
  }
  Config again = cfg;
  require(!zel::appliance::normalizeConfig(again), "normalising twice changes nothing");
  require(json::marshal(again) == normalised, "normalising twice gives the same document");
  if (err) {
    require(!err.message().empty(), "a refusal has a message");
    return 0;
  }

  checkValidCurve(items(fan.Curve), fan);
  checkValidCurve(items(fan.HDDCurve), fan);
  checkValidCurve(items(fan.NVMeCurve), fan);
  checkValidSlots(items(fan.HDDSlotIDs), "front");
  checkValidSlots(items(fan.NVMeSlotIDs), "m2");

  // What the API stores comes back as the same valid section.
  const std::string written = json::marshal(fan);
  Config reread{.GPIO = zel::appliance::DefaultGPIOConfig()};
  require(!json::decode(written, reread.Fan, {.strict = true, .exactlyOne = true}),
          "the encoded section decodes strictly");
  require(!zel::appliance::normalizeConfig(reread), "a stored valid section needs no mending");
  require(json::marshal(reread.Fan) == written, "encode, decode, encode gives the same text");
  require(!zel::appliance::validateFanSettings(reread.Fan), "the stored section validates again");
  return 0;
}
