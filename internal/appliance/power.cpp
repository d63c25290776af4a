/*
 * Turns zones under the powercap tree into Package snapshots, then writes new limits through the
 * constraint paths those snapshots hold. DiscoverPackages supplies both the apply and the restore
 * sequence. Its CurrentUW values are what captureOriginalLocked saves, what applyPackage uses to
 * order its two writes, and what applyPowerLocked puts back after a failure. Capture therefore has
 * to come after discovery and before the first write. Restore takes its values from the saved
 * state instead, once the version and CPU model have been accepted, and matches packages by name.
 */
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "internal/appliance/manager.h"
#include "internal/base/quote.h"

namespace zel::appliance {
namespace {

// Probing covers indexes 0 to 7; a constraint with a higher number would not be seen.
constexpr int kMaxConstraints = 8;

// The directory behind every link, or the path itself when it cannot be resolved.
std::string canonicalDir(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free
  // rather than delete.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), ::free);
  return resolved ? std::string(resolved.get()) : path;
}

}  // namespace

// The first pattern that reaches a directory decides Package::Path and the constraint paths; later
// matches resolving to the same directory are skipped. A zone without a readable package name is
// passed over, so only an empty final list is an error.
Result<std::vector<Package>> Manager::DiscoverPackages() const {
  std::vector<Package> packages;
  std::set<std::string> accepted;
  for (std::string_view pattern : {"/sys/devices/virtual/powercap/intel-rapl/intel-rapl:*",
                                   "/sys/class/powercap/intel-rapl:*"}) {
    for (const std::string& match : rootedGlob(pattern)) {
      std::string canonical = canonicalDir(match);
      if (accepted.contains(canonical)) {
        continue;
      }
      auto name = base::readTrim(match + "/name", *files);
      // Sub-zones (core, uncore, dram) and the platform zone (psys) are not packages.
      if (!name || !name->starts_with("package-")) {
        continue;
      }
      Package pkg{.Path = match, .Name = *name};
      for (int n = 0; n < kMaxConstraints; ++n) {
        const std::string prefix = fmt::format("{}/constraint_{}_", match, n);
        auto constraintName = base::readTrim(prefix + "name", *files);
        // A missing index does not end the scan, so constraints 0 and 2 are both found when 1 is
        // absent.
        if (!constraintName) {
          continue;
        }
        Constraint c{.Index = n,
                     .Name = *constraintName,
                     .PowerPath = prefix + "power_limit_uw",
                     .MaxPath = prefix + "max_power_uw"};
        auto current = base::readInt(c.PowerPath, *files);
        // Without a readable current limit there would be nothing to save or roll back to, so the
        // constraint counts as absent.
        if (!current) {
          continue;
        }
        c.CurrentUW = *current;
        c.MaxUW = base::readInt(c.MaxPath, *files).value_or(0);
        // Constraints are told apart by name, not by index, and other names are dropped.
        if (c.Name == "long_term") {
          pkg.Long = std::move(c);
        } else if (c.Name == "short_term") {
          pkg.Short = std::move(c);
        }
      }
      accepted.insert(std::move(canonical));
      packages.push_back(std::move(pkg));
    }
  }
  if (packages.empty()) {
    return base::fail(Error("no Intel RAPL package power zone was found"));
  }
  std::stable_sort(packages.begin(), packages.end(),
                   [](const Package& a, const Package& b) { return a.Name < b.Name; });
  return packages;
}

// The order depends on the PL1 found at discovery. With 20 W in force and a target of 6/15, 15 is
// below 20, so PL1 drops to 6 before PL2 becomes 15. With 6 W in force and a target of 20/35, PL2
// rises to 35 first. If the first write fails, the second is not attempted.
Error Manager::applyPackage(const Package& pkg, int64_t longUW, int64_t shortUW) const {
  if (!pkg.Long) {
    return Error(fmt::format("{} has no long_term constraint", pkg.Name));
  }
  auto writeLong = [&] {
    Error err = base::writeAndVerify(pkg.Long->PowerPath, longUW, *files);
    return err ? Error::wrap(fmt::format("set {} PL1", pkg.Name), err) : Error();
  };
  auto writeShort = [&] {
    if (!pkg.Short) {
      // A zone without a short_term constraint counts as success here, so PL1 is still written.
      return Error();
    }
    Error err = base::writeAndVerify(pkg.Short->PowerPath, shortUW, *files);
    return err ? Error::wrap(fmt::format("set {} PL2", pkg.Name), err) : Error();
  };
  // Lowering PL2 below the PL1 in force must wait until PL1 has come down; otherwise PL2
  // goes first so that it is already high enough when PL1 rises.
  if (pkg.Short && shortUW < pkg.Long->CurrentUW) {
    if (Error err = writeLong()) {
      return err;
    }
    return writeShort();
  }
  if (Error err = writeShort()) {
    return err;
  }
  return writeLong();
}

// Division drops fractions: 15500000 microwatts is reported as 15 W. The Has flags tell a missing
// constraint from one whose limit is 0.
PackageStatus packageStatus(const Package& pkg) {
  PackageStatus s{
      .Name = pkg.Name, .HasPL1 = pkg.Long.has_value(), .HasPL2 = pkg.Short.has_value()};
  if (pkg.Long) {
    s.PL1W = pkg.Long->CurrentUW / kMicrowattsPerWatt;
    s.PL1MaxW = pkg.Long->MaxUW / kMicrowattsPerWatt;
  }
  if (pkg.Short) {
    s.PL2W = pkg.Short->CurrentUW / kMicrowattsPerWatt;
    s.PL2MaxW = pkg.Short->MaxUW / kMicrowattsPerWatt;
  }
  return s;
}

}  // namespace zel::appliance

