// The panel buttons' settings: the action vocabulary with its display texts, the hold stages,
// the editor's draft of the "gpio" section, and the daemon's validation rules mirrored so that
// the editor can point at the field a save would be refused for. No DOM here.

export const builtinActions = ["none", "log", "refresh_storage", "smart_check", "reapply_plugin"];

const actionTexts = {
  none: "无动作",
  log: "仅记录日志",
  refresh_storage: "刷新硬盘位",
  smart_check: "刷新硬盘位并检查 SMART",
  reapply_plugin: "重新应用已保存的配置",
};

const scriptPrefix = "script:";

export const holdStages = [
  { key: "hold_3s", seconds: 3, text: "长按 3 秒" },
  { key: "hold_9s", seconds: 9, text: "长按 9 秒" },
  { key: "hold_15s", seconds: 15, text: "长按 15 秒" },
];

export const buttonIDs = ["copy", "network", "rear_reset"];

// The daemon's display names, for buttons the status does not list (an unsupported machine).
export const buttonNames = { copy: "复制按键", network: "网络按键", rear_reset: "后置重置按键" };

export const limits = {
  scripts: 32,
  idPattern: /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/,
  nameChars: 64,
  bodyBytes: 65536,
};

// The display text of an action, as the daemon words it in its events.
export function actionDisplay(action, scripts = []) {
  if (action in actionTexts) {
    return actionTexts[action];
  }
  if (typeof action !== "string") {
    return "";
  }
  if (action.startsWith(scriptPrefix)) {
    const id = action.slice(scriptPrefix.length);
    const script = scripts.find((candidate) => candidate.id === id);
    return script ? `脚本：${script.name}` : `脚本 ${id}`;
  }
  return action.trim();
}

// Where a held button is on its way to the 3, 9 and 15 s stages. The bar runs to the last stage.
export function holdProgress(heldMs) {
  const held = Number.isFinite(heldMs) && heldMs > 0 ? heldMs : 0;
  const last = holdStages[holdStages.length - 1].seconds * 1000;
  const reached = holdStages.filter((stage) => held >= stage.seconds * 1000);
  return {
    fraction: Math.min(held / last, 1),
    reached: reached.length > 0 ? reached[reached.length - 1] : null,
    next: holdStages.find((stage) => held < stage.seconds * 1000) ?? null,
  };
}

// The draft: scripts carry a key of the editor's own, and hold actions that name a script name
// it by that key, so that renaming a script's identifier keeps every button pointing at it.
// Actions are strings, or { script: key }.
export function draftFromConfig(gpio) {
  const source = gpio ?? {};
  let nextKey = 0;
  const scripts = (source.scripts ?? []).map((script) => ({
    key: `k${nextKey++}`,
    id: script.id ?? "",
    name: script.name ?? "",
    body: script.body ?? "",
  }));
  const toDraftAction = (action) => {
    if (typeof action === "string" && action.startsWith(scriptPrefix)) {
      const script = scripts.find((candidate) => candidate.id === action.slice(scriptPrefix.length));
      if (script) {
        return { script: script.key };
      }
    }
    return action ?? "";
  };
  const buttons = (source.buttons ?? []).map((button) => {
    const actions = { short: button.actions?.short ?? "none" };
    for (const stage of holdStages) {
      actions[stage.key] = toDraftAction(button.actions?.[stage.key]);
    }
    return { id: button.id ?? "", actions };
  });
  return {
    version: source.version || 1,
    enabled: source.enabled === true,
    scripts,
    buttons,
    nextKey,
  };
}

// The "gpio" object to save.
export function gpioFromDraft(draft) {
  const idOf = (key) => draft.scripts.find((script) => script.key === key)?.id ?? "";
  const toAction = (action) =>
    typeof action === "object" && action !== null ? scriptPrefix + idOf(action.script) : action;
  return {
    version: draft.version,
    enabled: draft.enabled,
    scripts: draft.scripts.map(({ id, name, body }) => ({ id, name, body })),
    buttons: draft.buttons.map((button) => {
      const actions = { short: "none" };
      for (const stage of holdStages) {
        actions[stage.key] = toAction(button.actions[stage.key]);
      }
      return { id: button.id, actions };
    }),
  };
}

// Whether the draft would save something other than the saved section.
export function isDirty(draft, savedGPIO) {
  const canonical = (gpio) => JSON.stringify(gpioFromDraft(draftFromConfig(gpio)));
  return canonical(gpioFromDraft(draft)) !== canonical(savedGPIO);
}

// A new script with an identifier no other script has.
export function addScript(draft) {
  const taken = new Set(draft.scripts.map((script) => script.id));
  let number = draft.scripts.length + 1;
  while (taken.has(`script-${number}`)) {
    number += 1;
  }
  const script = { key: `k${draft.nextKey}`, id: `script-${number}`, name: `脚本 ${number}`, body: "" };
  return { ...draft, nextKey: draft.nextKey + 1, scripts: [...draft.scripts, script] };
}

// Removes a script; the holds that ran it fall back to "none". Answers the new draft and how
// many holds were changed.
export function removeScript(draft, key) {
  let cleared = 0;
  const buttons = draft.buttons.map((button) => {
    const actions = { ...button.actions };
    for (const stage of holdStages) {
      if (actions[stage.key]?.script === key) {
        actions[stage.key] = "none";
        cleared += 1;
      }
    }
    return { ...button, actions };
  });
  return {
    draft: { ...draft, buttons, scripts: draft.scripts.filter((script) => script.key !== key) },
    cleared,
  };
}

