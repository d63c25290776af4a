// Front-panel buttons: the button table, the actions a hold can trigger with the administrator
// scripts they may name, hold detection over the I/O port lines, the tones and LED flashes that
// confirm a hold, and the buttons as clients see them. Validation, display texts and hold
// detection are pure; the port device and the speaker are reached through small interfaces so
// that tests supply the lines and record what was played.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/process.h"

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

// No real hold lasts this long. A press that does is taken for a button that was down at its
// first reading, so that letting it go looked like a press: it ends without an action, and the
// level it held becomes the released one.
inline constexpr gpioDuration gpioPressLimit = 2 * gpioHoldStages.back().heldFor;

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

// A press ended without an action for lasting beyond gpioPressLimit.
struct GPIOOverlongPress {
  std::string ButtonID;
  gpioDuration Duration{};
};

// The events of one poll, in button-table order and stage order within a button; a failed read
// returns those gathered before it together with the error.
struct GPIOPollResult {
  std::vector<GPIOEvent> events;
  std::vector<GPIOOverlongPress> overlongPresses;
  Error error;
};

// A button configuration checked and indexed once, for the polls that follow until it changes.
struct gpioPollPlan {
  GPIOConfig config;
  Error invalid;                                              // validateGPIOConfig's verdict
  std::array<GPIOActions, gpioButtonTable.size()> actions{};  // in button-table order
};
[[nodiscard]] gpioPollPlan planGPIOPoll(GPIOConfig gpio);

// Sends every button back to its first reading; `lastEvent` stays.
void resetGPIORuntime(gpioRuntimeState& runtime, bool keepError, bool available,
                      const Error& err = {});
// One poll of every button at time `now` (a monotonic reading): debouncing, presses, hold
// confirmations, the action of a released hold and the end of a press too long to be a hold.
// `reader` may be absent.
[[nodiscard]] GPIOPollResult pollGPIO(gpioRuntimeState& runtime, const GPIOConfig& gpio,
                                      const gpioPortReader* reader, gpioInstant now);
