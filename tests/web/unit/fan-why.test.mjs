import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { explainMessage } from "../../../web/js/explain.js";
import { cycleOutcome, explainFans, groupReading } from "../../../web/js/fan-why.js";

const sample = JSON.parse(readFileSync(new URL("./fixtures/status.json", import.meta.url), "utf8"));
const fan1 = "it8613:it87.2608:fan1";
const fan2 = "it8613:it87.2608:fan2";
const fan3 = "it8613:it87.2608:fan3";

// A copy of the sample with fan_control and the fan section changed, and the fans' duties
// given as percentages.
function status({ control = {}, fan = {}, duties = {}, rpm = {}, slots } = {}) {
  const copy = structuredClone(sample);
  Object.assign(copy.fan_control, control);
  for (const key of Object.keys(control)) {
    if (control[key] === undefined) {
      delete copy.fan_control[key];
    }
  }
  Object.assign(copy.config.fan, fan);
  for (const entry of copy.fan_control.fans) {
    if (entry.id in duties) {
      entry.pwm_percent = duties[entry.id];
    }
    if (entry.id in rpm) {
      entry.rpm = rpm[entry.id];
    }
  }
  if (slots) {
    copy.storage.slots = copy.storage.slots.map((slot) => ({ ...slot, ...slots[slot.id] }));
  }
  return copy;
}

function why(doc, id) {
  return explainFans(doc).get(id);
}

