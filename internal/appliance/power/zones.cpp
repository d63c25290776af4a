// RAPL package zones: discovery below the system root and the ordered write of one zone.
#include <fmt/format.h>

#include <algorithm>

#include "internal/appliance/power.h"

namespace zel::appliance {
namespace {

constexpr int kMaxConstraints = 8;

RaplZoneFacts findZone(const SystemRoot& sys, const std::string& path, const base::FileInfo& id) {
  RaplZoneFacts zone{.id = id};
  if (auto name = base::readTrim(path + "/name", *sys.files)) {
    zone.name = std::move(*name);
  }
  // Sub-zones (core, uncore, dram) and the platform zone (psys) are not packages.
  if (!zone.name || !zone.name->starts_with("package-")) {
    return zone;
  }
  for (int n = 0; n < kMaxConstraints; ++n) {
    const std::string prefix = fmt::format("{}/constraint_{}_", path, n);
    auto constraintName = base::readTrim(prefix + "name", *sys.files);
    if (!constraintName) {
      continue;
    }
    zone.constraints.push_back(
        {.index = n,
         .name = std::move(*constraintName),
         .maxUW = base::readInt(prefix + "max_power_uw", *sys.files).value_or(0)});
  }
  return zone;
}

}  // namespace

Result<std::vector<Package>> DiscoverPackages(const SystemRoot& sys) {
  // Taken before any directory is looked at: a directory changed later has a later time.
  const int64_t lookedAt = fileClockNanos();
  std::vector<Package> packages;
  // Zones are reached through several links; the same directory counts once.
  std::vector<base::FileInfo> accepted;
  std::vector<std::string> listed;
  for (std::string_view pattern : {"/sys/devices/virtual/powercap/intel-rapl/intel-rapl:*",
                                   "/sys/class/powercap/intel-rapl:*"}) {
    for (const std::string& match : sys.glob(pattern)) {
      auto id = sys.files->stat(match);
      if (!id || std::ranges::any_of(
                     accepted, [&](const base::FileInfo& seen) { return seen.sameFile(*id); })) {
        continue;
      }
      listed.push_back(match);
      std::shared_ptr<const RaplZoneFacts> zone =
          sys.facts ? sys.facts->raplZone(match, *id) : nullptr;
      if (!zone) {
        zone = std::make_shared<const RaplZoneFacts>(findZone(sys, match, *id));
        // A directory changed within the current tick could change again under the same times.
        if (sys.facts && zone->name && id->modifiedNanos < lookedAt &&
            id->changedNanos < lookedAt) {
          sys.facts->keepRaplZone(match, zone);
        }
      }
      if (!zone->name || !zone->name->starts_with("package-")) {
        continue;
      }
      Package pkg{.Path = match, .Name = *zone->name};
      for (const RaplZoneFacts::Constraint& kept : zone->constraints) {
        const std::string prefix = fmt::format("{}/constraint_{}_", match, kept.index);
        Constraint c{.Index = kept.index,
                     .Name = kept.name,
                     .PowerPath = prefix + "power_limit_uw",
                     .MaxPath = prefix + "max_power_uw"};
        auto current = base::readInt(c.PowerPath, *sys.files);
        if (!current) {
          // Whatever made it fail may have changed the zone: look again next time.
          if (sys.facts) {
            sys.facts->forgetRaplZone(match);
          }
          continue;
        }
        c.CurrentUW = *current;
        c.MaxUW = kept.maxUW;
        if (c.Name == "long_term") {
          pkg.Long = std::move(c);
        } else if (c.Name == "short_term") {
          pkg.Short = std::move(c);
        }
      }
      accepted.push_back(*id);
      packages.push_back(std::move(pkg));
    }
  }
  if (sys.facts) {
    sys.facts->retainRaplZones(listed);
  }
  if (packages.empty()) {
    return base::fail(Error("no Intel RAPL package power zone was found"));
  }
  std::stable_sort(packages.begin(), packages.end(),
                   [](const Package& a, const Package& b) { return a.Name < b.Name; });
  return packages;
}

Error applyPackage(const SystemRoot& sys, const Package& pkg, int64_t longUW, int64_t shortUW) {
  if (!pkg.Long) {
    return Error(fmt::format("{} has no long_term constraint", pkg.Name));
  }
  auto writeLong = [&] {
    Error err = base::writeAndVerify(pkg.Long->PowerPath, longUW, *sys.files);
    return err ? Error::wrap(fmt::format("set {} PL1", pkg.Name), err) : Error();
  };
  auto writeShort = [&] {
    if (!pkg.Short) {
      return Error();
    }
    Error err = base::writeAndVerify(pkg.Short->PowerPath, shortUW, *sys.files);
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
