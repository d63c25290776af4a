// The drive bays: the front panel with its six bays and the four M.2 slots below, as the
// appliance shows them, and the details of the selected slot.
import { levelText, slotGroup, temperatureLevel } from "../alerts.js";
import { element } from "../dom.js";
import { smartFigures, smartFiguresNote } from "../drive-health.js";
import { formatBytes, formatCelsius, formatDateTime, formatPercent, isNever, missing } from "../format.js";
import {
  activityLight,
  activityText,
  hasDrive,
  healthText,
  healthTone,
  nextSlotIndex,
  panelRows,
  purposes,
  slotName,
  spokenLabel,
  stateText,
  warnings,
} from "../slots.js";
import { showMessage } from "./message.js";

// One tile of the panel. Built once per slot and updated in place, so focus survives polls.
function createTile(onSelect) {
  const button = element("button", "slot");
  button.type = "button";
  const head = element("span", "slot-head");
  const number = element("span", "slot-number");
  const led = element("span", "slot-led live");
  led.setAttribute("aria-hidden", "true");
  head.append(number, led);
  const state = element("span", "slot-state live");
  const activity = element("span", "slot-activity live");
  const model = element("span", "slot-model");
  const size = element("span", "slot-size");
  const health = element("span", "slot-health live");
  const temperature = element("span", "slot-temp live");
  button.append(head, state, activity, model, size, health, temperature);
  button.addEventListener("click", () => onSelect(button.dataset.id));

  return {
    button,
    update(slot, selected, status) {
      button.dataset.id = slot.id;
      button.dataset.kind = slot.kind;
      button.dataset.state = slot.state;
      button.setAttribute("aria-label", spokenLabel(slot));
      button.setAttribute("aria-pressed", String(selected));
      number.textContent = slot.kind === "m2" ? `M.2 ${slot.slot}` : String(slot.slot);
      const light = activityLight(slot);
      led.dataset.level = light.level;
      state.textContent = stateText(slot.state);
      const drive = hasDrive(slot);
      activity.textContent = drive ? activityText(slot.activity) : "";
      model.textContent = drive ? slot.model || "未知型号" : "";
      size.textContent = drive && slot.size_bytes > 0 ? formatBytes(slot.size_bytes) : "";
      const healthWord = healthText(slot);
      health.textContent = healthWord === "" ? "" : `健康 ${healthWord}`;
      health.dataset.tone = healthTone(healthWord);
      temperature.textContent = slot.temperature_c > 0 ? formatCelsius(slot.temperature_c) : "";
      const level = temperatureLevel(status, slotGroup(slot), slot.temperature_c);
      if (level === null) {
        delete temperature.dataset.level;
        temperature.removeAttribute("title");
      } else {
        temperature.dataset.level = level;
        temperature.title = levelText(status, slotGroup(slot), level);
      }
    },
  };
}

function smartSummary(slot) {
  const health = healthText(slot);
  if (slot.activity === "sleeping" && health !== "正常" && health !== "告警") {
    return "硬盘休眠中：例行扫描不会唤醒它读取 SMART，检查 SMART 的按键动作会。";
  }
  switch (health) {
    case "正常":
      // The verdict is the drive's own thresholds; counts short of them still deserve a look.
      return smartFigures(slot).some((figure) => figure.attention)
        ? "SMART 已读取，结论正常，但有需要关注的数值，见下方 SMART 数据。"
        : "SMART 已读取，没有报告问题。";
    case "告警":
      return "SMART 报告了问题，见下方警告。";
    case "未读取":
      return "SMART 读取失败或没有给出结论。";
    default:
      if (hasDrive(slot)) {
        return "没有读取 SMART。";
      }
      return slot.state === "unknown" ? "无法确定这个位置有没有硬盘。" : "没有硬盘，无 SMART 数据。";
  }
}