describe("why a fan runs at its duty", () => {
  test("normal: a single group follows its curve at the hottest sensor", () => {
    assert.equal(why(sample, fan2), "跟随处理器曲线：51 °C（封装传感器“Package id 0”） → 67%");
  });

  test("several groups: the highest target wins and the others are named", () => {
    assert.equal(why(sample, fan3), "取机械硬盘与固态硬盘中最高：固态硬盘 48 °C（M.2 插槽 1） → 98%；机械硬盘 89%");
  });

  test("a tie between groups names both with their readings", () => {
    const doc = status({
      control: { hdd_target_pwm_percent: 98, nvme_target_pwm_percent: 98 },
    });
    assert.equal(
      why(doc, fan3),
      "机械硬盘与固态硬盘同为 98%：机械硬盘 39 °C（前置硬盘位 4），固态硬盘 48 °C（M.2 插槽 1）",
    );
  });

  test("the minimum is named only when the status shows it raised the curve", () => {
    const low = [{ temp_c: 20, pwm_percent: 30 }, { temp_c: 100, pwm_percent: 100 }];
    const doc = status({
      fan: { curve: low, min_pwm_percent: 60 },
      control: { cpu_target_pwm_percent: 60 },
      duties: { [fan2]: 60 },
    });
    assert.equal(why(doc, fan2), "跟随处理器曲线：51 °C（封装传感器“Package id 0”） → 60%（曲线值 57% 低于最低占空比，按 60%）");
    // The curve itself asks for the minimum: nothing was clamped.
    const exact = status({
      fan: { curve: [{ temp_c: 40, pwm_percent: 60 }, { temp_c: 80, pwm_percent: 60 }] },
      control: { cpu_target_pwm_percent: 60 },
      duties: { [fan2]: 60 },
    });
    assert.equal(why(exact, fan2), "跟随处理器曲线：51 °C（封装传感器“Package id 0”） → 60%");
  });

  test("emergency: a hot group with fans drives every selected fan, a hot group without fans does not", () => {
    const hot = status({
      control: { hdd_temperature_c: 86, hdd_target_pwm_percent: 100 },
      slots: { "front-4": { temperature_c: 86 } },
      duties: { [fan2]: 100, [fan3]: 100 },
    });
    const line = "紧急：机械硬盘 86 °C（前置硬盘位 4），达到紧急温度 85 °C，所有选中的风扇全速";
    assert.equal(why(hot, fan2), line);
    assert.equal(why(hot, fan3), line);
    const noFans = status({
      fan: { hdd_fan_ids: [] },
      control: { hdd_temperature_c: 86, hdd_target_pwm_percent: 100 },
      slots: { "front-4": { temperature_c: 86 } },
    });
    assert.equal(why(noFans, fan2), "跟随处理器曲线：51 °C（封装传感器“Package id 0”） → 67%");
  });

  test("a duty that differs from the target says the next cycle adjusts it", () => {
    const doc = status({ duties: { [fan2]: 60 } });
    assert.equal(why(doc, fan2), "跟随处理器曲线：51 °C（封装传感器“Package id 0”） → 67%；当前 60%，下个控制周期调整为 67%");
  });

  test("fail-safe after a failed cycle gives the daemon's reason, explained", () => {
    const doc = status({
      control: { last_error: "fan CPU curve must contain between 2 and 8 points" },
      duties: { [fan2]: 100, [fan3]: 100 },
    });
    const reason = "原因：处理器曲线必须有 2 到 8 个点（原文：fan CPU curve must contain between 2 and 8 points）";
    assert.equal(why(doc, fan2), `故障保护：控制循环出错，本模块接管过的风扇一律全速；全速运行。${reason}`);
    // Never taken over, so never forced.
    assert.equal(
      why(doc, fan1),
      `故障保护：控制循环出错，本模块接管过的风扇一律全速；本风扇当前 0%（未被强制，可能从未被本模块接管）。${reason}`,
    );
  });

  test("a fan that stopped turning is named as the cause of the fail-safe, once in the status", () => {
    const stopped = `fan ${fan2} reports no valid RPM and cannot be controlled safely`;
    const doc = status({
      control: { last_error: `${stopped}\nfan it8613:it87.2608:fan4 is no longer present for fail-safe` },
      duties: { [fan2]: 100, [fan3]: 100 },
      rpm: { [fan2]: 0 },
    });
    doc.last_error = `${stopped}; ${stopped}\nfan it8613:it87.2608:fan4 is no longer present for fail-safe`;
    const explanation = "风扇 2（it8613 通道 2）没有转速读数（停转或没有接测速线），无法安全地控制它";
    assert.equal(
      why(doc, fan2),
      `故障保护：${explanation}，控制循环因此让本模块接管过的风扇一律全速；全速运行（原文：${stopped}）`,
    );
    assert.equal(
      why(doc, fan3),
      `故障保护：${explanation}，控制循环因此让本模块接管过的风扇一律全速；全速运行`,
    );
    // The banner says it once, with what the fail-safe itself met.
    assert.deepEqual(
      explainMessage(doc.last_error, { unique: true }).map((part) => part.explanation),
      [explanation, "风扇 4（it8613 通道 4）已不存在，故障保护无法让它全速运行"],
    );
  });

  test("fail-safe with an unreadable configuration, where the status shows control off", () => {
    const doc = status({
      control: { active: false, last_error: "decode config: unexpected end of JSON input" },
      duties: { [fan2]: 100 },
    });
    doc.config = { enabled: false, pl1_w: 0, pl2_w: 0, reapply_seconds: 0, fan: { enabled: false }, gpio: {} };
    for (const fan of doc.fan_control.fans) {
      fan.selected = false;
      delete fan.control_sources;
    }
    assert.equal(
      why(doc, fan2),
      "故障保护：控制循环出错，本模块接管过的风扇一律全速；全速运行。原因：配置文件格式有误（不是有效的 JSON，或含有不认识的项），无法使用（原文：decode config: unexpected end of JSON input）",
    );
  });

  test("a pass's per-fan failures name only the fans they concern", () => {
    const doc = status({
      control: {
        last_error: `no selected temperature source is available for fan ${fan3}; forced to full speed\nset fan ${fan2} to 67%: write pwm2: kernel returned 0 instead of 171`,
      },
    });
    assert.equal(
      why(doc, fan3),
      `风扇 3（it8613 通道 3）所属的曲线组都没有温度读数，已强制全速（原文：no selected temperature source is available for fan ${fan3}; forced to full speed）`,
    );
    assert.equal(
      why(doc, fan2),
      `把风扇 2（it8613 通道 2）设为 67% 失败，已改为全速。原因：无法写入 PWM 通道 2 的占空比：写入 171 后读回的是 0，内核或驱动没有接受这个值（原文：set fan ${fan2} to 67%: write pwm2: kernel returned 0 instead of 171）`,
    );
    // The pass's own wording for a fan without speed.
    const stopped = status({ control: { last_error: `fan ${fan2} reports no valid RPM` }, rpm: { [fan2]: 0 } });
    assert.equal(why(stopped, fan2), `风扇 2（it8613 通道 2）没有转速读数，为安全起见已强制全速（原文：fan ${fan2} reports no valid RPM）`);
    assert.equal(why(stopped, fan3), "取机械硬盘与固态硬盘中最高：固态硬盘 48 °C（M.2 插槽 1） → 98%；机械硬盘 89%");
  });

  test("a capture that failed wrote nothing", () => {
    const doc = status({
      control: { last_error: "validate saved hardware: original state CPU model does not match current CPU" },
    });
    assert.equal(
      why(doc, fan2),
      "无法记录风扇的原始状态，上个控制周期没有写入任何风扇，占空比保持不变。原因：原始功耗与风扇记录是在另一台设备上保存的：为安全起见不修改也不恢复功耗和风扇（原文：validate saved hardware: original state CPU model does not match current CPU）",
    );
  });

  test("disabled control and unselected fans are left to the BIOS or driver", () => {
    const off = status({ control: { active: false } });
    assert.equal(why(off, fan2), "已选入处理器组，但风扇控制未启用：本模块不写入它，由 BIOS/驱动决定（当前模式：手动 PWM）");
    assert.equal(why(off, fan1), "风扇控制未启用，本模块不控制它，由 BIOS/驱动决定（当前模式：自动）");
    assert.equal(why(sample, fan1), "未选入任何曲线组，本模块不控制它，由 BIOS/驱动决定（当前模式：自动）");
  });

  test("no sensors: a fan whose groups have no reading runs at full speed", () => {
    const doc = status({
      control: {
        temperature_c: undefined,
        cpu_temperature_c: undefined,
        cpu_target_pwm_percent: undefined,
        last_error: "no readable coretemp sensor was found",
      },
      duties: { [fan2]: 100 },
    });
    assert.equal(why(doc, fan2), "处理器没有温度读数（处理器传感器不可读），按规则强制全速");
    const partly = status({
      control: { hdd_temperature_c: undefined, hdd_target_pwm_percent: undefined },
    });
    assert.equal(why(partly, fan3), "取机械硬盘与固态硬盘中最高：固态硬盘 48 °C（M.2 插槽 1） → 98%；机械硬盘没有温度读数");
  });

  test("a selected fan without speed cannot be controlled", () => {
    const doc = status({ rpm: { [fan2]: 0 } });
    assert.match(why(doc, fan2), /^没有转速读数/);
  });
});

