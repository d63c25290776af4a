// The Prometheus exposition: one family table, each family's samples drawn from one status
// document and the daemon's counters.
#include "internal/appliance/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "internal/appliance/manager.h"
#include "internal/appliance/status.h"

namespace zel::appliance {
namespace {

using Label = std::pair<std::string_view, std::string_view>;

// The button's place in gpioButtonTable, or the table's size.
size_t buttonIndex(std::string_view button) {
  // The size result is the "not found" answer, so a caller must compare it with its array's size
  // before it indexes with it.
  const auto* it = std::ranges::find(gpioButtonTable, button, &gpioButtonSpec::ID);
  return static_cast<size_t>(it - gpioButtonTable.begin());
}

// The fraction keeps sub-second times: 12 s and 500000000 ns give 12.5. A present-day Unix time in
// a double still resolves to well under a microsecond.
double unixSeconds(const base::Time& t) {
  return static_cast<double>(t.unixSeconds()) + t.nanosecond() / 1e9;
}

// Writes the samples of the family being written.
class SampleWriter {
 public:
  // Keeps a reference to the output and a view of the name, so both must outlive the writer. It
  // only appends, so text already in the output stays.
  SampleWriter(std::string& out, std::string_view name) : out_(out), name_(name) {}

  // The argument's type picks the overload. A plain int would convert equally well to double,
  // uint64_t and bool and not compile, which is why callers cast their integers.
  void add(double value, std::initializer_list<Label> labels = {}) {
    startSample(labels);
    fmt::format_to(std::back_inserter(out_), "{}\n", value);
  }
  // Keeps counters in whole numbers: passed through double, a count above 2^53 could lose its last
  // digits.
  void add(uint64_t value, std::initializer_list<Label> labels = {}) {
    startSample(labels);
    fmt::format_to(std::back_inserter(out_), "{}\n", value);
  }
  // Turns a flag into 1 or 0, since fmt would print a bool as "true" or "false". The uint64_t
  // operands select the integer overload above.
  void add(bool value, std::initializer_list<Label> labels = {}) {
    add(value ? uint64_t{1} : uint64_t{0}, labels);
  }

 private:
  // Writes everything up to the value, the separating space included. The name zel_fan_rpm with
  // the label fan = a gives zel_fan_rpm{fan="a"} and a space; without labels the braces are left
  // out. Keys go out unescaped, so they must be plain label names, as the literals in the table
  // are.
  void startSample(std::initializer_list<Label> labels) {
    out_ += name_;
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [key, value] : labels) {
        if (!first) {
          out_ += ',';
        }
        first = false;
        out_ += key;
        out_ += "=\"";
        appendEscaped(value);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
  }
  // Backslash, double quote and newline are the characters the text format escapes in a label
  // value; a raw quote or newline would end the value or the line early. The value a"b goes out as
  // a\"b. Other bytes, UTF-8 included, pass through unchanged.
  void appendEscaped(std::string_view value) {
    for (char c : value) {
      switch (c) {
        case '\\':
          out_ += "\\\\";
          break;
        case '"':
          out_ += "\\\"";
          break;
        case '\n':
          out_ += "\\n";
          break;
        default:
          out_ += c;
      }
    }
  }

