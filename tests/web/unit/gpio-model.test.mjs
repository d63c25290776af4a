import { test } from "node:test";
import assert from "node:assert/strict";
import {
  actionChoices,
  actionDisplay,
  actionFromChoice,
  addScript,
  choiceValue,
  draftFromConfig,
  gpioFromDraft,
  gpioProblems,
  holdProgress,
  isDirty,
  removeScript,
} from "../../../web/js/gpio-model.js";

const actions = (hold3 = "none", hold9 = "none", hold15 = "none") => ({
  short: "none",
  hold_3s: hold3,
  hold_9s: hold9,
  hold_15s: hold15,
});

function savedGPIO() {
  return {
    version: 1,
    enabled: true,
    scripts: [{ id: "hello", name: "问候", body: "echo hi\n" }],
    buttons: [
      { id: "copy", actions: actions("script:hello", "refresh_storage", "smart_check") },
      { id: "network", actions: actions("log") },
      { id: "rear_reset", actions: actions("none", "none", "reapply_plugin") },
    ],
  };
}

// A valid section with one change applied to a copy.
function withChange(change) {
  const gpio = savedGPIO();
  change(gpio);
  return gpio;
}

test("actions display in the page's words: 硬盘位, no plugin", () => {
  const scripts = [{ id: "hello", name: "问候" }];
  const cases = [
    ["none", "无动作"],
    ["log", "仅记录日志"],
    ["refresh_storage", "刷新硬盘位"],
    ["smart_check", "刷新硬盘位并检查 SMART"],
    ["reapply_plugin", "重新应用已保存的配置"],
    ["script:hello", "脚本：问候"],
    ["script:gone", "脚本 gone"],
    ["  Log ", "Log"],
  ];
  for (const [action, text] of cases) {
    assert.equal(actionDisplay(action, scripts), text, action);
  }
});

test("hold progress runs to 15 s with the stages reached on the way", () => {
  const cases = [
    // [held ms, fraction, reached stage, next stage]
    [undefined, 0, null, "hold_3s"],
    [0, 0, null, "hold_3s"],
    [2999, 2999 / 15000, null, "hold_3s"],
    [3000, 0.2, "hold_3s", "hold_9s"],
    [9000, 0.6, "hold_9s", "hold_15s"],
    [14999, 14999 / 15000, "hold_9s", "hold_15s"],
    [15000, 1, "hold_15s", null],
    [40000, 1, "hold_15s", null],
  ];
  for (const [held, fraction, reached, next] of cases) {
    const progress = holdProgress(held);
    assert.equal(progress.fraction, fraction, String(held));
    assert.equal(progress.reached?.key ?? null, reached, String(held));
    assert.equal(progress.next?.key ?? null, next, String(held));
  }
});

test("a draft saves exactly the section it was made from", () => {
  const saved = savedGPIO();
  assert.deepEqual(gpioFromDraft(draftFromConfig(saved)), saved);
  assert.equal(isDirty(draftFromConfig(saved), saved), false);
});

test("a section without scripts or version drafts as version 1 with an empty list", () => {
  const draft = draftFromConfig({ enabled: false, buttons: [] });
  assert.deepEqual(gpioFromDraft(draft), { version: 1, enabled: false, scripts: [], buttons: [] });
});

test("renaming a script keeps the holds that run it", () => {
  const draft = draftFromConfig(savedGPIO());
  draft.scripts[0].id = "greet";
  const gpio = gpioFromDraft(draft);
  assert.equal(gpio.buttons[0].actions.hold_3s, "script:greet");
  assert.equal(isDirty(draft, savedGPIO()), true);
});

test("a short press is always saved as none", () => {
  const saved = withChange((gpio) => {
    gpio.buttons[1].actions.short = "log";
  });
  assert.equal(gpioFromDraft(draftFromConfig(saved)).buttons[1].actions.short, "none");
});

