// Fan curves and the fan section's limits, as the daemon enforces them. The page checks only
// what it can check cheaply; the daemon has the last word and its message is shown on save.

export const limits = Object.freeze({
  minPoints: 2,
  maxPoints: 8,
  tempMin: 20,
  tempMax: 100,
  pwmMax: 100,
  minPwmLow: 30,
  minPwmHigh: 100,
  emergencyLow: 70,
  emergencyHigh: 100,
  pollLow: 1,
  pollHigh: 10,
});

// Temperatures must rise strictly; the editor keeps neighbours at least this far apart.
export const tempGap = 1;

// The three groups in the daemon's order, with the keys of their lists in the fan section.
export const groups = Object.freeze([
  { id: "cpu", label: "CPU", name: "处理器", curveKey: "curve", fansKey: "cpu_fan_ids" },
  {
    id: "hdd",
    label: "HDD",
    name: "机械硬盘",
    curveKey: "hdd_curve",
    fansKey: "hdd_fan_ids",
    slotsKey: "hdd_slot_ids",
    slotKind: "front",
  },
  {
    id: "nvme",
    label: "NVMe",
    name: "固态硬盘",
    curveKey: "nvme_curve",
    fansKey: "nvme_fan_ids",
    slotsKey: "nvme_slot_ids",
    slotKind: "m2",
  },
]);

export function groupById(id) {
  return groups.find((group) => group.id === id);
}

function clamp(value, low, high) {
  return Math.min(Math.max(value, low), high);
}

function roundHalfAway(value) {
  return Math.sign(value) * Math.round(Math.abs(value));
}

function isNumber(value) {
  return typeof value === "number" && Number.isFinite(value);
}

// The curve's own answer at t, before the minimum and the emergency rule.
export function curveValue(points, t) {
  const first = points[0];
  const last = points[points.length - 1];
  if (t <= first.temp_c) {
    return first.pwm_percent;
  }
  if (t >= last.temp_c) {
    return last.pwm_percent;
  }
  for (let i = 1; i < points.length; i += 1) {
    const upper = points[i];
    if (upper.temp_c >= t) {
      const lower = points[i - 1];
      const fraction = (t - lower.temp_c) / (upper.temp_c - lower.temp_c);
      return roundHalfAway(fraction * (upper.pwm_percent - lower.pwm_percent) + lower.pwm_percent);
    }
  }
  return last.pwm_percent;
}

// The duty the daemon asks for at t: full speed from the emergency temperature on, otherwise
// the curve raised to the minimum and capped at 100.
export function dutyAt(points, minPwm, t, emergency) {
  if (t >= emergency) {
    return 100;
  }
  return Math.min(Math.max(curveValue(points, t), minPwm), 100);
}

// The first problem the daemon would report for one curve, in its order, or null.
export function curveProblem(label, points, minPwm, emergency) {
  if (!Array.isArray(points) || points.length < limits.minPoints || points.length > limits.maxPoints) {
    return `${label} 曲线必须有 ${limits.minPoints} 到 ${limits.maxPoints} 个点`;
  }
  let previousTemp = -1;
  let previousPwm = -1;
  for (const [index, point] of points.entries()) {
    const number = index + 1;
    if (!isNumber(point.temp_c) || point.temp_c < limits.tempMin || point.temp_c > limits.tempMax) {
      return `${label} 曲线第 ${number} 点的温度必须在 ${limits.tempMin} 到 ${limits.tempMax} °C 之间`;
    }
    if (point.temp_c <= previousTemp) {
      return `${label} 曲线的温度必须逐点升高`;
    }
    if (!Number.isInteger(point.pwm_percent) || point.pwm_percent < minPwm || point.pwm_percent > limits.pwmMax) {
      return `${label} 曲线第 ${number} 点的占空比必须在最低占空比 ${minPwm}% 到 100% 之间`;
    }
    if (point.pwm_percent < previousPwm) {
      return `${label} 曲线的占空比不能随温度升高而降低`;
    }
    previousTemp = point.temp_c;
    previousPwm = point.pwm_percent;
  }
  const lastTemp = points[points.length - 1].temp_c;
  if (emergency < lastTemp) {
    return `紧急温度不能低于 ${label} 曲线最后一点的温度（${lastTemp} °C）`;
  }
  return null;
}

