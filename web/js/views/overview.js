// The overview: one card per subsystem with its live values, and the charts of the last minutes.
import { createHistoryCharts } from "../charts.js";
import { addField, el } from "../dom.js";
import {
  formatCelsius,
  formatDateTime,
  formatPercent,
  formatRPM,
  formatSeconds,
  formatWatts,
  missing,
} from "../format.js";
import { levelText, slotGroup, temperatureLevel } from "../alerts.js";
import { fanPlan } from "../fan-why.js";
import { History, historyRange, historyRanges } from "../history.js";
import { cpuSourceText, fanChip, fanGroupText, fanName, sensorText } from "../labels.js";
import { packagePowerText } from "../power-model.js";
import { hasDrive, healthText, healthTone, slotName, stateText } from "../slots.js";
import { showMessage } from "./message.js";

// A reading coloured by its group's thresholds, with the reason in words for its title.
function showLevel(node, status, groupId, celsius) {
  const level = temperatureLevel(status, groupId, celsius);
  if (level === null) {
    delete node.dataset.level;
    node.removeAttribute("title");
    return;
  }
  node.dataset.level = level;
  node.title = levelText(status, groupId, level);
}

// A card: its title, a list of fields, any further content, and a link to the view with more.
function card(title, { link = null, content = [] } = {}) {
  const body = el("dl", { className: "fields" });
  const node = el("article", { className: "card" }, el("h3", { text: title }), body, ...content);
  if (link) {
    node.append(el("a", { className: "more", href: link.href, text: link.text }));
  }
  return { node, body };
}

function onOff(value) {
  return value ? "已开启" : "已关闭";
}

function watts(value) {
  return formatWatts(value, 0);
}

// "6 W（最高 10 W）": a configured limit against the highest one that can be set.
function limitAgainstMax(value, max) {
  return max > 0 ? `${watts(value)}（最高 ${watts(max)}）` : watts(value);
}

// The sensor that shows value, named for what it is.
function sensorOf(status, value) {
  const sensor = (status.temperatures ?? []).find((t) => t.celsius === value);
  return sensor ? sensorText(sensor.label) : "";
}

function processorCard() {
  const { node, body } = card("处理器");
  const fields = {
    model: addField(body, "型号"),
    profile: addField(body, "配置档案"),
    temperature: addField(body, "温度", { live: true }),
    source: addField(body, "温度来源", { live: true }),
    fanTemperature: addField(body, "风扇曲线所用温度", { live: true }),
  };
  return {
    node,
    update(status) {
      fields.model.textContent = status.cpu_model || "无法读取";
      fields.profile.textContent = status.supported ? status.profile.display : "不支持的处理器";
      const cpu = status.cpu_temperature ?? {};
      fields.temperature.textContent = cpu.available ? formatCelsius(cpu.display_c, 1) : missing;
      showLevel(fields.temperature, status, "cpu", cpu.available ? cpu.display_c : null);
      const shown = cpu.available ? sensorOf(status, cpu.display_c) : "";
      fields.source.textContent = `${cpuSourceText(cpu.available ? cpu.display_source : "")}${shown ? `（${shown}）` : ""}`;
      // The curve and the emergency rule take the hottest of all sensors, package included.
      const used = status.fan_control?.cpu_temperature_c;
      fields.fanTemperature.textContent = used
        ? `${formatCelsius(used, 1)}（所有传感器中最高：${sensorOf(status, used) || "未知传感器"}）`
        : missing;
      showLevel(fields.fanTemperature, status, "cpu", used);
    },
  };
}

function powerCard() {
  const { node, body } = card("功耗限制", { link: { href: "#power", text: "调整功耗限制" } });
  const fields = {
    enabled: addField(body, "功耗控制"),
    pl1: addField(body, "长期功耗 PL1"),
    pl2: addField(body, "短时功耗 PL2"),
    kernel: addField(body, "系统实际生效值", { live: true }),
    draw: addField(body, "当前功耗", { live: true }),
    lastApply: addField(body, "上次应用", { live: true }),
  };
  return {
    node,
    update(status) {
      const config = status.config ?? {};
      fields.enabled.textContent = onOff(config.enabled);
      // Without a profile the configuration could not be read: its zeros mean nothing.
      fields.pl1.textContent = status.supported ? limitAgainstMax(config.pl1_w, status.effective_max_pl1_w) : missing;
      fields.pl2.textContent = status.supported ? limitAgainstMax(config.pl2_w, status.effective_max_pl2_w) : missing;
      const packages = status.packages ?? [];
      fields.draw.textContent = packagePowerText(packages);
      fields.kernel.replaceChildren(
        ...(packages.length === 0
          ? [el("span", { text: "未找到功耗控制区域" })]
          : packages.map((pkg) =>
              el("span", {
                className: "line",
                // Each limit is kept on one line ("PL2 15 W", never "PL2 15 / W").
                text: `${pkg.name}：${[
                  `PL1 ${pkg.has_pl1 ? watts(pkg.pl1_w ?? 0) : "无"}`,
                  `PL2 ${pkg.has_pl2 ? watts(pkg.pl2_w ?? 0) : "无"}`,
                ]
                  .map((part) => part.replaceAll(" ", "\u00a0"))
                  .join(" · ")}`,
              }),
            )),
      );
      fields.lastApply.textContent = formatDateTime(status.last_apply);
    },
  };
}