[[nodiscard]] GPIOPollResult pollGPIO(gpioRuntimeState& runtime, const gpioPollPlan& plan,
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

// ---- Feedback ----

// The PC speaker's input device, below the system root.
inline constexpr std::string_view gpioSpeakerDevicePath =
    "/dev/input/by-path/platform-pcspkr-event-spkr";

// Marks every failure to open a feedback output.
extern const Error errGPIOFeedbackUnavailable;
// "gpio feedback is unavailable: WHAT PATH: CAUSE", wrapping errGPIOFeedbackUnavailable only; the
// cause is kept as text.
[[nodiscard]] Error gpioFeedbackUnavailable(std::string_view what, std::string_view path,
                                            const Error& cause);

class gpioToneOutput {
 public:
  virtual ~gpioToneOutput() = default;
  [[nodiscard]] virtual Error PlayTones(int count) const = 0;
};

class gpioLEDOutput {
 public:
  virtual ~gpioLEDOutput() = default;
  [[nodiscard]] virtual Error Flash(int count) const = 0;
};

// One write of `bytes`: the number written, or an error.
class gpioByteWriter {
 public:
  virtual ~gpioByteWriter() = default;
  [[nodiscard]] virtual Result<size_t> write(std::span<const uint8_t> bytes) = 0;
};

// The port device as the LED needs it: one positional write returns the number written.
class gpioPortReadWriter : public gpioPortReader {
 public:
  [[nodiscard]] virtual Result<size_t> writeAt(std::span<const uint8_t> bytes, int64_t offset) = 0;
};

// The port device opened for reading and writing. The caller opens it, so that a failure to open
// can say what the device was wanted for.
class GPIOPortReadWriteDevice final : public gpioPortReadWriter {
 public:
  GPIOPortReadWriteDevice(std::string path, base::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  // A short read is "EOF"; others "read PATH: reason".
  [[nodiscard]] Error readAt(std::span<uint8_t> buffer, int64_t offset) const override;
  // Errors are "write PATH: reason".
  [[nodiscard]] Result<size_t> writeAt(std::span<const uint8_t> bytes, int64_t offset) override;

 private:
  std::string path_;
  base::UniqueFd fd_;
};

// How the sequences wait between tones and flashes.
using gpioSleep = std::function<void(gpioDuration)>;

// One 24-byte sound event setting the speaker to `hz` (0 silences it); fewer bytes written is
// "short write".
[[nodiscard]] Error writePCSpeakerTone(gpioByteWriter& speaker, int32_t hz);
// `count` tones of 1200 Hz, 100 ms each with 100 ms pauses. A failed silence is tried once more,
// and the result then carries both failures.
[[nodiscard]] Error playGPIOTones(gpioByteWriter& speaker, int count, const gpioSleep& sleep);
// One byte at `offset`; nothing written is "short write".
[[nodiscard]] Error writeGPIOPortByte(gpioPortReadWriter& port, int64_t offset, uint8_t value);
// `count` flashes of bit 0 of port 0xA00, 200 ms on and 200 ms off, the rest of the byte kept as
// read at the start. Once that byte is read it is written back at the end, also after a failure.
[[nodiscard]] Error flashGPIOLED(gpioPortReadWriter& port, int count, const gpioSleep& sleep);

// The tones, then the flashes; an absent output counts as unavailable, and a failing speaker does
// not keep the LED from flashing. Errors are joined, the speaker's first.
[[nodiscard]] Error runGPIOFeedback(int tones, int flashes, const gpioToneOutput* toneOutput,
                                    const gpioLEDOutput* ledOutput);

// The PC speaker's event device, opened for each playback.
struct linuxGPIOToneOutput final : gpioToneOutput {
  linuxGPIOToneOutput(std::string devicePath, gpioSleep wait)
      : path(std::move(devicePath)), sleep(std::move(wait)) {}
  [[nodiscard]] Error PlayTones(int count) const override;

  std::string path;
  gpioSleep sleep;
};

// The LED line on the port device, opened for each playback.
struct linuxGPIOLEDOutput final : gpioLEDOutput {
  linuxGPIOLEDOutput(std::string devicePath, gpioSleep wait)
      : path(std::move(devicePath)), sleep(std::move(wait)) {}
  [[nodiscard]] Error Flash(int count) const override;

  std::string path;
  gpioSleep sleep;
};

// ---- Actions ----

inline constexpr size_t gpioActionQueueCapacity = 4;
inline constexpr size_t gpioScriptOutputLimit = 65536;
inline constexpr gpioDuration gpioScriptTimeLimit = std::chrono::seconds(30);

// What an action printed (scripts only) and how it failed.
struct GPIOActionResult {
  std::string output;
  Error error;
  int exitCode = -1;  // a script's exit status; -1 when it did not exit by itself
  bool timedOut = false;
};

// The stage of a script run from the page rather than by a button.
inline constexpr std::string_view gpioTestStage = "测试";

// What a test run of a saved script answers.
struct GPIOScriptTest {
  std::string ID;
  std::string Name;
  std::string Stage;
  int ExitCode = -1;
  bool TimedOut = false;
  int64_t DurationMS = 0;
  std::string Output;
  std::string Error;
};

// What Manager::TestGPIOScript fails with while another test run is going.
extern const Error errGPIOScriptTestRunning;

// The log lines of a finished action: the output of a script, then the failure, each escaped
// onto one line. `who` says whose action it was ("button=copy", "stage=测试").
void logGPIOActionResult(const base::Logger& logger, std::string_view who, std::string_view action,
                         const GPIOActionResult& result);

// `inherited` with the event's four "ZEL_GPIO_..." entries after it, so they override.
[[nodiscard]] std::vector<std::string> gpioScriptEnvironment(std::vector<std::string> inherited,
                                                             const GPIOEvent& event);
// Runs the event's script with /bin/bash, its body in a sealed file and /dev/null on standard
// input, until it ends, `limit` passes or `stop` is requested; the shell and everything it
// started are killed together. The output is standard output and error together, cut at
// gpioScriptOutputLimit bytes.
[[nodiscard]] GPIOActionResult executeGPIOScript(const base::ProcessRunner& processes,
                                                 const std::stop_token& stop,
                                                 const GPIOEvent& event,
                                                 gpioDuration limit = gpioScriptTimeLimit);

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

inline constexpr auto jsonFields(base::json::Tag<GPIOScriptTest>) {
  using base::json::field;
  using base::json::omitEmpty;
  using T = GPIOScriptTest;
  return std::tuple{field("id", &T::ID),
                    field("name", &T::Name),
                    field("stage", &T::Stage),
                    field("exit_code", &T::ExitCode),
                    field("timed_out", &T::TimedOut),
                    field("duration_ms", &T::DurationMS),
                    field("output", &T::Output),
                    field("error", &T::Error, omitEmpty)};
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
