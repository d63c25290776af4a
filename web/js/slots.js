// The drive slots as the front panel shows them: texts for states, health and activity, the
// spoken label of each slot, the panel's order and arrow-key movement across it. No DOM here.
import { formatBytes, formatCelsius } from "./format.js";

const stateTexts = {
  empty: "空",
  present: "已安装",
  used: "使用中",
  warning: "需注意",
  unknown: "未知",
};

// "sleeping" comes from the SMART read; the others are utilisation levels.
const activityTexts = {
  sleeping: "休眠",
  unknown: "未知",
  idle: "空闲",
  light: "轻度读写",
  medium: "中度读写",
  heavy: "重度读写",
  busy: "繁忙",
  full: "满载",
};

// How brightly and how fast the activity light blinks, 0 for off.
const activityRanks = { idle: 0, light: 1, medium: 2, heavy: 3, busy: 4, full: 5 };

export function stateText(state) {
  return stateTexts[state] ?? stateTexts.unknown;
}

export function activityText(activity) {
  return activityTexts[activity] ?? activityTexts.unknown;
}

// The daemon words the health itself ("正常", "告警", "未读取"); no word means no SMART read was
// made for the slot.
export function healthText(slot) {
  return typeof slot.health === "string" && slot.health !== "" ? slot.health : "";
}

// A tone for styling only; every tone also has its text.
export function healthTone(health) {
  switch (health) {
    case "正常":
      return "ok";
    case "告警":
      return "bad";
    case "":
      return "none";
    default:
      return "unknown";
  }
}

export function hasDrive(slot) {
  return typeof slot.device === "string" && slot.device !== "" && slot.state !== "empty";
}

// The activity light: "off" without a drive, "sleeping", "unknown", or a level with its rank.
export function activityLight(slot) {
  if (!hasDrive(slot)) {
    return { level: "off", rank: 0 };
  }
  const activity = slot.activity ?? "unknown";
  if (activity in activityRanks) {
    return { level: activity, rank: activityRanks[activity] };
  }
  return { level: activity === "sleeping" ? "sleeping" : "unknown", rank: 0 };
}

export function slotName(slot) {
  return slot.kind === "m2" ? `M.2 插槽 ${slot.slot}` : `前置硬盘位 ${slot.slot}`;
}

export function warnings(slot) {
  return splitList(slot.warning, "；");
}

// Purposes and mounts, for example "系统盘", "RAID 成员", "md0", "挂载 /vol1".
export function purposes(slot) {
  return splitList(slot.purpose, "、");
}

function splitList(text, separator) {
  if (typeof text !== "string") {
    return [];
  }
  return text
    .split(separator)
    .map((item) => item.trim())
    .filter((item) => item !== "");
}

// What a screen reader says for a slot, everything the tile shows in one sentence.
export function spokenLabel(slot) {
  const parts = [];
  if (hasDrive(slot)) {
    if (slot.model) {
      parts.push(slot.model);
    }
    if (slot.size_bytes > 0) {
      parts.push(formatBytes(slot.size_bytes));
    }
    const health = healthText(slot);
    if (health !== "") {
      parts.push(`健康 ${health}`);
    }
    if (slot.temperature_c > 0) {
      parts.push(formatCelsius(slot.temperature_c));
    }
  }
  parts.push(stateText(slot.state));
  if (hasDrive(slot)) {
    parts.push(activityText(slot.activity));
  }
  for (const warning of warnings(slot)) {
    parts.push(`注意：${warning}`);
  }
  return `${slotName(slot)}：${parts.join("，")}`;
}

// The panel's rows: the six front bays, then the four M.2 slots, each by slot number. Slots of
// another kind are left out rather than drawn somewhere arbitrary.
export function panelRows(slots) {
  const ofKind = (kind) =>
    (slots ?? []).filter((slot) => slot.kind === kind).sort((a, b) => a.slot - b.slot);
  return [ofKind("front"), ofKind("m2")];
}

// Moves the keyboard focus across rows of different lengths, drawn the same width: Up and Down
// go to the slot of the other row nearest below or above the centre of this one.
export function nextSlotIndex(index, key, rowLengths) {
  const total = rowLengths.reduce((sum, length) => sum + length, 0);
  if (total === 0) {
    return -1;
  }
  const current = Math.min(Math.max(index, 0), total - 1);
  switch (key) {
    case "ArrowLeft":
      return Math.max(current - 1, 0);
    case "ArrowRight":
      return Math.min(current + 1, total - 1);
    case "Home":
      return 0;
    case "End":
      return total - 1;
    case "ArrowUp":
    case "ArrowDown":
      return verticalMove(current, key === "ArrowDown" ? 1 : -1, rowLengths);
    default:
      return current;
  }
}

function verticalMove(index, step, rowLengths) {
  const starts = [];
  let sum = 0;
  for (const length of rowLengths) {
    starts.push(sum);
    sum += length;
  }
  const row = starts.findLastIndex((start, r) => index >= start && rowLengths[r] > 0);
  let target = row + step;
  while (target >= 0 && target < rowLengths.length && rowLengths[target] === 0) {
    target += step;
  }
  if (target < 0 || target >= rowLengths.length) {
    return index;
  }
  const centre = (index - starts[row] + 0.5) / rowLengths[row];
  const column = Math.min(Math.floor(centre * rowLengths[target]), rowLengths[target] - 1);
  return starts[target] + column;
}
