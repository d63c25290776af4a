// Drive activity: utilisation from the kernel's io_ticks counter, sampled between scans.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "internal/appliance/manager.h"
#include "internal/appliance/storage.h"
#include "internal/base/strings.h"

namespace zel::appliance {
namespace {

// io_ticks is the tenth field of /sys/class/block/<name>/stat.
constexpr size_t kIOTicksField = 9;

// Needs at least ten fields, and the tenth must be a decimal number from end to end. A short line,
// "12x", "-1" or a value beyond 64 bits gives nothing rather than a partial number.
std::optional<uint64_t> parseIOTicks(std::string_view stat) {
  const std::vector<std::string_view> fields = base::splitFields(stat);
  if (fields.size() <= kIOTicksField) {
    return std::nullopt;
  }
  const std::string_view text = fields[kIOTicksField];
  uint64_t ticks = 0;
  const char* end = text.data() + text.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars is given the end
  const auto [ptr, ec] = std::from_chars(text.data(), end, ticks);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return ticks;
}

// The kernel name of a device node: its final path element.
std::string_view kernelName(std::string_view device) {
  // Trailing slashes go first, so "/dev/sdb/" gives "sdb". A name without a slash comes back
  // whole, because npos + 1 wraps to 0. The result is a view into the argument and must not
  // outlive it.
  while (device.size() > 1 && device.ends_with('/')) {
    device.remove_suffix(1);
  }
  return device.substr(device.find_last_of('/') + 1);
}

// Choosing targets and applying results both use this test, so the two agree on which slots take
// part in sampling.
bool isSampled(const StorageSlot& slot) {
  return !slot.Device.empty() && slot.State != "empty";
}

}  // namespace

// One store for the process keeps the baselines from one refresh to the next; without an earlier
// sample no utilisation can be computed.
blockIOSamples& blockIOSamples::processWide() {
  static blockIOSamples samples;
  return samples;
}

// Returns a copy, so the caller can go on using the sample after the lock is released.
std::optional<blockIOSample> blockIOSamples::loadBlockIO(std::string_view kname) const {
  std::lock_guard lock(mu_);
  const auto it = samples_.find(kname);
  if (it == samples_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void blockIOSamples::storeBlockIO(std::string_view kname, const blockIOSample& sample) {
  std::lock_guard lock(mu_);
  // The map's transparent comparison finds a known device by view; a string key is built only for
  // a device seen for the first time.
  if (const auto it = samples_.find(kname); it != samples_.end()) {
    it->second = sample;
  } else {
    samples_.emplace(kname, sample);
  }
}

std::optional<double> storageUtilization(const blockIOSample& previous,
                                         const blockIOSample& current) {
  // Truncated to whole milliseconds, so two samples 0.9 ms apart count as 0 and are turned away
  // below, before the division.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(current.SampledAt - previous.SampledAt)
          .count();
  // A counter that went back belongs to another disk that took over the name.
  if (elapsed < 1 || current.IOTicks < previous.IOTicks) {
    return std::nullopt;
  }
  const double busy = static_cast<double>(current.IOTicks - previous.IOTicks);
  // 250 ticks over 1000 ms give 25 %. The counter and the clock are not read at the same instant,
  // so 1005 ticks over 1000 ms are possible; the clamp holds that at 100.
  return std::clamp(busy / static_cast<double>(elapsed) * 100, 0.0, 100.0);
}

// Tested from the highest bound down, so the first match wins. The bounds sit on half percents,
// which keeps a level in step with the rounded figure: 10.4 reads as 10 and is "light", 10.5 as 11
// and is "medium".
std::string_view activityFromUtilization(double utilization) {
  if (utilization >= 99.5) {
    return "full";
  }
  if (utilization >= 70.5) {
    return "busy";
  }
  if (utilization >= 50.5) {
    return "heavy";
  }
  if (utilization >= 10.5) {
    return "medium";
  }
  if (utilization >= 0.5) {
    return "light";
  }
  return "idle";
}

std::optional<double> utilizationPointer(const blockIOSample& sample) {
  return sample.HasUtil ? std::optional(sample.Util) : std::nullopt;
}

bool activityHasIOEvidence(std::string_view level) {
  return level == "light" || level == "medium" || level == "heavy" || level == "busy" ||
         level == "full";
}

storageActivity mergeStorageActivity(std::string_view current, std::string_view level,
                                     std::optional<double> utilization) {
  // "idle" and "unknown" both leave the drive asleep, and the sampled utilisation is dropped with
  // them. Any other current level is simply replaced, even by "unknown".
  if (current == "sleeping" && !activityHasIOEvidence(level)) {
    return {.Activity = "sleeping"};
  }
  return {.Activity = std::string(level), .Utilization = utilization};
}

storageActivity readBlockActivity(const SystemRoot& sys, blockIOSamples& samples,
                                  std::string_view kname) {
  const Result<std::string> stat =
      sys.files->readFile(sys.rooted(fmt::format("/sys/class/block/{}/stat", kname)));
  const std::optional<uint64_t> ticks = stat ? parseIOTicks(*stat) : std::nullopt;
  // Returns before anything is stored, so the last good sample stays the baseline and the next
  // successful read is measured over the longer interval.
  if (!ticks) {
    return {.Activity = "unknown"};
  }
  blockIOSample current{.IOTicks = *ticks, .SampledAt = sys.clock->monotonic()};
  const std::optional<blockIOSample> previous = samples.loadBlockIO(kname);
  if (!previous) {
    // Only a baseline so far.
    samples.storeBlockIO(kname, current);
    return {.Activity = "idle"};
  }
  if (const std::optional<double> utilization = storageUtilization(*previous, current)) {
    current.Util = *utilization;
    current.HasUtil = true;
  } else {
    // No new percentage, so the last one is carried forward while the counter and time still move
    // on. After a drop from 5000 to 20 ticks, the next sample is measured from 20.
    current.Util = previous->Util;
    current.HasUtil = previous->HasUtil;
  }
  samples.storeBlockIO(kname, current);
  // Reached when the baseline had no percentage to carry over, for example when the counter went
  // back right after the first sample.
  if (!current.HasUtil) {
    return {.Activity = "idle"};
  }
  const std::string_view level = activityFromUtilization(current.Util);
  // Below 0.5 % the reported figure is a flat 0: 3 ticks over 1000 ms give 0.3, shown as 0.0,
  // though the stored sample keeps 0.3.
  if (level == "idle") {
    return {.Activity = "idle", .Utilization = 0.0};
  }
  return {.Activity = std::string(level), .Utilization = utilizationPointer(current)};
}

std::vector<activityTarget> storageActivityTargets(const StorageStatus& status) {
  std::vector<activityTarget> targets;
  if (!status.Slots) {
    return targets;
  }
  for (const StorageSlot& slot : *status.Slots) {
    if (isSampled(slot)) {
      // Owns its strings, because the slot it was taken from may be replaced once the caller
      // releases the lock.
      targets.push_back({.id = slot.ID, .kname = std::string(kernelName(slot.Device))});
    }
  }
  return targets;
}

std::vector<activityResult> sampleStorageActivity(const SystemRoot& sys, blockIOSamples& samples,
                                                  std::span<const activityTarget> targets) {
  std::vector<activityResult> results;
  results.reserve(targets.size());
  for (const activityTarget& target : targets) {
    storageActivity sampled = readBlockActivity(sys, samples, target.kname);
    results.push_back({.id = target.id,
                       .kname = target.kname,
                       .activity = std::move(sampled.Activity),
                       .utilization = sampled.Utilization});
  }
  return results;
}

void applyStorageActivity(StorageStatus& status, std::span<const activityResult> results) {
  if (!status.Slots) {
    return;
  }
  for (StorageSlot& slot : *status.Slots) {
    if (!isSampled(slot)) {
      continue;
    }
    const std::string_view kname = kernelName(slot.Device);
    // Both parts must match: the slot alone would give a newly inserted drive its predecessor's
    // figures, and the kernel name alone would follow a drive that moved to another slot.
    const auto result = std::ranges::find_if(
        results, [&](const activityResult& r) { return r.id == slot.ID && r.kname == kname; });
    if (result == results.end()) {
      continue;  // another drive now, or a slot the sample did not cover
    }
    // Merges with the level the slot holds now, not the one it had when sampled, so a "sleeping"
    // set in the meantime still counts.
    storageActivity merged =
        mergeStorageActivity(slot.Activity, result->activity, result->utilization);
    slot.Activity = std::move(merged.Activity);
    slot.Utilization = merged.Utilization;
  }
}

storageActivity cachedActivityOf(const StorageStatus& status, std::string_view id,
                                 std::string_view kname) {
  if (status.Slots) {
    for (const StorageSlot& slot : *status.Slots) {
      // A slot whose drive has changed does not match, so the old drive's level is never passed on
      // to the new one.
      if (slot.ID == id && !slot.Device.empty() && kernelName(slot.Device) == kname) {
        return {.Activity = slot.Activity, .Utilization = slot.Utilization};
      }
    }
  }
  return {.Activity = "unknown"};
}

// Works in three steps: copy the targets under a shared lock, sample them, then write back under
// an exclusive lock. Slow reads therefore don't hold up status readers.
void Manager::RefreshStorageActivity() {
  std::vector<activityTarget> targets;
  {
    std::shared_lock lock(storageMu);
    targets = storageActivityTargets(storageStatus);
  }
  // The sysfs reads run without any lock.
  const std::vector<activityResult> results =
      sampleStorageActivity(sys, blockIOSamples::processWide(), targets);
  // The status may have changed since the targets were copied, which is why results are matched to
  // slots again instead of being written by position.
  std::unique_lock lock(storageMu);
  applyStorageActivity(storageStatus, results);
}

storageActivity Manager::cachedStorageActivity(std::string_view id, std::string_view kname) {
  std::shared_lock lock(storageMu);
  return cachedActivityOf(storageStatus, id, kname);
}

}  // namespace zel::appliance
