import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import {
  checkDraft,
  draftChanged,
  draftFromConfig,
  globalChanged,
  globalFromDraft,
  parseWhole,
  powerLimits,
  packagePowerText,
  powerPresets,
} from "../../../web/js/power-model.js";

const sample = JSON.parse(readFileSync(new URL("./fixtures/status.json", import.meta.url), "utf8"));

// The sample N100 (profile 4–10 W, PL2 up to 25 W) with other hardware maxima.
function n100({ maxPL1 = 10, maxPL2 = 25 } = {}) {
  return { ...sample, effective_max_pl1_w: maxPL1, effective_max_pl2_w: maxPL2 };
}

function draft(pl1, pl2, reapply = "30", enabled = true) {
  return { enabled, pl1: String(pl1), pl2: String(pl2), reapply: String(reapply) };
}

test("the limits are the profile's, lowered by a smaller hardware maximum; an unknown one (0) does not count", () => {
  const cases = [
    ["hardware as profile", n100(), { maxPL1: 10, maxPL2: 25 }],
    ["hardware lower", n100({ maxPL1: 8, maxPL2: 20 }), { maxPL1: 8, maxPL2: 20 }],
    ["hardware unknown", n100({ maxPL1: 0, maxPL2: 0 }), { maxPL1: 10, maxPL2: 25 }],
    ["hardware higher", n100({ maxPL1: 30, maxPL2: 40 }), { maxPL1: 10, maxPL2: 25 }],
  ];
  for (const [name, status, expected] of cases) {
    const limits = powerLimits(status);
    assert.deepEqual({ maxPL1: limits.maxPL1, maxPL2: limits.maxPL2 }, expected, name);
    assert.equal(limits.minPL1, 4, name);
    assert.equal(limits.profileMaxPL1, 10, name);
  }
});

test("the draft check mirrors the daemon's ranges and order", () => {
  const limits = powerLimits(n100({ maxPL1: 8, maxPL2: 20 }));
  const cases = [
    ["valid", draft(6, 15), {}],
    ["lowest values", draft(4, 4, 5), {}],
    ["highest values", draft(8, 20, 300), {}],
    ["interval too short", draft(6, 15, 4), { reapply: "重新应用间隔必须在 5 到 300 秒之间" }],
    ["interval too long", draft(6, 15, 301), { reapply: "重新应用间隔必须在 5 到 300 秒之间" }],
    ["interval not whole", draft(6, 15, "2.5"), { reapply: "请输入整数秒数" }],
    ["PL1 below profile", draft(3, 15), { pl1: "Intel Processor N100 的 PL1 必须在 4 W 到 10 W 之间" }],
    ["PL1 above profile", draft(11, 15), { pl1: "Intel Processor N100 的 PL1 必须在 4 W 到 10 W 之间" }],
    ["PL1 above hardware", draft(9, 15), { pl1: "PL1 超过了硬件的长期功耗上限 8 W" }],
    ["PL1 empty", draft("", 15), { pl1: "请输入整数瓦数" }],
    ["PL2 below PL1", draft(8, 7), { pl2: "PL2 不能低于 PL1" }],
    ["PL2 above profile", draft(6, 26), { pl2: "Intel Processor N100 的 PL2 不能超过 25 W" }],
    ["PL2 above hardware", draft(6, 21), { pl2: "PL2 超过了硬件的短时功耗上限 20 W" }],
    ["PL2 not a number", draft(6, "abc"), { pl2: "请输入整数瓦数" }],
    [
      "every field wrong",
      draft("x", "y", "z"),
      { reapply: "请输入整数秒数", pl1: "请输入整数瓦数", pl2: "请输入整数瓦数" },
    ],
  ];
  for (const [name, input, expected] of cases) {
    assert.deepEqual(checkDraft(input, limits), expected, name);
  }
});

test("the checks run whether power control is on or off", () => {
  assert.deepEqual(checkDraft(draft(12, 15, 30, false), powerLimits(n100())), {
    pl1: "Intel Processor N100 的 PL1 必须在 4 W 到 10 W 之间",
  });
});

test("whole numbers only", () => {
  const cases = [
    ["6", 6],
    [" 15 ", 15],
    ["+7", 7],
    ["-1", -1],
    ["6.0", null],
    ["6e1", null],
    ["", null],
    ["六", null],
  ];
  for (const [text, expected] of cases) {
    assert.equal(parseWhole(text), expected, JSON.stringify(text));
  }
});

test("a draft starts from the saved configuration and becomes the body of a save", () => {
  const config = sample.config;
  const start = draftFromConfig(config);
  assert.deepEqual(start, { enabled: true, pl1: "6", pl2: "15", reapply: "30" });
  assert.deepEqual(globalFromDraft({ ...start, pl1: "8", enabled: false }), {
    enabled: false,
    pl1_w: 8,
    pl2_w: 15,
    reapply_seconds: 30,
  });
  assert.equal(draftChanged(start, config), false);
  assert.equal(draftChanged({ ...start, pl1: " 6 " }, config), false, "the same number typed with spaces");
  assert.equal(draftChanged({ ...start, enabled: false }, config), true);
  assert.equal(draftChanged({ ...start, reapply: "60" }, config), true);
});

test("a saved configuration counts as changed only in its power settings", () => {
  const before = sample.config;
  assert.equal(globalChanged(before, { ...before, fan: { ...before.fan, enabled: false } }), false);
  assert.equal(globalChanged(before, { ...before, pl2_w: 20 }), true);
  assert.equal(globalChanged(before, { ...before, enabled: false }), true);
});

test("presets come in the order saving, standard, performance, marked whether this machine allows them", () => {
  assert.deepEqual(
    powerPresets(n100({ maxPL1: 8, maxPL2: 25 })).map((preset) => [preset.name, preset.pl1, preset.pl2, preset.fits]),
    [
      ["节能", 4, 8, true],
      ["标准", 6, 15, true],
      ["性能", 10, 25, false],
    ],
  );
  assert.deepEqual(powerPresets({ profile: { power_presets: null } }), [], "an unsupported processor has none");
});

test("the measured draw: per package, totalled for several, being measured until the second reading", () => {
  const pkg = (name, power) => ({ name, has_pl1: true, has_pl2: true, ...(power === undefined ? {} : { power_w: power }) });
  const cases = [
    ["no power zone", [], "—"],
    ["no packages list", null, "—"],
    ["one package before its second reading", [pkg("package-0")], "正在测量…"],
    ["one package", [pkg("package-0", 6.234)], "6.2 W"],
    ["an idle package", [pkg("package-0", 0)], "0 W"],
    ["two packages", [pkg("package-0", 6.25), pkg("package-1", 3)], "合计 9.3 W（package-0 6.3 W，package-1 3 W）"],
    ["two, one not yet measured", [pkg("package-0", 6), pkg("package-1")], "package-0 6 W，package-1 测量中"],
  ];
  for (const [name, packages, expected] of cases) {
    assert.equal(packagePowerText(packages), expected, name);
  }
});
