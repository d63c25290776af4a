// Chinese words for the processor temperature's source, the fan groups and the fans.
import { groupById } from "./curve.js";

export function fanName(channel) {
  return Number.isInteger(channel) ? `风扇 ${channel}` : "风扇";
}

// A fan wherever it is listed: "风扇 2（it8613 通道 2）", the chip's own name in brackets.
export function fanTitle(fan) {
  return `${fanName(fan.channel)}${fanChip(fan)}`;
}

// The same from a fan's id alone, "it8613:it87.2608:fan2": the chip first, the channel last.
export function fanTitleOfId(id) {
  const parts = /^([^:]+):.*:fan(\d+)$/.exec(id ?? "");
  return parts ? fanTitle({ name: parts[1], channel: Number(parts[2]) }) : `风扇 ${id}`;
}

// The bracketed part alone, for a narrow table that puts it on a line of its own.
export function fanChip(fan) {
  return fan.name && Number.isInteger(fan.channel) ? `（${fan.name} 通道 ${fan.channel}）` : "";
}

const cpuSources = {
  core_max_rr: "最热处理器核心的温度",
  package_fallback: "处理器封装温度（没有核心传感器时使用）",
};

// A coretemp sensor named for what it measures: the package or one core.
export function sensorText(label) {
  if (/^Package id \d+$/.test(label)) {
    return `封装传感器“${label}”`;
  }
  if (/^Core \d+$/.test(label)) {
    return `核心传感器“${label}”`;
  }
  return `传感器“${label}”`;
}

export function cpuSourceText(source) {
  return cpuSources[source] ?? "没有可读的处理器温度传感器";
}

// Short form for a chart legend.
export function cpuSourceShort(source) {
  return source === "package_fallback" ? "处理器（封装）" : "处理器（最热核心）";
}

export function fanGroupText(id) {
  return groupById(id)?.name ?? id;
}

// "cpu+nvme": the groups whose curves ask for the highest duty, all of them named.
export function controlSourceText(source) {
  if (typeof source !== "string" || source === "") {
    return "没有温度来源";
  }
  return source.split("+").map(fanGroupText).join(" + ");
}
