import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { describeChecks, reportDate, reportFileName } from "../../../web/js/report.js";

const sample = JSON.parse(readFileSync(new URL("./fixtures/report.json", import.meta.url), "utf8"));

function withChecks(report, statuses) {
  return { ...report, checks: Object.entries(statuses).map(([name, status]) => ({ name, status })) };
}

test("the file name carries the local date and time with two-digit fields", () => {
  assert.equal(reportFileName(new Date(2026, 0, 5, 7, 8, 9)), "zel-module-report-20260105-070809.json");
  assert.equal(reportFileName(new Date(2026, 11, 15, 23, 59, 0)), "zel-module-report-20261215-235900.json");
});

test("the file's time is the report's own, or now when it has none that reads", () => {
  const now = new Date(2026, 5, 1, 12, 0, 0);
  assert.equal(reportDate(sample, now).toISOString(), "2026-12-15T20:19:30.808Z");
  assert.equal(reportDate({ captured_at: "garbage" }, now), now);
  assert.equal(reportDate(null, now), now);
});

test("a healthy machine's five checks read as normal, with what was found", () => {
  const rows = describeChecks(sample);
  assert.deepEqual(
    rows.map((row) => [row.name, row.statusText, row.title]),
    [
      ["cpu.coretemp", "正常", "处理器温度传感器（coretemp）"],
      ["rapl", "正常", "处理器功耗控制（Intel RAPL）"],
      ["fan.it87", "正常", "风扇控制芯片（IT87）"],
      ["storage", "正常", "硬盘位"],
      ["gpio", "正常", "面板按键"],
    ],
  );
  assert.deepEqual(rows[0].findings, ["当前 49 °C，4 个核心传感器，1 个封装传感器"]);
  assert.deepEqual(rows[1].findings, ["1 个功耗区域：package-0"]);
  assert.deepEqual(rows[2].findings, ["已检测到 IT87 风扇驱动，3 个风扇通道，2 个在转动"]);
  assert.deepEqual(rows[3].findings, ["10 个硬盘位中 5 个有硬盘，没有警告"]);
  assert.deepEqual(rows[4].findings, ["可以读取 3 个按键"]);
});

test("warnings and errors say what is wrong, explained beside the daemon's own messages", () => {
  // The report writes the daemon's newlines as spaces: the fail-safe's error follows the cause.
  const stopped = "fan it8613:it87.2608:fan1 reports no valid RPM and cannot be controlled safely";
  const forced = "write pwm3: kernel returned 0 instead of 255";
  const report = withChecks(
    {
      ...sample,
      fan: { ...sample.fan, last_error: `${stopped} ${forced}` },
      storage: {
        ...sample.storage,
        slots: sample.storage.slots.map((slot) =>
          slot.id === "front-2"
            ? { ...slot, state: "warning", warning: "md0 有 1 个降级成员；SMART 健康检查未通过", smart_error: "smartctl timed out" }
            : slot,
        ),
      },
      gpio: { ...sample.gpio, enabled: false, available: false },
    },
    { "cpu.coretemp": "error", rapl: "error", "fan.it87": "warn", storage: "warn", gpio: "warn" },
  );
  const rows = describeChecks(report);
  assert.deepEqual(
    rows.map((row) => row.statusText),
    ["异常", "异常", "注意", "注意", "注意"],
  );
  assert.match(rows[0].findings[0], /没有可读的 coretemp 温度传感器/);
  assert.match(rows[1].findings[0], /没有找到 Intel RAPL 功耗区域/);
  assert.deepEqual(rows[2].findings, [
    "已检测到 IT87 风扇驱动，但 3 个风扇通道都没有转速",
    `风扇控制错误：风扇 1（it8613 通道 1）没有转速读数（停转或没有接测速线），无法安全地控制它（原文：${stopped}）；` +
      `无法写入 PWM 通道 3 的占空比。原因：写入 255 后读回的是 0，内核或驱动没有接受这个值（原文：${forced}）`,
  ]);
  // Each of the slot's warnings on its own; a SMART error the page does not know stays as written.
  assert.deepEqual(rows[3].findings, [
    "前置硬盘位 2：状态需要注意；RAID 阵列 md0 缺少 1 块成员盘，正处于降级状态：请尽快检查（原文：md0 有 1 个降级成员）；" +
      "硬盘自检（SMART）判定为不合格：请尽快备份数据并考虑更换硬盘（原文：SMART 健康检查未通过）；SMART 读取失败：smartctl timed out",
  ]);
  assert.deepEqual(rows[4].findings, ["按键功能未开启"]);
});

test("a storage scan error and a button error are explained beside the daemon's words", () => {
  const report = withChecks(
    {
      ...sample,
      storage: { ...sample.storage, last_error: "硬盘仓位尚未完成首次刷新" },
      gpio: { ...sample.gpio, last_error: "read GPIO port 0xA04: permission denied" },
    },
    { storage: "error", gpio: "error" },
  );
  const rows = describeChecks(report);
  assert.deepEqual(rows[0].findings, [
    "硬盘位扫描错误：服务刚启动，硬盘位的第一次扫描还没有完成，稍后会自动更新（原文：硬盘仓位尚未完成首次刷新）",
  ]);
  assert.deepEqual(rows[1].findings, [
    "按键错误：读取按键端口 0xA04 失败，按键检测暂停，稍后自动重试（原文：read GPIO port 0xA04: permission denied）",
  ]);
});

test("a check this page does not know is still listed under its own name", () => {
  const rows = describeChecks(withChecks(sample, { "new.check": "warn", odd: "maybe" }));
  assert.deepEqual(
    rows.map((row) => [row.title, row.statusText, row.findings]),
    [
      ["new.check", "注意", []],
      ["odd", "未知（maybe）", []],
    ],
  );
});