test("a reference to a missing script survives the draft unchanged", () => {
  const saved = withChange((gpio) => {
    gpio.buttons[1].actions.hold_9s = "script:gone";
  });
  const draft = draftFromConfig(saved);
  assert.equal(draft.buttons[1].actions.hold_9s, "script:gone");
  assert.equal(gpioFromDraft(draft).buttons[1].actions.hold_9s, "script:gone");
  const values = actionChoices(draft, draft.buttons[1].actions.hold_9s).map((choice) => choice.value);
  assert.ok(values.includes("script:gone"));
});

test("added scripts get a free identifier; removed scripts leave their holds on none", () => {
  let draft = draftFromConfig(
    withChange((gpio) => {
      gpio.scripts.push({ id: "script-2", name: "二", body: "true" });
    }),
  );
  draft = addScript(draft);
  const added = draft.scripts[2];
  assert.equal(added.id, "script-3");
  assert.notEqual(added.key, draft.scripts[0].key);
  assert.notEqual(added.key, draft.scripts[1].key);

  const { draft: without, cleared } = removeScript(draft, draft.scripts[0].key);
  assert.equal(cleared, 1);
  const gpio = gpioFromDraft(without);
  assert.deepEqual(
    gpio.scripts.map((script) => script.id),
    ["script-2", "script-3"],
  );
  assert.equal(gpio.buttons[0].actions.hold_3s, "none");
  assert.equal(gpio.buttons[0].actions.hold_9s, "refresh_storage");
});

test("the picker lists the built-in actions and one entry per script", () => {
  const draft = draftFromConfig(savedGPIO());
  const choices = actionChoices(draft, draft.buttons[0].actions.hold_3s);
  assert.deepEqual(
    choices.map((choice) => choice.text),
    ["无动作", "仅记录日志", "刷新硬盘位", "刷新硬盘位并检查 SMART", "重新应用已保存的配置", "脚本：问候"],
  );
  const scriptChoice = choices[5].value;
  assert.equal(choiceValue(draft.buttons[0].actions.hold_3s), scriptChoice);
  assert.deepEqual(actionFromChoice(scriptChoice), draft.buttons[0].actions.hold_3s);
  assert.equal(actionFromChoice("log"), "log");
});

