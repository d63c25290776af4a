// Chinese names for the identifiers and state words of the status document.

export function slotName(kind, number) {
  return kind === "m2" ? `M.2 插槽 ${number}` : `前置盘位 ${number}`;
}

export function fanName(channel) {
  return Number.isInteger(channel) ? `风扇 ${channel}` : "风扇";
}

const slotStates = {
  empty: "空",
  present: "有硬盘",
  used: "使用中",
  warning: "需要注意",
  unknown: "未知",
};

export function slotStateText(state) {
  return slotStates[state] ?? `未知状态（${state}）`;
}

const cpuSources = {
  core_max_rr: "最热处理器核心的温度",
  package_fallback: "处理器封装温度（没有核心传感器时使用）",
};

export function cpuSourceText(source) {
  return cpuSources[source] ?? "没有可读的处理器温度传感器";
}

const fanGroups = {
  cpu: "处理器",
  hdd: "机械硬盘",
  nvme: "NVMe 固态硬盘",
};

export function fanGroupText(group) {
  return fanGroups[group] ?? group;
}

// "cpu+nvme": the groups whose curves ask for the highest duty, all of them named.
export function controlSourceText(source) {
  if (typeof source !== "string" || source === "") {
    return "没有温度来源";
  }
  return source.split("+").map(fanGroupText).join(" + ");
}

// Short form for a chart legend.
export function cpuSourceShort(source) {
  return source === "package_fallback" ? "处理器（封装）" : "处理器（最热核心）";
}
