// Front-panel buttons: the button table, the live polling state and the buttons as clients see
// them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace zel::appliance {

// One front or rear panel button and the I/O port line it sits on.
struct gpioButtonSpec {
  std::string_view ID;
  std::string_view Display;
  uint16_t Port = 0;
  uint8_t Bit = 0;
};

// "copy", "network" and "rear_reset", in this order.
inline constexpr std::array<gpioButtonSpec, 3> gpioButtonTable = {{
    {"copy", "复制按键", 0xA04, 6},
    {"network", "网络按键", 0xA00, 3},
    {"rear_reset", "后置重置按键", 0xA03, 6},
}};

// Live state of one button.
struct gpioButtonRuntime {
  bool initialized = false;
  bool baselineHigh = false;  // the level seen at the first reading counts as released
  bool rawPressed = false;
  base::Time rawChangedAt;
  bool pressed = false;
  base::Time pressedAt;
  std::string lastAction;
  uint8_t feedbackMask = 0;  // stage bits already confirmed during the current press
};

struct gpioRuntimeState {
  bool available = false;
  std::optional<std::map<std::string, gpioButtonRuntime>> buttons;  // absent until the first poll
  std::string lastEvent;
  std::string lastError;
};

struct GPIOButtonStatus {
  std::string ID;
  std::string Name;
  std::string Port;  // "0xA04"
  unsigned Bit = 0;
  bool Pressed = false;
  int64_t HeldMS = 0;
  std::string LastAction;
};

struct GPIOStatus {
  bool Available = false;
  bool Enabled = false;
  std::optional<std::vector<GPIOButtonStatus>> Buttons;
  std::string LastEvent;
  std::string LastError;
};

// ---- JSON layouts ----

inline constexpr auto jsonFields(base::json::Tag<GPIOButtonStatus>) {
  using base::json::field;
  using base::json::omitEmpty;
  using S = GPIOButtonStatus;
  return std::tuple{field("id", &S::ID),
                    field("name", &S::Name),
                    field("port", &S::Port),
                    field("bit", &S::Bit),
                    field("pressed", &S::Pressed),
                    field("held_ms", &S::HeldMS, omitEmpty),
                    field("last_action", &S::LastAction, omitEmpty)};
}

inline constexpr auto jsonFields(base::json::Tag<GPIOStatus>) {
  using base::json::field;
  using base::json::omitEmpty;
  return std::tuple{field("available", &GPIOStatus::Available),
                    field("enabled", &GPIOStatus::Enabled), field("buttons", &GPIOStatus::Buttons),
                    field("last_event", &GPIOStatus::LastEvent, omitEmpty),
                    field("last_error", &GPIOStatus::LastError, omitEmpty)};
}

}  // namespace zel::appliance
