// Package power from the RAPL energy counters.
#include <cmath>

#include "internal/appliance/power.h"

namespace zel::appliance {
namespace {

// Turns cumulative energy counters into watts by keeping one baseline reading per zone and
// dividing the energy used since by the time elapsed. The total works from the discovered zone
// paths and asks for each zone's figure in turn, so both share the stored readings.
constexpr std::chrono::seconds kRediscoverAfter{60};

}  // namespace

std::optional<double> PackagePowerMeter::watts(const SystemRoot& sys, const std::string& zonePath) {
  const base::Clock::Instant now = sys.clock->monotonic();
  auto energy = base::readInt(zonePath + "/energy_uj", *sys.files);
  std::lock_guard lock(mu_);
  // Dropping the baseline makes the next good reading a first one, so no mean spans the gap.
  if (!energy || *energy < 0) {
    zones_.erase(zonePath);
    return std::nullopt;
  }
  auto [it, first] = zones_.try_emplace(zonePath, Reading{.energyUJ = *energy, .at = now});
  Reading& last = it->second;
  if (first || now - last.at < kPowerWindow) {
    return last.watts;
  }
  int64_t used = *energy - last.energyUJ;
  if (used < 0) {
    // The counter wrapped; only its range tells how far it went.
    auto range = base::readInt(zonePath + "/max_energy_range_uj", *sys.files);
    if (!range || *range < last.energyUJ) {
      last = Reading{.energyUJ = *energy, .at = now};
      return std::nullopt;
    }
    // With a range of 1000, going from 900 to 100 gives -800 + 1000 = 200 microjoules.
    used += *range;
  }
  const double seconds = std::chrono::duration<double>(now - last.at).count();
  const double measured = static_cast<double>(used) / 1e6 / seconds;
  last = Reading{.energyUJ = *energy, .at = now, .watts = std::round(measured * 100) / 100};
  return last.watts;
}

std::optional<double> PackagePowerMeter::totalWatts(const SystemRoot& sys) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    const base::Clock::Instant now = sys.clock->monotonic();
    if (packagePaths_.empty() && (!discoveredAt_ || now - *discoveredAt_ >= kRediscoverAfter)) {
      // Set before the search, so a failed one also waits out the minute.
      discoveredAt_ = now;
      if (auto packages = DiscoverPackages(sys)) {
        for (const Package& pkg : *packages) {
          packagePaths_.push_back(pkg.Path);
        }
      }
    }
    // The copy lets the lock go before watts() takes the same non-recursive mutex.
    paths = packagePaths_;
  }
  std::optional<double> total;
  for (const std::string& path : paths) {
    // A zone without a figure is skipped, so the sum may cover only some zones.
    if (std::optional<double> w = watts(sys, path)) {
      total = total.value_or(0) + *w;
    }
  }
  return total;
}

}  // namespace zel::appliance
