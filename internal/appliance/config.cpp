// The configuration document: defaults, normalisation of older documents, loading (and creating
// or migrating) the file through its cache, and the global checks.
#include <fmt/format.h>

#include <algorithm>

#include "internal/appliance/identity.h"
#include "internal/appliance/manager.h"
#include "internal/base/strings.h"

namespace zel::appliance {

// Produces the appliance configuration and keeps it current. Text from disk is strictly decoded,
// then normalised in place, and a flag carried with the result tells whether the stored file is
// out of date. ConfigFileCache keeps the last decoded document with its text and file stamp, so an
// unchanged file is not decoded again. The Manager methods share that cache under `mu`: those
// ending in Locked expect the caller to hold it, the loading ones take it themselves. Writing
// drops the cached document first, so the next load reads the file. The global checks compare
// power limits with the processor profile and the discovered packages.
std::vector<FanPoint> defaultStorageFanCurve(int64_t minPWMPercent) {
  // Clamped to 30..100, and the middle point is raised to match, so the curve never falls: 60
  // gives 60, 85, 100; 90 gives 90, 90, 100; 10 starts at 30.
  const int64_t p = std::max<int64_t>(std::min<int64_t>(minPWMPercent, 100), 30);
  return {{25, p}, {35, std::max<int64_t>(p, 85)}, {50, 100}};
}

// Enabled stays false and the three fan lists stay absent, so a fresh document selects no fan.
FanConfig DefaultFanConfig() {
  return FanConfig{
      .MinPWMPercent = 60,
      .EmergencyTempC = 85,
      .PollSeconds = 2,
      .Curve = std::vector<FanPoint>{{40, 60}, {55, 70}, {70, 85}, {80, 100}},
      .HDDCurve = defaultStorageFanCurve(60),
      .NVMeCurve = defaultStorageFanCurve(60),
      .HDDSlotIDs = storageSlotIDs("front"),
      .NVMeSlotIDs = storageSlotIDs("m2"),
  };
}

GPIOConfig DefaultGPIOConfig() {
  GPIOConfig gpio{.Version = 1, .Enabled = false, .Buttons = std::vector<GPIOButtonConfig>{}};
  for (const gpioButtonSpec& button : gpioButtonTable) {
    gpio.Buttons->push_back(
        {.ID = std::string(button.ID),
         .Actions = {.Short = "none", .Hold3S = "none", .Hold9S = "none", .Hold15S = "none"}});
  }
  return gpio;
}

Config DefaultConfig(const Profile& profile) {
  return Config{.Enabled = true,
                .PL1W = profile.DefaultPL1,
                .PL2W = profile.DefaultPL2,
                .ReapplySeconds = 30,
                .Fan = DefaultFanConfig(),
                .GPIO = DefaultGPIOConfig()};
}

std::vector<std::string> uniqueNonEmpty(const std::optional<std::vector<std::string>>& list) {
  std::vector<std::string> kept;
  for (const std::string& entry : list.value_or(std::vector<std::string>{})) {
    std::string trimmed(base::trimSpace(entry));
    // The linear search keeps first-seen order: " a", "b", "a", "" becomes "a", "b".
    if (!trimmed.empty() && std::ranges::find(kept, trimmed) == kept.end()) {
      kept.push_back(std::move(trimmed));
    }
  }
  return kept;
}

bool normalizeFanSelections(FanConfig& fan) {
  bool changed = false;
  // The old single fan is used only while all three lists are absent; a present but empty list
  // counts as a choice. DeviceID stays set, yet this cannot run twice on a document because the
  // lists exist afterwards.
  if (!fan.DeviceID.empty() && !fan.CPUFanIDs && !fan.HDDFanIDs && !fan.NVMeFanIDs) {
    fan.CPUFanIDs = fan.HDDFanIDs = fan.NVMeFanIDs = std::vector<std::string>{fan.DeviceID};
    changed = true;
  }
  for (auto* list : {&fan.CPUFanIDs, &fan.HDDFanIDs, &fan.NVMeFanIDs}) {
    // An absent list counts as 0 entries, so turning it into an empty one is not reported as a
    // change.
    const size_t before = list->has_value() ? (*list)->size() : 0;
    *list = uniqueNonEmpty(*list);
    changed = changed || (*list)->size() != before;
  }
  return changed;
}

bool normalizeConfig(Config& cfg) {
  bool changed = false;
  FanConfig& fan = cfg.Fan;
  if (!fan.Curve) {
    // A fan section from before curves existed: keep the choices, take the rest from defaults.
    auto copyList = [](const std::optional<std::vector<std::string>>& list) {
      // An empty list becomes absent here, so that normalizeFanSelections can still fill the lists
      // from DeviceID.
      return list && !list->empty() ? list : std::nullopt;
    };
    FanConfig migrated = DefaultFanConfig();
    migrated.Enabled = fan.Enabled;
    migrated.DeviceID = fan.DeviceID;
    migrated.CPUFanIDs = copyList(fan.CPUFanIDs);
    migrated.HDDFanIDs = copyList(fan.HDDFanIDs);
    migrated.NVMeFanIDs = copyList(fan.NVMeFanIDs);
    // Replaces the whole section; the defaults bring both storage curves and slot lists, so the
    // steps below find them present.
    fan = std::move(migrated);
    changed = true;
  }
  if (!fan.HDDCurve) {
    if (fan.DiskCurve) {
      if (!fan.DiskCurve->empty()) {
        fan.HDDCurve = fan.DiskCurve;
      }
    } else {
      fan.HDDCurve = defaultStorageFanCurve(fan.MinPWMPercent);
    }
    changed = true;
  }
  if (!fan.NVMeCurve) {
    fan.NVMeCurve = defaultStorageFanCurve(fan.MinPWMPercent);
    changed = true;
  }
  if (!fan.HDDSlotIDs) {
    fan.HDDSlotIDs = storageSlotIDs("front");
    changed = true;
  }
  if (!fan.NVMeSlotIDs) {
    fan.NVMeSlotIDs = storageSlotIDs("m2");
    changed = true;
  }
  // Must come after the HDD curve step, which copies from this list.
  if (fan.DiskCurve) {
    fan.DiskCurve.reset();
    changed = true;
  }
  // The call stands left of `||` so that it runs even when `changed` is already true.
  changed = normalizeFanSelections(fan) || changed;
  if (cfg.GPIO.Version == 0) {
    cfg.GPIO = DefaultGPIOConfig();
    changed = true;
  }
  if (cfg.GPIO.Buttons) {
    // Short presses never run an action; only holds do.
    for (GPIOButtonConfig& button : *cfg.GPIO.Buttons) {
      if (button.Actions.Short != "none") {
        button.Actions.Short = "none";
        changed = true;
      }
    }
  }
  return changed;
}

Result<std::pair<Config, bool>> decodeConfig(std::string_view text) {
  // Starts from zero values, not from DefaultConfig, so that normalizeConfig can tell absent
  // members from stored ones.
  Config cfg;
  if (Error err = base::json::decode(text, cfg, {.strict = true})) {
    return base::fail(Error::wrap("decode config", err));
  }
  bool changed = normalizeConfig(cfg);
  return std::pair{std::move(cfg), changed};
}

Result<std::pair<Config, bool>> readConfigFile(const SystemRoot& sys, const std::string& path) {
  auto text = sys.files->readFile(path);
  if (!text) {
    return base::fail(Error::wrap("read config", text.error()));
  }
  return decodeConfig(*text);
}

Result<std::shared_ptr<const DecodedConfig>> ConfigFileCache::load(const SystemRoot& sys,
                                                                   const std::string& path) {
  auto file = sys.files->stat(path);
  // A failed stat is not returned here; the read below then decides the outcome.
  if (file && decoded_ && stamp_.holds(*file)) {
    return decoded_;
  }
  // Taken before the read: a change after the read is then at least this late.
  const base::Time checkedAt = sys.clock->now();
  auto text = sys.files->readFile(path);
  if (!text) {
    // Without this, a later load could hand out the old document after a failed read.
    forget();
    return base::fail(Error::wrap("read config", text.error()));
  }
  // Identical text keeps the decoded object and its `changed` flag; only the stamp is renewed.
  if (!decoded_ || *text != text_) {
    auto decoded = decodeConfig(*text);
    if (!decoded) {
      forget();
      return base::fail(decoded.error());
    }
    // A new object replaces the old one, so callers still holding the earlier pointer keep an
    // unchanged document.
    decoded_ = std::make_shared<const DecodedConfig>(
        DecodedConfig{.config = std::move(decoded->first), .changed = decoded->second});
    text_ = std::move(*text);
  }
  if (file) {
    // The stamp describes the file as it was before the read, so a write in between shows up as a
    // different version at the next load.
    stamp_.note(*file, checkedAt);
  } else {
    stamp_.forget();
  }
  return decoded_;
}

// `profile` is kept, since it does not depend on the file.
void ConfigFileCache::forget() {
  decoded_.reset();
  text_.clear();
  stamp_.forget();
}

Result<Config> Manager::LoadOrCreateConfig() {
  auto cfg = LoadOrCreateSharedConfig();
  if (!cfg) {
    return base::fail(cfg.error());
  }
  return **cfg;
}

Result<std::shared_ptr<const Config>> Manager::LoadOrCreateSharedConfig() {
  // Under `mu` and re-read there: a creation or migration must never write an older document
  // over a save that came first.
  std::lock_guard lock(mu);
  // Only a file to create needs the profile, but an unsupported processor refuses the
  // configuration altogether; detected once, as the processor stays what it is.
  if (!configCache.profile) {
    auto model = CPUModel(sys);
    if (!model) {
      return base::fail(model.error());
    }
    auto profile = DetectProfile(*model);
    if (!profile) {
      return base::fail(profile.error());
    }
    // Stored only on success, so a failed detection is tried again by the next call.
    configCache.profile = std::move(*profile);
  }
  auto loaded = configCache.load(sys, ConfigPath);
  if (!loaded) {
    // Only a missing file leads to creation. Other read errors and decode errors are returned, so
    // an unreadable document is not overwritten with defaults.
    if (!base::is(loaded.error(), base::errNotExist)) {
      return base::fail(loaded.error());
    }
    auto cfg = std::make_shared<const Config>(DefaultConfig(*configCache.profile));
    if (Error err = writeConfigLocked(*cfg)) {
      return base::fail(err);
    }
    return cfg;
  }
  // writeConfigLocked drops the cache's own reference before it encodes; `loaded` still owns the
  // document, which keeps `decoded->config` valid during the write.
  const std::shared_ptr<const DecodedConfig>& decoded = *loaded;
  if (decoded->changed) {
    if (Error err = writeConfigLocked(decoded->config)) {
      return base::fail(Error::wrap("migrate config", err));
    }
  }
  // Points at the inner config but shares ownership of the whole DecodedConfig, so nothing is
  // copied.
  return std::shared_ptr<const Config>(decoded, &decoded->config);
}

Result<Config> Manager::LoadConfig() {
  std::lock_guard lock(mu);
  return loadConfigLocked();
}

// Neither creates nor migrates the file: a missing one is an error, and normalisation shows only
// in the returned copy.
Result<Config> Manager::loadConfigLocked() {
  auto loaded = configCache.load(sys, ConfigPath);
  if (!loaded) {
    return base::fail(loaded.error());
  }
  return (*loaded)->config;
}

Error Manager::writeConfigLocked(const Config& cfg) {
  // Whatever the outcome, the file may have changed.
  configCache.forget();
  const std::string text = base::jsonFileText(cfg);
  // Checked before the replacement, so an oversized document leaves the stored file as it was.
  if (text.size() > configMaxEncodedBytes) {
    return Error(fmt::format("config takes {} bytes encoded, more than the {} allowed", text.size(),
                             configMaxEncodedBytes));
  }
  return sys.replaceOwned(ConfigPath, text, 0600);
}

Error Manager::validateGlobalLocked(const Config& cfg) const {
  return validateGlobal(sys, cfg);
}

Error validateGlobal(const SystemRoot& sys, const Config& cfg) {
  auto model = CPUModel(sys);
  if (!model) {
    return model.error();
  }
  auto profile = DetectProfile(*model);
  if (!profile) {
    return profile.error();
  }
  // A discovery failure is passed on as it is and reported only after the range checks.
  return validateGlobal(cfg, *profile, DiscoverPackages(sys));
}

Error validateGlobal(const Config& cfg, const Profile& profile,
                     const Result<std::vector<Package>>& packages) {
  if (cfg.ReapplySeconds < 5 || cfg.ReapplySeconds > 300) {
    return Error("reapply_seconds must be between 5 and 300");
  }
  if (cfg.PL1W < profile.MinPL1 || cfg.PL1W > profile.MaxPL1) {
    return Error(fmt::format("PL1 must be between {}W and {}W for {}", profile.MinPL1,
                             profile.MaxPL1, profile.Display));
  }
  // PL1 was checked just above, so PL2 ends up between PL1 and MaxPL2; equal limits are allowed.
  if (cfg.PL2W < cfg.PL1W || cfg.PL2W > profile.MaxPL2) {
    return Error(fmt::format("PL2 must be at least PL1 and no more than {}W for {}", profile.MaxPL2,
                             profile.Display));
  }
  if (!packages) {
    return packages.error();
  }
  // The range checks above bound both limits, so the microwatt products cannot overflow.
  for (const Package& pkg : *packages) {
    if (!pkg.Long) {
      return Error(fmt::format("{} has no long_term RAPL constraint", pkg.Name));
    }
    // A maximum of 0 or less sets no limit here. With 35 W configured, a package maximum of
    // 28000000 microwatts is refused and reported as 28W.
    if (pkg.Long->MaxUW > 0 && pkg.Long->MaxUW < cfg.PL1W * kMicrowattsPerWatt) {
      return Error(fmt::format("PL1 {}W exceeds {} hardware long-term maximum {}W", cfg.PL1W,
                               pkg.Name, pkg.Long->MaxUW / kMicrowattsPerWatt));
    }
    // The short-term constraint is optional, unlike the long-term one: a package without it skips
    // this check.
    if (pkg.Short && pkg.Short->MaxUW > 0 && pkg.Short->MaxUW < cfg.PL2W * kMicrowattsPerWatt) {
      return Error(fmt::format("PL2 {}W exceeds {} hardware short-term maximum {}W", cfg.PL2W,
                               pkg.Name, pkg.Short->MaxUW / kMicrowattsPerWatt));
    }
  }
  return {};
}

}  // namespace zel::appliance
