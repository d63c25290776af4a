// One line per fan saying why it runs at its duty, read from the status document. The daemon
// has already decided: every number here is one the status reports, and the only arithmetic is
// the curve's own value, used to tell whether the minimum raised it.
import { curveValue, groupById, groups } from "./curve.js";
import { formatCelsius, formatPercent } from "./format.js";

const coretempMissing = "no readable coretemp sensor was found";

const modeNames = { 0: "全速（无 PWM 控制）", 1: "手动 PWM", 2: "自动" };

export function modeName(mode) {
  return modeNames[mode] ?? `未知模式 ${mode}`;
}

export function slotName(slot) {
  const number = slot.slot ?? slot.id.replace(/^\D+-/, "");
  return slot.kind === "m2" ? `M.2 插槽 ${number}` : `前置盘位 ${number}`;
}

function celsius(value) {
  return formatCelsius(value, 1);
}

// The reading a group's curve follows: temperature, the target the status computed, and the
// sensor or slot that is the hottest.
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
    source: null,
  };
  if (reading.temp === null) {
    return reading;
  }
  if (groupId === "cpu") {
    const sensor = (status.temperatures ?? []).find((t) => t.celsius === reading.temp);
    reading.source = sensor ? `传感器“${sensor.label}”` : null;
  } else {
    const wanted = new Set(fan[group.slotsKey] ?? []);
    const slot = (status.storage?.slots ?? []).find(
      (s) => s.kind === group.slotKind && wanted.has(s.id) && s.temperature_c === reading.temp,
    );
    reading.source = slot ? slotName(slot) : null;
  }
  return reading;
}

// "固态硬盘 48 °C（M.2 插槽 1）"
function describeReading(reading, withGroup = true) {
  const source = reading.source ? `（${reading.source}）` : "";
  return `${withGroup ? `${reading.group.name} ` : ""}${celsius(reading.temp)}${source}`;
}

// The last control cycle's outcome, split the way the daemon builds it: a pass records one
// line per troubled fan; a failure before any write is one cause, possibly followed by the
// fail-safe's own errors. The status adds the missing processor sensor with "; ".
export function cycleOutcome(lastError) {
  let text = lastError ?? "";
  let cpuUnreadable = false;
  if (text === coretempMissing || text.endsWith(`; ${coretempMissing}`)) {
    cpuUnreadable = true;
    text = text.slice(0, Math.max(0, text.length - coretempMissing.length - 2));
  }
  const lines = text.split("\n").filter((line) => line !== "");
  const outcome = { kind: "ok", cpuUnreadable, reason: lines[0] ?? "", perFan: new Map() };
  if (lines.length === 0) {
    return outcome;
  }
  for (const line of lines) {
    const troubled = fanTrouble(line);
    if (troubled && !outcome.perFan.has(troubled.id)) {
      outcome.perFan.set(troubled.id, troubled);
    }
  }
  if (fanTrouble(lines[0])) {
    outcome.kind = "pass";
  } else if (/original state CPU model does not match current CPU|^decode fan state|^unsupported fan state version/.test(lines[0])) {
    outcome.kind = "capture";
  } else {
    outcome.kind = "failsafe";
  }
  return outcome;
}

const troublePatterns = [
  [/^fan (.+) reports no valid RPM$/, () => "没有转速读数，为安全起见强制全速"],
  [/^no selected temperature source is available for fan (.+); forced to full speed$/, () => "所属组都没有温度读数，强制全速"],
  [/^set fan (.+?) to (\d+)%: (.*)$/, (m) => `写入 ${m[2]}% 失败，已改为全速：${m[3]}`],
];

function fanTrouble(line) {
  for (const [pattern, say] of troublePatterns) {
    const match = pattern.exec(line);
    if (match) {
      return { id: match[1], text: say(match) };
    }
  }
  return null;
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
  const missingGroups = readings.filter((r) => r.target === 0);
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
    return `故障保护：控制循环出错，本模块接管过的风扇一律全速；${forced}。原因：${outcome.reason}`;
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
    return `无法记录风扇的原始状态，上个控制周期没有写入任何风扇，占空比保持不变。原因：${outcome.reason}`;
  }
  const trouble = outcome.perFan.get(fan.id);
  if (trouble) {
    return trouble.text;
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
  if (readings.every((r) => r.target === 0)) {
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
