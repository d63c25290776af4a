// The original power limits: captured once before the first change, checked against the
// running processor, written back on restore.
#include <fmt/format.h>

#include <algorithm>

#include "internal/appliance/identity.h"
#include "internal/appliance/power.h"
#include "internal/base/quote.h"

namespace zel::appliance {

// validateOriginalStateCPU passes this as the cause of its detailed error, so callers can
// recognise a mismatch without comparing message text.
const Error errCPUModelMismatch("original state CPU model does not match current CPU");

namespace {

Error unsupportedVersion(int64_t version) {
  return Error(fmt::format("unsupported state version {}", version));
}

}  // namespace

// The read error is wrapped, yet callers still test it for errNotExist, so the wrapping has to
// keep the cause reachable.
Result<OriginalState> loadOriginalState(const SystemRoot& sys, const std::string& statePath) {
  auto text = sys.files->readFile(statePath);
  if (!text) {
    return base::fail(Error::wrap("read state", text.error()));
  }
  OriginalState state;
  if (Error err = base::json::decode(*text, state, {.exactlyOne = true})) {
    return base::fail(Error::wrap("decode state", err));
  }
  return state;
}

// Both models are normalized before comparison, so a difference in case or spacing alone is no
// mismatch. The error quotes the models as they were stored and read, not in normalized form.
Error validateOriginalStateCPU(const SystemRoot& sys, const OriginalState& state) {
  auto current = CPUModel(sys);
  if (!current) {
    return current.error();
  }
  const std::string saved = normalizeCPUModel(state.CPUModel);
  // Refused before comparing, because two empty models would otherwise count as the same
  // processor.
  if (saved.empty()) {
    return Error("original state has no CPU model; refusing to reuse it");
  }
  if (saved == normalizeCPUModel(*current)) {
    return {};
  }
  return Error::withCause(fmt::format("{}: state={} current={}", errCPUModelMismatch.message(),
                                      base::quote(state.CPUModel), base::quote(*current)),
                          errCPUModelMismatch);
}

Error validateSavedHardwareIfAvailable(const SystemRoot& sys, const std::string& statePath) {
  auto state = loadOriginalState(sys, statePath);
  if (!state) {
    return base::is(state.error(), base::errNotExist) ? Error() : state.error();
  }
  // A default OriginalState carries version 0, which is rejected like any version other than 1.
  if (state->Version != 1) {
    return unsupportedVersion(state->Version);
  }
  return validateOriginalStateCPU(sys, *state);
}

// Expects packages whose CurrentUW was read before any write, since those values become the ones
// restore returns to.
Error captureOriginalPower(const SystemRoot& sys, const std::string& statePath,
                           const std::vector<Package>& packages) {
  auto existing = sys.files->stat(statePath);
  if (existing) {
    // The first capture on a machine stands for good; it is never rewritten.
    auto state = loadOriginalState(sys, statePath);
    if (!state) {
      return state.error();
    }
    if (state->Version != 1) {
      return unsupportedVersion(state->Version);
    }
    // A mismatch here also stops applyPowerLimits, so no limits are written while the saved state
    // belongs to another processor.
    return validateOriginalStateCPU(sys, *state);
  }
  // Only a definite "does not exist" leads on to a new capture; with any other stat error an
  // existing state could be overwritten.
  if (!base::is(existing.error(), base::errNotExist)) {
    return Error::wrap("stat state", existing.error());
  }
  auto model = CPUModel(sys);
  if (!model) {
    return model.error();
  }
  OriginalState state{.Version = 1, .CPUModel = *model, .CapturedAt = sys.clock->now()};
  for (const Package& pkg : packages) {
    if (!pkg.Long) {
      continue;
    }
    OriginalPackage saved{.Name = pkg.Name, .LongUW = pkg.Long->CurrentUW};
    // ShortUW stays unset when the zone has no PL2, which keeps "none" distinct from a limit of 0.
    if (pkg.Short) {
      saved.ShortUW = pkg.Short->CurrentUW;
    }
    state.Packages.push_back(std::move(saved));
  }
  // Saving an empty list would make later calls treat the capture as done, with nothing to
  // restore.
  if (state.Packages.empty()) {
    return Error("no original RAPL values could be captured");
  }
  return sys.writeJSON(statePath, state);
}

// The sequence is discover, capture, check, write. A failed capture returns before any limit
// changes, so the originals are on disk by the time the first package is written.
Error applyPowerLimits(const SystemRoot& sys, const std::string& statePath, int64_t pl1W,
                       int64_t pl2W) {
  auto packages = DiscoverPackages(sys);
  if (!packages) {
    return packages.error();
  }
  if (Error err = captureOriginalPower(sys, statePath, *packages)) {
    return err;
  }
  // A separate pass, so that a package lacking PL1 is reported before another one has been
  // changed; the rollback also relies on Long being set.
  for (const Package& pkg : *packages) {
    if (!pkg.Long) {
      return Error(fmt::format("{} has no long_term constraint", pkg.Name));
    }
  }
  // Discovery read the limits in force; a failure puts every package back to them.
  for (const Package& pkg : *packages) {
    // Watts become microwatts here: 15 W is written as 15000000.
    Error err = applyPackage(sys, pkg, pl1W * kMicrowattsPerWatt, pl2W * kMicrowattsPerWatt);
    if (!err) {
      continue;
    }
    for (const Package& back : *packages) {
      const int64_t longUW = back.Long->CurrentUW;
      // The fallback only fills the argument; applyPackage writes no PL2 for a zone without that
      // constraint.
      const int64_t shortUW = back.Short ? back.Short->CurrentUW : longUW;
      // Best effort: the original failure is what the caller needs to see.
      static_cast<void>(applyPackage(sys, back, longUW, shortUW));
    }
    return err;
  }
  return {};
}

// The saved state is checked before the zones are discovered, so with nothing captured a machine
// without RAPL zones still succeeds. The state file stays in place afterwards.
Error restorePowerLimits(const SystemRoot& sys, const std::string& statePath) {
  auto state = loadOriginalState(sys, statePath);
  if (!state) {
    return base::is(state.error(), base::errNotExist) ? Error() : state.error();
  }
  if (state->Version != 1) {
    return unsupportedVersion(state->Version);
  }
  if (Error err = validateOriginalStateCPU(sys, *state)) {
    return err;
  }
  auto packages = DiscoverPackages(sys);
  if (!packages) {
    return packages.error();
  }
  std::vector<Error> errors;
  for (const OriginalPackage& saved : state->Packages) {
    // Matching is by zone name because the state stores no paths.
    auto found = std::ranges::find(*packages, saved.Name, &Package::Name);
    if (found == packages->end()) {
      errors.emplace_back(fmt::format("RAPL package {} is no longer present", saved.Name));
      continue;
    }
    // Results are collected rather than returned at once, so the remaining packages are still
    // restored after a failure. Successful writes add an empty Error to the list handed to join.
    errors.push_back(applyPackage(sys, *found, saved.LongUW, saved.ShortUW.value_or(saved.LongUW)));
  }
  return Error::join(std::move(errors));
}

}  // namespace zel::appliance
