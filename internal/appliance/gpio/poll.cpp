// Hold detection: each poll reads every button's line once, debounces it and turns presses into
// stage confirmations while held and one action event on release.
#include <fmt/format.h>

#include "internal/appliance/gpio.h"

namespace zel::appliance {
namespace {

double seconds(gpioDuration d) {
  return std::chrono::duration<double>(d).count();
}

GPIOEvent buttonEvent(const gpioButtonSpec& button, gpioDuration held,
                      const gpioHoldConfirmation& stage, GPIOEventKind kind) {
  return GPIOEvent{.ButtonID = std::string(button.ID),
                   .Name = std::string(button.Display),
                   .Duration = held,
                   .Stage = std::string(stage.stage),
                   .Kind = kind};
}

// The longest stage a hold of `held` reached, if any.
const gpioHoldConfirmation* reachedStage(gpioDuration held) {
  // A null result means the hold was too short for even the first stage.
  const gpioHoldConfirmation* reached = nullptr;
  // The last match wins, so this gives the longest stage only while gpioHoldStages is listed by
  // ascending heldFor.
  for (const gpioHoldConfirmation& stage : gpioHoldStages) {
    if (held >= stage.heldFor) {
      reached = &stage;
    }
  }
  return reached;
}

// One button's reading at `now`; what it raises goes to `result`, the event texts to
// `runtime.lastEvent`.
void stepButton(const gpioButtonSpec& button, bool level, gpioInstant now, const GPIOConfig& gpio,
                const GPIOActions& actions, gpioButtonRuntime& state, std::string& lastEvent,
                GPIOPollResult& result) {
  if (!state.initialized) {
    // Polarity is learned: whatever the line reads now counts as released.
    state.initialized = true;
    state.baselineHigh = level;
    // The debounce timer starts here too, so a line that differs at the next poll is timed from
    // that change.
    state.rawChangedAt = now;
    return;
  }
  // Example: a button held at the first reading puts the line at 1, so 1 is learned as released.
  // Letting go gives 0, which counts as a press. Once that press outlasts gpioPressLimit the
  // baseline flips, and 0 reads as released.
  if (state.pressedAt && now - *state.pressedAt > gpioPressLimit) {
    // Learned the wrong way round: the button was down at the first reading. The level the press
    // held is the released one; the line as it reads now is debounced against that.
    result.overlongPresses.push_back(
        {.ButtonID = std::string(button.ID), .Duration = now - *state.pressedAt});
    state.baselineHigh = !state.baselineHigh;
    state.pressed = false;
    // Dropping the start time discards the false press: the release branch below finds nothing
    // pending and raises no action.
    state.pressedAt.reset();
    state.feedbackMask = 0;
    state.rawPressed = level != state.baselineHigh;
    state.rawChangedAt = now;
    return;
  }
  const bool raw = level != state.baselineHigh;
  // Each change seen restarts the debounce time, so a bouncing contact is not accepted until it
  // settles.
  if (raw != state.rawPressed) {
    state.rawPressed = raw;
    state.rawChangedAt = now;
    return;
  }
  if (now - state.rawChangedAt < gpioDebounce) {
    return;
  }
  if (raw != state.pressed) {
    state.pressed = raw;
    if (raw) {
      // The hold is timed from the poll that accepts the press, not from the first edge, so the
      // debounce wait before it is not counted.
      state.pressedAt = now;
      state.feedbackMask = 0;
      return;
    }
  }
  if (state.pressed) {
    const gpioDuration held = now - *state.pressedAt;
    for (const gpioHoldConfirmation& stage : gpioHoldStages) {
      // The mask keeps a stage from being confirmed twice in one press. The loop goes on past a
      // match, so a late poll can confirm several stages at once.
      if (held < stage.heldFor || (state.feedbackMask & stage.mask) != 0) {
        continue;
      }
      state.feedbackMask |= stage.mask;
      GPIOEvent& event =
          result.events.emplace_back(buttonEvent(button, held, stage, GPIOEventKind::feedback));
      event.Feedback = stage.pattern;
      lastEvent =
          fmt::format("{} {}（{:.1f} 秒）→ 已确认", button.Display, stage.stage, seconds(held));
    }
    return;
  }
  // An empty pressedAt means the button is idle; a value here means a release was just accepted
  // and has yet to be handled.
  if (!state.pressedAt) {
    return;
  }
  const gpioDuration held = now - *state.pressedAt;
  // Cleared before the short-press return, or the following idle polls would take the same release
  // for a new one with a longer hold.
  state.pressedAt.reset();
  state.feedbackMask = 0;
  const gpioHoldConfirmation* stage = reachedStage(held);
  if (stage == nullptr) {
    return;  // a short press does nothing
  }
  // The stage holds a pointer to a member of GPIOActions, which picks this button's configured
  // action for that stage.
  const std::string& action = actions.*(stage->action);
  state.lastAction = action;
  GPIOEvent& event =
      result.events.emplace_back(buttonEvent(button, held, *stage, GPIOEventKind::action));
  event.Action = action;
  event.Script = gpioScriptForAction(gpio, action);
  lastEvent = fmt::format("{} {}（{:.1f} 秒）→ {}", button.Display, stage->stage, seconds(held),
                          gpioActionDisplay(gpio, action));
}

}  // namespace

// Forgetting the buttons makes the next working poll learn polarity again and drops a press in
// progress. An error in `err` replaces the stored one even with keepError set; lastEvent is left
// alone.
void resetGPIORuntime(gpioRuntimeState& runtime, bool keepError, bool available, const Error& err) {
  runtime.available = available;
  runtime.buttons.reset();
  if (err) {
    runtime.lastError = err.message();
  } else if (!keepError) {
    runtime.lastError.clear();
  }
}

gpioPollPlan planGPIOPoll(GPIOConfig gpio) {
  gpioPollPlan plan{.config = std::move(gpio)};
  // Validation reads plan.config because `gpio` has been moved from. A failure is stored in the
  // plan, and pollGPIO reports it on each poll.
  plan.invalid = validateGPIOConfig(plan.config);
  const auto actions = gpioActionMap(plan.config);
  // plan.actions runs parallel to gpioButtonTable, and pollGPIO relies on the same index. A button
  // without configuration keeps default actions.
  for (size_t i = 0; i < gpioButtonTable.size(); ++i) {
    if (auto configured = actions.find(gpioButtonTable[i].ID); configured != actions.end()) {
      plan.actions[i] = configured->second;
    }
  }
  return plan;
}

// Validates and maps the configuration on every call; repeated polling can build the plan once and
// use the other overload.
GPIOPollResult pollGPIO(gpioRuntimeState& runtime, const GPIOConfig& gpio,
                        const gpioPortReader* reader, gpioInstant now) {
  return pollGPIO(runtime, planGPIOPoll(gpio), reader, now);
}

GPIOPollResult pollGPIO(gpioRuntimeState& runtime, const gpioPollPlan& plan,
                        const gpioPortReader* reader, gpioInstant now) {
  const GPIOConfig& gpio = plan.config;
  // Checked before Enabled, and returns without touching the runtime, so learned polarity and
  // presses in progress survive.
  if (plan.invalid) {
    return {.error = plan.invalid};
  }
  if (!gpio.Enabled) {
    resetGPIORuntime(runtime, false, false);
    return {};
  }
  if (reader == nullptr) {
    Error err("gpio /dev/port reader is unavailable");
    resetGPIORuntime(runtime, true, false, err);
    return {.error = err};
  }
  // Created only when absent: debounce and hold times depend on button state carried from poll to
  // poll.
  if (!runtime.buttons) {
    runtime.buttons.emplace();
  }
  runtime.available = true;
  runtime.lastError.clear();

  GPIOPollResult result;
  for (size_t i = 0; i < gpioButtonTable.size(); ++i) {
    const gpioButtonSpec& button = gpioButtonTable[i];
    uint8_t byte = 0;
    // A failed read ends the poll. Events from buttons already stepped stay in the result, later
    // buttons are not read, and button state is kept for the next poll.
    if (Error err = reader->readAt({&byte, 1}, button.Port)) {
      Error failure = Error::wrap(fmt::format("read GPIO port 0x{:X}", button.Port), err);
      runtime.available = false;
      runtime.lastError = failure.message();
      result.error = std::move(failure);
      return result;
    }
    // Bits of 8 and above read as low. For bit 5, a byte of 0x20 gives high and 0x1F gives low.
    const bool level = button.Bit < 8 && ((byte >> button.Bit) & 1U) != 0;
    stepButton(button, level, now, gpio, plan.actions[i],
               (*runtime.buttons)[std::string(button.ID)], runtime.lastEvent, result);
  }
  return result;
}

}  // namespace zel::appliance
