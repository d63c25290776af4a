// One line per fan saying why it runs at its duty, read from the status document. The daemon
// has already decided: every number here is one the status reports, and the only arithmetic is
// the curve's own value, used to tell whether the minimum raised it.
import { curveValue, groupById, groups } from "./curve.js";
import { explainMessage, partText } from "./explain.js";
import { formatCelsius, formatPercent, isNever } from "./format.js";
import { sensorText } from "./labels.js";
import { slotName } from "./slots.js";

const modeNames = { 0: "全速（无 PWM 控制）", 1: "手动 PWM", 2: "自动" };

export function modeName(mode) {
  return modeNames[mode] ?? `未知模式 ${mode}`;
}

export { slotName };

function celsius(value) {
  return formatCelsius(value, 1);
}

// The reading a group's curve follows: temperature, the target the status computed, and the
// sensor or slot that is the hottest. A disk group whose drives are all asleep follows the last
// temperature they reported awake, which no slot shows any more.
export function groupReading(status, groupId) {
  const group = groupById(groupId);
  const control = status.fan_control ?? {};
  const fan = status.config?.fan ?? {};
  const temp = control[`${groupId}_temperature_c`];
  const reading = {
    group,
    temp: typeof temp === "number" && temp > 0 ? temp : null,
    target: control[`${groupId}_target_pwm_percent`] ?? 0,
    hasFans: (fan[group.fansKey] ?? []).length > 0,
    sleeping: (control.sleeping_sources ?? []).includes(groupId),
    source: null,
  };
  if (reading.temp === null || reading.sleeping) {
    return reading;
  }
  if (groupId === "cpu") {
    const sensor = (status.temperatures ?? []).find((t) => t.celsius === reading.temp);
    reading.source = sensor ? sensorText(sensor.label) : null;
  } else {
    const wanted = new Set(fan[group.slotsKey] ?? []);
    const slot = (status.storage?.slots ?? []).find(
      (s) => s.kind === group.slotKind && wanted.has(s.id) && s.temperature_c === reading.temp,
    );
    reading.source = slot ? slotName(slot) : null;
  }
  return reading;
}

// "固态硬盘 48 °C（M.2 插槽 1）"; a sleeping group without a remembered temperature runs at
// its curve's first point.
function describeReading(reading, withGroup = true) {
  const source = reading.source ? `（${reading.source}）` : "";
  const value = reading.temp === null && reading.sleeping ? "曲线起点" : celsius(reading.temp);
  return `${withGroup ? `${reading.group.name} ` : ""}${value}${source}`;
}

// Sleeping drives are normal: the group goes on from what they last reported awake.
export function sleepNote(reading) {
  const drives = `${reading.group.name}均已休眠`;
  if (reading.temp !== null) {
    return `${drives}，按休眠前最后读到的温度控制`;
  }
  if (reading.target > 0) {
    return `${drives}，休眠前没有读到温度，按曲线起点的转速运行`;
  }
  return `${drives}，按休眠前最后读到的温度控制；没有读数时按曲线起点的转速运行`;
}

// The last control cycle's outcome, read the way the daemon builds it: a pass records one
// message per troubled fan; a failure before any write is one cause, possibly followed by the
// fail-safe's own errors. The status adds the missing processor sensor with "; ".
const perFanKeys = new Set(["fanStopped", "fanNoSource", "fanWriteFailed"]);

export function cycleOutcome(lastError) {
  const parts = explainMessage(lastError);
  const cpuUnreadable = parts.some((part) => part.key === "coretempMissing");
  const messages = parts.filter((part) => part.key !== "coretempMissing");
  const first = messages[0] ?? null;
  const outcome = { kind: "ok", cpuUnreadable, first, reason: first?.original ?? "", perFan: new Map() };
  if (first === null) {
    return outcome;
  }
  for (const part of messages) {
    const id = part.values[0];
    if (perFanKeys.has(part.key) && !outcome.perFan.has(id)) {
      outcome.perFan.set(id, partText(part));
    }
  }
  if (perFanKeys.has(first.key)) {
    outcome.kind = "pass";
  } else if (first.key === "savedState") {
    outcome.kind = "capture";
  } else {
    outcome.kind = "failsafe";
  }
  return outcome;
}

function sourcesOf(fan) {
  const names = new Set(fan.control_sources ?? []);
  return groups.filter((group) => names.has(group.id));
}

function joinNames(readings) {
  return readings.map((r) => r.group.name).join("与");
}

