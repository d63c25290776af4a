// The daemon's failure messages explained in Chinese. The daemon words its failures in English
// (the storage ones partly in Chinese); the page keeps every message exactly as written and puts
// a plain explanation beside it. A message is recognised by its whole format, anchored at both
// ends, so a message the page does not know is shown as it is, never half explained. No DOM here.
import { groups } from "./curve.js";
import { buttonNames, holdStages } from "./gpio-model.js";
import { fanTitleOfId } from "./labels.js";
import { slotName } from "./slots.js";

// What the daemon puts in place of each placeholder. A cause (%w, %v) never ends in a colon or
// a space: that keeps "prefix:" from passing for a whole message when joined parts are told apart.
const placeholders = {
  "%s": "(.+?)",
  "%d": "(-?\\d+)",
  "%X": "([0-9A-F]+)",
  "%q": '("(?:[^"\\\\]|\\\\.)*")',
  "%v": "(.*[^\\s:])",
  "%w": "(.*[^\\s:])",
  "%%": "%",
};

function compile(format) {
  let source = "";
  let literal = 0;
  let last = 0;
  let wraps = false;
  for (const match of format.matchAll(/%[sdXqvw%]/g)) {
    const text = format.slice(last, match.index);
    source += escape(text) + placeholders[match[0]];
    literal += text.length + (match[0] === "%%" ? 1 : 0);
    wraps = match[0] === "%w" || match[0] === "%v";
    last = match.index + match[0].length;
  }
  const tail = format.slice(last);
  source += escape(tail);
  return {
    pattern: new RegExp(`^${source}$`, "s"),
    literal: literal + tail.length,
    wraps: wraps && tail === "",
  };
}

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Words for the values the messages carry.
const fan = fanTitleOfId;

// A %q value: the text between the quotes, shown in Chinese quotation marks.
function quoted(value) {
  return `“${value.slice(1, -1).replace(/\\(["\\])/g, "$1")}”`;
}

function group(label) {
  return groups.find((entry) => entry.label === label)?.name ?? label;
}

function slot(id) {
  const match = /^(front|m2)-(\d+)$/.exec(id);
  return match ? slotName({ kind: match[1], slot: Number(match[2]) }) : id;
}

function slotKind(kind) {
  return { front: "前置硬盘位", m2: "M.2 插槽" }[kind] ?? kind;
}

function button(id) {
  return buttonNames[id] ?? id;
}

function stage(key) {
  return holdStages.find((entry) => entry.key === key)?.text ?? key;
}

// A time span as the daemon writes it ("30s", "1m4.5s"), in words.
function span(text) {
  const match = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+(?:\.\d+)?)s)?$/.exec(text);
  if (!match || text === "") {
    return text;
  }
  const units = [
    [match[1], "小时"],
    [match[2], "分"],
    [match[3], "秒"],
  ];
  return units
    .filter(([value]) => value !== undefined)
    .map(([value, unit]) => `${value} ${unit}`)
    .join(" ");
}

// The NVMe critical-warning bits, lowest first.
const nvmeWarningBits = [
  "备用空间低于阈值",
  "温度超出允许范围",
  "可靠性下降",
  "已进入只读模式",
  "易失性存储备份失效",
  "持久内存区已只读",
];

function nvmeWarnings(value) {
  const bits = Number(value);
  const named = nvmeWarningBits.filter((_, bit) => (bits >> bit) & 1);
  return named.length > 0 ? named.join("、") : `警告值 ${value}`;
}

const pwm = (n) => `PWM 通道 ${n}`;