// Problems of the settings shared by the three curves, each under its field's key.
export function settingsProblems(fan) {
  const problems = {};
  const minPwm = fan.min_pwm_percent;
  if (!Number.isInteger(minPwm) || minPwm < limits.minPwmLow || minPwm > limits.minPwmHigh) {
    problems.min_pwm_percent = `最低占空比必须在 ${limits.minPwmLow} 到 ${limits.minPwmHigh}% 之间`;
  }
  const emergency = fan.emergency_temp_c;
  if (!isNumber(emergency) || emergency < limits.emergencyLow || emergency > limits.emergencyHigh) {
    problems.emergency_temp_c = `紧急温度必须在 ${limits.emergencyLow} 到 ${limits.emergencyHigh} °C 之间`;
  }
  const poll = fan.poll_seconds;
  if (!Number.isInteger(poll) || poll < limits.pollLow || poll > limits.pollHigh) {
    problems.poll_seconds = `控制周期必须在 ${limits.pollLow} 到 ${limits.pollHigh} 秒之间`;
  }
  return problems;
}

// Slot lists: only slots of the group's kind, none twice. knownSlots is the status's slot list.
export function slotProblem(group, ids, knownSlots) {
  const accepted = new Set(knownSlots.filter((slot) => slot.kind === group.slotKind).map((slot) => slot.id));
  const seen = new Set();
  for (const id of ids ?? []) {
    if (!accepted.has(id)) {
      return `${group.label} 温度来源“${id}”不是受支持的${group.slotKind === "front" ? "前置硬盘位" : " M.2 插槽"}`;
    }
    if (seen.has(id)) {
      return `${group.label} 温度来源“${id}”重复`;
    }
    seen.add(id);
  }
  return null;
}

// Every problem of the section the page can see, in the daemon's order. The fans' presence
// and speed are the daemon's to judge.
export function fanProblems(fan, knownSlots) {
  const problems = Object.values(settingsProblems(fan));
  if (problems.length === 0) {
    for (const group of groups) {
      const problem = curveProblem(group.label, fan[group.curveKey], fan.min_pwm_percent, fan.emergency_temp_c);
      if (problem) {
        problems.push(problem);
      }
    }
  }
  for (const group of groups.filter((g) => g.slotsKey)) {
    const problem = slotProblem(group, fan[group.slotsKey], knownSlots);
    if (problem) {
      problems.push(problem);
    }
  }
  const selected = groups.some((group) => (fan[group.fansKey] ?? []).length > 0);
  if (fan.enabled && !selected) {
    problems.push("启用风扇控制时至少要选择一个风扇");
  }
  return problems;
}

// The ranges point index may take, each bound with the reason it is there: the temperature
// strictly between its neighbours' and inside the range, the duty not below the previous one
// nor the minimum, not above the next one nor 100.
function pointBounds(points, index, minPwm) {
  const previous = points[index - 1];
  const next = points[index + 1];
  // The tighter of a neighbour's bound and the fixed one, with its reason.
  const tighter = (neighbour, fixed, low) =>
    neighbour && (low ? neighbour.value > fixed.value : neighbour.value < fixed.value) ? neighbour : fixed;
  const tempRange = `温度范围是 ${limits.tempMin}–${limits.tempMax} °C`;
  return {
    temp_c: {
      low: tighter(
        previous && { value: previous.temp_c + tempGap, why: `要比第 ${index} 点（${previous.temp_c} °C）高` },
        { value: limits.tempMin, why: tempRange },
        true,
      ),
      high: tighter(
        next && { value: next.temp_c - tempGap, why: `要比第 ${index + 2} 点（${next.temp_c} °C）低` },
        { value: limits.tempMax, why: tempRange },
        false,
      ),
    },
    pwm_percent: {
      low: tighter(
        previous && { value: previous.pwm_percent, why: `不能低于第 ${index} 点（${previous.pwm_percent}%）` },
        { value: minPwm, why: `不能低于最低占空比 ${minPwm}%` },
        true,
      ),
      high: tighter(
        next && { value: next.pwm_percent, why: `不能高于第 ${index + 2} 点（${next.pwm_percent}%）` },
        { value: limits.pwmMax, why: "占空比最高 100%" },
        false,
      ),
    },
  };
}

const units = { temp_c: " °C", pwm_percent: "%" };
const words = { temp_c: "温度", pwm_percent: "占空比" };