function createDetail() {
  const panel = element("section", "slot-detail");
  panel.setAttribute("aria-labelledby", "slot-detail-title");
  const title = element("h3", "slot-detail-title");
  title.id = "slot-detail-title";
  const summary = element("p", "slot-detail-summary live");
  const list = element("dl", "slot-facts");
  const warningBox = element("div", "slot-warnings");
  const warningTitle = element("h4", "", "警告");
  const warningList = element("ul", "live");
  warningBox.append(warningTitle, warningList);
  const purposeBox = element("div", "slot-purposes");
  const purposeTitle = element("h4", "", "用途与挂载");
  const purposeList = element("ul");
  purposeBox.append(purposeTitle, purposeList);
  const smartBox = element("div", "slot-smart");
  const smartTitle = element("h4", "", "SMART 数据");
  const smartNote = element("p", "muted slot-smart-note live");
  const smartList = element("dl", "slot-smart-facts live");
  smartBox.append(smartTitle, smartNote, smartList);
  panel.append(title, summary, warningBox, list, smartBox, purposeBox);

  function fact(term, value, live = false) {
    const wrap = element("div", "slot-fact");
    wrap.append(element("dt", "", term), element("dd", live ? "live" : "", value));
    return wrap;
  }

  return {
    panel,
    update(slot) {
      title.textContent = slotName(slot);
      summary.textContent = smartSummary(slot);
      const drive = hasDrive(slot);
      const activity = drive ? activityText(slot.activity) : missing;
      const utilisation = typeof slot.utilization_percent === "number" ? `，利用率 ${formatPercent(slot.utilization_percent)}` : "";
      list.replaceChildren(
        fact("状态", stateText(slot.state), true),
        fact("活动", activity + (drive ? utilisation : ""), true),
        fact("SMART 健康", healthText(slot) || missing, true),
        fact("温度", slot.temperature_c > 0 ? formatCelsius(slot.temperature_c) : missing, true),
        fact("型号", slot.model || missing),
        fact("序列号", slot.serial || missing),
        fact("容量", slot.size_bytes > 0 ? formatBytes(slot.size_bytes) : missing),
        fact("设备", slot.device || missing),
        fact("总线路径", slot.bus_link || busPathText(slot.bus_path)),
      );
      const figures = drive ? smartFigures(slot) : [];
      smartBox.hidden = figures.length === 0;
      smartNote.textContent = smartFiguresNote(slot, figures);
      smartNote.hidden = smartNote.textContent === "";
      smartList.replaceChildren(
        ...figures.map((figure) => {
          const wrap = fact(figure.term, figure.value);
          wrap.dataset.attention = String(figure.attention);
          return wrap;
        }),
      );
      const slotWarnings = warnings(slot);
      warningBox.hidden = slotWarnings.length === 0;
      warningList.replaceChildren(
        ...slotWarnings.map((text) => {
          const item = element("li");
          showMessage(item, "", text);
          return item;
        }),
      );
      const uses = purposes(slot);
      purposeList.replaceChildren(
        ...(uses.length > 0 ? uses : [drive ? "未使用（没有挂载、文件系统或阵列）" : missing]).map((text) =>
          element("li", "", text),
        ),
      );
    },
  };
}

// The confirmation of a SMART check: it reads every drive, the sleeping ones too.
function smartCheckDialog() {
  const dialog = element("dialog", "confirm-dialog smart-check-dialog");
  const form = element("form");
  form.method = "dialog";
  const heading = element("h3", "", "立即检查 SMART？");
  heading.id = "smart-check-title";
  dialog.setAttribute("aria-labelledby", heading.id);
  const cancel = element("button", "", "取消");
  cancel.type = "submit";
  cancel.value = "cancel";
  const confirm = element("button", "primary", "检查 SMART");
  confirm.type = "submit";
  confirm.value = "check";
  const actions = element("div", "dialog-actions");
  actions.append(cancel, confirm);
  form.append(
    heading,
    element(
      "p",
      "",
      "这会读取每块硬盘的 SMART 数据，包括正在休眠的硬盘：休眠的硬盘会被唤醒，机械硬盘会重新转起来，要等系统的休眠设置再次让它们休眠。",
    ),
    element("p", "", "例行扫描不会唤醒休眠的硬盘。检查需要一些时间，完成后这里显示新的结果。"),
    actions,
  );
  dialog.append(form);
  return { dialog, cancel };
}

// The administrator's "立即检查 SMART": asks first, then waits for the scan the daemon runs.
function smartCheckControl(ctx) {
  const button = element("button", "smart-check", "立即检查 SMART");
  button.type = "button";
  const { dialog, cancel } = smartCheckDialog();
  let running = false;
  button.addEventListener("click", () => {
    dialog.returnValue = "";
    dialog.showModal();
    cancel.focus();
  });
  dialog.addEventListener("close", async () => {
    if (dialog.returnValue !== "check" || running) {
      return;
    }
    running = true;
    button.disabled = true;
    button.textContent = "正在检查 SMART…";
    try {
      await ctx.change(() => ctx.api.smartCheck(), "SMART 检查完成");
    } catch {
      // The toast says why.
    } finally {
      running = false;
      button.disabled = false;
      button.textContent = "立即检查 SMART";
      button.focus();
    }
  });
  return {
    nodes: [button, dialog],
    // Only an administrator may run it; anyone else does not see it at all.
    show(administrator) {
      button.hidden = !administrator;
    },
  };
}

