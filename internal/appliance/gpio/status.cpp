// The buttons as the status document shows them.
#include <fmt/format.h>

#include <algorithm>

#include "internal/appliance/gpio.h"

namespace zel::appliance {

// Merges the fixed button table, the configuration and the runtime state into one snapshot. Each
// button of the table gets an entry even when the runtime knows nothing about it; its live fields
// then keep their defaults. With the buttons disabled, the existence of the port device is enough
// to count as available. `now` has to come from the same clock as the stored press times.
GPIOStatus gpioStatus(const gpioRuntimeState& runtime, const GPIOConfig& gpio,
                      bool portDeviceExists, gpioInstant now) {
  GPIOStatus status{.Available = runtime.available || (!gpio.Enabled && portDeviceExists),
                    .Enabled = gpio.Enabled,
                    .Buttons = std::vector<GPIOButtonStatus>{},
                    .LastEvent = runtime.lastEvent,
                    .LastError = runtime.lastError};
  for (const gpioButtonSpec& button : gpioButtonTable) {
    // The reference is valid only until the next emplace_back, so the entry is completed within
    // its own iteration.
    GPIOButtonStatus& entry =
        status.Buttons->emplace_back(GPIOButtonStatus{.ID = std::string(button.ID),
                                                      .Name = std::string(button.Display),
                                                      .Port = fmt::format("0x{:X}", button.Port),
                                                      .Bit = button.Bit});
    if (!runtime.buttons) {
      continue;
    }
    auto live = runtime.buttons->find(button.ID);
    if (live == runtime.buttons->end()) {
      continue;
    }
    entry.Pressed = live->second.pressed;
    entry.LastAction = live->second.lastAction;
    if (live->second.pressed && live->second.pressedAt) {
      // Whole milliseconds, rounded towards zero: a hold of 3.0009 s gives 3000.
      entry.HeldMS =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *live->second.pressedAt)
              .count();
    }
  }
  std::ranges::sort(*status.Buttons, {}, &GPIOButtonStatus::ID);
  return status;
}

}  // namespace zel::appliance
