// The page's reading of the status at the moments that matter, on documents the daemon wrote.
//
// The fixtures were made with the daemon of this repository on a tree from
// `zel-mktree <dir>/root --board n100 --config <dir>/config.json`, served with the stand-in
// smartctl (PATH=tools/standin, ZEL_SMARTCTL_ROOT=<dir>/root) beside `zel-sim run <dir>/root`, and
// read with `curl --unix-socket <socket> http://x/api/status` (compacted with no other change):
//   status-first-scan-pending   right after the start, before the first drive scan;
//   status-fan-stopped          after `zel-sim fan <root> 2 stop`, once the fail-safe ran;
//   status-fan-stopped-reapplied  the same after the next re-apply (the message twice);
//   report-fan-stopped          /api/debug/report at that moment;
//   status-fan-recovered        after `zel-sim fan <root> 2 start`, the fan member clean and the
//                               document's own last error not yet cleared by a re-apply;
//   status-heat-emergency       after `zel-sim heat <root> 90`, the processor at 85 °C;
//   status-warnings             after `zel-sim heat <root> 82`, with the drive in front bay 4
//                               failing its SMART check and the M.2 drive at 82 °C (their
//                               smartctl reports edited, the daemon restarted).
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import {
  heatWarnings,
  heatWarningText,
  lastErrorParts,
  RecoveryWatch,
  recoveryNote,
  temperatureLevel,
} from "../../../web/js/alerts.js";
import { explainMessage } from "../../../web/js/explain.js";
import { cycleOutcome, explainFans, fanPlan } from "../../../web/js/fan-why.js";
import { describeChecks } from "../../../web/js/report.js";

function fixture(name) {
  return JSON.parse(readFileSync(new URL(`./fixtures/${name}.json`, import.meta.url), "utf8"));
}

const documents = {
  pending: fixture("status-first-scan-pending"),
  stopped: fixture("status-fan-stopped"),
  reapplied: fixture("status-fan-stopped-reapplied"),
  recovered: fixture("status-fan-recovered"),
  emergency: fixture("status-heat-emergency"),
  warnings: fixture("status-warnings"),
};
const fan1 = "it8613:it87.2608:fan1";
const fan2 = "it8613:it87.2608:fan2";
const fan3 = "it8613:it87.2608:fan3";
const stoppedText = "风扇 2（it8613 通道 2）没有转速读数（停转或没有接测速线），无法安全地控制它";

describe("the daemon's messages as it wrote them", () => {
  test("the fan member's and the document's last errors are read whole, and said once", () => {
    const cases = [
      ["stopped", "fan_control", "fanNotTurning", "failsafe"],
      ["reapplied", "fan_control", "fanNotTurning", "failsafe"],
      ["recovered", "document", "fanNotTurning", null],
    ];
    for (const [name, where, key, kind] of cases) {
      const doc = documents[name];
      const text = where === "fan_control" ? doc.fan_control.last_error : doc.last_error;
      const parts = explainMessage(text);
      assert.deepEqual(
        parts.map((part) => [part.key, part.explanation, part.values[0]]),
        [[key, stoppedText, fan2]],
        name,
      );
      if (kind) {
        assert.equal(cycleOutcome(doc.fan_control.last_error).kind, kind, name);
      }
    }
    // The re-apply repeats the fan cycle's message in the document: two copies, one banner line.
    assert.equal(documents.reapplied.last_error.split("; ").length, 2);
    assert.equal(explainMessage(documents.reapplied.last_error, { unique: true }).length, 1);
  });

  test("each fan's reason at each moment", () => {
    const cases = [
      ["pending", fan2, /^跟随处理器曲线：48 °C（封装传感器“Package id 0”） → 65%$/],
      ["pending", fan3, /^硬盘位的第一次扫描还没有完成：机械硬盘与固态硬盘组的风扇先全速运行$/],
      ["stopped", fan2, new RegExp(`^故障保护：${stoppedText}，控制循环因此让本模块接管过的风扇一律全速；全速运行（原文：fan ${fan2} reports no valid RPM and cannot be controlled safely）$`)],
      ["stopped", fan3, new RegExp(`^故障保护：${stoppedText}，控制循环因此让本模块接管过的风扇一律全速；全速运行$`)],
      ["stopped", fan1, /本风扇当前 0%（未被强制，可能从未被本模块接管）/],
      ["recovered", fan2, /^跟随处理器曲线：54 °C（封装传感器“Package id 0”） → 69%$/],
      ["emergency", fan3, /^紧急：处理器 85 °C（封装传感器“Package id 0”），达到紧急温度 85 °C，所有选中的风扇全速$/],
    ];
    for (const [name, id, expected] of cases) {
      assert.match(explainFans(documents[name]).get(id), expected, `${name} ${id}`);
    }
  });
});