test("validation finds what the daemon refuses, worded as the daemon words it", () => {
  const script = (id, name, body = "echo") => ({ id, name, body });
  const cases = [
    ["valid", () => {}, []],
    [
      "buttons in another order",
      (gpio) => gpio.buttons.reverse(),
      [],
    ],
    ["version", (gpio) => (gpio.version = 2), ["gpio version must be 1"]],
    [
      "four buttons",
      (gpio) => gpio.buttons.push({ id: "copy", actions: actions() }),
      ["gpio buttons must contain exactly 3 entries"],
    ],
    [
      "33 scripts",
      (gpio) => {
        gpio.scripts = Array.from({ length: 33 }, (_, i) => script(`s${i}`, `名${i}`));
        gpio.buttons[0].actions.hold_3s = "none";
      },
      ["gpio scripts must contain no more than 32 entries"],
    ],
    [
      "id with a leading dot",
      (gpio) => gpio.scripts.push(script(".x", "x")),
      ['gpio script id ".x" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen'],
    ],
    [
      "id of 65 characters",
      (gpio) => gpio.scripts.push(script("a".repeat(65), "x")),
      [`gpio script id "${"a".repeat(65)}" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen`],
    ],
    ["id of 64 characters", (gpio) => gpio.scripts.push(script("a".repeat(64), "x")), []],
    [
      "id with a Chinese letter",
      (gpio) => gpio.scripts.push(script("脚本", "x")),
      ['gpio script id "脚本" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen'],
    ],
    [
      "blank name",
      (gpio) => gpio.scripts.push(script("b", "   ")),
      ['gpio script "b" name must contain 1-64 characters'],
    ],
    ["name of 64 Chinese characters", (gpio) => gpio.scripts.push(script("b", "名".repeat(64))), []],
    [
      "name of 65 Chinese characters",
      (gpio) => gpio.scripts.push(script("b", "名".repeat(65))),
      ['gpio script "b" name must contain 1-64 characters'],
    ],
    [
      "name with a tab inside",
      (gpio) => gpio.scripts.push(script("b", "a\tb")),
      ['gpio script "b" name contains control characters'],
    ],
    [
      "blank body",
      (gpio) => gpio.scripts.push(script("b", "b", " \n ")),
      ['gpio script "b" body must not be empty'],
    ],
    ["body of 65536 bytes", (gpio) => gpio.scripts.push(script("b", "b", "x".repeat(65536))), []],
    [
      "body of 65537 bytes",
      (gpio) => gpio.scripts.push(script("b", "b", "x".repeat(65537))),
      ['gpio script "b" body exceeds 65536 bytes'],
    ],
    [
      "body of 21846 three-byte characters",
      (gpio) => gpio.scripts.push(script("b", "b", "中".repeat(21846))),
      ['gpio script "b" body exceeds 65536 bytes'],
    ],
    [
      "body with NUL",
      (gpio) => gpio.scripts.push(script("b", "b", "echo\u0000")),
      ['gpio script "b" body contains a NUL byte'],
    ],
    [
      "duplicate id",
      (gpio) => gpio.scripts.push(script("hello", "其他")),
      ['duplicate gpio script id "hello"'],
    ],
    ["ids differing in case", (gpio) => gpio.scripts.push(script("Hello", "其他")), []],
    [
      "names differing in case and spaces",
      (gpio) => {
        gpio.scripts = [script("a", "Backup"), script("b", "  backup ")];
        gpio.buttons[0].actions.hold_3s = "none";
      },
      ['duplicate gpio script name "backup"'],
    ],
    [
      "unknown button",
      (gpio) => (gpio.buttons[2].id = "power"),
      ['unknown gpio button "power"'],
    ],
    [
      "duplicate button",
      (gpio) => (gpio.buttons[1].id = "copy"),
      ['duplicate gpio button "copy"'],
    ],
    [
      "missing script",
      (gpio) => (gpio.buttons[1].actions.hold_9s = "script:gone"),
      ['gpio button network stage hold_9s references missing script "gone"'],
    ],
    [
      "capitalised action",
      (gpio) => (gpio.buttons[1].actions.hold_3s = "Log"),
      ['gpio button network stage hold_3s has unsupported action "Log"'],
    ],
    [
      "empty action",
      (gpio) => (gpio.buttons[2].actions.hold_15s = ""),
      ['gpio button rear_reset stage hold_15s has unsupported action ""'],
    ],
    [
      "unsupported short action",
      (gpio) => (gpio.buttons[2].actions.short = "log"),
      [],
    ],
    [
      "disabled section with a bad action",
      (gpio) => {
        gpio.enabled = false;
        gpio.buttons[0].actions.hold_3s = "reboot";
      },
      ['gpio button copy stage hold_3s has unsupported action "reboot"'],
    ],
  ];
  for (const [name, change, expected] of cases) {
    const problems = gpioProblems(withChange(change));
    assert.deepEqual(
      problems.map((problem) => problem.message),
      expected,
      name,
    );
  }
});

test("each problem points at its field, and quoting escapes as the daemon does", () => {
  const gpio = withChange((g) => {
    g.scripts.push({ id: "ok", name: 'say "hi"', body: "" });
    g.scripts.push({ id: 'bad"id', name: "x", body: "x" });
    g.buttons[1].actions.hold_15s = "script:gone";
  });
  assert.deepEqual(gpioProblems(gpio), [
    { message: 'gpio script "ok" body must not be empty', script: 1, field: "body" },
    {
      message: 'gpio script id "bad\\"id" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen',
      script: 2,
      field: "id",
    },
    {
      message: 'gpio button network stage hold_15s references missing script "gone"',
      button: "network",
      stage: "hold_15s",
    },
  ]);
});
