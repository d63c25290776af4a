// The button section's rules and the texts users see for actions.
#include <fmt/format.h>

#include <algorithm>

#include "internal/appliance/gpio.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace zel::appliance {
namespace {

// Checks the button section before it is used and turns action strings into display text. An
// action is either an entry of the built-in table or the script prefix followed by a script ID,
// and validation and display both try the table first. validateGPIOConfig checks the scripts
// before the buttons, because a button's stage may only refer to a script in the same
// configuration. The functions keep no state; validation reports the first problem it meets as an
// Error, and an empty Error means success.
bool isASCIIAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$
bool isScriptID(std::string_view id) {
  // The empty test must come first, since front() on an empty view is undefined.
  if (id.empty() || id.size() > 64 || !isASCIIAlphanumeric(id.front())) {
    return false;
  }
  return std::ranges::all_of(
      id, [](char c) { return isASCIIAlphanumeric(c) || c == '.' || c == '_' || c == '-'; });
}

bool isControl(char32_t rune) {
  // Covers the C0 controls, DEL and the C1 controls. It works on decoded runes because in UTF-8
  // the bytes 0x80 to 0x9F also occur inside ordinary characters.
  return rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F);
}

const gpioBuiltinAction* builtinAction(std::string_view action) {
  auto found = std::ranges::find(gpioBuiltinActions, action, &gpioBuiltinAction::action);
  // Points into the table itself, so nothing has to be freed; null means the action is not built
  // in.
  return found == gpioBuiltinActions.end() ? nullptr : &*found;
}

bool isKnownButton(std::string_view id) {
  return std::ranges::find(gpioButtonTable, id, &gpioButtonSpec::ID) != gpioButtonTable.end();
}

}  // namespace

Error validateGPIOScript(std::string_view id, std::string_view name, std::string_view body) {
  if (!isScriptID(id)) {
    return Error(fmt::format(
        "gpio script id {} must use 1-64 ASCII letters, numbers, dot, underscore or hyphen",
        base::quote(id)));
  }
  // The length limit counts decoded characters of the trimmed name, not bytes: a name of three
  // Chinese characters counts as 3, although it takes 9 bytes in UTF-8.
  const std::u32string nameRunes = base::decodeRunes(base::trimSpace(name));
  if (nameRunes.empty() || nameRunes.size() > gpioMaxScriptNameRunes) {
    return Error(fmt::format("gpio script {} name must contain 1-{} characters", base::quote(id),
                             gpioMaxScriptNameRunes));
  }
  if (std::ranges::any_of(nameRunes, isControl)) {
    return Error(fmt::format("gpio script {} name contains control characters", base::quote(id)));
  }
  if (base::trimSpace(body).empty()) {
    return Error(fmt::format("gpio script {} body must not be empty", base::quote(id)));
  }
  // Unlike the name, the body is measured in bytes and untrimmed, so surrounding white space
  // counts towards the limit.
  if (body.size() > gpioMaxScriptBodyBytes) {
    return Error(fmt::format("gpio script {} body exceeds {} bytes", base::quote(id),
                             gpioMaxScriptBodyBytes));
  }
  if (body.find('\0') != std::string_view::npos) {
    return Error(fmt::format("gpio script {} body contains a NUL byte", base::quote(id)));
  }
  return {};
}