// Without a drive an M.2 slot's path is the prefix its namespace link would start with.
function busPathText(path) {
  if (!path) {
    return "未确定";
  }
  return path.endsWith("-") ? `${path}*（尚未找到硬盘的链接）` : path;
}

export function createBays(section, ctx) {
  const scanLine = element("p", "bays-scan muted live");
  const smartCheck = smartCheckControl(ctx);
  smartCheck.show(false);
  const scanRow = element("div", "bays-scan-row");
  scanRow.append(scanLine, ...smartCheck.nodes);
  const scanError = element("p", "banner banner-warn bays-error");
  scanError.hidden = true;
  const waiting = element("p", "muted", "正在读取状态…");

  const chassis = element("div", "chassis");
  chassis.setAttribute("role", "group");
  chassis.setAttribute("aria-label", "前面板：方向键在硬盘位之间移动，回车或空格查看详情");
  const frontRow = element("div", "chassis-row chassis-front");
  const m2Label = element("p", "chassis-caption", "M.2 插槽");
  m2Label.setAttribute("aria-hidden", "true");
  const m2Row = element("div", "chassis-row chassis-m2");
  const legend = element("p", "chassis-legend muted", "指示灯闪烁越快，硬盘读写越繁忙；琥珀色缓慢明暗表示休眠。");
  chassis.append(frontRow, m2Label, m2Row);

  const detail = createDetail();
  const layout = element("div", "bays-layout");
  layout.append(chassis, detail.panel);
  section.append(waiting, scanRow, scanError, layout, legend);

  const tiles = new Map();
  let order = [];
  let rowLengths = [0, 0];
  let selectedId = null;
  let focusIndex = 0;
  let lastSlots = [];
  let lastStatus = null;

  function select(id) {
    selectedId = id;
    focusIndex = Math.max(order.indexOf(id), 0);
    render(lastSlots);
  }

  function tileFor(id) {
    let tile = tiles.get(id);
    if (!tile) {
      tile = createTile(select);
      tiles.set(id, tile);
    }
    return tile;
  }

  chassis.addEventListener("keydown", (event) => {
    if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"].includes(event.key)) {
      return;
    }
    event.preventDefault();
    const next = nextSlotIndex(focusIndex, event.key, rowLengths);
    if (next < 0) {
      return;
    }
    focusIndex = next;
    applyTabStops();
    tiles.get(order[focusIndex])?.button.focus();
  });

  function applyTabStops() {
    order.forEach((id, index) => {
      tiles.get(id).button.tabIndex = index === focusIndex ? 0 : -1;
    });
  }

  function render(slots) {
    const rows = panelRows(slots);
    rowLengths = rows.map((row) => row.length);
    const all = rows.flat();
    order = all.map((slot) => slot.id);
    if (!order.includes(selectedId)) {
      selectedId = all.find(hasDrive)?.id ?? order[0] ?? null;
    }
    focusIndex = Math.min(focusIndex, Math.max(order.length - 1, 0));
    for (const [row, container] of [
      [rows[0], frontRow],
      [rows[1], m2Row],
    ]) {
      const buttons = row.map((slot) => {
        const tile = tileFor(slot.id);
        tile.update(slot, slot.id === selectedId, lastStatus);
        return tile.button;
      });
      // Only reorder when the set changed, so a focused tile is never detached.
      const current = [...container.children];
      if (current.length !== buttons.length || current.some((child, i) => child !== buttons[i])) {
        container.replaceChildren(...buttons);
      }
    }
    applyTabStops();
    const selected = all.find((slot) => slot.id === selectedId);
    detail.panel.hidden = !selected;
    if (selected) {
      detail.update(selected);
    }
  }

  return {
    update(state, visible) {
      const storage = state.status?.storage;
      smartCheck.show(state.administrator === true && Boolean(storage));
      waiting.hidden = state.status !== null;
      layout.hidden = !storage;
      legend.hidden = !storage;
      if (!storage || !visible) {
        return;
      }
      lastSlots = storage.slots ?? [];
      lastStatus = state.status;
      scanLine.textContent = isNever(storage.updated_at)
        ? "硬盘位尚未完成首次扫描"
        : `上次扫描：${formatDateTime(storage.updated_at)}（每分钟扫描一次，读写活动每 2 秒更新）`;
      showMessage(scanError, "扫描问题：", storage.last_error);
      render(lastSlots);
    },
  };
}
