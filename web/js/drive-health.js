// The SMART figures an owner checks, as the status gives them for a slot: each only where smartctl
// reported it, with a word where it calls for attention (colour is never the only sign). No DOM.

// An SSD this far through its rated endurance is nearing the end of it.
export const WEAR_ATTENTION_PERCENT = 90;

function count(value) {
  return Number.isInteger(value) && value >= 0 ? value : null;
}

// "26280 小时（约 3 年）": the hours as smartctl counts them, and roughly how long that is.
export function formatPowerOnHours(hours) {
  const days = hours / 24;
  let rough = "";
  if (days >= 365) {
    rough = `（约 ${Number((days / 365).toFixed(1))} 年）`;
  } else if (days >= 2) {
    rough = `（约 ${Math.round(days)} 天）`;
  }
  return `${hours} 小时${rough}`;
}

// Any such sector is a sign of a surface or media fault that may grow.
function sectors(value) {
  return value === 0 ? { value: "0", attention: false } : { value: `${value}（需关注）`, attention: true };
}

function wear(percent) {
  if (percent >= 100) {
    return { value: `已用 ${percent}%（已超过额定寿命）`, attention: true };
  }
  if (percent >= WEAR_ATTENTION_PERCENT) {
    return { value: `已用 ${percent}%（接近额定寿命）`, attention: true };
  }
  return { value: `已用 ${percent}%`, attention: false };
}

const figures = [
  { key: "power_on_hours", term: "通电时间", show: (v) => ({ value: formatPowerOnHours(v), attention: false }) },
  { key: "reallocated_sectors", term: "已重映射扇区", show: sectors },
  { key: "pending_sectors", term: "待重映射扇区", show: sectors },
  { key: "offline_uncorrectable_sectors", term: "脱机无法校正的扇区", show: sectors },
  { key: "wear_percent", term: "固态硬盘寿命", show: wear },
];

// The figures the slot has, in a fixed order: [{ key, term, value, attention }].
export function smartFigures(slot) {
  return figures
    .filter(({ key }) => count(slot?.[key]) !== null)
    .map(({ key, term, show }) => ({ key, term, ...show(slot[key]) }));
}

// What to say above the figures: a sleeping disk shows those of its last report while awake.
export function smartFiguresNote(slot, shown) {
  if (shown.length === 0) {
    return "";
  }
  return slot?.activity === "sleeping" ? "硬盘休眠中：以下是它上次醒着时读取的数值。" : "";
}
