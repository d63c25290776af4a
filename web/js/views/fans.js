// The fans view: the three curves and their settings as an editable draft, and every fan with
// the reason for its duty. The draft survives polls until it is saved or reset.
import {
  addPoint,
  curveProblem,
  fanProblems,
  groups,
  limits,
  movePointExplained,
  removePoint,
  roomForPoint,
  settingsProblems,
} from "../curve.js";
import { explainFans, fanPlan, groupReading, modeName, sleepNote, slotName } from "../fan-why.js";
import { formatCelsius, formatDateTime, formatPercent, formatRPM, missing } from "../format.js";
import { fanTitle } from "../labels.js";
import { createCurveEditor, pointText } from "./curve-editor.js";
import { showMessage } from "./message.js";

const fieldOrder = [
  "enabled",
  "cpu_fan_ids",
  "hdd_fan_ids",
  "nvme_fan_ids",
  "min_pwm_percent",
  "emergency_temp_c",
  "poll_seconds",
  "curve",
  "hdd_curve",
  "nvme_curve",
  "hdd_slot_ids",
  "nvme_slot_ids",
];
const listKeys = new Set(["cpu_fan_ids", "hdd_fan_ids", "nvme_fan_ids", "curve", "hdd_curve", "nvme_curve", "hdd_slot_ids", "nvme_slot_ids"]);