describe("what the fans actually do", () => {
  test("the overview's target follows the control pass, not the curves' answer", () => {
    const cases = [
      // The status says 65% (cpu); the disk groups' fan runs at full speed until the first scan.
      ["pending", "curves", 100, /^取决于：机械硬盘（首次扫描硬盘位前全速） \+ 固态硬盘（首次扫描硬盘位前全速）$/, [65, 100, 100]],
      // The status says 98% (nvme); every fan runs at full speed.
      ["stopped", "failsafe", 100, new RegExp(`^故障保护，本模块控制的风扇一律全速：${stoppedText}$`), [100, 100, 100]],
      ["recovered", "curves", 98, /^取决于：固态硬盘$/, [69, 87, 98]],
      ["emergency", "emergency", 100, /^紧急：处理器 85 °C（封装传感器“Package id 0”）达到紧急温度 85 °C，所有选中的风扇全速$/, [100, 100, 100]],
      ["warnings", "curves", 100, /^取决于：处理器 \+ 固态硬盘$/, [100, 88, 100]],
    ];
    for (const [name, kind, target, why, percents] of cases) {
      const plan = fanPlan(documents[name]);
      assert.equal(plan.kind, kind, name);
      assert.equal(plan.target, target, name);
      assert.match(plan.why, why, name);
      assert.deepEqual(plan.groups.map((group) => group.percent), percents, name);
    }
    assert.equal(documents.pending.fan_control.target_pwm_percent, 65);
    assert.equal(documents.stopped.fan_control.target_pwm_percent, 98);
    assert.deepEqual(fanPlan(documents.emergency).groups.map((group) => group.note), ["紧急", "紧急", "紧急"]);
  });

  test("with control off the curves' answer is shown as not in force", () => {
    const doc = structuredClone(documents.recovered);
    doc.fan_control.active = false;
    const plan = fanPlan(doc);
    assert.deepEqual([plan.kind, plan.target, plan.why], ["off", 98, "风扇控制关闭，未生效"]);
  });
});

describe("an error that has passed", () => {
  test("a fan message passes once the fan member no longer reports it and the fan turns", () => {
    const passed = (doc) => lastErrorParts(doc).map((part) => [part.key, part.passed]);
    assert.deepEqual(passed(documents.stopped), [["fanNotTurning", false]]);
    assert.deepEqual(passed(documents.reapplied), [["fanNotTurning", false]]);
    assert.deepEqual(passed(documents.recovered), [["fanNotTurning", true]]);
    assert.deepEqual(passed(documents.emergency), []);
    // The fan member clean but the fan still without rpm: not passed.
    const still = structuredClone(documents.recovered);
    still.fan_control.fans.find((fan) => fan.id === fan2).rpm = 0;
    assert.deepEqual(passed(still), [["fanNotTurning", false]]);
    // A message the status cannot check stays an error.
    const apply = structuredClone(documents.recovered);
    apply.last_error = "set package-0 PL1: kernel returned 5000000 instead of 6000000";
    assert.deepEqual(passed(apply), [[null, false]]);
  });

  test("the watch says since when, and whether the page saw it fail", () => {
    const watch = new RecoveryWatch();
    const at = (hours, minutes) => new Date(2027, 0, 4, hours, minutes, 0).getTime();
    assert.equal(watch.observe(lastErrorParts(documents.stopped), at(8, 0))[0].since, undefined);
    const first = watch.observe(lastErrorParts(documents.recovered), at(8, 1))[0];
    assert.deepEqual(first.since, { time: at(8, 1), seenFailing: true });
    // Later polls keep the first moment.
    assert.deepEqual(watch.observe(lastErrorParts(documents.recovered), at(8, 2))[0].since, first.since);
    assert.equal(recoveryNote(first.since), "08:01:00 起已恢复正常；这条记录会在下次重新应用配置时清除");

    // Cleared by the re-apply, then a page that meets it already passed.
    assert.deepEqual(watch.observe([], at(8, 3)), []);
    const fresh = new RecoveryWatch().observe(lastErrorParts(documents.recovered), at(8, 4))[0];
    assert.equal(recoveryNote(fresh.since), "08:04:00 之前已恢复正常；这条记录会在下次重新应用配置时清除");
  });
});