// Moves point index towards target, kept inside the ranges and between its neighbours (see
// pointBounds). Returns the points and, for every wanted value that could not be kept, a note
// saying what it became and why.
export function movePointExplained(points, index, target, minPwm) {
  const point = points[index];
  const bounds = pointBounds(points, index, minPwm);
  const moved = { ...point };
  const notes = [];
  for (const key of ["temp_c", "pwm_percent"]) {
    if (!isNumber(target[key])) {
      continue;
    }
    const wanted = key === "pwm_percent" ? Math.round(target[key]) : target[key];
    const { low, high } = bounds[key];
    // Neighbours that leave no room keep the point where it is.
    const value = low.value <= high.value ? clamp(wanted, low.value, high.value) : point[key];
    moved[key] = value;
    if (value !== wanted) {
      const why = low.value > high.value ? "相邻两点之间没有空间" : wanted < low.value ? low.why : high.why;
      notes.push(`第 ${index + 1} 点的${words[key]} ${target[key]}${units[key]} 改为了 ${value}${units[key]}：${why}`);
    }
  }
  const result = points.slice();
  result[index] = moved;
  return { points: result, notes };
}

export function movePoint(points, index, target, minPwm) {
  return movePointExplained(points, index, target, minPwm).points;
}

// Inserts a point at temperature t. Without pwm it takes the curve's own value there; with pwm
// (a click on the chart) it keeps that duty, within the minimum and 100, and the neighbours
// follow so the duty never falls as the temperature rises. Returns {points, index, notes}, or
// null when the curve is full or t has no room between its neighbours.
export function addPoint(points, t, pwm, minPwm) {
  if (points.length >= limits.maxPoints || !isNumber(t) || t < limits.tempMin || t > limits.tempMax) {
    return null;
  }
  const index = points.findIndex((point) => point.temp_c > t);
  const at = index === -1 ? points.length : index;
  const previous = points[at - 1];
  const next = points[at];
  if ((previous && t - previous.temp_c < tempGap) || (next && next.temp_c - t < tempGap)) {
    return null;
  }
  const notes = [];
  let pwm_percent;
  if (isNumber(pwm)) {
    const wanted = Math.round(pwm);
    pwm_percent = clamp(wanted, minPwm, limits.pwmMax);
    if (pwm_percent !== wanted) {
      notes.push(`新点的占空比 ${wanted}% 改为了 ${pwm_percent}%：${wanted < minPwm ? `不能低于最低占空比 ${minPwm}%` : "占空比最高 100%"}`);
    }
  } else {
    const wanted = points.length > 0 ? curveValue(points, t) : minPwm;
    const pwmLow = Math.max(minPwm, previous ? previous.pwm_percent : -Infinity);
    const pwmHigh = Math.min(limits.pwmMax, next ? next.pwm_percent : Infinity);
    pwm_percent = pwmLow <= pwmHigh ? clamp(wanted, pwmLow, pwmHigh) : clamp(wanted, minPwm, limits.pwmMax);
  }
  const added = points.map((point, i) => {
    const duty = i < at ? Math.min(point.pwm_percent, pwm_percent) : Math.max(point.pwm_percent, pwm_percent);
    return duty === point.pwm_percent ? point : { ...point, pwm_percent: duty };
  });
  const moved = added.map((point, i) => (point === points[i] ? null : i + (i < at ? 1 : 2))).filter(Boolean);
  if (moved.length > 0) {
    notes.push(`第 ${moved.join("、")} 点的占空比也改为了 ${pwm_percent}%：占空比不能随温度升高而降低`);
  }
  added.splice(at, 0, { temp_c: t, pwm_percent });
  return { points: added, index: at, notes };
}

// Where a new point goes when none is given: the middle of the widest gap, counting the room
// below the first point and above the last.
export function roomForPoint(points) {
  let best = null;
  const edges = [limits.tempMin, ...points.map((point) => point.temp_c), limits.tempMax];
  for (let i = 1; i < edges.length; i += 1) {
    const low = edges[i - 1];
    const high = edges[i];
    const t = Math.round((low + high) / 2);
    const fits = (i === 1 || t - low >= tempGap) && (i === edges.length - 1 || high - t >= tempGap);
    if (fits && t >= low && t <= high && (best === null || high - low > best.width)) {
      best = { width: high - low, t };
    }
  }
  return best === null ? null : best.t;
}

export function removePoint(points, index) {
  if (points.length <= limits.minPoints || index < 0 || index >= points.length) {
    return null;
  }
  return points.filter((_, i) => i !== index);
}