// Every message an owner can meet, by the daemon's format. key names the messages other modules
// act on; causeOnly marks a format that only ever comes wrapped in another message; label marks
// a prefix that only says where the wrapped message belongs.
const catalogue = [
  // Processor, configuration and power limits.
  ["read /proc/cpuinfo: %w", () => "读不到处理器信息（/proc/cpuinfo），无法识别处理器"],
  ["CPU model name was not found in /proc/cpuinfo", () => "处理器信息里没有型号名称，无法识别处理器"],
  [
    "unsupported CPU %q; only Intel N100, N150 and i3-N305 are supported",
    (model) => `不支持这台设备的处理器${quoted(model)}：本模块只支持 Intel N100、N150 和 i3-N305`,
  ],
  ["parse %s: %w", (path) => `文件 ${path} 里不是一个整数`, { causeOnly: true }],
  [
    "kernel returned %d instead of %d",
    (read, written) => `写入 ${written} 后读回的是 ${read}，内核或驱动没有接受这个值`,
    { causeOnly: true },
  ],
  ["read config: %w", () => "读不到配置文件"],
  ["decode config: %w", () => "配置文件格式有误（不是有效的 JSON，或含有不认识的项），无法使用"],
  ["migrate config: %w", () => "无法把旧版配置文件改写成新格式"],
  ["reapply_seconds must be between 5 and 300", () => "重新应用间隔必须在 5 到 300 秒之间"],
  ["PL1 must be between %dW and %dW for %s", (low, high, cpu) => `${cpu} 的长期功耗 PL1 必须在 ${low} W 到 ${high} W 之间`],
  ["PL2 must be at least PL1 and no more than %dW for %s", (high, cpu) => `${cpu} 的短时功耗 PL2 不能低于 PL1，也不能超过 ${high} W`],
  ["%s has no long_term RAPL constraint", (zone) => `功耗区域 ${zone} 没有长期功耗（PL1）限制项，无法设置功耗`],
  [
    "PL1 %dW exceeds %s hardware long-term maximum %dW",
    (value, zone, max) => `长期功耗 PL1 ${value} W 超过了 ${zone} 硬件允许的最高 ${max} W`,
  ],
  [
    "PL2 %dW exceeds %s hardware short-term maximum %dW",
    (value, zone, max) => `短时功耗 PL2 ${value} W 超过了 ${zone} 硬件允许的最高 ${max} W`,
  ],
  ["no Intel RAPL package power zone was found", () => "没有找到 Intel RAPL 功耗区域，无法设置处理器功耗限制"],
  ["%s has no long_term constraint", (zone) => `功耗区域 ${zone} 没有长期功耗（PL1）限制项`],
  ["set %s PL1: %w", (zone) => `设置 ${zone} 的长期功耗 PL1 失败`],
  ["set %s PL2: %w", (zone) => `设置 ${zone} 的短时功耗 PL2 失败`],
  ["read state: %w", () => "读不到保存的原始功耗记录", { key: "savedState" }],
  ["decode state: %w", () => "保存的原始功耗记录已损坏，无法使用", { key: "savedState" }],
  ["unsupported state version %d", (version) => `原始功耗记录的格式版本 ${version} 不受支持，无法使用`, { key: "savedState" }],
  [
    "original state has no CPU model; refusing to reuse it",
    () => "原始功耗记录里没有处理器型号，为安全起见不使用它",
    { key: "savedState" },
  ],
  [
    "original state CPU model does not match current CPU: state=%q current=%q",
    (saved, current) =>
      `原始功耗与风扇记录是在处理器为${quoted(saved)}的设备上保存的，与本机${quoted(current)}不符：为安全起见不修改也不恢复功耗和风扇`,
    { key: "savedState" },
  ],
  [
    "original state CPU model does not match current CPU",
    () => "原始功耗与风扇记录是在另一台设备上保存的：为安全起见不修改也不恢复功耗和风扇",
    { key: "savedState" },
  ],
  ["stat state: %w", () => "无法检查原始功耗记录文件"],
  ["no original RAPL values could be captured", () => "没有可记录的原始功耗值（没有带长期限制的功耗区域），因此不修改功耗"],
  ["RAPL package %s is no longer present", (zone) => `功耗区域 ${zone} 已不存在，无法恢复它的原始功耗`],

  // Fan settings.
  ["fan min_pwm_percent must be between 30 and 100", () => "最低占空比必须在 30% 到 100% 之间"],
  ["fan emergency_temp_c must be between 70 and 100", () => "紧急温度必须在 70 到 100 °C 之间"],
  ["fan poll_seconds must be between 1 and 10", () => "控制周期必须在 1 到 10 秒之间"],
  ["fan %s curve must contain between 2 and 8 points", (label) => `${group(label)}曲线必须有 2 到 8 个点`],
  [
    "fan %s curve point %d temperature must be between 20 and 100",
    (label, point) => `${group(label)}曲线第 ${point} 点的温度必须在 20 到 100 °C 之间`,
  ],
  ["fan %s curve temperatures must be strictly increasing", (label) => `${group(label)}曲线各点的温度必须逐点升高`],
  [
    "fan %s curve point %d PWM must be between minimum PWM and 100",
    (label, point) => `${group(label)}曲线第 ${point} 点的占空比必须在最低占空比到 100% 之间`,
  ],
  ["fan %s curve PWM values must not decrease as temperature rises", (label) => `${group(label)}曲线的占空比不能随温度升高而降低`],
  [
    "fan emergency temperature must not be below the last %s curve point",
    (label) => `紧急温度不能低于${group(label)}曲线最后一点的温度`,
  ],
  [
    "fan %s slot %q is not a supported %s slot",
    (label, id, kind) => `${group(label)}的温度来源${quoted(id)}不是${slotKind(kind)}`,
  ],
  ["fan %s slot %q is duplicated", (label, id) => `${group(label)}的温度来源${quoted(id)}重复了`],
  ["at least one fan must be selected when fan control is enabled", () => "启用风扇控制时至少要选择一个风扇"],
  ["configured fan %s was not found", (id) => `设置里选中的${fan(id)}不存在（驱动没有报告这个风扇通道）`, { key: "fanMissing" }],
  [
    "fan %s reports no valid RPM and cannot be controlled safely",
    (id) => `${fan(id)}没有转速读数（停转或没有接测速线），无法安全地控制它`,
    { key: "fanNotTurning" },
  ],

  // Original fan state and the fail-safe.
  ["decode fan state: %w", () => "保存的原始风扇记录已损坏，无法使用", { key: "savedState" }],
  ["unsupported fan state version %d", (version) => `原始风扇记录的格式版本 ${version} 不受支持，无法使用`, { key: "savedState" }],
  ["saved state for fan %s is invalid", (id) => `${fan(id)}保存的原始状态无效，无法恢复`],
  ["restore fan %s manual mode: %w", (id) => `恢复${fan(id)}时无法切换到手动模式`],
  ["restore fan %s PWM: %w", (id) => `无法恢复${fan(id)}原来的占空比`],
  ["restore fan %s mode: %w", (id) => `无法恢复${fan(id)}原来的控制模式`],
  ["fan %s is no longer present", (id) => `${fan(id)}已不存在，无法恢复它的原始状态`],
  ["fan %s is no longer present for fail-safe", (id) => `${fan(id)}已不存在，故障保护无法让它全速运行`],

  // The control cycle.
  [
    "no readable coretemp sensor was found",
    () => "读不到处理器温度传感器（coretemp），处理器曲线没有温度可用",
    { key: "coretempMissing" },
  ],
  ["invalid fan PWM percent %d", (value) => `占空比 ${value}% 超出了 0% 到 100% 的范围`],
  ["read pwm%d: %w", (n) => `读不到 ${pwm(n)} 的占空比`],
  ["read pwm%d mode: %w", (n) => `读不到 ${pwm(n)} 的控制模式`],
  ["leave pwm%d full-speed mode: %w", (n) => `${pwm(n)} 无法退出全速模式`],
  ["switch pwm%d to manual mode: %w", (n) => `${pwm(n)} 无法切换到手动模式`],
  ["write pwm%d: %w", (n) => `无法写入 ${pwm(n)} 的占空比`],
  ["pwm%d mode changed to %d instead of manual mode", (n, mode) => `${pwm(n)} 没有保持手动模式，读回的模式是 ${mode}`],
  ["pwm%d returned unexpected full-speed mode %d", (n, mode) => `${pwm(n)} 设为全速后读回了意外的模式 ${mode}`],
  ["fan %s reports no valid RPM", (id) => `${fan(id)}没有转速读数，为安全起见已强制全速`, { key: "fanStopped" }],
  [
    "no selected temperature source is available for fan %s; forced to full speed",
    (id) => `${fan(id)}所属的曲线组都没有温度读数，已强制全速`,
    { key: "fanNoSource" },
  ],
  ["set fan %s to %d%%: %w", (id, percent) => `把${fan(id)}设为 ${percent}% 失败，已改为全速`, { key: "fanWriteFailed" }],

  // Drive slots.
  ["硬盘仓位尚未完成首次刷新", () => "服务刚启动，硬盘位的第一次扫描还没有完成，稍后会自动更新"],
  ["无法读取硬盘总线路径: %v", () => "找不到硬盘的总线路径（/dev/disk/by-path），无法确定任何硬盘位里的硬盘"],
  ["未找到 lsblk，无法判断硬盘是否已使用", () => "系统里没有 lsblk 命令：硬盘照常显示，但看不出是否已挂载或属于阵列"],
  ["执行 lsblk: %w", () => "运行 lsblk 失败：看不出硬盘是否已挂载或属于阵列"],
  ["解析 lsblk JSON: %w", () => "lsblk 的输出无法解析：看不出硬盘是否已挂载或属于阵列"],
  ["读取 PCI 拓扑: %w", () => "读不到 PCI 设备列表，无法确定各硬盘位的位置"],
  ["解析 %s: %w", (path) => `无法解析硬盘链接 ${path}`],
  ["%s 没有有效块设备", (path) => `${path} 没有指向有效的硬盘设备`],
  [
    "未找到 smartctl，仓位可显示但无法读取 SMART",
    () => "系统里没有 smartctl（smartmontools）：读不到硬盘的健康状态和温度，硬盘风扇曲线也就没有温度可用",
  ],
  ["smartctl %s: %w", (device) => `对 ${device} 运行 smartctl 失败，没有读到 SMART`],
  ["解析 SMART JSON: %w", () => "smartctl 的输出无法解析，没有读到 SMART"],
  ["unsupported power_mode JSON: %s", () => "smartctl 报告的电源状态格式无法识别", { causeOnly: true }],
  ["SMART 健康检查未通过", () => "硬盘自检（SMART）判定为不合格：请尽快备份数据并考虑更换硬盘"],
  ["NVMe critical_warning=%d", (bits) => `固态硬盘报告了严重警告：${nvmeWarnings(bits)}`],
  ["NVMe 寿命使用率 %d%%", (percent) => `固态硬盘已用掉厂商标称寿命的 ${percent}%：请考虑更换`],
  ["%s 有 %d 个降级成员", (array, count) => `RAID 阵列 ${array} 缺少 ${count} 块成员盘，正处于降级状态：请尽快检查`],
  ["未识别到 ASM1166 SATA 控制器，不能确定前置仓位", () => "没有找到连接前置硬盘位的 ASM1166 SATA 控制器，无法确定前置硬盘位里的硬盘"],
  ["检测到多个 ASM1166 SATA 控制器，不能确定前置仓位", () => "有不止一个 ASM1166 SATA 控制器，分不清哪个连接前置硬盘位"],
  ["已识别 NVMe 控制器，但没有找到对应块设备路径", () => "这个 M.2 插槽上有 NVMe 控制器，但系统里找不到它的硬盘设备"],
  ["M.2 %d 根端口下检测到多个 NVMe 控制器，不能确定仓位", (n) => `M.2 插槽 ${n} 的端口下有不止一个 NVMe 控制器，分不清是哪块硬盘`],
  ["无法读取 PCI 拓扑，不能确定物理仓位", () => "读不到 PCI 设备列表，无法确定这个硬盘位"],
  // "%s: %s" and "%s: %w" with a slot identifier in front.
  [/^((?:front|m2)-\d+): (.*[^\s:])$/s, (id) => slot(id), { label: true }],

  // Panel buttons.
  ["gpio version must be %d", (version) => `按键设置的格式版本必须是 ${version}`],
  ["gpio buttons must contain exactly %d entries", (count) => `按键设置必须正好包含 ${count} 个按键`],
  ["gpio scripts must contain no more than %d entries", (count) => `脚本最多 ${count} 个`],
  ["duplicate gpio script id %q", (id) => `脚本标识${quoted(id)}重复了`],
  ["duplicate gpio script name %q", (name) => `脚本名称${quoted(name)}重复了（不区分大小写）`],
  ["unknown gpio button %q", (id) => `没有名为${quoted(id)}的按键`],
  ["duplicate gpio button %q", (id) => `按键${quoted(id)}出现了不止一次`],
  [
    "gpio button %s stage %s references missing script %q",
    (id, key, script) => `${button(id)}“${stage(key)}”的动作所用的脚本${quoted(script)}不存在`,
  ],
  [
    "gpio button %s stage %s has unsupported action %q",
    (id, key, action) => `${button(id)}“${stage(key)}”的动作${quoted(action)}不是支持的动作`,
  ],
  [
    "gpio script id %q must use 1-64 ASCII letters, numbers, dot, underscore or hyphen",
    (id) => `脚本标识${quoted(id)}不合要求：只能用 1–64 个 ASCII 字母、数字、点、下划线或连字符，并以字母或数字开头`,
  ],
  ["gpio script %q name must contain 1-%d characters", (id, count) => `脚本${quoted(id)}的名称必须有 1–${count} 个字符`],
  ["gpio script %q name contains control characters", (id) => `脚本${quoted(id)}的名称含有控制字符`],
  ["gpio script %q body must not be empty", (id) => `脚本${quoted(id)}的内容不能为空`],
  ["gpio script %q body exceeds %d bytes", (id, bytes) => `脚本${quoted(id)}的内容超过了 ${bytes} 字节`],
  ["gpio script %q body contains a NUL byte", (id) => `脚本${quoted(id)}的内容含有 NUL 字节`],
  ["gpio /dev/port reader is unavailable", () => "无法读取按键端口设备（/dev/port），按键检测暂停"],
  ["read GPIO port 0x%X: %v", (port) => `读取按键端口 0x${port} 失败，按键检测暂停，稍后自动重试`],
  ["gpio action queue is full", () => "等待执行的按键动作已满（前面的脚本还在运行），这次的动作被丢弃"],
  ["unsupported gpio action %q", (action) => `按键动作${quoted(action)}不受支持，没有执行`],
  ["gpio script is missing", () => "按键动作所用的脚本不存在，没有执行"],
  ["gpio script %q timed out after %s", (name, limit) => `脚本${quoted(name)}运行超过 ${span(limit)}，已被终止`],
  ["gpio script %q failed: %w", (name) => `脚本${quoted(name)}运行失败`],
].map(([format, say, options = {}]) => {
  const compiled =
    typeof format === "string" ? compile(format) : { pattern: format, literal: 2, wraps: true };
  return { say, ...compiled, ...options };
});

