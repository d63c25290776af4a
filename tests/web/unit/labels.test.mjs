import { test } from "node:test";
import assert from "node:assert/strict";

import { controlSourceText, cpuSourceText, fanTitle, fanTitleOfId } from "../../../web/js/labels.js";

test("the fan groups that decide the duty are all named, in the daemon's order", () => {
  const cases = [
    ["cpu", "处理器"],
    ["hdd+nvme", "机械硬盘 + 固态硬盘"],
    ["cpu+hdd+nvme", "处理器 + 机械硬盘 + 固态硬盘"],
    ["", "没有温度来源"],
    [undefined, "没有温度来源"],
    ["gpu", "gpu"],
  ];
  for (const [source, expected] of cases) {
    assert.equal(controlSourceText(source), expected, String(source));
  }
});

test("the processor temperature's source is explained, and its absence said", () => {
  assert.equal(cpuSourceText("core_max_rr"), "最热处理器核心的温度");
  assert.equal(cpuSourceText("package_fallback"), "处理器封装温度（没有核心传感器时使用）");
  assert.equal(cpuSourceText(undefined), "没有可读的处理器温度传感器");
});

test("a fan has one name, from its status entry or from its id alone", () => {
  assert.equal(fanTitle({ name: "it8613", channel: 2 }), "风扇 2（it8613 通道 2）");
  const cases = [
    ["it8613:it87.2608:fan2", "风扇 2（it8613 通道 2）"],
    ["it8620:it87.656:fan12", "风扇 12（it8620 通道 12）"],
    ["fan2", "风扇 fan2"],
    ["it8613:it87.2608:pwm2", "风扇 it8613:it87.2608:pwm2"],
  ];
  for (const [id, expected] of cases) {
    assert.equal(fanTitleOfId(id), expected, id);
  }
});