  std::string& out_;
  std::string_view name_;
};

// What a family's function may draw on. The status and the counts are references, so a Snapshot
// must not outlive the call that was given them.
struct Snapshot {
  const Status& status;
  const DaemonCounts& counts;
  base::Time now;
};

// One row of the exposition. `samples` is a plain function pointer, so a lambda in the table
// cannot capture anything and must take all its data from the Snapshot. It may write no sample at
// all; the family's HELP and TYPE lines appear even then.
struct Family {
  std::string_view name;
  std::string_view type;  // "gauge" or "counter"
  std::string_view help;
  void (*samples)(const Snapshot&, SampleWriter&);
};

// The health word as a number: alerts compare with 0.
double healthCode(std::string_view health) {
  // The match is on the exact text. A word changed where the status is built would fall through to
  // 2 here without any error, so the two must change together.
  if (health == "正常") {
    return 0;
  }
  if (health == "告警") {
    return 1;
  }
  return 2;  // "未读取": no verdict
}

// Calls `each` per package zone, in the status document's order. When the status has no package
// list nothing is called, and the families built on this have no samples.
template <class Each>
void eachPackage(const Snapshot& s, Each each) {
  if (s.status.Packages) {
    for (const PackageStatus& pkg : *s.status.Packages) {
      each(pkg);
    }
  }
}

// As eachPackage, for the fans: no fan list means no samples, not samples of 0.
template <class Each>
void eachFan(const Snapshot& s, Each each) {
  if (s.status.FanControl.Fans) {
    for (const FanStatus& fan : *s.status.FanControl.Fans) {
      each(fan);
    }
  }
}

// As eachPackage, for the drive slots. Empty slots are passed on too, so the families themselves
// decide what to leave out.
template <class Each>
void eachSlot(const Snapshot& s, Each each) {
  if (s.status.Storage.Slots) {
    for (const StorageSlot& slot : *s.status.Storage.Slots) {
      each(slot);
    }
  }
}

// `group` is a view; the values put in it below are string literals, so a reading can be copied
// and returned freely.
struct GroupReading {
  std::string_view group;
  double temperatureC;
  int targetPercent;
};

// The curve groups whose temperature is known: a zero reading means none.
std::vector<GroupReading> groupReadings(const FanControlStatus& f) {
  // The temperature and target families both go through this list, so they show the same groups.
  // With cpu at 55, hdd at 0 and nvme at 40 the result is cpu and nvme, and the hdd target is
  // dropped along with its temperature.
  std::vector<GroupReading> groups;
  for (const GroupReading& g : {GroupReading{"cpu", f.CPUTemperatureC, f.CPUTargetPWMPercent},
                                GroupReading{"hdd", f.HDDTemperatureC, f.HDDTargetPWMPercent},
                                GroupReading{"nvme", f.NVMeTemperatureC, f.NVMeTargetPWMPercent}}) {
    if (g.temperatureC != 0) {
      groups.push_back(g);
    }
  }
  return groups;
}

// The counter to show is a template argument, not a captured value, so that each instance fits the
// table's function pointer. counts.buttons is read by the index of gpioButtonTable, so both must
// keep the same order. A button never used still gets a sample of 0.
template <auto Member>
void button(const Snapshot& s, SampleWriter& w) {
  for (size_t i = 0; i < gpioButtonTable.size(); ++i) {
    w.add(s.counts.buttons[i].*Member, {{"button", gpioButtonTable[i].ID}});
  }
}

// The rows are written out in this order, and metricFamilies lists the same rows, so a new family
// needs an entry here only. Each function gets a writer already bound to its row's name.
constexpr std::array kFamilies = {
    Family{"zel_build_info", "gauge",
           "The daemon's version and the detected processor profile; always 1.",
           [](const Snapshot& s, SampleWriter& w) {
             // The facts are in the labels; the value is a constant 1.
             w.add(uint64_t{1}, {{"version", s.status.Version}, {"profile", s.status.Profile.ID}});
           }},
    Family{"zel_exposition_timestamp_seconds", "gauge",
           "When the daemon built these figures, in Unix seconds.",
           [](const Snapshot& s, SampleWriter& w) { w.add(unixSeconds(s.now)); }},
    Family{"zel_last_apply_timestamp_seconds", "gauge",
           "When the configuration was last applied, in Unix seconds; 0 before the first apply.",
           [](const Snapshot& s, SampleWriter& w) {
             // An unset time is answered with 0 here and never reaches the conversion.
             w.add(s.status.LastApply.isZero() ? 0.0 : unixSeconds(s.status.LastApply));
           }},
    Family{"zel_last_error", "gauge",
           "1 while the status reports an error (its last_error), else 0.",
           [](const Snapshot& s, SampleWriter& w) { w.add(!s.status.LastError.empty()); }},
    Family{"zel_power_control_enabled", "gauge",
           "1 when the configuration sets the power limits, else 0.",
           [](const Snapshot& s, SampleWriter& w) { w.add(s.status.Config.Enabled); }},
    Family{"zel_cpu_temperature_celsius", "gauge", "The processor temperature the fan curve uses.",
           [](const Snapshot& s, SampleWriter& w) {
             // Without a usable sensor the family has no sample, so a missing reading cannot be
             // taken for 0 degrees.
             if (s.status.CPUTemperature.Available) {
               w.add(s.status.CPUTemperature.DisplayC);
             }
           }},
    Family{"zel_power_limit_watts", "gauge",
           "The power limit in force in each RAPL package zone (pl1 long-term, pl2 short-term).",
           [](const Snapshot& s, SampleWriter& w) {
             // The two limits are checked separately: a zone that has only PL1 gives one sample, a
             // zone with both gives two that differ in the "limit" label.
             eachPackage(s, [&](const PackageStatus& p) {
               if (p.HasPL1) {
                 w.add(static_cast<double>(p.PL1W), {{"zone", p.Name}, {"limit", "pl1"}});
               }
               if (p.HasPL2) {
                 w.add(static_cast<double>(p.PL2W), {{"zone", p.Name}, {"limit", "pl2"}});
               }
             });
           }},
    Family{"zel_power_limit_max_watts", "gauge",
           "The highest power limit each RAPL package zone reports.",
           [](const Snapshot& s, SampleWriter& w) {
             // A maximum is shown only for a limit the zone has, so these samples pair up with
             // those of zel_power_limit_watts.
             eachPackage(s, [&](const PackageStatus& p) {
               if (p.HasPL1) {
                 w.add(static_cast<double>(p.PL1MaxW), {{"zone", p.Name}, {"limit", "pl1"}});
               }
               if (p.HasPL2) {
                 w.add(static_cast<double>(p.PL2MaxW), {{"zone", p.Name}, {"limit", "pl2"}});
               }
             });
           }},
    Family{"zel_power_limit_effective_max_watts", "gauge",
           "The highest power limit that can be set, within the profile and every zone.",
           [](const Snapshot& s, SampleWriter& w) {
             // These figures hold for the machine as a whole, hence no zone label. Without a
             // package list they are left out rather than shown as 0.
             if (s.status.Packages) {
               w.add(static_cast<double>(s.status.EffectiveMaxPL1W), {{"limit", "pl1"}});
               w.add(static_cast<double>(s.status.EffectiveMaxPL2W), {{"limit", "pl2"}});
             }
           }},
    Family{"zel_package_power_watts", "gauge",
           "What each RAPL package zone draws, from its energy counter.",
           [](const Snapshot& s, SampleWriter& w) {
             eachPackage(s, [&](const PackageStatus& p) {
               // Tests whether there is a reading, not its value: a measured 0 W is still written.
               if (p.PowerW) {
                 w.add(*p.PowerW, {{"zone", p.Name}});
               }
             });
           }},
    Family{"zel_fan_control_active", "gauge",
           "1 while the daemon drives the fans from the curves, else 0.",
           [](const Snapshot& s, SampleWriter& w) { w.add(s.status.FanControl.Active); }},
    Family{"zel_fan_rpm", "gauge", "Each fan's speed as its tachometer reads it.",
           [](const Snapshot& s, SampleWriter& w) {
             eachFan(s, [&](const FanStatus& f) {
               w.add(static_cast<double>(f.RPM), {{"fan", f.ID}});
             });
           }},
    Family{"zel_fan_duty_ratio", "gauge", "Each fan's PWM duty, 0 to 1.",
           [](const Snapshot& s, SampleWriter& w) {
             eachFan(s, [&](const FanStatus& f) {
               // PWM runs from 0 to 255, so 255 gives 1 and 128 gives about 0.502.
               w.add(static_cast<double>(f.PWM) / 255.0, {{"fan", f.ID}});
             });
           }},
    Family{"zel_fan_manual", "gauge",
           "1 when the fan's PWM is in manual mode (set by software), else 0.",
           [](const Snapshot& s, SampleWriter& w) {
             // Mode 1 is manual in the hwmon interface; any other mode gives 0.
             eachFan(s, [&](const FanStatus& f) { w.add(f.Mode == 1, {{"fan", f.ID}}); });
           }},
    Family{"zel_fan_selected", "gauge",
           "1 when the fan is under the daemon's control (named in a curve group), else 0.",
           [](const Snapshot& s, SampleWriter& w) {
             eachFan(s, [&](const FanStatus& f) { w.add(f.Selected, {{"fan", f.ID}}); });
           }},
    Family{"zel_fan_group_temperature_celsius", "gauge",
           "The temperature each curve group (cpu, hdd, nvme) follows.",
           [](const Snapshot& s, SampleWriter& w) {
             for (const GroupReading& g : groupReadings(s.status.FanControl)) {
               w.add(g.temperatureC, {{"group", g.group}});
             }
           }},
    Family{"zel_fan_group_target_ratio", "gauge",
           "The duty each curve group asks for at its temperature, 0 to 1.",
           [](const Snapshot& s, SampleWriter& w) {
             for (const GroupReading& g : groupReadings(s.status.FanControl)) {
               // Dividing by 100.0 keeps the fraction: 45 percent gives 0.45, where integer
               // division would give 0.
               w.add(g.targetPercent / 100.0, {{"group", g.group}});
             }
           }},
    Family{"zel_fan_emergency_temperature_celsius", "gauge",
           "The temperature of any curve group at which every fan runs at full speed.",
           [](const Snapshot& s, SampleWriter& w) {
             // A threshold of 0 or below gives no sample, so that a rule comparing temperatures
             // with it does not match at once.
             if (s.status.Config.Fan.EmergencyTempC > 0) {
               w.add(s.status.Config.Fan.EmergencyTempC);
             }
           }},
    Family{"zel_slot_temperature_celsius", "gauge",
           "Each drive slot's temperature as SMART last reported it.",
           [](const Snapshot& s, SampleWriter& w) {
             eachSlot(s, [&](const StorageSlot& slot) {
               // Zero stands for "no reading", as in groupReadings.
               if (slot.TemperatureC != 0) {
                 w.add(slot.TemperatureC, {{"slot", slot.ID}});
               }
             });
           }},
    Family{"zel_slot_health_code", "gauge",
           "Each drive's SMART health: 0 正常 (healthy), 1 告警 (SMART reported a problem), 2 "
           "未读取 (no verdict).",
           [](const Snapshot& s, SampleWriter& w) {
             eachSlot(s, [&](const StorageSlot& slot) {
               // No health text means no sample, which differs from code 2, a text that gives no
               // verdict.
               if (!slot.Health.empty()) {
                 w.add(healthCode(slot.Health), {{"slot", slot.ID}});
               }
             });
           }},
    Family{"zel_slot_utilization_ratio", "gauge",
           "How busy each drive was over the last sample, 0 to 1.",
           [](const Snapshot& s, SampleWriter& w) {
             eachSlot(s, [&](const StorageSlot& slot) {
               // An idle drive with a measured 0 is written; only a missing measurement is
               // skipped. 25 percent gives 0.25.
               if (slot.Utilization) {
                 w.add(*slot.Utilization / 100.0, {{"slot", slot.ID}});
               }
             });
           }},
    Family{"zel_slot_sleeping", "gauge",
           "1 while the slot's disk has spun down, else 0; only slots with a drive.",
           [](const Snapshot& s, SampleWriter& w) {
             eachSlot(s, [&](const StorageSlot& slot) {
               // With empty slots left out, a 0 means a drive that is there and not marked as
               // sleeping.
               if (!slot.Device.empty()) {
                 w.add(slot.Activity == "sleeping", {{"slot", slot.ID}});
               }
             });
           }},
    Family{"zel_button_pressed", "gauge", "1 while the panel button is down, else 0.",
           [](const Snapshot& s, SampleWriter& w) {
             if (s.status.GPIO.Buttons) {
               for (const GPIOButtonStatus& b : *s.status.GPIO.Buttons) {
                 w.add(b.Pressed, {{"button", b.ID}});
               }
             }
           }},
    Family{"zel_applies_total", "counter", "Applies of the configuration that succeeded.",
           [](const Snapshot& s, SampleWriter& w) { w.add(s.counts.applies); }},
    Family{"zel_apply_failures_total", "counter", "Applies, saves and restores that failed.",
           [](const Snapshot& s, SampleWriter& w) { w.add(s.counts.applyFailures); }},
    Family{"zel_fan_failsafes_total", "counter",
           "Fan cycles that put the fans at full speed because control was not safe.",
           [](const Snapshot& s, SampleWriter& w) { w.add(s.counts.fanFailSafes); }},
    Family{"zel_button_events_total", "counter",
           "Released holds of each panel button that reached a stage.",
           button<&DaemonCounts::Button::events>},
    Family{"zel_button_actions_total", "counter",
           "Actions of each panel button's holds, by result.",
           [](const Snapshot& s, SampleWriter& w) {
             // Both results are written for every button, zeros included, so the success and
             // failure series exist before the first action runs.
             for (size_t i = 0; i < gpioButtonTable.size(); ++i) {
               const std::string_view id = gpioButtonTable[i].ID;
               w.add(s.counts.buttons[i].actionSuccesses, {{"button", id}, {"result", "success"}});
               w.add(s.counts.buttons[i].actionFailures, {{"button", id}, {"result", "failure"}});
             }
           }},
    Family{"zel_storage_scans_total", "counter", "Scans of the drive slots.",
           [](const Snapshot& s, SampleWriter& w) { w.add(s.counts.storageScans); }},
    Family{"zel_storage_scan_problems_total", "counter",
           "Scans of the drive slots that ended with problems.",
           [](const Snapshot& s, SampleWriter& w) { w.add(s.counts.storageScanProblems); }},
};

}  // namespace

// Relaxed order is enough for all these counters: each increment is atomic, and no other data is
// handed between threads through them.
void DaemonCounters::countApply() {
  applies_.fetch_add(1, std::memory_order_relaxed);
}

// Manager::recordLocked calls this for every error it records, whether or not the operation had
// reached the hardware.
void DaemonCounters::countFailure() {
  applyFailures_.fetch_add(1, std::memory_order_relaxed);
}

// ApplyFanCurrent gets here at most once per cycle, either through setFanFailureLocked or after a
// control pass that failed.
void DaemonCounters::countFanFailSafe() {
  fanFailSafes_.fetch_add(1, std::memory_order_relaxed);
}

// A scan with problems counts in both totals: three scans, one of them with problems, give 3 and
// 1.
void DaemonCounters::countStorageScan(bool hadProblems) {
  storageScans_.fetch_add(1, std::memory_order_relaxed);
  if (hadProblems) {
    storageScanProblems_.fetch_add(1, std::memory_order_relaxed);
  }
}

void DaemonCounters::countButtonEvent(std::string_view button) {
  // An unknown ID yields an index past the end and is dropped without a count.
  if (const size_t i = buttonIndex(button); i < buttons_.size()) {
    buttons_[i].events.fetch_add(1, std::memory_order_relaxed);
  }
}

// Raises exactly one of the button's two result counters; `events` is counted separately, when the
// poll reports the released hold.
void DaemonCounters::countButtonAction(std::string_view button, bool succeeded) {
  if (const size_t i = buttonIndex(button); i < buttons_.size()) {
    (succeeded ? buttons_[i].actionSuccesses : buttons_[i].actionFailures)
        .fetch_add(1, std::memory_order_relaxed);
  }
}

// Each counter is loaded on its own, without a lock. While tasks are counting, the copy may
// therefore mix values from slightly different moments, though no single value is torn.
DaemonCounts DaemonCounters::snapshot() const {
  DaemonCounts counts{.applies = applies_.load(std::memory_order_relaxed),
                      .applyFailures = applyFailures_.load(std::memory_order_relaxed),
                      .fanFailSafes = fanFailSafes_.load(std::memory_order_relaxed),
                      .storageScans = storageScans_.load(std::memory_order_relaxed),
                      .storageScanProblems = storageScanProblems_.load(std::memory_order_relaxed)};
  // Copies by position, so a button keeps its gpioButtonTable index in the result.
  for (size_t i = 0; i < buttons_.size(); ++i) {
    counts.buttons[i] = {
        .events = buttons_[i].events.load(std::memory_order_relaxed),
        .actionSuccesses = buttons_[i].actionSuccesses.load(std::memory_order_relaxed),
        .actionFailures = buttons_[i].actionFailures.load(std::memory_order_relaxed)};
  }
  return counts;
}

// Builds the whole text from its arguments alone, taking no lock and reading no hardware.
std::string metricsExposition(const Status& status, const DaemonCounts& counts, base::Time now) {
  const Snapshot snapshot{status, counts, now};
  std::string out;
  // A starting size that spares early reallocations, not a limit; the string grows past it when
  // needed.
  out.reserve(8192);
  for (const Family& family : kFamilies) {
    // The HELP and TYPE lines must come before the family's samples, and the samples of one family
    // must stand together; finishing each row before the next ensures both. The help text is
    // written unescaped, so it must not contain a newline or a backslash.
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", family.name,
                   family.help, family.name, family.type);
    SampleWriter writer(out, family.name);
    family.samples(snapshot, writer);
  }
  return out;
}

// The views point at the table's string literals and stay valid after the vector is gone.
std::vector<std::string_view> metricFamilies() {
  std::vector<std::string_view> names;
  names.reserve(kFamilies.size());
  for (const Family& family : kFamilies) {
    names.push_back(family.name);
  }
  return names;
}

// Status() takes the manager's `mu`, so this may wait for a running apply or fan pass and must not
// be called with `mu` held.
std::string metricsExposition(Manager& m) {
  // The counters after the status: a failure the status shows is already counted.
  const Status status = m.Status();
  // The clock is also read after the status is built, so the time shown is when the figures were
  // complete, not when the request began.
  return metricsExposition(status, m.counters.snapshot(), m.sys.clock->now());
}

}  // namespace zel::appliance