// The best reading of one message, or null: the most specific format that matches it whole,
// with its cause explained in turn. A message wrapped in a prefix the page does not know is
// explained by the part after the prefix it does know.
function read(text, cache) {
  if (cache.has(text)) {
    return cache.get(text);
  }
  let result = null;
  const matches = catalogue
    .map((entry) => ({ entry, match: entry.pattern.exec(text) }))
    .filter(({ match }) => match !== null)
    .sort((a, b) => b.entry.literal - a.entry.literal);
  for (const { entry, match } of matches) {
    const values = match.slice(1);
    const cause = entry.wraps ? read(values[values.length - 1], cache) : null;
    if (entry.label && cause === null) {
      continue;
    }
    const outer = entry.say(...values);
    let explanation = outer;
    if (entry.label) {
      explanation = `${outer}：${cause.explanation}`;
    } else if (cause) {
      explanation = `${outer}。原因：${cause.explanation.replace(/。原因：/g, "：")}`;
    }
    result = {
      explanation,
      key: entry.key ?? (entry.label ? cause.key : null),
      values,
      standalone: !entry.causeOnly,
    };
    break;
  }
  if (result === null) {
    for (const found of text.matchAll(/: /g)) {
      const inner = read(text.slice(found.index + 2), cache);
      if (inner) {
        result = inner;
        break;
      }
    }
  }
  cache.set(text, result);
  return result;
}

