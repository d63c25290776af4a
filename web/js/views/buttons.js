// The panel buttons: their live state with the hold progress toward 3, 9 and 15 seconds, and
// the editor for what each hold does and for the administrators' scripts.
import { element, uniqueId } from "../dom.js";
import { explainMessage } from "../explain.js";
import { formatSeconds } from "../format.js";
import {
  actionChoices,
  actionDisplay,
  actionFromChoice,
  addScript,
  buttonNames,
  choiceValue,
  draftFromConfig,
  gpioFromDraft,
  gpioProblems,
  holdProgress,
  holdStages,
  isDirty,
  limits,
  removeScript,
} from "../gpio-model.js";
import { scriptTestState, testRefusalText, testResultText } from "../script-test.js";
import { showMessage } from "./message.js";

// The page's own checks use the daemon's English so that its explanations apply; only the
// Chinese is shown for them. The daemon's own refusal keeps its words.
function ownCheckText(message) {
  return explainMessage(message)
    .map((part) => part.explanation ?? part.original)
    .join("；");
}

function pollingText(gpio) {
  if (gpio.enabled) {
    return gpio.available ? "按键检测：运行中" : "按键检测：已启用，但无法读取端口";
  }
  return gpio.available ? "按键检测：未启用（端口可用）" : "按键检测：未启用，找不到端口设备";
}

// One button's live card. Between polls a held button's time runs on locally, so the bar moves
// smoothly; the next poll corrects it.
function createButtonCard(id) {
  const card = element("article", "gpio-card");
  const title = element("h4", "gpio-card-title");
  const port = element("span", "gpio-card-port muted");
  const stateText = element("p", "gpio-card-state live");
  const bar = element("div", "hold-bar");
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "15");
  const fill = element("div", "hold-fill live");
  bar.append(fill);
  const scale = element("div", "hold-scale");
  scale.setAttribute("aria-hidden", "true");
  const marks = holdStages.map((stage) => {
    const mark = element("span", `hold-mark hold-mark-${stage.seconds}`);
    const label = element("span", `hold-label hold-label-${stage.seconds}`, `${stage.seconds} 秒`);
    bar.append(mark);
    scale.append(label);
    return { stage, mark, label };
  });
  const held = element("p", "gpio-card-held live");
  const lastAction = element("p", "gpio-card-action live");
  const head = element("div", "gpio-card-head");
  head.append(title, port, stateText);
  card.append(head, bar, scale, held, lastAction);
  card.dataset.button = id;

  let base = null;
  let timer = null;

  function draw(heldMs) {
    const progress = holdProgress(heldMs);
    fill.style.width = `${(progress.fraction * 100).toFixed(1)}%`;
    const seconds = heldMs / 1000;
    bar.setAttribute("aria-valuenow", seconds.toFixed(1));
    for (const { stage, mark, label } of marks) {
      const reached = heldMs >= stage.seconds * 1000;
      mark.classList.toggle("reached", reached);
      label.classList.toggle("reached", reached);
    }
    if (!base?.pressed) {
      held.textContent = "未按住";
      bar.setAttribute("aria-valuetext", "未按住");
      return;
    }
    const parts = [`已按住 ${formatSeconds(seconds)}`];
    parts.push(progress.reached ? `已达 ${progress.reached.text}` : "未到 3 秒，松开不会触发动作");
    if (progress.next) {
      parts.push(`下一档 ${progress.next.text}`);
    }
    held.textContent = parts.join(" · ");
    bar.setAttribute("aria-valuetext", held.textContent);
  }

  function stopTimer() {
    clearInterval(timer);
    timer = null;
  }

  return {
    card,
    update(button, scripts, time, visible) {
      base = { pressed: button.pressed === true, heldMs: button.held_ms ?? 0, time };
      const name = button.name || buttonNames[id] || id;
      title.textContent = name;
      bar.setAttribute("aria-label", `${name}按住时长`);
      port.textContent = button.port ? `端口 ${button.port} 位 ${button.bit}` : "";
      stateText.textContent = base.pressed ? "按下" : "松开";
      stateText.dataset.pressed = String(base.pressed);
      lastAction.textContent = `上次动作：${button.last_action ? actionDisplay(button.last_action, scripts) : "无记录"}`;
      draw(base.pressed ? base.heldMs : 0);
      if (base.pressed && visible) {
        if (timer === null) {
          timer = setInterval(() => draw(base.heldMs + Date.now() - base.time), 250);
        }
      } else {
        stopTimer();
      }
    },
    stop: stopTimer,
  };
}