// Why the winning group asks for its target; the minimum is named only when the status shows
// that it raised the curve.
function curveLine(status, readings) {
  const known = readings.filter((r) => r.target > 0);
  const top = Math.max(...known.map((r) => r.target));
  const winners = known.filter((r) => r.target === top);
  const others = known.filter((r) => r.target !== top);
  const missingGroups = readings.filter((r) => r.target === 0 && !r.sleeping);
  let line;
  if (readings.length === 1) {
    line = `跟随${readings[0].group.name}曲线：${describeReading(winners[0], false)} → ${formatPercent(top)}`;
  } else if (winners.length === 1) {
    line = `取${joinNames(readings)}中最高：${describeReading(winners[0])} → ${formatPercent(top)}`;
  } else {
    line = `${joinNames(winners)}同为 ${formatPercent(top)}：${winners.map((r) => describeReading(r)).join("，")}`;
  }
  const fan = status.config?.fan ?? {};
  const min = fan.min_pwm_percent;
  const clamped = winners.find((r) => {
    const points = fan[r.group.curveKey] ?? [];
    return points.length >= 2 && r.target === min && curveValue(points, r.temp) < min;
  });
  if (clamped) {
    const raw = curveValue(fan[clamped.group.curveKey], clamped.temp);
    line += `（曲线值 ${formatPercent(raw)} 低于最低占空比，按 ${formatPercent(min)}）`;
  }
  if (others.length > 0) {
    line += `；${others.map((r) => `${r.group.name} ${formatPercent(r.target)}`).join("，")}`;
  }
  if (missingGroups.length > 0) {
    line += `；${joinNames(missingGroups)}没有温度读数`;
  }
  for (const reading of readings.filter((r) => r.sleeping)) {
    line += `；${sleepNote(reading)}`;
  }
  return { line, target: top };
}

function withDuty(line, fan, expected) {
  if (fan.pwm_percent === expected) {
    return line;
  }
  return `${line}；当前 ${formatPercent(fan.pwm_percent)}，下个控制周期调整为 ${formatPercent(expected)}`;
}

export function explainFan(status, fan, outcome = cycleOutcome(status.fan_control?.last_error)) {
  const control = status.fan_control ?? {};
  const mode = `当前模式：${modeName(fan.mode)}`;
  // The fail-safe forces every fan the module ever took over, selected or not; with an
  // unreadable configuration the status cannot even tell which fans are selected.
  if (outcome.kind === "failsafe") {
    const forced =
      fan.pwm_percent === 100
        ? "全速运行"
        : `本风扇当前 ${formatPercent(fan.pwm_percent)}（未被强制，可能从未被本模块接管）`;
    const cause = outcome.first;
    // A stopped fan is named on every line; its own line also carries the daemon's words.
    if (cause.key === "fanNotTurning") {
      const original = cause.values[0] === fan.id ? `（原文：${cause.original}）` : "";
      return `故障保护：${cause.explanation}，控制循环因此让本模块接管过的风扇一律全速；${forced}${original}`;
    }
    return `故障保护：控制循环出错，本模块接管过的风扇一律全速；${forced}。原因：${partText(cause)}`;
  }
  if (!fan.selected) {
    const why = control.active ? "未选入任何曲线组" : "风扇控制未启用";
    return `${why}，本模块不控制它，由 BIOS/驱动决定（${mode}）`;
  }
  const readings = sourcesOf(fan).map((group) => groupReading(status, group.id));
  if (!control.active) {
    return `已选入${joinNames(readings)}组，但风扇控制未启用：本模块不写入它，由 BIOS/驱动决定（${mode}）`;
  }
  if (outcome.kind === "capture") {
    return `无法记录风扇的原始状态，上个控制周期没有写入任何风扇，占空比保持不变。原因：${partText(outcome.first)}`;
  }
  const trouble = outcome.perFan.get(fan.id);
  if (trouble) {
    return trouble;
  }
  if (!(fan.rpm >= 1)) {
    return "没有转速读数：服务不能安全地控制它，下个控制周期会进入故障保护（全速）";
  }
  const emergency = status.config?.fan?.emergency_temp_c;
  const hot = groups
    .map((group) => groupReading(status, group.id))
    .filter((r) => r.hasFans && r.temp !== null && r.temp >= emergency);
  if (hot.length > 0) {
    const what = hot.map((r) => describeReading(r)).join("，");
    return withDuty(`紧急：${what}，达到紧急温度 ${celsius(emergency)}，所有选中的风扇全速`, fan, 100);
  }
  // Until the first drive scan the disk groups have no reading yet and run at full speed.
  const pendingGroups = isNever(status.storage?.updated_at) ? readings.filter((r) => r.group.slotKind) : [];
  if (pendingGroups.length > 0) {
    return withDuty(`硬盘位的第一次扫描还没有完成：${joinNames(pendingGroups)}组的风扇先全速运行`, fan, 100);
  }
  if (readings.every((r) => r.target === 0)) {
    const asleep = readings.filter((r) => r.sleeping);
    if (asleep.length > 0) {
      // The daemon runs a sleeping group at a duty this status does not report.
      const missing = readings.filter((r) => !r.sleeping);
      const notes = asleep.map(sleepNote);
      if (missing.length > 0) {
        notes.push(`${joinNames(missing)}没有温度读数`);
      }
      return `${notes.join("；")}；当前 ${formatPercent(fan.pwm_percent)}`;
    }
    const cpuNote = readings.some((r) => r.group.id === "cpu") && outcome.cpuUnreadable ? "（处理器传感器不可读）" : "";
    return withDuty(`${joinNames(readings)}没有温度读数${cpuNote}，按规则强制全速`, fan, 100);
  }
  const { line, target } = curveLine(status, readings);
  return withDuty(line, fan, target);
}

