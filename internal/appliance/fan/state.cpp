// The fans' original duty and mode: recorded once before the system first writes a channel,
// given back on restore, and the list of fans the fail-safe may force to full speed.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/appliance/fan.h"
#include "internal/appliance/power.h"

namespace zel::appliance {
namespace {

// Keeps each fan's first recorded duty and mode in a JSON file beside the power state file, and
// puts them back on request. Capturing loads that file, adds the fans it lacks and saves it before
// the control pass writes. Restore and fail-safe both begin with capturedFans and then discover
// the channels again, so they act on what is present now. SavedStateCache spares repeated passes
// from reading files whose stat still matches. In all three paths a failed check of the saved
// hardware ends the work before any channel is written.
const FanDevice* findFan(const std::vector<FanDevice>& fans, const std::string& id) {
  auto found = std::ranges::find(fans, id, &FanDevice::ID);
  return found == fans.end() ? nullptr : &*found;
}

// The saved entries, with the hardware check done; nullopt when nothing was ever captured.
Result<std::optional<originalFanState>> capturedFans(const SystemRoot& sys,
                                                     const std::string& statePath) {
  auto state = loadFanState(sys, statePath);
  if (!state) {
    // A missing file is a normal state, not a failure: restoreFans and failSafeCapturedFans then
    // have nothing to do and report success.
    if (base::is(state.error(), base::errNotExist)) {
      return std::nullopt;
    }
    return base::fail(state.error());
  }
  // Fan state is never reused on a machine whose saved power state names another processor.
  if (Error err = validateSavedHardwareIfAvailable(sys, statePath)) {
    return base::fail(err);
  }
  return std::optional(std::move(*state));
}

}  // namespace

// The slash is kept, so "/data/power.json" gives "/data/original-fan-state.json"; a path without a
// slash gives a bare file name.
std::string fanStatePath(const std::string& statePath) {
  const size_t slash = statePath.rfind('/');
  if (slash == std::string::npos) {
    return "original-fan-state.json";
  }
  return statePath.substr(0, slash + 1) + "original-fan-state.json";
}

Result<originalFanState> loadFanState(const SystemRoot& sys, const std::string& statePath) {
  auto text = sys.files->readFile(fanStatePath(statePath));
  if (!text) {
    // Passed on without wrapping, since callers test it for errNotExist.
    return base::fail(text.error());
  }
  originalFanState state;
  if (Error err = base::json::decode(*text, state, {.strict = true})) {
    return base::fail(Error::wrap("decode fan state", err));
  }
  if (state.Version != 1) {
    return base::fail(Error(fmt::format("unsupported fan state version {}", state.Version)));
  }
  return state;
}

Error SavedStateCache::checkSavedHardware(const SystemRoot& sys, const std::string& statePath) {
  auto file = sys.files->stat(statePath);
  // Without a power state there is nothing to compare. Forgetting the old stat means a file that
  // appears later is checked.
  if (!file && base::is(file.error(), base::errNotExist)) {
    power_.forget();
    return {};
  }
  if (file && power_.holds(*file)) {
    return {};
  }
  // Taken before the read, so the time noted with the stat is not later than the contents it
  // stands for.
  const base::Time readAt = sys.clock->now();
  Error err = validateSavedHardwareIfAvailable(sys, statePath);
  // Only a check that passed is remembered; a failed one runs again on the next call.
  if (file && !err) {
    power_.note(*file, readAt);
  } else {
    power_.forget();
  }
  return err;
}

Result<originalFanState> SavedStateCache::loadFanState(const SystemRoot& sys,
                                                       const std::string& statePath) {
  auto file = sys.files->stat(fanStatePath(statePath));
  if (file && fan_.holds(*file)) {
    // Returns a copy, so the caller can add fans to it without altering the cached state.
    return fanState_;
  }
  const base::Time readAt = sys.clock->now();
  // The qualifier picks the free function; the bare name would find this method again.
  auto state = appliance::loadFanState(sys, statePath);
  if (file && state) {
    fan_.note(*file, readAt);
    fanState_ = *state;
  } else {
    forgetFanState();
  }
  return state;
}

void SavedStateCache::forgetFanState() {
  fan_.forget();
  fanState_ = {};
}

Result<originalFanState> captureOriginalFans(const SystemRoot& sys, const std::string& statePath,
                                             std::span<const FanDevice* const> fans) {
  SavedStateCache fresh;
  return captureOriginalFans(sys, statePath, fans, fresh);
}

Result<originalFanState> captureOriginalFans(const SystemRoot& sys, const std::string& statePath,
                                             std::span<const FanDevice* const> fans,
                                             SavedStateCache& saved) {
  if (Error err = saved.checkSavedHardware(sys, statePath)) {
    return base::fail(err);
  }
  originalFanState state;
  if (auto loaded = saved.loadFanState(sys, statePath)) {
    state = std::move(*loaded);
  } else if (base::is(loaded.error(), base::errNotExist)) {
    state = {.Version = 1, .CapturedAt = sys.clock->now(), .Fans = {}};
  } else {
    // An unreadable or undecodable file stops the capture. Starting anew here would overwrite the
    // recorded originals with duties the control pass may have set.
    return base::fail(loaded.error());
  }
  bool added = false;
  for (const FanDevice* fan : fans) {
    // An existing entry is not updated. If a fan was saved with duty 90 in mode 2 and now runs at
    // 128 in mode 1, 90 and 2 remain what restore gives back.
    if (std::ranges::find(state.Fans, fan->ID, &originalFan::ID) == state.Fans.end()) {
      state.Fans.push_back({.ID = fan->ID, .PWM = fan->PWM, .Mode = fan->Mode});
      added = true;
    }
  }
  if (added) {
    // Dropped before the write, so even if the write fails the next call reads the file instead of
    // trusting the old copy.
    saved.forgetFanState();
    if (Error err = sys.writeJSON(fanStatePath(statePath), state)) {
      return base::fail(err);
    }
  }
  return state;
}

Error captureOriginalFan(const SystemRoot& sys, const std::string& statePath,
                         const FanDevice& fan) {
  const std::array one{&fan};
  auto captured = captureOriginalFans(sys, statePath, one);
  return captured ? Error() : captured.error();
}

Error restoreFan(const SystemRoot& sys, const originalFan& saved, const FanDevice& fan) {
  // Checked before the first write, so a bad entry leaves the channel as it is.
  if (saved.Mode < 0 || saved.Mode > 2 || saved.PWM < 0 || saved.PWM > 255) {
    return Error(fmt::format("saved state for fan {} is invalid", saved.ID));
  }
  // The duty is set in manual mode and the saved mode comes last. For a saved duty of 90 and mode
  // 2, the writes are 1, 90, 2.
  if (Error err = base::writeAndVerify(fan.EnablePath, 1, *sys.files)) {
    return Error::wrap(fmt::format("restore fan {} manual mode", saved.ID), err);
  }
  if (Error err = base::writeAndVerify(fan.PWMPath, saved.PWM, *sys.files)) {
    return Error::wrap(fmt::format("restore fan {} PWM", saved.ID), err);
  }
  if (Error err = base::writeAndVerify(fan.EnablePath, saved.Mode, *sys.files)) {
    return Error::wrap(fmt::format("restore fan {} mode", saved.ID), err);
  }
  return {};
}

Error restoreFans(const SystemRoot& sys, const std::string& statePath, FanIDs* controlled) {
  auto state = capturedFans(sys, statePath);
  if (!state || !*state) {
    return state ? Error() : state.error();
  }
  FanIDs ignored;
  // Callers that track no fans may pass null; the changes then go to a throwaway set.
  FanIDs& ours = controlled != nullptr ? *controlled : ignored;
  const std::vector<FanDevice> fans = DiscoverFans(sys);
  std::vector<Error> errors;
  for (const originalFan& saved : (*state)->Fans) {
    const FanDevice* fan = findFan(fans, saved.ID);
    Error err = fan != nullptr ? restoreFan(sys, saved, *fan)
                               : Error(fmt::format("fan {} is no longer present", saved.ID));
    // One that failed to go back is still ours, and is tried again.
    if (!err || fan == nullptr) {
      // A fan that is gone is dropped as well, because no retry could reach it, but its absence is
      // still reported.
      ours.erase(saved.ID);
    }
    errors.push_back(std::move(err));
  }
  return Error::join(std::move(errors));
}

Error failSafeCapturedFans(const SystemRoot& sys, const std::string& statePath,
                           FanIDs* controlled) {
  auto state = capturedFans(sys, statePath);
  if (!state || !*state) {
    return state ? Error() : state.error();
  }
  FanIDs ignored;
  FanIDs& ours = controlled != nullptr ? *controlled : ignored;
  const std::vector<FanDevice> fans = DiscoverFans(sys);
  std::vector<Error> errors;
  for (const originalFan& saved : (*state)->Fans) {
    if (const FanDevice* fan = findFan(fans, saved.ID)) {
      // Added before the write, so the fan counts as controlled even if forcing it to full speed
      // fails.
      ours.insert(saved.ID);
      errors.push_back(setFanPWM(sys, 100, *fan));
    } else {
      ours.erase(saved.ID);
      errors.emplace_back(fmt::format("fan {} is no longer present for fail-safe", saved.ID));
    }
  }
  return Error::join(std::move(errors));
}

}  // namespace zel::appliance
