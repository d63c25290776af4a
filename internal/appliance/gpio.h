// Front-panel buttons: the button table, the actions a hold can trigger with the administrator
// scripts they may name, hold detection over the I/O port lines, and the buttons as clients see
// them. Validation, display texts and hold detection are pure; the port device is reached through
// a positional reader so that tests supply the lines.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/json.h"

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

// ---- Settings ----

inline constexpr size_t gpioMaxScripts = 32;
inline constexpr size_t gpioMaxScriptNameRunes = 64;
inline constexpr size_t gpioMaxScriptBodyBytes = 65536;
inline constexpr std::string_view gpioScriptActionPrefix = "script:";

struct gpioBuiltinAction {
  std::string_view action;
  std::string_view display;
};

// The actions that need no script; compared exactly, case included.
inline constexpr std::array<gpioBuiltinAction, 5> gpioBuiltinActions = {{
    {"none", "无动作"},
    {"log", "仅记录日志"},
    {"refresh_storage", "刷新硬盘仓位"},
    {"smart_check", "刷新仓位并检查 SMART"},
    {"reapply_plugin", "重新应用插件配置"},
}};

// The checks of one script, in order; name and body are judged without surrounding white space
// (the body's size and NUL test excepted).
[[nodiscard]] Error validateGPIOScript(std::string_view id, std::string_view name,
                                       std::string_view body);
// Version, button and script counts, each script, then each button's hold actions. The
// "enabled" flag is not looked at, and the "short" action never runs, so neither is checked.
[[nodiscard]] Error validateGPIOConfig(const GPIOConfig& gpio);

// The script identifier when `action` is a script reference ("script:<id>").
[[nodiscard]] std::optional<std::string_view> gpioScriptIDFromAction(std::string_view action);
// A copy of the first script whose identifier the action names, if any.
[[nodiscard]] std::optional<GPIOScript> gpioScriptForAction(const GPIOConfig& gpio,
                                                            std::string_view action);
// The text users see for an action without looking at the scripts.
[[nodiscard]] std::string GPIOActionDisplay(std::string_view action);
// As GPIOActionDisplay, with the script's name for a script that exists.
[[nodiscard]] std::string gpioActionDisplay(const GPIOConfig& gpio, std::string_view action);
// Button identifier -> its configured actions.
[[nodiscard]] std::map<std::string, GPIOActions, std::less<>> gpioActionMap(const GPIOConfig& gpio);

// ---- Hold detection ----

using gpioInstant = base::Clock::Instant;  // monotonic: hold lengths are differences of these
using gpioDuration = base::Clock::Duration;

inline constexpr gpioDuration gpioDebounce = std::chrono::milliseconds(100);

// What the speaker and the LED play to confirm a stage.
struct GPIOFeedbackPattern {
  int Tones = 0;
  int Flashes = 0;
  friend bool operator==(const GPIOFeedbackPattern&, const GPIOFeedbackPattern&) = default;
};

// One hold stage: confirmed while held once `heldFor` has passed, and on release the stage whose
// action runs when it was the longest reached.
struct gpioHoldConfirmation {
  uint8_t mask = 0;
  gpioDuration heldFor{};
  std::string_view stage;
  std::string GPIOActions::*action = nullptr;
  GPIOFeedbackPattern pattern;
};

inline constexpr std::array<gpioHoldConfirmation, 3> gpioHoldStages = {{
    {1, std::chrono::seconds(3), "长按 3 秒", &GPIOActions::Hold3S, {1, 1}},
    {2, std::chrono::seconds(9), "长按 9 秒", &GPIOActions::Hold9S, {2, 2}},
    {4, std::chrono::seconds(15), "长按 15 秒", &GPIOActions::Hold15S, {3, 3}},
}};

enum class GPIOEventKind { feedback, action };

struct GPIOEvent {
  std::string ButtonID;
  std::string Name;
  gpioDuration Duration{};  // how long the button had been held
  std::string Stage;
  std::string Action;                // action events only
  std::optional<GPIOScript> Script;  // action events naming an existing script
  GPIOEventKind Kind = GPIOEventKind::feedback;
  std::optional<GPIOFeedbackPattern> Feedback;  // feedback events only
};

[[nodiscard]] inline bool IsFeedback(const GPIOEvent& event) {
  return event.Kind == GPIOEventKind::feedback && event.Feedback.has_value();
}

// Live state of one button.
struct gpioButtonRuntime {
  bool initialized = false;
  bool baselineHigh = false;  // the level seen at the first reading counts as released
  bool rawPressed = false;
  gpioInstant rawChangedAt{};
  bool pressed = false;
  std::optional<gpioInstant> pressedAt;  // set while a debounced press lasts
  std::string lastAction;
  uint8_t feedbackMask = 0;  // stage bits already confirmed during the current press
};

struct gpioRuntimeState {
  bool available = false;
  // Absent until the first poll and after every reset.
  std::optional<std::map<std::string, gpioButtonRuntime, std::less<>>> buttons;
  std::string lastEvent;
  std::string lastError;
};

// Reads `buffer.size()` bytes at `offset`, all of them or an error.
class gpioPortReader {
 public:
  virtual ~gpioPortReader() = default;
  [[nodiscard]] virtual Error readAt(std::span<uint8_t> buffer, int64_t offset) const = 0;
};

// The kernel's port device, where the file offset is the port number.
class GPIOPortDevice final : public gpioPortReader {
 public:
  // Opened for reading only; errors are "open PATH: reason".
  [[nodiscard]] static Result<GPIOPortDevice> open(const std::string& path);
  // A short read is "EOF"; others "read PATH: reason".
  [[nodiscard]] Error readAt(std::span<uint8_t> buffer, int64_t offset) const override;

 private:
  GPIOPortDevice(std::string path, base::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::UniqueFd fd_;
};

// The events of one poll, in button-table order and stage order within a button; a failed read
// returns those gathered before it together with the error.
struct GPIOPollResult {
  std::vector<GPIOEvent> events;
  Error error;
};

// Sends every button back to its first reading; `lastEvent` stays.
void resetGPIORuntime(gpioRuntimeState& runtime, bool keepError, bool available,
                      const Error& err = {});
// One poll of every button at time `now` (a monotonic reading): debouncing, presses, hold
// confirmations and the action of a released hold. `reader` may be absent.
[[nodiscard]] GPIOPollResult pollGPIO(gpioRuntimeState& runtime, const GPIOConfig& gpio,
                                      const gpioPortReader* reader, gpioInstant now);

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

// The buttons as clients see them at time `now`. `portDeviceExists` tells, for a disabled
// configuration, whether polling would be possible.
[[nodiscard]] GPIOStatus gpioStatus(const gpioRuntimeState& runtime, const GPIOConfig& gpio,
                                    bool portDeviceExists, gpioInstant now);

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