// Lines for every fan the status lists, by fan id.
export function explainFans(status) {
  const outcome = cycleOutcome(status?.fan_control?.last_error);
  const lines = new Map();
  for (const fan of status?.fan_control?.fans ?? []) {
    lines.set(fan.id, explainFan(status, fan, outcome));
  }
  return lines;
}

// What the fans actually do, and why. The status reports the curves' answer; the control pass
// overrides it with full speed in the fail-safe, in an emergency, for a group without a
// temperature and for the disk groups before the first drive scan.
export function fanPlan(status) {
  const control = status?.fan_control ?? {};
  const outcome = cycleOutcome(control.last_error);
  const readings = groups.map((group) => groupReading(status, group.id));
  const pending = isNever(status?.storage?.updated_at);
  const emergency = status?.config?.fan?.emergency_temp_c;
  const plan = (kind, target, why, groupText) => ({
    kind,
    target,
    why,
    groups: readings.map((r) => ({ id: r.group.id, name: r.group.name, ...groupText(r) })),
  });
  if (!control.active) {
    // The curves' answer is reported even while control is off; then nothing acts on it.
    return plan("off", control.target_pwm_percent || null, "风扇控制关闭，未生效", (r) => ({ percent: r.target, note: "" }));
  }
  if (outcome.kind === "failsafe") {
    const cause = outcome.first.explanation ?? outcome.first.original;
    return plan("failsafe", 100, `故障保护，本模块控制的风扇一律全速：${cause}`, () => ({ percent: 100, note: "故障保护" }));
  }
  if (outcome.kind === "capture") {
    return plan("capture", null, "无法记录风扇的原始状态，占空比保持不变", (r) => ({ percent: null, note: "未写入" }));
  }
  const hot = readings.filter((r) => r.hasFans && r.temp !== null && r.temp >= emergency);
  if (hot.length > 0) {
    const what = hot.map((r) => describeReading(r)).join("，");
    return plan("emergency", 100, `紧急：${what}达到紧急温度 ${celsius(emergency)}，所有选中的风扇全速`, () => ({
      percent: 100,
      note: "紧急",
    }));
  }
  const actual = plan("curves", 0, "", (r) => {
    if (!r.hasFans) {
      return { percent: r.target, note: "没有风扇" };
    }
    if (r.group.slotKind && pending) {
      return { percent: 100, note: "首次扫描硬盘位前全速" };
    }
    if (r.target === 0 && !r.sleeping) {
      return { percent: 100, note: "没有温度读数，全速" };
    }
    return { percent: r.target, note: r.sleeping ? "硬盘休眠中" : "" };
  });
  const driving = actual.groups.filter((g) => g.note !== "没有风扇");
  actual.target = Math.max(0, ...driving.map((g) => g.percent ?? 0));
  const leaders = driving.filter((g) => g.percent === actual.target);
  actual.why = `取决于：${leaders.map((g) => (g.note ? `${g.name}（${g.note}）` : g.name)).join(" + ")}`;
  if (actual.target === 0) {
    actual.target = null;
    actual.why = "没有选中的风扇";
  }
  return actual;
}