// Joined messages. The daemon joins independent failures with newlines, and the status texts
// join their sources with "; ". Both also stand inside single messages ("…; forced to full
// speed", a cause's own words), so a text is cut only where the cut leaves more recognised
// messages. The diagnostic report flattens newlines into spaces; its texts are cut at spaces
// too, but only where that recognises more, never into loose words.
function partition(text, separator, cache, { splitUnknown }) {
  const segments = text.split(separator);
  if (segments.length === 1) {
    return [text];
  }
  // best[i] is the best reading of the first i segments.
  const best = [{ known: 0, chars: 0, count: 0, parts: [] }];
  for (let end = 1; end <= segments.length; end += 1) {
    let choice = null;
    for (let start = 0; start < end; start += 1) {
      const part = segments.slice(start, end).join(separator);
      const found = read(part.trim(), cache);
      const known = found !== null && found.standalone;
      const before = best[start];
      const candidate = {
        known: before.known + (known ? 1 : 0),
        chars: before.chars + (known ? part.length : 0),
        count: before.count + 1,
        parts: [...before.parts, part],
      };
      if (choice === null || better(candidate, choice, splitUnknown)) {
        choice = candidate;
      }
    }
    best[end] = choice;
  }
  return best[segments.length].parts;
}

function better(a, b, splitUnknown) {
  if (a.known !== b.known) {
    return a.known > b.known;
  }
  if (a.chars !== b.chars) {
    return a.chars > b.chars;
  }
  return splitUnknown ? a.count > b.count : a.count < b.count;
}