describe("drives asleep are normal, not a failure", () => {
  // fan2 follows the hard disks alone, whose drives are all asleep.
  function asleep(control, fan2Duty) {
    const doc = status({
      fan: { cpu_fan_ids: [], hdd_fan_ids: [fan2, fan3] },
      control: { sleeping_sources: ["hdd"], ...control },
      duties: { [fan2]: fan2Duty },
      slots: {
        "front-1": { activity: "sleeping", temperature_c: undefined },
        "front-4": { activity: "sleeping", temperature_c: undefined },
      },
    });
    doc.fan_control.fans.find((entry) => entry.id === fan2).control_sources = ["hdd"];
    return doc;
  }

  const cases = [
    [
      "the last temperature seen awake",
      { hdd_temperature_c: 39, hdd_target_pwm_percent: 89 },
      89,
      "跟随机械硬盘曲线：39 °C → 89%；机械硬盘均已休眠，按休眠前最后读到的温度控制",
    ],
    [
      "no temperature ever seen: the curve's first point",
      { hdd_temperature_c: undefined, hdd_target_pwm_percent: 60 },
      60,
      "跟随机械硬盘曲线：曲线起点 → 60%；机械硬盘均已休眠，休眠前没有读到温度，按曲线起点的转速运行",
    ],
    [
      "a status that gives neither",
      { hdd_temperature_c: undefined, hdd_target_pwm_percent: undefined },
      60,
      "机械硬盘均已休眠，按休眠前最后读到的温度控制；没有读数时按曲线起点的转速运行；当前 60%",
    ],
  ];
  for (const [name, control, duty, line] of cases) {
    test(name, () => {
      const explained = why(asleep(control, duty), fan2);
      assert.equal(explained, line);
      assert.doesNotMatch(explained, /故障|强制|没有温度读数|错误/);
    });
  }

  test("beside an awake group, the sleeping one is named as asleep rather than missing", () => {
    const doc = asleep({ hdd_temperature_c: undefined, hdd_target_pwm_percent: undefined }, 60);
    assert.equal(
      why(doc, fan3),
      "取机械硬盘与固态硬盘中最高：固态硬盘 48 °C（M.2 插槽 1） → 98%；机械硬盘均已休眠，按休眠前最后读到的温度控制；没有读数时按曲线起点的转速运行",
    );
    const reading = groupReading(doc, "hdd");
    assert.equal(reading.sleeping, true);
    assert.equal(groupReading(doc, "nvme").sleeping, false);
  });
});

