// Display formats shared by the views: numbers and Chinese text are separated by a space, times
// are 24-hour, and a missing value shows as a dash rather than as 0.

export const missing = "—";

function known(value) {
  return typeof value === "number" && Number.isFinite(value);
}

function trimmed(value, digits) {
  return Number(value.toFixed(digits)).toString();
}

export function formatCelsius(value, digits = 0) {
  return known(value) ? `${trimmed(value, digits)} °C` : missing;
}

export function formatWatts(value, digits = 1) {
  return known(value) ? `${trimmed(value, digits)} W` : missing;
}

export function formatPercent(value) {
  return known(value) ? `${Math.round(value)}%` : missing;
}

export function formatRPM(value) {
  return known(value) ? `${Math.round(value)} 转/分` : missing;
}

export function formatSeconds(value, digits = 1) {
  return known(value) ? `${trimmed(value, digits)} 秒` : missing;
}

// Drive sizes in decimal units, as the drives are sold.
export function formatBytes(value) {
  if (!known(value) || value < 0) {
    return missing;
  }
  const units = ["B", "KB", "MB", "GB", "TB", "PB"];
  let scaled = value;
  let unit = 0;
  while (scaled >= 1000 && unit < units.length - 1) {
    scaled /= 1000;
    unit += 1;
  }
  return `${trimmed(scaled, scaled >= 100 || unit === 0 ? 0 : 1)} ${units[unit]}`;
}

function pad(value) {
  return String(value).padStart(2, "0");
}

// The daemon's zero time means "never".
export function isNever(iso) {
  return typeof iso !== "string" || iso === "" || iso.startsWith("0001-01-01");
}

export function formatClock(date) {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

export function formatDateTime(iso) {
  if (isNever(iso)) {
    return "从未";
  }
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) {
    return missing;
  }
  const day = `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  return `${day} ${formatClock(date)}`;
}