function split(text, cache, flattened) {
  const lines = flattened ? [text] : text.split(/\r?\n/);
  const parts = [];
  for (const line of lines) {
    for (const piece of partition(line, "; ", cache, { splitUnknown: true })) {
      parts.push(...(flattened ? partition(piece, " ", cache, { splitUnknown: false }) : [piece]));
    }
  }
  return parts.map((part) => part.trim()).filter((part) => part !== "");
}

// The messages of a text, in order, each { original, explanation, key, values }: the daemon's
// own words, and the explanation or null for a message the page does not know. flattened: the
// text comes from the diagnostic report, whose newlines are spaces. unique: a message repeated
// (the status names the same failure for the last apply and the last fan cycle) is listed once.
export function explainMessage(text, { flattened = false, unique = false } = {}) {
  if (typeof text !== "string" || text.trim() === "") {
    return [];
  }
  const cache = new Map();
  let parts = split(text, cache, flattened);
  if (unique) {
    parts = [...new Set(parts)];
  }
  return parts.map((original) => {
    const found = read(original, cache);
    return {
      original,
      explanation: found?.explanation ?? null,
      key: found?.key ?? null,
      values: found?.values ?? [],
    };
  });
}

// One message as text, for places that show text only: the explanation, then the daemon's words.
export function partText(part) {
  return part.explanation ? `${part.explanation}（原文：${part.original}）` : part.original;
}

export function explainedText(text, options) {
  return explainMessage(text, options).map(partText).join("；");
}
