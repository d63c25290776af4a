// The button section as the API takes it: strict decoding, normalisation, then the checks of
// buttons, actions and scripts. A section that passes must keep passing once stored, and every
// action it names must resolve to something the button loop can run.
#include "internal/appliance/gpio.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/appliance/config.h"
#include "internal/base/json.h"

namespace {

using zel::appliance::Config;
using zel::appliance::GPIOConfig;
using zel::appliance::items;
using zel::fuzz::require;
namespace json = zel::base::json;

// Expects a section that validateGPIOConfig has accepted, so the caller runs it only after the
// refusal path has returned.
void checkActionsResolve(const GPIOConfig& gpio) {
  for (const zel::appliance::GPIOButtonConfig& button : items(gpio.Buttons)) {
    for (const std::string* action :
         {&button.Actions.Hold3S, &button.Actions.Hold9S, &button.Actions.Hold15S}) {
      // The id is read from the action's text alone, while the script is looked up in the section.
      // Comparing the two catches an action that names a script the section lacks; an action that
      // names no script must give neither.
      const auto scriptID = zel::appliance::gpioScriptIDFromAction(*action);
      const auto script = zel::appliance::gpioScriptForAction(gpio, *action);
      require(scriptID.has_value() == script.has_value(), "a script action finds its script");
      if (script) {
        require(script->ID == *scriptID, "the script found is the one named");
        require(!zel::appliance::validateGPIOScript(script->ID, script->Name, script->Body),
                "a referenced script validates on its own");
      }
      require(!zel::appliance::gpioActionDisplay(gpio, *action).empty(),
              "every valid action has a text to show");
    }
  }
  // Two buttons sharing a key would leave fewer entries than buttons.
  require(zel::appliance::gpioActionMap(gpio).size() == items(gpio.Buttons).size(),
          "every valid button has its own entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Only the button section comes from the input. The fan section holds its defaults because
  // normalizeConfig works on the whole document.
  Config cfg{.Fan = zel::appliance::DefaultFanConfig()};
  if (json::decode(text, cfg.GPIO, {.strict = true})) {
    return 0;
  }
  // Taken before normalizeConfig changes cfg in place, as the verdict on the raw section is needed
  // further down.
  const bool validBefore = !zel::appliance::validateGPIOConfig(cfg.GPIO);
  zel::appliance::normalizeConfig(cfg);
  const GPIOConfig& gpio = cfg.GPIO;
  require(gpio.Version != 0, "normalisation fills in a missing section");

  // A true result means something was changed. The text is compared as well, so a change that goes
  // unreported still shows.
  Config again = cfg;
  require(!zel::appliance::normalizeConfig(again), "normalising twice changes nothing");
  require(json::marshal(again) == json::marshal(cfg), "normalising twice gives the same document");

  const zel::base::Error err = zel::appliance::validateGPIOConfig(gpio);
  // This holds in one direction only: normalisation may mend an invalid section, so nothing is
  // required of one that failed before.
  if (validBefore) {
    require(!err, "normalisation keeps a valid section valid");
  }
  if (err) {
    require(!err.message().empty(), "a refusal has a message");
    return 0;
  }
  for (const zel::appliance::GPIOButtonConfig& button : items(gpio.Buttons)) {
    require(button.Actions.Short == "none", "a short press never runs an action");
  }
  checkActionsResolve(gpio);

  // The reread section is not normalised, so the written text alone must carry everything
  // validation needs.
  const std::string written = json::marshal(gpio);
  GPIOConfig reread;
  require(!json::decode(written, reread, {.strict = true, .exactlyOne = true}),
          "the encoded section decodes strictly");
  require(json::marshal(reread) == written, "encode, decode, encode gives the same text");
  require(!zel::appliance::validateGPIOConfig(reread), "the stored section validates again");
  return 0;
}