namespace zel::appliance {

const Error errCPUModelMismatch("original state CPU model does not match current CPU");

namespace {

Error unsupportedVersion(int64_t version) {
  return Error(fmt::format("unsupported state version {}", version));
}

}  // namespace

Result<OriginalState> Manager::loadOriginalState() const {
  // The state is read through the host's files, while the zones go through the manager's own
  // `files`.
  auto text = base::osFiles().readFile(StatePath);
  if (!text) {
    return base::fail(Error::wrap("read state", text.error()));
  }
  OriginalState state;
  if (Error err = base::json::decode(*text, state, {.exactlyOne = true})) {
    return base::fail(Error::wrap("decode state", err));
  }
  return state;
}

Error Manager::validateOriginalStateCPU(const OriginalState& state) const {
  auto current = CPUModel();
  if (!current) {
    return current.error();
  }
  const std::string saved = normalizeCPUModel(state.CPUModel);
  // This must precede the comparison, since an empty saved model would otherwise equal an empty
  // current one.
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

Error Manager::validateSavedHardwareIfAvailable() const {
  auto state = loadOriginalState();
  if (!state) {
    // Only a missing file means nothing was captured; a state that exists but cannot be read or
    // decoded is still reported.
    return base::is(state.error(), base::errNotExist) ? Error() : state.error();
  }
  if (state->Version != 1) {
    return unsupportedVersion(state->Version);
  }
  return validateOriginalStateCPU(*state);
}

Error Manager::captureOriginalLocked(const std::vector<Package>& packages) const {
  struct stat st {};
  if (::stat(StatePath.c_str(), &st) == 0) {
    // The first capture on a machine stands for good; it is never rewritten.
    auto state = loadOriginalState();
    if (!state) {
      return state.error();
    }
    if (state->Version != 1) {
      return unsupportedVersion(state->Version);
    }
    return validateOriginalStateCPU(*state);
  }
  // Reached only when stat failed. Any failure other than a missing file stops here, because a
  // state might exist and must not be overwritten.
  if (errno != ENOENT) {
    return Error::wrap("stat state", Error::system("stat", StatePath, errno));
  }
  auto model = CPUModel();
  if (!model) {
    return model.error();
  }
  OriginalState state{.Version = 1, .CPUModel = *model, .CapturedAt = base::Time::now()};
  for (const Package& pkg : packages) {
    if (!pkg.Long) {
      continue;
    }
    OriginalPackage saved{.Name = pkg.Name, .LongUW = pkg.Long->CurrentUW};
    if (pkg.Short) {
      saved.ShortUW = pkg.Short->CurrentUW;
    }
    state.Packages.push_back(std::move(saved));
  }
  // An empty state would block later captures while giving restore nothing to write, so it is not
  // saved.
  if (state.Packages.empty()) {
    return Error("no original RAPL values could be captured");
  }
  return base::writeJSONAtomic(StatePath, state, 0600);
}

Error Manager::applyPowerLocked(const Config& cfg) const {
  auto packages = DiscoverPackages();
  if (!packages) {
    return packages.error();
  }
  if (Error err = captureOriginalLocked(*packages)) {
    return err;
  }
  // Checking every package before the first write keeps a missing PL1 from leaving the packages
  // half changed, and lets the rollback below dereference Long.
  for (const Package& pkg : *packages) {
    if (!pkg.Long) {
      return Error(fmt::format("{} has no long_term constraint", pkg.Name));
    }
  }
  // Discovery read the limits in force; a failure puts every package back to them.
  for (const Package& pkg : *packages) {
    Error err = applyPackage(pkg, cfg.PL1W * kMicrowattsPerWatt, cfg.PL2W * kMicrowattsPerWatt);
    if (!err) {
      continue;
    }
    // The loop includes the package that failed, since its first limit may already have been
    // written, and also those not yet reached, which simply receive their present values.
    for (const Package& back : *packages) {
      const int64_t longUW = back.Long->CurrentUW;
      const int64_t shortUW = back.Short ? back.Short->CurrentUW : longUW;
      // Best effort: the original failure is what the caller needs to see.
      static_cast<void>(applyPackage(back, longUW, shortUW));
    }
    return err;
  }
  return {};
}

Error Manager::restorePowerLocked() const {
  auto state = loadOriginalState();
  if (!state) {
    return base::is(state.error(), base::errNotExist) ? Error() : state.error();
  }
  if (state->Version != 1) {
    return unsupportedVersion(state->Version);
  }
  if (Error err = validateOriginalStateCPU(*state)) {
    return err;
  }
  auto packages = DiscoverPackages();
  if (!packages) {
    return packages.error();
  }
  std::vector<Error> errors;
  // One package's failure does not stop the others. Packages that are present but not in the state
  // are left untouched.
  for (const OriginalPackage& saved : state->Packages) {
    auto found = std::ranges::find(*packages, saved.Name, &Package::Name);
    if (found == packages->end()) {
      errors.push_back(Error(fmt::format("RAPL package {} is no longer present", saved.Name)));
      continue;
    }
    // A state without a PL2 value passes PL1 for both: LongUW 15000000 alone gives 15000000 twice.
    errors.push_back(applyPackage(*found, saved.LongUW, saved.ShortUW.value_or(saved.LongUW)));
  }
  return Error::join(std::move(errors));
}

}  // namespace zel::appliance