describe("warnings before the emergency", () => {
  test("the processor and drives within 5 °C of the emergency temperature, hottest first", () => {
    const cases = [
      ["recovered", []],
      [
        "warnings",
        ["处理器 83 °C（封装传感器“Package id 0”），距紧急温度 85 °C 只差 2 °C", "M.2 插槽 1 82 °C，距紧急温度 85 °C 只差 3 °C"],
      ],
      ["emergency", ["处理器 85 °C（封装传感器“Package id 0”），已达到紧急温度 85 °C：所有选中的风扇全速运行"]],
    ];
    for (const [name, expected] of cases) {
      assert.deepEqual(heatWarnings(documents[name]).map(heatWarningText), expected, name);
    }
    // Without fans of its group a hot reading drives no fan, and the banner does not claim it.
    const unfollowed = structuredClone(documents.emergency);
    unfollowed.config.fan.cpu_fan_ids = [];
    unfollowed.storage.slots.find((slot) => slot.id === "m2-1").temperature_c = 86;
    unfollowed.config.fan.nvme_slot_ids = ["m2-3"];
    assert.deepEqual(heatWarnings(unfollowed).map(heatWarningText), [
      "M.2 插槽 1 86 °C，已达到紧急温度 85 °C",
      "处理器 85 °C（封装传感器“Package id 0”），已达到紧急温度 85 °C",
    ]);
  });

  test("a reading's level against its group's curve top and the emergency temperature", () => {
    const doc = documents.warnings;
    // The processor curve ends at 80 °C, the disk curves at 50 °C; the emergency is 85 °C.
    const cases = [
      ["cpu", 79.9, "normal"],
      ["cpu", 80, "high"],
      ["cpu", 84.9, "high"],
      ["cpu", 85, "critical"],
      ["hdd", 49, "normal"],
      ["hdd", 50, "high"],
      ["nvme", 82, "high"],
      ["nvme", 0, null],
      ["nvme", undefined, null],
    ];
    for (const [group, celsius, level] of cases) {
      assert.equal(temperatureLevel(doc, group, celsius), level, `${group} ${celsius}`);
    }
    const unread = structuredClone(doc);
    unread.config.fan.emergency_temp_c = 0;
    assert.equal(temperatureLevel(unread, "cpu", 90), null);
  });
});

describe("the diagnostics fan check", () => {
  test("a control error or a selected fan without rpm is a warning, whatever the daemon's check says", () => {
    const report = fixture("report-fan-stopped");
    assert.equal(report.checks.find((check) => check.name === "fan.it87").status, "ok");
    const row = describeChecks(report).find((check) => check.name === "fan.it87");
    assert.deepEqual([row.status, row.statusText], ["warn", "注意"]);
    assert.deepEqual(row.findings, [
      "已检测到 IT87 风扇驱动，3 个风扇通道，1 个在转动",
      "风扇 2 已选入风扇控制，但没有转速读数：停转或没有接测速线",
      `风扇控制错误：${stoppedText}（原文：fan ${fan2} reports no valid RPM and cannot be controlled safely）`,
    ]);

    const clean = structuredClone(report);
    delete clean.fan.last_error;
    clean.fan.fans.find((fan) => fan.id === fan2).rpm = 1900;
    assert.equal(describeChecks(clean).find((check) => check.name === "fan.it87").status, "ok");
    const silent = structuredClone(clean);
    silent.fan.fans.find((fan) => fan.id === fan3).rpm = 0;
    assert.equal(describeChecks(silent).find((check) => check.name === "fan.it87").status, "warn");
    // An unselected fan at rest is nothing to report.
    assert.equal(clean.fan.fans.find((fan) => fan.id === fan1).rpm, 0);
  });
});