function fanCard() {
  const table = el("table", { className: "ov-fan-table live" });
  const caption = el("caption", { className: "visually-hidden", text: "各风扇的转速与占空比" });
  const head = el(
    "thead",
    {},
    el("tr", {}, ...["风扇", "转速", "占空比", "分组"].map((text) => el("th", { scope: "col", text }))),
  );
  const rows = el("tbody");
  table.append(caption, head, rows);
  const none = el("p", { className: "muted", text: "没有检测到风扇通道" });
  const { node, body } = card("风扇", { link: { href: "#fans", text: "查看风扇控制" }, content: [none, table] });
  const fields = {
    active: addField(body, "风扇控制"),
    target: addField(body, "目标占空比", { live: true }),
    groups: addField(body, "各分组目标", { live: true }),
  };
  return {
    node,
    update(status) {
      const fan = status.fan_control ?? {};
      fields.active.textContent = fan.driver_detected ? onOff(fan.active) : "未检测到风扇驱动";
      // Not the status's curve targets: what the control pass makes of them, and why.
      const plan = fanPlan(status);
      fields.target.textContent = plan.target === null ? missing : `${formatPercent(plan.target)}（${plan.why}）`;
      fields.target.dataset.kind = plan.kind;
      fields.groups.textContent = plan.groups
        .map((group) => `${group.name} ${formatPercent(group.percent)}${group.note ? `（${group.note}）` : ""}`)
        .join(" · ");
      const fans = fan.fans ?? [];
      none.hidden = fans.length > 0;
      table.hidden = fans.length === 0;
      rows.replaceChildren(
        ...fans.map((entry) =>
          el(
            "tr",
            {},
            el("th", { scope: "row" }, fanName(entry.channel), el("span", { className: "ov-fan-chip", text: fanChip(entry) })),
            el("td", { text: entry.rpm > 0 ? formatRPM(entry.rpm) : "停转" }),
            el("td", { text: formatPercent(entry.pwm_percent) }),
            el("td", {
              text: entry.selected ? (entry.control_sources ?? []).map(fanGroupText).join("、") : "不受控制",
            }),
          ),
        ),
      );
    },
  };
}

function slotTemperature(status, slot) {
  const node = el("span", { className: "ov-slot-temp", text: slot.temperature_c ? formatCelsius(slot.temperature_c) : "" });
  showLevel(node, status, slotGroup(slot), slot.temperature_c);
  return node;
}

// A drive whose health is anything but 正常 says so on its row. A sleeping disk's SMART health
// is not read, which is no fault: it says that it sleeps.
function slotHealth(slot) {
  const health = healthText(slot);
  if (!hasDrive(slot) || health === "" || health === "正常") {
    return [];
  }
  if (slot.activity === "sleeping" && health !== "告警") {
    return [el("span", { className: "ov-slot-health health-unknown", text: "休眠中" })];
  }
  return [el("span", { className: `ov-slot-health health-${healthTone(health)}`, text: `健康：${health}` })];
}

function baysCard() {
  const list = el("ol", { className: "ov-slots live" });
  const note = el("p", { className: "muted" });
  const { node } = card("硬盘位", { link: { href: "#bays", text: "查看硬盘位详情" }, content: [note, list] });
  return {
    node,
    update(status) {
      const storage = status.storage ?? {};
      const slots = storage.slots ?? [];
      if (storage.last_error) {
        showMessage(note, "", storage.last_error);
      } else {
        note.textContent = slots.length === 0 ? "没有硬盘位信息" : "";
        note.hidden = slots.length > 0;
      }
      list.replaceChildren(
        ...slots.map((slot) =>
          el(
            "li",
            { className: `ov-slot ov-slot-${slot.state}` },
            el("span", { className: "ov-slot-name", text: slotName(slot) }),
            el("span", { className: "ov-slot-state", text: stateText(slot.state) }),
            slotTemperature(status, slot),
            ...slotHealth(slot),
          ),
        ),
      );
    },
  };
}

function buttonText(button) {
  if (!button.pressed) {
    return "未按下";
  }
  return button.held_ms ? `按下中，已按住 ${formatSeconds(button.held_ms / 1000)}` : "按下中";
}