// The choices of a hold's picker: the built-in actions, then one per script. An action that is
// none of them (a hand-edited configuration) stays listed so that the picker shows the truth.
export function actionChoices(draft, current) {
  const choices = builtinActions.map((action) => ({
    value: action,
    text: actionTexts[action],
  }));
  for (const script of draft.scripts) {
    choices.push({ value: `key:${script.key}`, text: `脚本：${script.name.trim() || script.id}` });
  }
  const value = choiceValue(current);
  if (!choices.some((choice) => choice.value === value)) {
    choices.push({ value, text: `${actionDisplay(current)}（不可用）` });
  }
  return choices;
}

// Picker values: built-in and unknown actions as themselves, scripts as "key:" and their key.
export function choiceValue(action) {
  return typeof action === "object" && action !== null ? `key:${action.script}` : action;
}

export function actionFromChoice(value) {
  return value.startsWith("key:") ? { script: value.slice(4) } : value;
}

// Go's %q for the texts the daemon quotes.
function quote(text) {
  let out = '"';
  for (const char of text) {
    const code = char.codePointAt(0);
    if (char === '"' || char === "\\") {
      out += `\\${char}`;
    } else if (char === "\n") {
      out += "\\n";
    } else if (char === "\t") {
      out += "\\t";
    } else if (char === "\r") {
      out += "\\r";
    } else if (code < 0x20 || code === 0x7f) {
      out += `\\x${code.toString(16).padStart(2, "0")}`;
    } else if (code >= 0x80 && code <= 0x9f) {
      out += `\\u${code.toString(16).padStart(4, "0")}`;
    } else {
      out += char;
    }
  }
  return `${out}"`;
}

const controlCharacter = /[\u0000-\u001f\u007f-\u009f]/;

export function validateScript(id, name, body) {
  if (!limits.idPattern.test(id)) {
    return {
      field: "id",
      message: `gpio script id ${quote(id)} must use 1-64 ASCII letters, numbers, dot, underscore or hyphen`,
    };
  }
  const trimmedName = name.trim();
  const nameLength = [...trimmedName].length;
  if (nameLength === 0 || nameLength > limits.nameChars) {
    return {
      field: "name",
      message: `gpio script ${quote(id)} name must contain 1-${limits.nameChars} characters`,
    };
  }
  if (controlCharacter.test(trimmedName)) {
    return { field: "name", message: `gpio script ${quote(id)} name contains control characters` };
  }
  if (body.trim() === "") {
    return { field: "body", message: `gpio script ${quote(id)} body must not be empty` };
  }
  if (new TextEncoder().encode(body).length > limits.bodyBytes) {
    return { field: "body", message: `gpio script ${quote(id)} body exceeds ${limits.bodyBytes} bytes` };
  }
  if (body.includes("\u0000")) {
    return { field: "body", message: `gpio script ${quote(id)} body contains a NUL byte` };
  }
  return null;
}

// Every problem of a "gpio" object, in the order the daemon checks; the daemon refuses a save
// with the first. Each problem says where it is: { message, script: index, field } for a
// script, { message, button: id, stage: key } for a hold, { message } for the whole section.
export function gpioProblems(gpio) {
  const problems = [];
  if (gpio.version !== 1) {
    problems.push({ message: "gpio version must be 1" });
  }
  const buttons = gpio.buttons ?? [];
  if (buttons.length !== buttonIDs.length) {
    return [...problems, { message: `gpio buttons must contain exactly ${buttonIDs.length} entries` }];
  }
  const scripts = gpio.scripts ?? [];
  if (scripts.length > limits.scripts) {
    problems.push({ message: `gpio scripts must contain no more than ${limits.scripts} entries` });
  }
  const ids = new Set();
  const names = new Set();
  scripts.forEach((script, index) => {
    const problem = validateScript(script.id, script.name, script.body);
    if (problem) {
      problems.push({ ...problem, script: index });
    } else if (ids.has(script.id)) {
      problems.push({ message: `duplicate gpio script id ${quote(script.id)}`, script: index, field: "id" });
    } else if (names.has(script.name.trim().toLowerCase())) {
      problems.push({
        message: `duplicate gpio script name ${quote(script.name.trim())}`,
        script: index,
        field: "name",
      });
    }
    ids.add(script.id);
    names.add(script.name.trim().toLowerCase());
  });
  const seen = new Set();
  for (const button of buttons) {
    if (!buttonIDs.includes(button.id)) {
      problems.push({ message: `unknown gpio button ${quote(button.id)}`, button: button.id });
      continue;
    }
    if (seen.has(button.id)) {
      problems.push({ message: `duplicate gpio button ${quote(button.id)}`, button: button.id });
      continue;
    }
    seen.add(button.id);
    for (const stage of holdStages) {
      const action = button.actions?.[stage.key] ?? "";
      if (builtinActions.includes(action)) {
        continue;
      }
      const where = { button: button.id, stage: stage.key };
      if (action.startsWith(scriptPrefix)) {
        const id = action.slice(scriptPrefix.length);
        if (!scripts.some((script) => script.id === id)) {
          problems.push({
            ...where,
            message: `gpio button ${button.id} stage ${stage.key} references missing script ${quote(id)}`,
          });
        }
      } else {
        problems.push({
          ...where,
          message: `gpio button ${button.id} stage ${stage.key} has unsupported action ${quote(action)}`,
        });
      }
    }
  }
  return problems;
}