function createLivePanel() {
  const root = element("section", "gpio-live");
  const heading = element("h3", "", "按键状态");
  heading.id = uniqueId("gpio-live-title");
  root.setAttribute("aria-labelledby", heading.id);
  const polling = element("p", "gpio-polling live");
  const lastEvent = element("p", "gpio-last-event live");
  const lastError = element("p", "banner banner-warn gpio-last-error");
  lastError.hidden = true;
  const cards = element("div", "gpio-cards");
  const explain = element(
    "p",
    "muted gpio-explain",
    "按住 3、9、15 秒时，蜂鸣器和指示灯会确认所到的档位；松开后执行所达到的最长档位的动作。短按（不足 3 秒）不触发任何动作。页面每 2 秒刷新一次状态。",
  );
  root.append(heading, polling, lastEvent, lastError, cards, explain);
  const byId = new Map();

  return {
    root,
    update(gpio, scripts, time, visible) {
      polling.textContent = pollingText(gpio);
      polling.dataset.ok = String(gpio.enabled && gpio.available);
      lastEvent.textContent = `最近事件：${gpio.last_event || "无"}`;
      showMessage(lastError, "按键错误：", gpio.last_error);
      const buttons = gpio.buttons ?? [];
      const order = buttons.map((button) => button.id);
      for (const [id, card] of byId) {
        if (!order.includes(id)) {
          card.stop();
          byId.delete(id);
        }
      }
      cards.replaceChildren(
        ...buttons.map((button) => {
          if (!byId.has(button.id)) {
            byId.set(button.id, createButtonCard(button.id));
          }
          const card = byId.get(button.id);
          card.update(button, scripts, time, visible);
          return card.card;
        }),
      );
    },
    hide() {
      for (const card of byId.values()) {
        card.stop();
      }
    },
  };
}

const sandboxText = [
  "长按动作可以运行管理员脚本：由 /bin/bash 以 root 身份运行，工作目录为 /，脚本内容从标准输入读入；每次最多运行 30 秒，超时即被终止，输出的前 64 KiB 写入服务日志。脚本一个接一个地运行。",
  "脚本运行在服务的沙箱里：文件系统只读，只有 /etc/zel-module、/var/lib/zel-module、/var/log/zel-module、/run/zel-module、/sys/devices 和私有的 /tmp 可以写入；/home 和 /root 不可见；sudo 等 setuid 程序不能提权；设备只能使用端口设备、蜂鸣器输入设备和硬盘（只读）；可以访问网络。需要更多权限时，可以用 systemctl start 启动你自己的 systemd 服务。",
  "环境变量：ZEL_GPIO_BUTTON_ID（按键）、ZEL_GPIO_STAGE（档位，如“长按 9 秒”）、ZEL_GPIO_DURATION_MS（按住的毫秒数）、ZEL_GPIO_SCRIPT_NAME（脚本名称）。",
];

// A labelled control with a place for its problem under it.
function field(labelText, control, hint) {
  const wrap = element("div", "gpio-field");
  control.id = uniqueId("gpio-control");
  const label = element("label", "", labelText);
  label.htmlFor = control.id;
  const problem = element("p", "field-problem");
  problem.id = uniqueId("gpio-problem");
  problem.hidden = true;
  const describedBy = [problem.id];
  wrap.append(label, control);
  if (hint) {
    const hintNode = element("p", "field-hint muted", hint);
    hintNode.id = uniqueId("gpio-hint");
    describedBy.push(hintNode.id);
    wrap.append(hintNode);
  }
  wrap.append(problem);
  control.setAttribute("aria-describedby", describedBy.join(" "));
  return {
    wrap,
    control,
    setProblem(message) {
      problem.hidden = !message;
      problem.textContent = message ?? "";
      if (message) {
        control.setAttribute("aria-invalid", "true");
      } else {
        control.removeAttribute("aria-invalid");
      }
    },
  };
}

