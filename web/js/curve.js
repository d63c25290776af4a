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
      return `${group.label} 温度来源“${id}”不是受支持的${group.slotKind === "front" ? "前置盘位" : " M.2 插槽"}`;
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

// Moves point index towards target, kept inside the ranges and between its neighbours: the
// temperature strictly between theirs, the duty not below the previous nor above the next.
export function movePoint(points, index, target, minPwm) {
  const point = points[index];
  const previous = points[index - 1];
  const next = points[index + 1];
  const tempLow = Math.max(limits.tempMin, previous ? previous.temp_c + tempGap : -Infinity);
  const tempHigh = Math.min(limits.tempMax, next ? next.temp_c - tempGap : Infinity);
  const pwmLow = Math.max(minPwm, previous ? previous.pwm_percent : -Infinity);
  const pwmHigh = Math.min(limits.pwmMax, next ? next.pwm_percent : Infinity);
  const wantedTemp = isNumber(target.temp_c) ? target.temp_c : point.temp_c;
  const wantedPwm = isNumber(target.pwm_percent) ? Math.round(target.pwm_percent) : point.pwm_percent;
  // Neighbours that leave no room keep the point where it is.
  const temp_c = tempLow <= tempHigh ? clamp(wantedTemp, tempLow, tempHigh) : point.temp_c;
  const pwm_percent = pwmLow <= pwmHigh ? clamp(wantedPwm, pwmLow, pwmHigh) : point.pwm_percent;
  const moved = points.slice();
  moved[index] = { temp_c, pwm_percent };
  return moved;
}

// Inserts a point at temperature t; without pwm the curve's own value there. Returns
// {points, index}, or null when the curve is full or t has no room between its neighbours.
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
  const wanted = isNumber(pwm) ? Math.round(pwm) : points.length > 0 ? curveValue(points, t) : minPwm;
  const pwmLow = Math.max(minPwm, previous ? previous.pwm_percent : -Infinity);
  const pwmHigh = Math.min(limits.pwmMax, next ? next.pwm_percent : Infinity);
  const pwm_percent = pwmLow <= pwmHigh ? clamp(wanted, pwmLow, pwmHigh) : clamp(wanted, minPwm, limits.pwmMax);
  const added = points.slice();
  added.splice(at, 0, { temp_c: t, pwm_percent });
  return { points: added, index: at };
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
