// Power limits: the form for power control, PL1, PL2 and the re-apply interval, the limits in
// force, and applying or restoring the original settings.
import { el } from "../dom.js";
import { formatDateTime, formatWatts, missing } from "../format.js";
import {
  REAPPLY_MAX_SECONDS,
  REAPPLY_MIN_SECONDS,
  checkDraft,
  draftChanged,
  draftFromConfig,
  globalChanged,
  globalFromDraft,
  powerLimits,
  packagePowerText,
  powerPresets,
} from "../power-model.js";
import { showMessage } from "./message.js";

function watts(value) {
  return value > 0 ? formatWatts(value, 0) : missing;
}

// A labelled number field with its hint and its problem, both read out with the field.
function numberField(id, label, unit) {
  const input = el("input", { type: "number", id, name: id, step: 1, inputMode: "numeric", required: true });
  const hint = el("p", { className: "hint", id: `${id}-hint` });
  const problem = el("p", { className: "problem", id: `${id}-problem`, hidden: true });
  input.setAttribute("aria-describedby", `${id}-hint ${id}-problem`);
  const row = el(
    "div",
    { className: "power-field" },
    el("label", { htmlFor: id, text: label }),
    el("div", { className: "input-unit" }, input, el("span", { text: unit })),
    hint,
    problem,
  );
  return {
    row,
    input,
    hint,
    showProblem(text) {
      problem.textContent = text ?? "";
      problem.hidden = !text;
      input.setAttribute("aria-invalid", text ? "true" : "false");
    },
  };
}

function explanation() {
  return el(
    "div",
    { className: "power-explain" },
    el("p", {
      text:
        "PL1（长期功耗限制）是处理器可以一直保持的功率上限，决定持续负载下的性能、发热和耗电。" +
        "PL2（短时功耗限制）是处理器在短时间内允许冲高的功率上限，用来应付突发负载，过后回落到 PL1。",
    }),
    el("p", {
      text: "PL2 不能低于 PL1。数值越高，性能越好，但温度、风扇噪音和耗电也越高；数值越低越安静省电。",
    }),
  );
}

function restoreDialog() {
  const confirm = el("button", { type: "submit", value: "restore", className: "danger", text: "恢复原始设置" });
  const cancel = el("button", { type: "submit", value: "cancel", text: "取消" });
  const dialog = el(
    "dialog",
    { className: "confirm-dialog" },
    el(
      "form",
      { method: "dialog" },
      el("h3", { id: "restore-title", text: "恢复原始设置？" }),
      el("p", {
        text: "这会关闭功耗控制、风扇控制和面板按键功能，并把处理器功耗限制和风扇恢复为 zel-module 第一次修改之前的原始值。",
      }),
      el("p", { text: "其余设置（功耗数值、风扇曲线、按键动作）保留在配置中，以后重新开启即可再次使用。" }),
      el("div", { className: "dialog-actions" }, cancel, confirm),
    ),
  );
  dialog.setAttribute("aria-labelledby", "restore-title");
  return { dialog, cancel };
}