function createEditor(ctx) {
  const root = element("form", "gpio-editor");
  root.noValidate = true;
  const heading = element("h3", "", "按键设置");
  heading.id = uniqueId("gpio-editor-title");
  root.setAttribute("aria-labelledby", heading.id);

  const enableLabel = element("label", "gpio-switch");
  const enable = element("input");
  enable.type = "checkbox";
  enable.setAttribute("role", "switch");
  enableLabel.append(enable, element("span", "", "启用面板按键（每 100 毫秒检测一次，保存后约 1 秒内生效）"));

  const buttonsBox = element("div", "gpio-buttons");
  const scriptsHeading = element("h3", "", "管理员脚本");
  const scriptsIntro = element("div", "gpio-sandbox muted");
  scriptsIntro.append(...sandboxText.map((text) => element("p", "", text)));
  const scriptsBox = element("div", "gpio-scripts");
  const scriptCount = element("p", "gpio-script-count muted");
  const addButton = element("button", "secondary", "添加脚本");
  addButton.type = "button";

  const changedNotice = element("p", "banner banner-info gpio-changed");
  changedNotice.hidden = true;
  changedNotice.textContent = "已保存的按键设置在别处被修改。保存会用这里的内容覆盖它；点“放弃修改”可载入新的设置。";
  const problemsBox = element("div", "gpio-problems");
  problemsBox.hidden = true;
  const problemsTitle = element("p", "", "服务会拒绝保存这些设置：");
  const problemsList = element("ul");
  problemsBox.append(problemsTitle, problemsList);
  const refusal = element("p", "banner banner-error gpio-refusal");
  refusal.setAttribute("role", "alert");
  refusal.hidden = true;

  const actionsRow = element("div", "gpio-actions");
  const dirtyText = element("span", "gpio-dirty muted");
  const saveButton = element("button", "primary", "保存");
  saveButton.type = "submit";
  const resetButton = element("button", "secondary", "放弃修改");
  resetButton.type = "button";
  actionsRow.append(saveButton, resetButton, dirtyText);

  root.append(
    heading,
    enableLabel,
    buttonsBox,
    scriptsHeading,
    scriptsIntro,
    scriptsBox,
    scriptCount,
    addButton,
    changedNotice,
    problemsBox,
    refusal,
    actionsRow,
  );

  let saved = null; // the saved section last seen
  let base = null; // the saved section the draft started from
  let draft = null;
  let saving = false;
  let readOnly = false;
  let names = {};
  let stageFields = []; // { button, stage, field }
  let scriptFields = []; // { key, fields: { id, name, body }, legend, size, test }
  let administrator = false;
  let testing = false; // one test run at a time, as the daemon allows

  function buttonName(id) {
    return names[id] || buttonNames[id] || id;
  }

  function buildButtons() {
    stageFields = [];
    buttonsBox.replaceChildren(
      ...draft.buttons.map((button) => {
        const set = element("fieldset", "gpio-button");
        set.append(element("legend", "", buttonName(button.id)));
        const row = element("div", "gpio-stage-row");
        for (const stage of holdStages) {
          const select = element("select");
          const stageField = field(stage.text, select);
          select.addEventListener("change", () => {
            button.actions[stage.key] = actionFromChoice(select.value);
            edited();
          });
          stageFields.push({ button, stage, field: stageField });
          row.append(stageField.wrap);
        }
        set.append(row);
        return set;
      }),
    );
  }

  function buildScripts() {
    scriptFields = draft.scripts.map((script, index) => {
      const set = element("fieldset", "gpio-script");
      const legend = element("legend");
      const name = element("input");
      name.type = "text";
      name.value = script.name;
      name.autocomplete = "off";
      const id = element("input", "mono");
      id.type = "text";
      id.value = script.id;
      id.autocomplete = "off";
      id.spellcheck = false;
      const body = element("textarea", "mono");
      body.value = script.body;
      body.rows = 6;
      body.spellcheck = false;
      const fields = {
        name: field("名称", name, "1–64 个字符，不能与其他脚本同名（不区分大小写）"),
        id: field("标识", id, "用于动作引用和日志：1–64 个 ASCII 字母、数字、点、下划线或连字符，以字母或数字开头"),
        body: field("脚本内容（bash）", body),
      };
      const size = element("p", "field-hint muted live");
      fields.body.wrap.insertBefore(size, fields.body.wrap.lastChild);
      const remove = element("button", "secondary danger", "删除此脚本");
      remove.type = "button";
      remove.addEventListener("click", () => {
        const result = removeScript(draft, script.key);
        draft = result.draft;
        refusal.hidden = true;
        build();
        if (result.cleared > 0) {
          ctx.toast(`已把使用该脚本的 ${result.cleared} 个长按动作改为“无动作”`, "info");
        }
        addButton.focus();
      });
      for (const key of ["name", "id", "body"]) {
        fields[key].control.addEventListener("input", () => {
          script[key] = fields[key].control.value;
          edited();
        });
      }
      const grid = element("div", "gpio-script-head");
      grid.append(fields.name.wrap, fields.id.wrap);
      const test = scriptTester(script);
      const row = element("div", "gpio-script-actions");
      row.append(test.button, remove);
      set.append(legend, grid, fields.body.wrap, row, test.note, test.result);
      return { key: script.key, index, set, legend, fields, size, remove, test };
    });
    scriptsBox.replaceChildren(...scriptFields.map((entry) => entry.set));
  }

  // The test run of one script: its button, why it cannot run yet, and the last run's answer.
  function scriptTester(script) {
    const button = element("button", "secondary gpio-test", "测试运行");
    button.type = "button";
    const note = element("p", "field-hint muted gpio-test-note");
    note.hidden = true;
    const result = element("div", "gpio-test-result");
    result.setAttribute("role", "status");
    result.hidden = true;
    const tester = { button, note, result, ready: false };
    button.addEventListener("click", async () => {
      if (testing || !tester.ready) {
        return;
      }
      testing = true;
      button.textContent = "正在运行…";
      applyDisabled();
      result.hidden = true;
      try {
        showResult(result, await ctx.api.testScript(script.id));
      } catch (err) {
        const refusal = element("p", "banner banner-error");
        showMessage(refusal, "无法测试运行：", testRefusalText(err));
        result.replaceChildren(refusal);
        result.hidden = false;
      } finally {
        testing = false;
        button.textContent = "测试运行";
        applyDisabled();
        button.focus();
      }
    });
    return tester;
  }

  function showResult(box, answer) {
    const text = testResultText(answer);
    const outcome = element("p", "gpio-test-outcome", text.outcome);
    outcome.dataset.ok = String(text.ok);
    const parts = [outcome];
    if (text.error) {
      const error = element("p", "gpio-test-error");
      showMessage(error, "错误：", text.error);
      parts.push(error);
    }
    parts.push(element("p", "gpio-test-caption muted", text.output ? "输出：" : "没有输出。"));
    if (text.output) {
      parts.push(element("pre", "gpio-test-output mono", text.output));
    }
    box.replaceChildren(...parts);
    box.hidden = false;
  }

  function build() {
    enable.checked = draft.enabled;
    buildButtons();
    buildScripts();
    refresh();
  }

  // The refusal answered the draft as it was; once the user changes it, it no longer applies.
  function edited() {
    refusal.hidden = true;
    refresh();
  }

  // Everything that follows from the draft without rebuilding the controls being typed in.
  function refresh() {
    const gpio = gpioFromDraft(draft);
    // Nothing to mend for someone who cannot save, and the bodies they see are withheld.
    const problems = readOnly ? [] : gpioProblems(gpio);
    for (const entry of stageFields) {
      const { button, stage, field: stageField } = entry;
      const select = stageField.control;
      const current = button.actions[stage.key];
      const choices = actionChoices(draft, current);
      // Rebuilt only when the list changed, so a poll never closes an open picker.
      const signature = JSON.stringify(choices);
      if (entry.signature !== signature) {
        entry.signature = signature;
        select.replaceChildren(
          ...choices.map((choice) => {
            const option = element("option", "", choice.text);
            option.value = choice.value;
            return option;
          }),
        );
      }
      select.value = choiceValue(current);
      const problem = problems.find((p) => p.button === button.id && p.stage === stage.key);
      stageField.setProblem(problem && ownCheckText(problem.message));
    }
    scriptFields.forEach((entry, index) => {
      const script = draft.scripts[index];
      entry.legend.textContent = `脚本 ${index + 1}：${script.name.trim() || script.id || "未命名"}`;
      const bytes = new TextEncoder().encode(script.body).length;
      entry.size.textContent = `${bytes} / ${limits.bodyBytes} 字节`;
      // The daemon shows script bodies, where owners keep tokens, to administrators only.
      entry.size.hidden = readOnly;
      entry.fields.body.control.placeholder = readOnly ? "脚本内容仅管理员可见" : "";
      for (const key of ["name", "id", "body"]) {
        const problem = problems.find((p) => p.script === index && p.field === key);
        entry.fields[key].setProblem(problem && ownCheckText(problem.message));
      }
      // Only an administrator may run scripts; the test runs what is saved.
      const testState = scriptTestState(script, saved?.scripts);
      entry.test.ready = testState.ready;
      entry.test.button.hidden = !administrator;
      entry.test.note.textContent = testState.note;
      entry.test.note.hidden = !administrator || testState.ready;
    });
    scriptCount.textContent = `共 ${draft.scripts.length} 个脚本，最多 ${limits.scripts} 个。`;
    // After a refusal the daemon's own words stand alone.
    problemsBox.hidden = problems.length === 0 || !refusal.hidden;
    problemsList.replaceChildren(
      ...problems.map((p) => {
        return element("li", "", ownCheckText(p.message));
      }),
    );
    const dirty = isDirty(draft, base);
    dirtyText.textContent = dirty ? "有未保存的修改" : "与已保存的设置相同";
    changedNotice.hidden = !(dirty && JSON.stringify(saved) !== JSON.stringify(base));
    applyDisabled(dirty);
  }

  function applyDisabled(dirty = isDirty(draft, base)) {
    const locked = readOnly || saving;
    for (const control of root.querySelectorAll("input, select, textarea")) {
      control.disabled = locked;
    }
    for (const entry of scriptFields) {
      entry.remove.disabled = locked;
      entry.test.button.disabled = locked || testing || !entry.test.ready;
    }
    addButton.disabled = locked || draft.scripts.length >= limits.scripts;
    saveButton.disabled = locked || !dirty;
    resetButton.disabled = locked || !dirty;
    // In sight at the bottom of the screen while there is something to save.
    actionsRow.classList.toggle("pending", dirty);
  }

  function adopt(gpio) {
    base = gpio;
    saved = gpio;
    draft = draftFromConfig(gpio);
    build();
  }

  enable.addEventListener("change", () => {
    draft.enabled = enable.checked;
    edited();
  });

  addButton.addEventListener("click", () => {
    draft = addScript(draft);
    refusal.hidden = true;
    build();
    scriptFields[scriptFields.length - 1]?.fields.name.control.focus();
  });

  resetButton.addEventListener("click", () => {
    refusal.hidden = true;
    adopt(saved);
  });

  root.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (saving || readOnly) {
      return;
    }
    saving = true;
    refusal.hidden = true;
    applyDisabled();
    try {
      const status = await ctx.change(() => ctx.api.saveGPIO(gpioFromDraft(draft)), "按键设置已保存");
      saving = false;
      adopt(status.config.gpio);
    } catch (err) {
      saving = false;
      showMessage(refusal, "服务拒绝保存：", err.message);
      refresh();
    }
  });

  return {
    root,
    unsaved: () => draft !== null && isDirty(draft, base),
    update(gpio, buttonStatus, isReadOnly, isAdministrator) {
      readOnly = isReadOnly;
      administrator = isAdministrator;
      names = Object.fromEntries((buttonStatus ?? []).map((button) => [button.id, button.name]));
      if (draft === null) {
        adopt(gpio);
        return;
      }
      if (JSON.stringify(gpio) !== JSON.stringify(saved)) {
        saved = gpio;
        if (!isDirty(draft, base)) {
          adopt(gpio);
          return;
        }
        if (!isDirty(draft, gpio)) {
          base = gpio;
        }
      }
      if (!saving) {
        refresh();
      }
    },
  };
}

export function createButtons(section, ctx) {
  const waiting = element("p", "muted", "正在读取状态…");
  const live = createLivePanel();
  const editor = createEditor(ctx);
  const layout = element("div", "gpio-layout");
  layout.append(live.root, editor.root);
  layout.hidden = true;
  section.append(waiting, layout);

  return {
    unsaved: editor.unsaved,
    update(state, visible) {
      const status = state.status;
      waiting.hidden = status !== null;
      if (!visible) {
        live.hide();
      }
      if (!status || !visible) {
        return;
      }
      layout.hidden = false;
      const gpio = status.gpio ?? { buttons: [] };
      const savedGPIO = status.config?.gpio ?? {};
      live.update(gpio, savedGPIO.scripts ?? [], state.time, visible && !state.stale);
      editor.update(savedGPIO, gpio.buttons, state.readOnly, state.administrator === true);
    },
  };
}
