// The power settings form without the page: its draft, the limits that apply, the checks that
// help before a save (the daemon checks again and has the last word), and the presets.

export const REAPPLY_MIN_SECONDS = 5;
export const REAPPLY_MAX_SECONDS = 300;

const presetNames = [
  ["saving", "节能"],
  ["standard", "标准"],
  ["performance", "性能"],
];

// The lower of the profile's and the hardware's maximum; a hardware maximum of 0 is unknown.
function lowest(profileMax, hardwareMax) {
  return hardwareMax > 0 && hardwareMax < profileMax ? hardwareMax : profileMax;
}

// The ranges a save may use on this machine.
export function powerLimits(status) {
  const profile = status?.profile ?? {};
  const profileMaxPL1 = profile.max_pl1_w ?? 0;
  const profileMaxPL2 = profile.max_pl2_w ?? 0;
  return {
    processor: profile.display ?? "",
    minPL1: profile.min_pl1_w ?? 0,
    profileMaxPL1,
    profileMaxPL2,
    maxPL1: lowest(profileMaxPL1, status?.effective_max_pl1_w ?? 0),
    maxPL2: lowest(profileMaxPL2, status?.effective_max_pl2_w ?? 0),
  };
}

// The profile's presets in the order saving, standard, performance, each marked whether it fits
// the limits of this machine.
export function powerPresets(status) {
  const presets = status?.profile?.power_presets ?? {};
  const limits = powerLimits(status);
  return presetNames
    .filter(([id]) => presets[id])
    .map(([id, name]) => {
      const { pl1_w: pl1, pl2_w: pl2 } = presets[id];
      return { id, name, pl1, pl2, fits: pl1 >= limits.minPL1 && pl1 <= limits.maxPL1 && pl2 >= pl1 && pl2 <= limits.maxPL2 };
    });
}

// The form's values are text as typed.
export function draftFromConfig(config) {
  return {
    enabled: config?.enabled === true,
    pl1: String(config?.pl1_w ?? ""),
    pl2: String(config?.pl2_w ?? ""),
    reapply: String(config?.reapply_seconds ?? ""),
  };
}

// A whole number typed in a field, or null.
export function parseWhole(text) {
  const trimmed = String(text).trim();
  return /^[+-]?\d+$/.test(trimmed) ? Number(trimmed) : null;
}

// The body of a save.
export function globalFromDraft(draft) {
  return {
    enabled: draft.enabled,
    pl1_w: parseWhole(draft.pl1),
    pl2_w: parseWhole(draft.pl2),
    reapply_seconds: parseWhole(draft.reapply),
  };
}

function sameGlobal(a, b) {
  return (
    a.enabled === b.enabled && a.pl1_w === b.pl1_w && a.pl2_w === b.pl2_w && a.reapply_seconds === b.reapply_seconds
  );
}

// Whether the draft says something other than the saved configuration.
export function draftChanged(draft, config) {
  return !sameGlobal(globalFromDraft(draft), globalFromDraft(draftFromConfig(config)));
}

// Whether two saved configurations differ in the power settings.
export function globalChanged(before, after) {
  return !sameGlobal(globalFromDraft(draftFromConfig(before)), globalFromDraft(draftFromConfig(after)));
}

// Problems with the draft, one message per field ({} when none), in the daemon's order and with
// its ranges: the re-apply interval, PL1 within the profile and the hardware, then PL2 from PL1
// up to the maximum.
export function checkDraft(draft, limits) {
  const problems = {};
  const { pl1_w: pl1, pl2_w: pl2, reapply_seconds: reapply } = globalFromDraft(draft);

  if (reapply === null) {
    problems.reapply = "请输入整数秒数";
  } else if (reapply < REAPPLY_MIN_SECONDS || reapply > REAPPLY_MAX_SECONDS) {
    problems.reapply = `重新应用间隔必须在 ${REAPPLY_MIN_SECONDS} 到 ${REAPPLY_MAX_SECONDS} 秒之间`;
  }

  if (pl1 === null) {
    problems.pl1 = "请输入整数瓦数";
  } else if (pl1 < limits.minPL1 || pl1 > limits.profileMaxPL1) {
    problems.pl1 = `${limits.processor} 的 PL1 必须在 ${limits.minPL1} W 到 ${limits.profileMaxPL1} W 之间`;
  } else if (pl1 > limits.maxPL1) {
    problems.pl1 = `PL1 超过了硬件的长期功耗上限 ${limits.maxPL1} W`;
  }

  if (pl2 === null) {
    problems.pl2 = "请输入整数瓦数";
  } else if (pl1 !== null && pl2 < pl1) {
    problems.pl2 = "PL2 不能低于 PL1";
  } else if (pl2 > limits.profileMaxPL2) {
    problems.pl2 = `${limits.processor} 的 PL2 不能超过 ${limits.profileMaxPL2} W`;
  } else if (pl2 > limits.maxPL2) {
    problems.pl2 = `PL2 超过了硬件的短时功耗上限 ${limits.maxPL2} W`;
  }
  return problems;
}

// What the processor draws now, as the daemon measures it from the packages' energy counters.
// The first measurement needs two readings about a second apart; until then it is being taken.
export function packagePowerText(packages) {
  const list = packages ?? [];
  const watts = (pkg) => (Number.isFinite(pkg.power_w) ? `${Number(pkg.power_w.toFixed(1))} W` : "测量中");
  if (list.length === 0) {
    return "—";
  }
  if (list.length === 1) {
    return Number.isFinite(list[0].power_w) ? watts(list[0]) : "正在测量…";
  }
  const measured = list.filter((pkg) => Number.isFinite(pkg.power_w));
  const parts = list.map((pkg) => `${pkg.name} ${watts(pkg)}`).join("，");
  if (measured.length < list.length) {
    return parts;
  }
  const total = measured.reduce((sum, pkg) => sum + pkg.power_w, 0);
  return `合计 ${Number(total.toFixed(1))} W（${parts}）`;
}