function buttonsCard() {
  const list = el("ul", { className: "button-list live" });
  const lastEvent = el("p", { className: "muted live" });
  const { node, body } = card("面板按键", {
    link: { href: "#buttons", text: "设置按键动作" },
    content: [list, lastEvent],
  });
  const fields = {
    enabled: addField(body, "按键功能"),
  };
  return {
    node,
    update(status) {
      const gpio = status.gpio ?? {};
      fields.enabled.textContent = gpio.enabled
        ? gpio.available
          ? "已开启"
          : "已开启，但无法读取按键"
        : "已关闭";
      list.replaceChildren(
        ...(gpio.buttons ?? []).map((button) =>
          el(
            "li",
            { className: button.pressed ? "pressed" : "" },
            el("span", { text: button.name }),
            el("span", { className: "button-state", text: buttonText(button) }),
          ),
        ),
      );
      lastEvent.textContent = gpio.last_event ? `最近事件：${gpio.last_event}` : "";
      lastEvent.hidden = !gpio.last_event;
    },
  };
}

// The daemon's minute means are fetched again at most once a minute while a long span is shown.
const HISTORY_REFETCH_MS = 60 * 1000;
// After a silence this long (the page hidden, the daemon away) the daemon's history fills it.
const HISTORY_SILENCE_MS = 30 * 1000;

// The span picker: one pressed button of three.
function rangePicker(onChoose) {
  const buttons = historyRanges.map((range) => {
    const button = el("button", { type: "button", className: "history-range", text: range.text });
    button.addEventListener("click", () => onChoose(range.key));
    return { range, button };
  });
  const group = el("div", { className: "history-ranges", role: "group" }, ...buttons.map((entry) => entry.button));
  group.setAttribute("aria-label", "时间范围");
  return {
    group,
    show(key) {
      for (const { range, button } of buttons) {
        button.setAttribute("aria-pressed", String(range.key === key));
      }
    },
  };
}

export function createOverview(section, ctx) {
  const loading = el("p", { className: "muted", text: "正在读取状态…" });
  const cards = [processorCard(), powerCard(), fanCard(), baysCard(), buttonsCard()];
  const grid = el("div", { className: "overview-grid" }, ...cards.map((entry) => entry.node));
  const chartsBox = el("div", { className: "history-charts" });
  const heading = el("h3", { id: "history-title" });
  const picker = rangePicker(choose);
  const historyNote = el("p", { className: "muted history-note", hidden: true });
  const historyPart = el(
    "section",
    { className: "history" },
    el("div", { className: "history-head" }, heading, picker.group),
    historyNote,
    chartsBox,
  );
  historyPart.setAttribute("aria-labelledby", "history-title");
  section.append(loading, grid, historyPart);

  const history = new History();
  const charts = createHistoryCharts(chartsBox);
  let lastStatus = null;
  let rangeKey = historyRanges[0].key;
  let seen = false;
  let fetchedAt = -Infinity;
  let fetching = false;
  let lastLiveTime = 0;

  function draw() {
    heading.textContent = `最近 ${historyRange(rangeKey).text}`;
    picker.show(rangeKey);
    charts.draw(history.series(rangeKey));
  }

  // What the daemon kept, so that the charts do not start empty after a reload.
  function fetchHistory() {
    if (fetching) {
      return;
    }
    fetching = true;
    fetchedAt = Date.now();
    ctx.api
      .history()
      .then(
        (answer) => {
          history.load(answer, Date.now());
          historyNote.hidden = true;
        },
        (err) => {
          historyNote.textContent = `无法读取服务保存的历史数据，只显示打开页面以来的数值（${err.message}）`;
          historyNote.hidden = false;
        },
      )
      .finally(() => {
        fetching = false;
        if (seen) {
          draw();
        }
      });
  }

  function choose(key) {
    rangeKey = key;
    if (historyRange(key).tables.includes("minutes")) {
      fetchHistory();
    }
    draw();
  }

  fetchHistory();

  return {
    // Samples are kept whichever view is shown; the work of drawing only when seen.
    update(state, visible) {
      if (state.status && !state.stale) {
        if (state.time - lastLiveTime > HISTORY_SILENCE_MS && lastLiveTime > 0) {
          fetchHistory();
        }
        if (history.add(state.status, state.time)) {
          lastLiveTime = state.time;
        }
      }
      loading.hidden = state.status !== null;
      grid.hidden = state.status === null;
      historyPart.hidden = state.status === null;
      seen = visible;
      if (!visible || !state.status) {
        return;
      }
      // The minute means grow by one a minute; the live samples cover only the last minutes.
      if (rangeKey !== "10m" && Date.now() - fetchedAt > HISTORY_REFETCH_MS) {
        fetchHistory();
      }
      if (state.status !== lastStatus) {
        lastStatus = state.status;
        for (const entry of cards) {
          entry.update(state.status);
        }
      }
      draw();
    },
    shown() {
      seen = true;
      draw();
    },
  };
}
