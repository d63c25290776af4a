// The diagnostic report in words: its five checks with what each found, and the name of the file
// it is saved as.
import { explainedText } from "./explain.js";
import { formatCelsius } from "./format.js";
import { fanName } from "./labels.js";
import { slotName, warnings } from "./slots.js";

// The report's texts are sanitised: the daemon's newlines are written as spaces.
function explained(text) {
  return explainedText(text, { flattened: true });
}

const statusWords = { ok: "正常", warn: "注意", error: "异常" };

export function checkStatusText(status) {
  return statusWords[status] ?? `未知（${status}）`;
}

function pad(value) {
  return String(value).padStart(2, "0");
}

// zel-module-report-20261215-201930.json, in local time.
export function reportFileName(date) {
  const day = `${date.getFullYear()}${pad(date.getMonth() + 1)}${pad(date.getDate())}`;
  const time = `${pad(date.getHours())}${pad(date.getMinutes())}${pad(date.getSeconds())}`;
  return `zel-module-report-${day}-${time}.json`;
}

// The file's time: when the daemon assembled the report, or now if that cannot be read.
export function reportDate(report, now = new Date()) {
  const captured = new Date(report?.captured_at ?? "");
  return Number.isNaN(captured.getTime()) ? now : captured;
}

function cpuFindings(report, status) {
  const cpu = report.cpu ?? {};
  const sensors = cpu.temperature_status ?? {};
  if (status === "ok") {
    return [`当前 ${formatCelsius(cpu.temperature_c, 1)}，${sensors.core_sensors ?? 0} 个核心传感器，${sensors.package_sensors ?? 0} 个封装传感器`];
  }
  return ["没有可读的 coretemp 温度传感器：处理器温度无法显示，风扇不能按处理器温度调节"];
}

function raplFindings(report, status) {
  const packages = report.power?.packages ?? [];
  if (status === "ok") {
    return [`${packages.length} 个功耗区域：${packages.map((pkg) => pkg.name).join("、")}`];
  }
  return ["没有找到 Intel RAPL 功耗区域：无法设置处理器功耗限制"];
}

function withoutRPM(report) {
  return (report.fan?.fans ?? []).filter((entry) => entry.selected && !(entry.rpm >= 1));
}

// The daemon's check looks only at the driver and whether any fan turns; a control error or a
// selected fan that does not turn is worth the owner's attention too.
function fanStatus(report, status) {
  if (status !== "ok") {
    return status;
  }
  return report.fan?.last_error || withoutRPM(report).length > 0 ? "warn" : "ok";
}

function fanFindings(report, status) {
  const fan = report.fan ?? {};
  const fans = fan.fans ?? [];
  const spinning = fans.filter((entry) => entry.rpm > 0).length;
  const findings = [];
  if (status === "error") {
    findings.push("没有检测到 IT87 风扇驱动：无法控制风扇");
  } else if (status === "warn") {
    findings.push(`已检测到 IT87 风扇驱动，但 ${fans.length} 个风扇通道都没有转速`);
  } else {
    findings.push(`已检测到 IT87 风扇驱动，${fans.length} 个风扇通道，${spinning} 个在转动`);
  }
  for (const entry of withoutRPM(report)) {
    findings.push(`${fanName(entry.channel)} 已选入风扇控制，但没有转速读数：停转或没有接测速线`);
  }
  if (fan.last_error) {
    findings.push(`风扇控制错误：${explained(fan.last_error)}`);
  }
  return findings;
}

function storageFindings(report, status) {
  const storage = report.storage ?? {};
  const slots = storage.slots ?? [];
  const findings = [];
  if (storage.last_error) {
    findings.push(`硬盘位扫描错误：${explained(storage.last_error)}`);
  }
  for (const slot of slots) {
    const problems = [
      slot.state === "warning" ? "状态需要注意" : "",
      ...warnings(slot).map(explained),
      slot.smart_error ? `SMART 读取失败：${explained(slot.smart_error)}` : "",
    ];
    const text = problems.filter(Boolean).join("；");
    if (text) {
      findings.push(`${slotName(slot)}：${text}`);
    }
  }
  if (status === "ok") {
    const withDrive = slots.filter((slot) => slot.device).length;
    findings.push(`${slots.length} 个硬盘位中 ${withDrive} 个有硬盘，没有警告`);
  }
  return findings;
}

function gpioFindings(report, status) {
  const gpio = report.gpio ?? {};
  if (status === "error") {
    return [`按键错误：${explained(gpio.last_error)}`];
  }
  if (status === "warn") {
    return [gpio.enabled ? "按键功能已开启，但读不到按键端口" : "按键功能未开启"];
  }
  return [`可以读取 ${(gpio.buttons ?? []).length} 个按键`];
}

const checkTable = {
  "cpu.coretemp": { title: "处理器温度传感器（coretemp）", findings: cpuFindings },
  rapl: { title: "处理器功耗控制（Intel RAPL）", findings: raplFindings },
  "fan.it87": { title: "风扇控制芯片（IT87）", findings: fanFindings, status: fanStatus },
  storage: { title: "硬盘位", findings: storageFindings },
  gpio: { title: "面板按键", findings: gpioFindings },
};

// One row per check of the report, in its order, with a title and what was found.
export function describeChecks(report) {
  return (report?.checks ?? []).map(({ name, status }) => {
    const known = checkTable[name];
    const shown = known?.status?.(report, status) ?? status;
    return {
      name,
      status: shown,
      statusText: checkStatusText(shown),
      title: known?.title ?? name,
      findings: known ? known.findings(report, status) : [],
    };
  });
}