Error validateGPIOConfig(const GPIOConfig& gpio) {
  if (gpio.Version != 1) {
    return Error(fmt::format("gpio version must be {}", 1));
  }
  const std::span<const GPIOButtonConfig> buttons = items(gpio.Buttons);
  // Together with the unknown and duplicate checks below, the exact count means no button of the
  // table can be left out.
  if (buttons.size() != gpioButtonTable.size()) {
    return Error(
        fmt::format("gpio buttons must contain exactly {} entries", gpioButtonTable.size()));
  }
  const std::span<const GPIOScript> scripts = items(gpio.Scripts);
  if (scripts.size() > gpioMaxScripts) {
    return Error(fmt::format("gpio scripts must contain no more than {} entries", gpioMaxScripts));
  }

  std::vector<std::string> seenNames;  // trimmed and lower-cased
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (Error err = validateGPIOScript(it->ID, it->Name, it->Body)) {
      return err;
    }
    // Searches only the scripts before the current one; find_if returns `it` itself when none of
    // them has the same ID.
    if (std::find_if(scripts.begin(), it, [&](const GPIOScript& s) { return s.ID == it->ID; }) !=
        it) {
      return Error(fmt::format("duplicate gpio script id {}", base::quote(it->ID)));
    }
    const std::string_view name = base::trimSpace(it->Name);
    // Names are compared in folded form, so "Backup" and " backup " clash, while the error quotes
    // the trimmed spelling the user typed.
    std::string folded = base::toLower(name);
    if (std::ranges::find(seenNames, folded) != seenNames.end()) {
      return Error(fmt::format("duplicate gpio script name {}", base::quote(name)));
    }
    seenNames.push_back(std::move(folded));
  }

  for (auto it = buttons.begin(); it != buttons.end(); ++it) {
    if (!isKnownButton(it->ID)) {
      return Error(fmt::format("unknown gpio button {}", base::quote(it->ID)));
    }
    if (std::find_if(buttons.begin(), it,
                     [&](const GPIOButtonConfig& b) { return b.ID == it->ID; }) != it) {
      return Error(fmt::format("duplicate gpio button {}", base::quote(it->ID)));
    }
    // Pairs each stage's name for error texts with a pointer to its action, so one loop checks the
    // three stages without copying the strings.
    const std::array stages{std::pair{"hold_3s", &it->Actions.Hold3S},
                            std::pair{"hold_9s", &it->Actions.Hold9S},
                            std::pair{"hold_15s", &it->Actions.Hold15S}};
    for (const auto& [stage, action] : stages) {
      if (builtinAction(*action) != nullptr) {
        continue;
      }
      // A bare prefix yields an empty ID. It is reported as a missing script, because the loop
      // above has already refused scripts with an empty ID.
      if (auto scriptID = gpioScriptIDFromAction(*action)) {
        if (std::ranges::find(scripts, *scriptID, &GPIOScript::ID) == scripts.end()) {
          return Error(fmt::format("gpio button {} stage {} references missing script {}", it->ID,
                                   stage, base::quote(*scriptID)));
        }
        continue;
      }
      return Error(fmt::format("gpio button {} stage {} has unsupported action {}", it->ID, stage,
                               base::quote(*action)));
    }
  }
  return {};
}

// The result is a view into `action` and must not outlive it. Only the prefix is checked: the ID
// may be empty or belong to no script.
std::optional<std::string_view> gpioScriptIDFromAction(std::string_view action) {
  if (!action.starts_with(gpioScriptActionPrefix)) {
    return std::nullopt;
  }
  return action.substr(gpioScriptActionPrefix.size());
}

std::optional<GPIOScript> gpioScriptForAction(const GPIOConfig& gpio, std::string_view action) {
  const auto scriptID = gpioScriptIDFromAction(action);
  if (!scriptID) {
    return std::nullopt;
  }
  const std::span<const GPIOScript> scripts = items(gpio.Scripts);
  auto found = std::ranges::find(scripts, *scriptID, &GPIOScript::ID);
  if (found == scripts.end()) {
    return std::nullopt;
  }
  // Returns a copy, so the script stays usable after the configuration has changed or gone.
  return *found;
}

std::string GPIOActionDisplay(std::string_view action) {
  if (const gpioBuiltinAction* builtin = builtinAction(action)) {
    return std::string(builtin->display);
  }
  if (auto scriptID = gpioScriptIDFromAction(action)) {
    return fmt::format("脚本 {}", *scriptID);
  }
  // An action that is neither built in nor a script is shown as its own trimmed text rather than
  // refused.
  return std::string(base::trimSpace(action));
}

std::string gpioActionDisplay(const GPIOConfig& gpio, std::string_view action) {
  // Prefers the script's name, which needs the configuration. When the script is not there, the
  // overload without a configuration falls back to showing its ID.
  if (auto script = gpioScriptForAction(gpio, action)) {
    return "脚本：" + script->Name;
  }
  return GPIOActionDisplay(action);
}

std::map<std::string, GPIOActions, std::less<>> gpioActionMap(const GPIOConfig& gpio) {
  std::map<std::string, GPIOActions, std::less<>> actions;
  for (const GPIOButtonConfig& button : items(gpio.Buttons)) {
    // If an ID occurs twice, the later entry wins; a configuration that passed validateGPIOConfig
    // has no such duplicates.
    actions[button.ID] = button.Actions;
  }
  return actions;
}

}  // namespace zel::appliance
