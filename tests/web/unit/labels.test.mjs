import { test } from "node:test";
import assert from "node:assert/strict";

import { controlSourceText, cpuSourceText, slotName, slotStateText } from "../../../web/js/labels.js";

test("the fan groups that decide the duty are all named, in the daemon's order", () => {
  const cases = [
    ["cpu", "处理器"],
    ["hdd+nvme", "机械硬盘 + NVMe 固态硬盘"],
    ["cpu+hdd+nvme", "处理器 + 机械硬盘 + NVMe 固态硬盘"],
    ["", "没有温度来源"],
    [undefined, "没有温度来源"],
    ["gpu", "gpu"],
  ];
  for (const [source, expected] of cases) {
    assert.equal(controlSourceText(source), expected, String(source));
  }
});

test("slots, their states and the processor temperature's source read in Chinese", () => {
  assert.equal(slotName("front", 3), "前置盘位 3");
  assert.equal(slotName("m2", 1), "M.2 插槽 1");
  assert.deepEqual(
    ["empty", "present", "used", "warning", "unknown", "odd"].map(slotStateText),
    ["空", "有硬盘", "使用中", "需要注意", "未知", "未知状态（odd）"],
  );
  assert.equal(cpuSourceText("core_max_rr"), "最热处理器核心的温度");
  assert.equal(cpuSourceText("package_fallback"), "处理器封装温度（没有核心传感器时使用）");
  assert.equal(cpuSourceText(""), "没有可读的处理器温度传感器");
});
