// The Manager: the one central object every command and daemon task works through. It knows
// where the configuration and state files are and how to reach the machine, owns the locks and
// the state the daemon's tasks share, and runs the apply, restore and update sequences.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/appliance/config.h"
#include "internal/appliance/fan.h"
#include "internal/appliance/gpio.h"
#include "internal/appliance/history.h"
#include "internal/appliance/metrics.h"
#include "internal/appliance/power.h"
#include "internal/appliance/storage.h"
#include "internal/appliance/system.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace zel::appliance {

struct Status;       // the status document, status.h
struct debugReport;  // the diagnostic report, server/report.h

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The system root and the seams to the machine, with the facts it keeps between calls.
  SystemRoot sys{.facts = std::make_shared<SysfsFacts>()};
  std::string ConfigPath;  // not mapped below the root
  std::string StatePath;   // not mapped below the root; the fan state lives beside it
  std::string Version;
  // What happened since the start, for the metrics; the tasks count as they go.
  DaemonCounters counters;

  // Configuration, read and written under `mu`, decoded only when the file changed (see
  // ConfigFileCache). LoadOrCreateConfig creates or migrates the file; LoadConfig never writes.
  Result<Config> LoadOrCreateConfig();
  Result<Config> LoadConfig();
  // As LoadOrCreateConfig, sharing the cached document instead of copying it: for the loops.
  Result<std::shared_ptr<const Config>> LoadOrCreateSharedConfig();

  // Operations that take `mu` for their whole run and record the outcome for the status.
  Error ApplyCurrent();
  Error Restore();
  Error DisableAndRestore();
  Error SaveAndApply(Config cfg);
  Error SaveGlobalConfig(const GlobalConfig& global);
  // Replace one section of the stored document; the fan one also acts on the fans at once.
  Error SaveFanConfig(const FanConfig& fan);
  Error SaveGPIOConfig(const GPIOConfig& gpio);

  // One cycle of the fan loop: a control pass over the stored fan section, every captured fan
  // at full speed when the section cannot be read or used.
  Error ApplyFanCurrent();

  // The buttons' live state, under gpioMu. The button loop polls every tick with the time of the
  // tick (a monotonic reading) and resets the state when it closes the port device.
  GPIOPollResult PollGPIO(const GPIOConfig& gpio, const gpioPortReader* reader, gpioInstant now);
  // The same with the configuration checked and indexed beforehand, as the loop polls.
  GPIOPollResult PollGPIO(const gpioPollPlan& plan, const gpioPortReader* reader, gpioInstant now);
  void ResetGPIO(bool keepError, bool available, const Error& err = {});
  appliance::GPIOStatus GPIOStatus(const GPIOConfig& gpio);
  // "/dev/port" below the system root.
  std::string GPIOPortPath() const;
  // Plays the tones and flashes of a feedback event; any other event is left alone. A stop cuts
  // the waits short, yet the speaker is still silenced and the LED byte put back.
  Error PlayGPIOFeedback(const GPIOEvent& event, const std::stop_token& stop = {});
  // Carries out the action of a released hold; `stop` cuts a storage scan or a script short.
  // Every action, "none" included, records its error (or its success) as the buttons' last
  // error.
  GPIOActionResult ExecuteGPIOActionContext(const std::stop_token& stop, const GPIOEvent& event);
  // The buttons' last error, until the next poll clears it; no error clears it now.
  void SetGPIOActionError(const Error& err);
  // Runs the saved script `id` (the configuration read afresh) as a button action would, with
  // the stage "测试", no button and no hold, logged as a button's run is; one test at a time,
  // errGPIOScriptTestRunning otherwise. `stop` kills it.
  Result<GPIOScriptTest> TestGPIOScript(std::string_view id, const base::Logger& logger,
                                        const std::stop_token& stop);

  // The status document clients read; building it never fails (problems go to "last_error").
  appliance::Status Status();
  // The same when `mu` is free at once; nothing when building it would mean waiting.
  std::optional<appliance::Status> TryStatus();
  // The diagnostic report of a status document and of a storage status read after it; takes no
  // lock of its own.
  appliance::debugReport debugReport(const appliance::Status& status,
                                     const appliance::StorageStatus& storage) const;
  // A copy of the cached storage status; the ten slots as "unknown" before the first scan.
  appliance::StorageStatus StorageStatus();
  // A storage scan stored as the new cache; scans never overlap. `smartCheck` lets SMART wake
  // sleeping front-bay disks; a routine scan never does. `stop` cuts lsblk and smartctl short.
  appliance::StorageStatus RefreshStorage(bool smartCheck, const std::stop_token& stop = {});
  // One activity sample of every drive in the cached storage status (the sampler's tick).
  void RefreshStorageActivity();

  // One sample of the history from what the daemon already holds (cached drive temperatures,
  // the fan loop's last readings) and a few file reads (processor temperatures, energy counter).
  void SampleHistory();
  // The history as of now.
  HistoryDocument History();

  // The outcome of the last apply, save or restore, as the status document reports it.
  struct Outcome {
    base::Time lastApply;
    std::string lastError;
  };
  Outcome lastOutcome();

 private:
  // Everything below named "...Locked" runs with `mu` held by the caller.
  Result<Config> loadConfigLocked();
  appliance::Status statusLocked();
  // Writes the document; one that is in place but not yet durable counts as saved.
  Error writeConfigLocked(const Config& cfg);
  Error validateGlobalLocked(const Config& cfg) const;
  Error validateLocked(const Config& cfg) const;
  Error applyLocked(const Config& cfg);
  Error restoreLocked();
  Error applyPowerLocked(const Config& cfg) const;
  Error restorePowerLocked() const;
  // The fan and button sections' own steps.
  Error validateFanLocked(const FanConfig& fan) const;
  Error validateGPIOLocked(const GPIOConfig& gpio) const;
  Error applyFanLocked(const FanConfig& fan);
  Error restoreFansLocked();
  // Every captured fan to full speed; records `cause` joined with the fail-safe's own failure
  // as the fan error and returns it.
  Error setFanFailureLocked(Error cause);
  // The scan itself, under storageScanMu.
  appliance::StorageStatus collectStorage(bool smartCheck, const std::stop_token& stop);
  // The activity the cache holds for drive `kname` in slot `id`, for the next scan to keep.
  storageActivity cachedStorageActivity(std::string_view id, std::string_view kname);

  // Records the outcome of an operation for the status and hands `err` back.
  enum class Applied : bool { no, yes };
  Error recordLocked(Error err, Applied applied);

  // Serialises every apply, restore, save, fan pass and status build.
  std::mutex mu;
  ConfigFileCache configCache;
  base::Time lastApply;
  std::string lastError;
  fanState fan;
  SavedStateCache savedState;

  // Lock order: mu before storageMu and gpioMu; storageScanMu before storageMu.
  std::shared_mutex storageMu;
  std::mutex storageScanMu;
  appliance::StorageStatus storageStatus;

  // Nothing holding gpioMu takes another lock.
  std::mutex gpioMu;
  gpioRuntimeState gpioRuntime;

  // Serialises playbacks; never held together with another lock.
  std::mutex gpioFeedbackMu;
  // Held by the test run of a script; tried, never waited for.
  std::mutex gpioScriptTestMu;

  // Each with a lock of its own, taken last and alone.
  PackagePowerMeter powerMeter;
  HistoryRecorder history;
  CPUTemperatureReader historyCPU;
  LatestFanReadings historyFans;
};

}  // namespace zel::appliance
