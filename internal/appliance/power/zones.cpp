// RAPL package zones: discovery below the system root and the ordered write of one zone.
#include <fmt/format.h>

#include <algorithm>

#include "internal/appliance/power.h"

namespace zel::appliance {
namespace {

constexpr int kMaxConstraints = 8;

}  // namespace

Result<std::vector<Package>> DiscoverPackages(const SystemRoot& sys) {
  std::vector<Package> packages;
  // Zones are reached through several links; the same directory counts once.
  std::vector<base::FileInfo> accepted;
  for (std::string_view pattern : {"/sys/devices/virtual/powercap/intel-rapl/intel-rapl:*",
                                   "/sys/class/powercap/intel-rapl:*"}) {
    for (const std::string& match : sys.glob(pattern)) {
      auto zone = sys.files->stat(match);
      if (!zone || std::ranges::any_of(accepted, [&](const base::FileInfo& seen) {
            return seen.sameFile(*zone);
          })) {
        continue;
      }
      auto name = base::readTrim(match + "/name", *sys.files);
      // Sub-zones (core, uncore, dram) and the platform zone (psys) are not packages.
      if (!name || !name->starts_with("package-")) {
        continue;
      }
      Package pkg{.Path = match, .Name = *name};
      for (int n = 0; n < kMaxConstraints; ++n) {
        const std::string prefix = fmt::format("{}/constraint_{}_", match, n);
        auto constraintName = base::readTrim(prefix + "name", *sys.files);
        if (!constraintName) {
          continue;
        }
        Constraint c{.Index = n,
                     .Name = *constraintName,
                     .PowerPath = prefix + "power_limit_uw",
                     .MaxPath = prefix + "max_power_uw"};
        auto current = base::readInt(c.PowerPath, *sys.files);
        if (!current) {
          continue;
        }
        c.CurrentUW = *current;
        c.MaxUW = base::readInt(c.MaxPath, *sys.files).value_or(0);
        if (c.Name == "long_term") {
          pkg.Long = std::move(c);
        } else if (c.Name == "short_term") {
          pkg.Short = std::move(c);
        }
      }
      accepted.push_back(*zone);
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
