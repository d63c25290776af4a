// /proc/cpuinfo as the probe reads it: the model name, then the processor profile.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/appliance/identity.h"
#include "internal/appliance/power.h"
#include "internal/base/strings.h"

namespace {

using zel::fuzz::require;
namespace appliance = zel::appliance;

void detect(std::string_view model) {
  const auto profile = appliance::DetectProfile(model);
  // Detection works on the normalised model, so normalising first changes nothing.
  const auto again = appliance::DetectProfile(appliance::normalizeCPUModel(model));
  require(profile.has_value() == again.has_value(), "normalising keeps the detection");
  if (!profile) {
    require(profile.error().message().starts_with("unsupported CPU "),
            "an unknown model is reported as unsupported");
    return;
  }
  require(profile->ID == again->ID, "normalising keeps the profile");
  bool known = false;
  for (const appliance::Profile& p : appliance::profileTable()) {
    known = known || p.ID == profile->ID;
  }
  require(known, "a detected profile is one of the table");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto model = appliance::cpuModelFromCPUInfo(text);
  if (model) {
    require(!model->empty(), "a model name is never empty");
    require(model->find('\n') == std::string::npos, "a model name is one line");
    require(zel::base::trimSpace(*model) == *model, "a model name has no surrounding space");
    require(text.find(*model) != std::string_view::npos, "a model name comes from the text");
    detect(*model);
  }
  // The profile table must also cope with any text as a model name.
  detect(text);
  return 0;
}