describe("reading the cycle's error text", () => {
  const table = [
    ["", "ok", false, ""],
    ["no readable coretemp sensor was found", "ok", true, ""],
    ["decode config: unexpected EOF; no readable coretemp sensor was found", "failsafe", true, "decode config: unexpected EOF"],
    [`fan ${fan2} reports no valid RPM\nwrite pwm2: denied`, "pass", false, `fan ${fan2} reports no valid RPM`],
    [`fan ${fan2} reports no valid RPM and cannot be controlled safely`, "failsafe", false, `fan ${fan2} reports no valid RPM and cannot be controlled safely`],
    ["unsupported fan state version 2", "capture", false, "unsupported fan state version 2"],
    [
      'original state CPU model does not match current CPU: state="N100" current="N305"',
      "capture",
      false,
      'original state CPU model does not match current CPU: state="N100" current="N305"',
    ],
    [
      `no selected temperature source is available for fan ${fan3}; forced to full speed; no readable coretemp sensor was found`,
      "pass",
      true,
      `no selected temperature source is available for fan ${fan3}; forced to full speed`,
    ],
    [
      `configured fan ${fan2} was not found\nfan ${fan2} is no longer present for fail-safe; no readable coretemp sensor was found`,
      "failsafe",
      true,
      `configured fan ${fan2} was not found`,
    ],
  ];
  for (const [text, kind, cpuUnreadable, reason] of table) {
    test(JSON.stringify(text), () => {
      const outcome = cycleOutcome(text);
      assert.deepEqual({ kind: outcome.kind, cpuUnreadable: outcome.cpuUnreadable, reason: outcome.reason }, { kind, cpuUnreadable, reason });
    });
  }
});

describe("a group's reading", () => {
  test("names the hottest selected slot of the group's kind only", () => {
    const doc = status({ fan: { nvme_slot_ids: ["m2-3"] }, control: { nvme_temperature_c: 40 } });
    assert.equal(groupReading(doc, "nvme").source, "M.2 插槽 3");
    const unnamed = status({ fan: { nvme_slot_ids: [] }, control: { nvme_temperature_c: 48 } });
    assert.equal(groupReading(unnamed, "nvme").source, null);
    assert.equal(groupReading(sample, "cpu").target, 67);
  });
});