export function createPower(section, ctx) {
  const loading = el("p", { className: "muted", text: "正在读取状态…" });
  const unsupported = el("p", { className: "banner banner-warn", hidden: true, text: "无法识别这台设备的处理器，不能设置功耗限制。" });

  // The form.
  const enabled = el("input", { type: "checkbox", id: "power-enabled", name: "power-enabled" });
  const enabledRow = el(
    "div",
    { className: "power-switch" },
    el("label", { htmlFor: "power-enabled" }, enabled, el("span", { text: "启用功耗控制" })),
    el("p", { className: "hint", text: "关闭后，zel-module 把处理器的功耗限制恢复为原来的数值。" }),
  );
  const presetBox = el("div", { className: "presets", role: "group" });
  presetBox.setAttribute("aria-labelledby", "power-presets-title");
  const pl1 = numberField("power-pl1", "长期功耗 PL1", "W");
  const pl2 = numberField("power-pl2", "短时功耗 PL2", "W");
  const reapply = numberField("power-reapply", "重新应用间隔", "秒");
  reapply.input.min = REAPPLY_MIN_SECONDS;
  reapply.input.max = REAPPLY_MAX_SECONDS;
  reapply.hint.textContent = `每隔这段时间重新写入一次设置，以防被系统或固件改回（${REAPPLY_MIN_SECONDS}–${REAPPLY_MAX_SECONDS} 秒）。`;
  const save = el("button", { type: "submit", className: "primary", text: "保存" });
  const reset = el("button", { type: "button", text: "放弃修改" });
  const refused = el("p", { className: "problem refused", role: "alert", hidden: true });
  const changedUnderneath = el("div", { className: "banner banner-info changed", hidden: true });
  const changedText = el("span");
  const reload = el("button", { type: "button", text: "放弃修改" });
  changedUnderneath.append(changedText, reload);
  const form = el(
    "form",
    { className: "power-form card", noValidate: true },
    el("h3", { text: "功耗设置" }),
    explanation(),
    enabledRow,
    el("h4", { id: "power-presets-title", text: "预设" }),
    presetBox,
    el("div", { className: "power-fields" }, pl1.row, pl2.row, reapply.row),
    changedUnderneath,
    refused,
    el("div", { className: "actions" }, save, reset),
  );

  // What is in force.
  const packageRows = el("tbody");
  const packages = el(
    "table",
    { className: "packages live" },
    el("caption", { text: "系统实际生效的功耗限制与硬件上限" }),
    el(
      "thead",
      {},
      el(
        "tr",
        {},
        ...["区域", "PL1", "PL1 上限", "PL2", "PL2 上限", "当前功耗"].map((text) => el("th", { scope: "col", text })),
      ),
    ),
    packageRows,
  );
  const lastApply = el("p", { className: "live" });
  const current = el("div", { className: "card power-current" }, el("h3", { text: "当前状态" }), packages, lastApply);

  // Apply and restore.
  const apply = el("button", { type: "button", text: "重新应用已保存的配置" });
  const restore = el("button", { type: "button", className: "danger", text: "恢复原始设置…" });
  const { dialog, cancel } = restoreDialog();
  const operations = el(
    "div",
    { className: "card power-operations" },
    el("h3", { text: "应用与恢复" }),
    el("p", { text: "重新应用：把已保存的功耗、风扇和按键配置再写入一次硬件。" }),
    el("p", { text: "恢复原始设置：关闭 zel-module 的各项控制，把功耗限制和风扇恢复为原始值。" }),
    el("div", { className: "actions" }, apply, restore),
  );

  const body = el("div", { className: "power-layout" }, form, el("div", { className: "power-side" }, current, operations));
  section.append(loading, unsupported, body, dialog);

  let status = null;
  let base = null; // the saved configuration the draft started from
  let draft = null;
  let busy = false;
  let shownProblems = false; // problems show once the user has typed or tried to save

  function readForm() {
    return { enabled: enabled.checked, pl1: pl1.input.value, pl2: pl2.input.value, reapply: reapply.input.value };
  }

  // Only what differs is written, so that the caret of a field being typed in stays put.
  function writeForm() {
    enabled.checked = draft.enabled;
    for (const [field, value] of [[pl1, draft.pl1], [pl2, draft.pl2], [reapply, draft.reapply]]) {
      if (field.input.value !== value) {
        field.input.value = value;
      }
    }
  }

  function startDraft(config) {
    base = config;
    draft = draftFromConfig(config);
    shownProblems = false;
    refused.hidden = true;
    writeForm();
  }

  function problems() {
    return checkDraft(draft, powerLimits(status));
  }

  function renderProblems() {
    const found = shownProblems ? problems() : {};
    pl1.showProblem(found.pl1);
    pl2.showProblem(found.pl2);
    reapply.showProblem(found.reapply);
  }

  function renderLimits() {
    const limits = powerLimits(status);
    pl1.input.min = limits.minPL1;
    pl1.input.max = limits.maxPL1;
    pl2.input.min = Math.max(limits.minPL1, Number(draft?.pl1) || 0);
    pl2.input.max = limits.maxPL2;
    // The hardware is named only where it allows less than the processor's profile.
    const why = (max, profileMax, range) =>
      max < profileMax ? `（${limits.processor} 允许 ${range}，硬件上限 ${max} W）` : "";
    pl1.hint.textContent = `允许 ${limits.minPL1}–${limits.maxPL1} W${why(limits.maxPL1, limits.profileMaxPL1, `${limits.minPL1}–${limits.profileMaxPL1} W`)}。`;
    pl2.hint.textContent = `允许从 PL1 到 ${limits.maxPL2} W${why(limits.maxPL2, limits.profileMaxPL2, `最高 ${limits.profileMaxPL2} W`)}。`;
  }

  // The preset buttons are made once per set of presets, so that focus stays on them.
  let presetButtons = [];
  let presetSignature = "";
  function renderPresets() {
    const presets = powerPresets(status);
    const signature = JSON.stringify(presets);
    if (signature !== presetSignature) {
      presetSignature = signature;
      presetButtons = presets.map((preset) => {
        const button = el(
          "button",
          { type: "button", className: "preset" },
          el("span", { className: "preset-name", text: preset.name }),
          el("span", { className: "preset-values", text: `PL1 ${preset.pl1} W` }),
          el("span", { className: "preset-values", text: `PL2 ${preset.pl2} W` }),
          ...(preset.fits ? [] : [el("span", { className: "preset-note", text: "超出本机硬件上限" })]),
        );
        button.addEventListener("click", () => {
          draft = { ...draft, pl1: String(preset.pl1), pl2: String(preset.pl2) };
          writeForm();
          changed();
        });
        return { preset, button };
      });
      presetBox.replaceChildren(...presetButtons.map((entry) => entry.button));
    }
    const current = globalFromDraft(draft);
    for (const { preset, button } of presetButtons) {
      const chosen = current.pl1_w === preset.pl1 && current.pl2_w === preset.pl2;
      button.setAttribute("aria-pressed", chosen ? "true" : "false");
      button.disabled = !preset.fits || ctx.readOnly() || busy || !status.supported;
    }
  }

  function renderControls() {
    const locked = ctx.readOnly() || busy || !status?.supported;
    for (const control of [enabled, pl1.input, pl2.input, reapply.input, apply, restore]) {
      control.disabled = locked;
    }
    const dirty = draft !== null && draftChanged(draft, status.config);
    // As on the fans page: a draft the daemon would refuse cannot be sent.
    save.disabled = locked || !dirty || Object.keys(problems()).length > 0;
    reset.disabled = locked || !dirty;
    reload.disabled = ctx.readOnly() || busy;
  }

  function renderChangedUnderneath() {
    const saved = status.config;
    const dirty = draftChanged(draft, base);
    changedUnderneath.hidden = !(dirty && globalChanged(base, saved));
    changedText.textContent = `已保存的功耗设置已在别处被更改（现在为：功耗控制${saved.enabled ? "开启" : "关闭"}，PL1 ${saved.pl1_w} W，PL2 ${saved.pl2_w} W，间隔 ${saved.reapply_seconds} 秒）。`;
  }

  function renderCurrent() {
    const list = status.packages ?? [];
    packageRows.replaceChildren(
      ...(list.length === 0
        ? [el("tr", {}, el("td", { colSpan: 6, text: "未找到处理器的功耗控制区域" }))]
        : list.map((pkg) =>
            el(
              "tr",
              {},
              el("th", { scope: "row", text: pkg.name }),
              el("td", { text: pkg.has_pl1 ? watts(pkg.pl1_w) : "无" }),
              el("td", { text: pkg.has_pl1 ? watts(pkg.pl1_max_w) : "无" }),
              el("td", { text: pkg.has_pl2 ? watts(pkg.pl2_w) : "无" }),
              el("td", { text: pkg.has_pl2 ? watts(pkg.pl2_max_w) : "无" }),
              el("td", { text: packagePowerText([pkg]) }),
            ),
          )),
    );
    lastApply.textContent = `上次成功应用：${formatDateTime(status.last_apply)}`;
  }

  function render() {
    renderLimits();
    renderPresets();
    renderProblems();
    renderChangedUnderneath();
    renderControls();
  }

  function changed() {
    draft = readForm();
    shownProblems = true;
    refused.hidden = true;
    render();
  }

  async function run(action, doneMessage) {
    busy = true;
    renderControls();
    try {
      return await ctx.change(action, doneMessage);
    } finally {
      busy = false;
      if (status) {
        render();
      }
    }
  }

  form.addEventListener("input", changed);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    draft = readForm();
    shownProblems = true;
    const found = problems();
    if (Object.keys(found).length > 0) {
      render();
      form.querySelector("[aria-invalid='true']")?.focus();
      return;
    }
    try {
      const answer = await run(() => ctx.api.saveGlobal(globalFromDraft(draft)), "功耗设置已保存并应用");
      startDraft(answer.config);
    } catch (err) {
      // The draft stays for the user to correct; the daemon's own words say what was wrong.
      showMessage(refused, "未保存：", err.message);
    }
    render();
  });
  reset.addEventListener("click", () => {
    startDraft(status.config);
    render();
  });
  reload.addEventListener("click", () => {
    startDraft(status.config);
    render();
  });
  apply.addEventListener("click", () => {
    run(() => ctx.api.apply(), "已重新应用配置").catch(() => {});
  });
  restore.addEventListener("click", () => {
    dialog.returnValue = "";
    dialog.showModal();
    cancel.focus();
  });
  dialog.addEventListener("close", () => {
    if (dialog.returnValue === "restore") {
      run(() => ctx.api.restore(), "已恢复原始设置").catch(() => {});
    }
  });

  return {
    unsaved: () => draft !== null && status !== null && draftChanged(draft, status.config),
    update(state) {
      loading.hidden = state.status !== null;
      body.hidden = state.status === null;
      if (!state.status) {
        return;
      }
      status = state.status;
      unsupported.hidden = status.supported;
      // The draft follows the saved configuration until the user changes something, and again
      // once the saved configuration says what the draft says.
      if (draft === null || !draftChanged(draft, base) || !draftChanged(draft, status.config)) {
        startDraft(status.config);
      }
      renderCurrent();
      render();
    },
  };
}