// The saved section in a fixed shape: lists are lists, so a draft compares equal to the
// section it came from. Keys the page does not edit ride along unchanged.
function normalized(fan) {
  const source = fan ?? {};
  const shaped = {};
  for (const key of fieldOrder) {
    const value = source[key];
    shaped[key] = listKeys.has(key) ? structuredClone(value ?? []) : value;
  }
  for (const [key, value] of Object.entries(source)) {
    if (!(key in shaped) && value !== undefined) {
      shaped[key] = structuredClone(value);
    }
  }
  shaped.enabled = Boolean(shaped.enabled);
  return shaped;
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

function element(name, className, text) {
  const node = document.createElement(name);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

// What a drive slot's box says beside its name: its temperature, or why there is none.
function slotReading(slot) {
  if (slot.state === "empty") {
    return "空";
  }
  if (slot.activity === "sleeping") {
    return "休眠中";
  }
  return slot.temperature_c > 0 ? formatCelsius(slot.temperature_c) : "没有温度读数";
}

// A number field with its label and its problem text.
function numberField(id, labelText, unit, { min, max, step }) {
  const wrapper = element("div", "fan-field");
  const label = element("label", "", `${labelText}（${unit}）`);
  label.htmlFor = id;
  const input = element("input");
  input.type = "number";
  input.id = id;
  input.min = String(min);
  input.max = String(max);
  input.step = String(step);
  input.inputMode = "decimal";
  const problem = element("p", "fan-problem");
  problem.id = `${id}-problem`;
  input.setAttribute("aria-describedby", problem.id);
  wrapper.append(label, input, problem);
  return { wrapper, input, problem };
}

// A list of checkboxes whose options come from the status; checked ones the status no longer
// knows stay listed so they can be unticked.
function checkList(legendText, name) {
  const fieldset = element("fieldset", "fan-checklist");
  fieldset.append(element("legend", "", legendText));
  const list = element("div", "fan-checklist-items");
  const empty = element("p", "muted");
  fieldset.append(list, empty);
  const boxes = new Map();
  let onToggle = () => {};
  return {
    element: fieldset,
    set onToggle(callback) {
      onToggle = callback;
    },
    render(known, chosen, disabled, emptyText) {
      const knownIds = known.map((option) => option.id);
      const options = [
        ...known,
        ...chosen.filter((id) => !knownIds.includes(id)).map((id) => ({ id, text: `${id}（当前未检测到）` })),
      ];
      const ids = options.map((option) => option.id);
      if (!same([...boxes.keys()], ids)) {
        boxes.clear();
        list.replaceChildren();
        for (const option of options) {
          const label = element("label", "fan-check");
          const box = element("input");
          box.type = "checkbox";
          box.name = name;
          box.value = option.id;
          box.addEventListener("change", () => onToggle(option.id, box.checked));
          const text = element("span");
          label.append(box, text);
          list.append(label);
          boxes.set(option.id, { box, text });
        }
      }
      for (const option of options) {
        const { box, text } = boxes.get(option.id);
        box.checked = chosen.includes(option.id);
        box.disabled = disabled;
        text.textContent = option.text;
        text.classList.toggle("live", Boolean(option.live));
      }
      empty.hidden = options.length > 0;
      empty.textContent = emptyText;
    },
  };
}

// Whether control is on, the driver, the dominant group and the last cycle's outcome.
function summaryPart() {
  const box = element("div", "fan-summary");
  const list = element("dl", "fan-summary-list");
  const items = {};
  for (const [key, title] of [
    ["active", "风扇控制"],
    ["driver", "it87 驱动"],
    ["source", "主导的曲线组"],
    ["lastApply", "上次控制"],
  ]) {
    const value = element("dd");
    list.append(element("dt", "", title), value);
    items[key] = value;
  }
  items.source.classList.add("live");
  const controlError = element("p", "fan-control-error live");
  controlError.setAttribute("role", "status");
  box.append(list, controlError);
  return {
    element: box,
    render(status) {
      const control = status.fan_control ?? {};
      items.active.textContent = control.active ? "已启用" : "未启用（风扇由 BIOS/驱动控制）";
      const fans = control.fans ?? [];
      const turning = fans.filter((fan) => fan.rpm >= 1).length;
      items.driver.textContent = control.driver_detected
        ? `已检测到，${fans.length} 个通道，${turning} 个有转速`
        : "未检测到：没有可控制的风扇";
      // What the control pass makes of the curves' answer.
      const plan = fanPlan(status);
      items.source.textContent = plan.target === null ? missing : `${formatPercent(plan.target)}（${plan.why}）`;
      items.source.dataset.kind = plan.kind;
      items.lastApply.textContent = formatDateTime(control.last_apply);
      showMessage(controlError, "控制循环的错误：", control.last_error);
    },
  };
}

// The enable switch and the three numbers every curve shares. edit(key, value) changes the draft.
function settingsPart(edit) {
  const fieldset = element("fieldset", "fan-settings");
  fieldset.append(element("legend", "", "总体设置"));
  const enabledLabel = element("label", "fan-enable");
  const enabledBox = element("input");
  enabledBox.type = "checkbox";
  enabledBox.id = "fan-enabled";
  enabledLabel.append(enabledBox, element("span", "", "启用风扇控制（按下面的曲线驱动选中的风扇）"));
  enabledBox.addEventListener("change", () => edit("enabled", enabledBox.checked));
  const integer = (v) => (Number.isInteger(v) ? v : Number.NaN);
  const fields = [
    ["min_pwm_percent", numberField("fan-min-pwm", "最低占空比", "%", { min: limits.minPwmLow, max: limits.minPwmHigh, step: 1 }), integer],
    ["emergency_temp_c", numberField("fan-emergency", "紧急温度", "°C", { min: limits.emergencyLow, max: limits.emergencyHigh, step: "any" }), (v) => v],
    ["poll_seconds", numberField("fan-poll", "控制周期", "秒", { min: limits.pollLow, max: limits.pollHigh, step: 1 }), integer],
  ];
  const row = element("div", "fan-fields");
  for (const [key, field, parse] of fields) {
    // An empty or unparsable field is kept as "not a number" and reported, never guessed.
    field.input.addEventListener("input", () =>
      edit(key, field.input.value.trim() === "" ? Number.NaN : parse(field.input.valueAsNumber)),
    );
    row.append(field.wrapper);
  }
  fieldset.append(enabledLabel, row);
  return {
    element: fieldset,
    render(draft, locked) {
      enabledBox.checked = draft.enabled;
      enabledBox.disabled = locked;
      const problems = settingsProblems(draft);
      for (const [key, field] of fields) {
        if (document.activeElement !== field.input) {
          field.input.value = Number.isFinite(draft[key]) ? String(draft[key]) : "";
        }
        field.input.disabled = locked;
        field.input.setAttribute("aria-invalid", String(Boolean(problems[key])));
        field.problem.textContent = problems[key] ?? "";
      }
    },
  };
}

// One group: its live reading, its curve editor, the curve's problem, and which fans and
// drive slots belong to it. handlers: the editor's, plus toggle(key, id, on).
function curveCard(group, handlers) {
  const card = element("section", "fan-curve-card");
  card.setAttribute("aria-labelledby", `fan-curve-title-${group.id}`);
  const title = element("h3", "", `${group.name}（${group.label}）`);
  title.id = `fan-curve-title-${group.id}`;
  const live = element("p", "fan-curve-live live");
  const editor = createCurveEditor(group, handlers);
  const problem = element("p", "fan-problem");
  problem.setAttribute("role", "status");
  const fansList = checkList("跟随此曲线的风扇", `fan-${group.id}-fans`);
  fansList.onToggle = (id, on) => handlers.toggle(group.fansKey, id, on);
  card.append(title, live, editor.element, problem, fansList.element);
  let slotsList = null;
  if (group.slotsKey) {
    slotsList = checkList("温度来源（取其中最热的硬盘）", `fan-${group.id}-slots`);
    slotsList.onToggle = (id, on) => handlers.toggle(group.slotsKey, id, on);
    card.append(slotsList.element);
  }
  return {
    element: card,
    render(status, draft, selected, locked, notes) {
      const points = draft[group.curveKey];
      const reading = groupReading(status, group.id);
      const known = reading.temp !== null && reading.target > 0;
      const now = known
        ? `当前 ${pointText({ temp_c: reading.temp, pwm_percent: reading.target })}${reading.source ? `（${reading.source}）` : ""}`
        : "当前没有温度读数";
      live.textContent = reading.sleeping ? `${known ? `${now}；` : ""}${sleepNote(reading)}` : now;
      const actual = fanPlan(status).groups.find((entry) => entry.id === group.id);
      if (reading.hasFans && actual.note && actual.note !== "硬盘休眠中" && actual.percent !== null) {
        live.textContent += `；风扇实际 ${formatPercent(actual.percent)}（${actual.note}）`;
      }
      editor.render({
        points,
        minPwm: draft.min_pwm_percent,
        emergency: draft.emergency_temp_c,
        live: known ? { temp: reading.temp, target: reading.target } : null,
        selected,
        notes,
        readOnly: locked,
        canAdd: points.length < limits.maxPoints && roomForPoint(points) !== null,
      });
      // A curve is judged against the shared settings only once those are valid.
      const settingsOk = Object.keys(settingsProblems(draft)).length === 0;
      problem.textContent = settingsOk
        ? curveProblem(group.label, points, draft.min_pwm_percent, draft.emergency_temp_c) ?? ""
        : "";
      fansList.render(
        (status.fan_control?.fans ?? []).map((fan) => ({
          id: fan.id,
          text: `${fanTitle(fan)}：${fan.rpm >= 1 ? formatRPM(fan.rpm) : "无转速"}`,
          live: true,
        })),
        draft[group.fansKey],
        locked,
        "没有检测到可控制的风扇",
      );
      slotsList?.render(
        (status.storage?.slots ?? [])
          .filter((slot) => slot.kind === group.slotKind)
          .map((slot) => ({
            id: slot.id,
            text: `${slotName(slot)}（${slotReading(slot)}）`,
            live: true,
          })),
        draft[group.slotsKey],
        locked,
        "没有可选的硬盘位",
      );
    },
  };
}

// Every fan channel with its live values and the reason for its duty.
function fanTablePart() {
  const wrapper = element("div", "fan-list");
  const table = element("table", "fan-table");
  const columns = ["风扇", "转速", "占空比", "模式", "原因"];
  const headRow = element("tr");
  headRow.append(...columns.map((title) => element("th", "", title)));
  const head = element("thead");
  head.append(headRow);
  const body = element("tbody");
  table.append(head, body);
  const none = element("p", "muted");
  wrapper.append(element("h3", "", "风扇"), table, none);
  return {
    element: wrapper,
    render(status) {
      const fans = status.fan_control?.fans ?? [];
      const reasons = explainFans(status);
      body.replaceChildren(
        ...fans.map((fan) => {
          const name = element("th", "", fanTitle(fan));
          name.scope = "row";
          name.append(element("span", "fan-id muted", fan.id));
          const cells = [
            name,
            element("td", "live", fan.rpm >= 1 ? formatRPM(fan.rpm) : "0 转/分（无转速）"),
            element("td", "live", formatPercent(fan.pwm_percent)),
            element("td", "live", modeName(fan.mode)),
            element("td", "fan-why live", reasons.get(fan.id)),
          ];
          cells.forEach((cell, index) => {
            cell.dataset.label = columns[index];
          });
          const row = element("tr");
          row.append(...cells);
          return row;
        }),
      );
      table.hidden = fans.length === 0;
      none.hidden = fans.length > 0;
      none.textContent = status.fan_control?.driver_detected
        ? "it87 驱动没有报告可控制的风扇通道。"
        : "没有检测到 it87 驱动，没有可控制的风扇。";
    },
  };
}

export function createFans(section, ctx) {
  let status = null;
  let readOnly = false;
  let base = null; // the saved section the draft started from
  let draft = null;
  let saving = false;
  const selected = { cpu: null, hdd: null, nvme: null };
  // What the last edit of each curve could not keep as asked, and why.
  const notes = { cpu: [], hdd: [], nvme: [] };

  const locked = () => readOnly || saving;
  const validMinPwm = () => (Number.isInteger(draft.min_pwm_percent) ? draft.min_pwm_percent : limits.minPwmLow);

  function edit(key, value) {
    if (!locked()) {
      draft[key] = value;
      render();
    }
  }

  function editCurve(group, points, index, changeNotes = []) {
    if (!locked()) {
      draft[group.curveKey] = points;
      selected[group.id] = index;
      notes[group.id] = changeNotes;
      render();
    }
  }

  const summary = summaryPart();
  const settings = settingsPart(edit);
  const cardsElement = element("div", "fan-curves");
  const cards = groups.map((group) => {
    const card = curveCard(group, {
      // A typed value that had to change says so; a drag or a key held at a limit is plain to see.
      move: (index, target, { typed = false } = {}) => {
        const moved = movePointExplained(draft[group.curveKey], index, target, validMinPwm());
        editCurve(group, moved.points, index, typed ? moved.notes : []);
      },
      add: (temp, pwm) => {
        const points = draft[group.curveKey];
        const added = addPoint(points, temp ?? roomForPoint(points), pwm ?? undefined, validMinPwm());
        if (added) {
          editCurve(group, added.points, added.index, added.notes);
        } else {
          ctx.toast(points.length >= limits.maxPoints ? `每条曲线最多 ${limits.maxPoints} 个点` : "这里离已有的点太近，放不下新点", "info");
        }
      },
      remove: (index) => {
        const removed = removePoint(draft[group.curveKey], index);
        if (removed) {
          editCurve(group, removed, Math.min(index, removed.length - 1));
        } else {
          ctx.toast(`每条曲线至少要有 ${limits.minPoints} 个点`, "info");
        }
      },
      select: (index) => {
        if (selected[group.id] !== index) {
          selected[group.id] = index;
          render();
        }
      },
      toggle: (key, id, on) => edit(key, [...draft[key].filter((entry) => entry !== id), ...(on ? [id] : [])]),
    });
    cardsElement.append(card.element);
    return { group, card };
  });
  const fanTable = fanTablePart();

  // Saving, with the draft's problems, the conflict notice and a refusal next to the button,
  // which stays in sight.
  const actions = element("div", "fan-actions");
  const problemList = element("ul", "fan-problems");
  const conflict = element("p", "fan-conflict banner banner-warn");
  conflict.hidden = true;
  const saveError = element("p", "fan-save-error banner banner-error");
  saveError.setAttribute("role", "alert");
  saveError.hidden = true;
  const saveButton = element("button", "primary", "保存");
  saveButton.type = "button";
  const resetButton = element("button", "", "放弃修改");
  resetButton.type = "button";
  const draftState = element("p", "fan-draft-state");
  draftState.setAttribute("role", "status");
  const actionRow = element("div", "fan-action-row");
  actionRow.append(saveButton, resetButton, draftState);
  actions.append(problemList, conflict, saveError, actionRow);

  const loading = element("p", "muted", "正在读取状态…");
  const content = element("div", "fan-content");
  content.hidden = true;
  content.append(summary.element, settings.element, cardsElement, actions, fanTable.element);
  section.append(loading, content);

  function adopt(fan) {
    base = normalized(fan);
    draft = structuredClone(base);
    conflict.hidden = true;
    for (const group of groups) {
      notes[group.id] = [];
      if (selected[group.id] !== null && selected[group.id] >= draft[group.curveKey].length) {
        selected[group.id] = null;
      }
    }
  }

  const dirty = () => draft !== null && !same(draft, base);

  resetButton.addEventListener("click", () => {
    adopt(status.config?.fan);
    saveError.hidden = true;
    render();
  });

  saveButton.addEventListener("click", async () => {
    const payload = structuredClone(draft);
    saving = true;
    saveError.hidden = true;
    render();
    try {
      status = await ctx.change(() => ctx.api.saveFan(payload), "风扇设置已保存");
      adopt(status.config?.fan);
    } catch (err) {
      // The draft stays; the daemon's own words say what to change.
      showMessage(saveError, "保存被拒绝：", err.message);
    } finally {
      saving = false;
      render();
    }
  });

  function renderActions() {
    const problems = fanProblems(draft, status.storage?.slots ?? []);
    problemList.replaceChildren(...problems.map((text) => element("li", "", text)));
    problemList.hidden = problems.length === 0;
    const changed = dirty();
    // The bar stays in sight only while there is something to save.
    actions.classList.toggle("pending", changed);
    saveButton.disabled = locked() || !changed || problems.length > 0;
    resetButton.disabled = locked() || !changed;
    if (readOnly) {
      draftState.textContent = "只读：不能修改风扇设置";
    } else if (saving) {
      draftState.textContent = "正在保存…";
    } else if (!changed) {
      draftState.textContent = "与已保存的设置相同";
    } else if (problems.length > 0) {
      draftState.textContent = "有未保存的修改；先修正列出的问题再保存";
    } else {
      draftState.textContent = "有未保存的修改";
    }
  }

  function render() {
    if (!status || !draft) {
      return;
    }
    summary.render(status);
    settings.render(draft, locked());
    for (const { group, card } of cards) {
      card.render(status, draft, selected[group.id], locked(), notes[group.id]);
    }
    renderActions();
    fanTable.render(status);
  }

  // A saved section that changes under an untouched draft replaces it; under edits it only
  // raises the notice, and the edits stay.
  function follow(saved) {
    if (draft === null) {
      adopt(saved);
    } else if (!saving && !same(normalized(saved), base)) {
      if (dirty()) {
        conflict.textContent =
          "已保存的风扇设置在别处被修改了。你的修改尚未保存：保存会覆盖它，“放弃修改”则载入新的设置。";
        conflict.hidden = false;
      } else {
        adopt(saved);
      }
    }
  }

  return {
    unsaved: dirty,
    update(state, visible) {
      readOnly = state.readOnly;
      if (state.status) {
        status = state.status;
        follow(status.config?.fan);
      }
      loading.hidden = status !== null;
      content.hidden = status === null;
      if (visible) {
        render();
      }
    },
  };
}
