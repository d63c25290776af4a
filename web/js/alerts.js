// Warnings read from the status document: how hot each reading is against its group's curve and
// the emergency temperature, which readings are close to the emergency, and which parts of the
// last error have passed. No DOM here.
import { groupById } from "./curve.js";
import { explainMessage } from "./explain.js";
import { groupReading } from "./fan-why.js";
import { formatCelsius, formatClock } from "./format.js";
import { slotName } from "./slots.js";

// A reading this close below the emergency temperature is worth a banner.
export const nearEmergencyC = 5;

function known(value) {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

export function slotGroup(slot) {
  return slot.kind === "m2" ? "nvme" : "hdd";
}

// "normal" below the group curve's last point, "high" from there (the curve asks its maximum),
// "critical" from the emergency temperature; null without a reading or a configuration.
export function temperatureLevel(status, groupId, celsius) {
  const fan = status?.config?.fan ?? {};
  const emergency = fan.emergency_temp_c;
  if (!known(celsius) || !known(emergency)) {
    return null;
  }
  if (celsius >= emergency) {
    return "critical";
  }
  const curve = fan[groupById(groupId)?.curveKey] ?? [];
  const top = curve.length > 0 ? curve[curve.length - 1].temp_c : emergency;
  return celsius >= top ? "high" : "normal";
}

// Words for the level, for the reading's title.
export function levelText(status, groupId, level) {
  const fan = status?.config?.fan ?? {};
  const curve = fan[groupById(groupId)?.curveKey] ?? [];
  const top = curve.length > 0 ? curve[curve.length - 1].temp_c : null;
  switch (level) {
    case "critical":
      return `已达到紧急温度 ${formatCelsius(fan.emergency_temp_c)}`;
    case "high":
      return `已超过曲线最高点 ${formatCelsius(top)}，接近紧急温度 ${formatCelsius(fan.emergency_temp_c)}`;
    case "normal":
      return `低于曲线最高点 ${formatCelsius(top)}`;
    default:
      return "";
  }
}

// The processor (its hottest sensor, which the emergency rule uses) and every drive at or within
// nearEmergencyC of the emergency temperature, hottest first:
// { name, source, celsius, drivesFans, emergency, reached }.
export function heatWarnings(status) {
  const emergency = status?.config?.fan?.emergency_temp_c;
  if (!known(emergency)) {
    return [];
  }
  const readings = [];
  const cpu = groupReading(status, "cpu");
  if (cpu.temp !== null) {
    readings.push({ name: "处理器", source: cpu.source, celsius: cpu.temp, drivesFans: cpu.hasFans });
  }
  const fan = status.config?.fan ?? {};
  for (const slot of status.storage?.slots ?? []) {
    if (known(slot.temperature_c)) {
      // The emergency rule only counts a drive that a group with fans follows.
      const group = groupById(slotGroup(slot));
      const followed = (fan[group.fansKey] ?? []).length > 0 && (fan[group.slotsKey] ?? []).includes(slot.id);
      readings.push({ name: slotName(slot), source: null, celsius: slot.temperature_c, drivesFans: followed });
    }
  }
  return readings
    .filter((r) => r.celsius >= emergency - nearEmergencyC)
    .map((r) => ({ ...r, emergency, reached: r.celsius >= emergency }))
    .sort((a, b) => b.celsius - a.celsius);
}

export function heatWarningText(warning) {
  const source = warning.source ? `（${warning.source}）` : "";
  const value = `${formatCelsius(warning.celsius, 1)}${source}`;
  const limit = formatCelsius(warning.emergency, 1);
  if (warning.reached) {
    const fans = warning.drivesFans ? "：所有选中的风扇全速运行" : "";
    return `${warning.name} ${value}，已达到紧急温度 ${limit}${fans}`;
  }
  const gap = formatCelsius(warning.emergency - warning.celsius, 1);
  return `${warning.name} ${value}，距紧急温度 ${limit} 只差 ${gap}`;
}

// Whether what a fan-cycle message reported works again, judged from the current status.
function fanById(status, id) {
  return (status.fan_control?.fans ?? []).find((fan) => fan.id === id);
}

const recoveries = {
  fanNotTurning: (status, [id]) => fanById(status, id)?.rpm >= 1,
  fanStopped: (status, [id]) => fanById(status, id)?.rpm >= 1,
  fanMissing: (status, [id]) => fanById(status, id) !== undefined,
  fanNoSource: (status, [id]) =>
    (fanById(status, id)?.control_sources ?? []).some((group) => groupReading(status, group).temp !== null),
  fanWriteFailed: (status, [id]) => fanById(status, id) !== undefined,
  coretempMissing: (status) => status.cpu_temperature?.available === true,
};

// The messages of the status's last error, each with passed: the part that failed works again
// and the fan cycle no longer reports it. The document keeps a failed re-apply's message until
// the next re-apply, well after the fan turns again.
export function lastErrorParts(status) {
  const current = new Set(explainMessage(status?.fan_control?.last_error).map((part) => part.original));
  return explainMessage(status?.last_error, { unique: true }).map((part) => {
    const recovered = recoveries[part.key];
    return { ...part, passed: recovered !== undefined && !current.has(part.original) && recovered(status, part.values) };
  });
}

// Remembers when each message was first seen passed, so that the banner can say since when;
// a message that had passed before the page first saw it gets "before" that time.
export class RecoveryWatch {
  constructor() {
    this.active = new Set();
    this.passedAt = new Map();
  }

  // parts from lastErrorParts, time in milliseconds; returns the parts with since for the passed.
  observe(parts, time) {
    // A message the document no longer carries is forgotten; should it come back, it is new.
    const present = new Set(parts.map((part) => part.original));
    for (const key of [...this.passedAt.keys(), ...this.active]) {
      if (!present.has(key)) {
        this.passedAt.delete(key);
        this.active.delete(key);
      }
    }
    return parts.map((part) => {
      if (!part.passed) {
        this.active.add(part.original);
        this.passedAt.delete(part.original);
        return part;
      }
      if (!this.passedAt.has(part.original)) {
        this.passedAt.set(part.original, { time, seenFailing: this.active.has(part.original) });
      }
      return { ...part, since: this.passedAt.get(part.original) };
    });
  }
}

export function recoveryNote(since) {
  const clock = formatClock(new Date(since.time));
  const when = since.seenFailing ? `${clock} 起已恢复正常` : `${clock} 之前已恢复正常`;
  return `${when}；这条记录会在下次重新应用配置时清除`;
}
