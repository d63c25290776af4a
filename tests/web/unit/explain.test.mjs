import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { explainMessage, explainedText, partText } from "../../../web/js/explain.js";
import { gpioProblems } from "../../../web/js/gpio-model.js";

const fan1 = "it8613:it87.2608:fan1";
const fan2 = "it8613:it87.2608:fan2";
const fan3 = "it8613:it87.2608:fan3";

// Each message as one message, with its explanation.
function explained(text, options) {
  return explainMessage(text, options).map((part) => [part.original, part.explanation]);
}

describe("one message, as the daemon writes it", () => {
  const table = [
    // Power limits and the configuration.
    ["PL1 must be between 4W and 10W for Intel Processor N100", "Intel Processor N100 的长期功耗 PL1 必须在 4 W 到 10 W 之间"],
    ["PL2 15W exceeds package-0 hardware short-term maximum 12W", "短时功耗 PL2 15 W 超过了 package-0 硬件允许的最高 12 W"],
    [
      'unsupported CPU "Intel(R) Celeron(R) N5105 @ 2.00GHz"; only Intel N100, N150 and i3-N305 are supported',
      "不支持这台设备的处理器“Intel(R) Celeron(R) N5105 @ 2.00GHz”：本模块只支持 Intel N100、N150 和 i3-N305",
    ],
    [
      'original state CPU model does not match current CPU: state="Intel(R) N100" current="Intel(R) Core(TM) i3-N305"',
      "原始功耗与风扇记录是在处理器为“Intel(R) N100”的设备上保存的，与本机“Intel(R) Core(TM) i3-N305”不符：为安全起见不修改也不恢复功耗和风扇",
    ],
    ['decode config: json: unknown field "comment"', "配置文件格式有误（不是有效的 JSON，或含有不认识的项），无法使用"],
    // A cause that is itself a known message is explained with it, however deep.
    [
      "set package-0 PL1: kernel returned 5000000 instead of 6000000",
      "设置 package-0 的长期功耗 PL1 失败。原因：写入 6000000 后读回的是 5000000，内核或驱动没有接受这个值",
    ],
    [
      `set fan ${fan2} to 67%: write pwm2: kernel returned 0 instead of 171`,
      "把风扇 2（it8613 通道 2）设为 67% 失败，已改为全速。原因：无法写入 PWM 通道 2 的占空比：写入 171 后读回的是 0，内核或驱动没有接受这个值",
    ],
    // Fans: the settings check and the control pass word a stopped fan differently.
    [`fan ${fan1} reports no valid RPM and cannot be controlled safely`, "风扇 1（it8613 通道 1）没有转速读数（停转或没有接测速线），无法安全地控制它"],
    [`fan ${fan1} reports no valid RPM`, "风扇 1（it8613 通道 1）没有转速读数，为安全起见已强制全速"],
    [
      `no selected temperature source is available for fan ${fan3}; forced to full speed`,
      "风扇 3（it8613 通道 3）所属的曲线组都没有温度读数，已强制全速",
    ],
    ['fan HDD slot "m2-1" is not a supported front slot', "机械硬盘的温度来源“m2-1”不是前置硬盘位"],
    ["fan emergency temperature must not be below the last NVMe curve point", "紧急温度不能低于固态硬盘曲线最后一点的温度"],
    [`fan ${fan2} is no longer present for fail-safe`, "风扇 2（it8613 通道 2）已不存在，故障保护无法让它全速运行"],
    // Drive slots, with the slot a scan problem belongs to.
    [
      "front-3: 未识别到 ASM1166 SATA 控制器，不能确定前置仓位",
      "前置硬盘位 3：没有找到连接前置硬盘位的 ASM1166 SATA 控制器，无法确定前置硬盘位里的硬盘",
    ],
    ["NVMe critical_warning=5", "固态硬盘报告了严重警告：备用空间低于阈值、可靠性下降"],
    ["NVMe 寿命使用率 100%", "固态硬盘已用掉厂商标称寿命的 100%：请考虑更换"],
    ["md0 有 1 个降级成员", "RAID 阵列 md0 缺少 1 块成员盘，正处于降级状态：请尽快检查"],
    [
      "解析 SMART JSON: unsupported power_mode JSON: 3",
      "smartctl 的输出无法解析，没有读到 SMART。原因：smartctl 报告的电源状态格式无法识别",
    ],
    // Buttons.
    ['gpio button copy stage hold_9s references missing script "backup"', "复制按键“长按 9 秒”的动作所用的脚本“backup”不存在"],
    ["read GPIO port 0xA04: read /dev/port: input/output error", "读取按键端口 0xA04 失败，按键检测暂停，稍后自动重试"],
    ['gpio script "备份" timed out after 30s', "脚本“备份”运行超过 30 秒，已被终止"],
  ];
  for (const [message, explanation] of table) {
    test(message, () => {
      assert.deepEqual(explained(message), [[message, explanation]]);
    });
  }
});

describe("recognised by the whole format, not by a fragment", () => {
  test("a message the page does not know is shown as it is", () => {
    for (const message of ["open /dev/port: no such file or directory", "something went wrong", "硬盘着火了"]) {
      assert.deepEqual(explained(message), [[message, null]], message);
    }
  });

  test("known words inside a longer sentence are not taken for the message", () => {
    for (const message of [
      `fan ${fan1} reports no valid RPM since boot`,
      `warning: fan ${fan1} reports no valid RPM!`,
      "fan min_pwm_percent must be between 30 and 100 percent",
      "NVMe critical_warning=4 (spare)",
    ]) {
      assert.deepEqual(explained(message), [[message, null]], message);
    }
  });

  test("a wrapped message is explained by the most specific part the page knows", () => {
    const message = "validate saved hardware: original state CPU model does not match current CPU";
    const [part] = explainMessage(message);
    assert.equal(part.explanation, "原始功耗与风扇记录是在另一台设备上保存的：为安全起见不修改也不恢复功耗和风扇");
    assert.equal(part.key, "savedState");
    // A known prefix around a cause it does not know still explains the prefix.
    assert.deepEqual(explained("gpio script \"备份\" failed: exit status 3"), [
      ['gpio script "备份" failed: exit status 3', "脚本“备份”运行失败"],
    ]);
    // A slot prefix says only where; around an unknown cause there is nothing to explain.
    assert.deepEqual(explained("front-2: lstat /dev/disk/by-path/x: permission denied"), [
      ["front-2: lstat /dev/disk/by-path/x: permission denied", null],
    ]);
  });

  test("the values a message names are handed on with its kind", () => {
    const [part] = explainMessage(`set fan ${fan2} to 67%: write pwm2: denied`);
    assert.equal(part.key, "fanWriteFailed");
    assert.deepEqual(part.values, [fan2, "67", "write pwm2: denied"]);
  });
});

describe("joined messages, part by part", () => {
  test("newlines part a joined error, in order", () => {
    const text = `fan ${fan2} reports no valid RPM\nset fan ${fan3} to 85%: write pwm3: kernel returned 0 instead of 217`;
    assert.deepEqual(
      explained(text).map(([original]) => original),
      [`fan ${fan2} reports no valid RPM`, `set fan ${fan3} to 85%: write pwm3: kernel returned 0 instead of 217`],
    );
  });

  test('"; " parts the status\'s sources, but not the messages that contain it', () => {
    const cpu = 'unsupported CPU "AMD Ryzen 5 5600G"; only Intel N100, N150 and i3-N305 are supported';
    const noSource = `no selected temperature source is available for fan ${fan3}; forced to full speed`;
    const text = `${cpu}; ${noSource}; no readable coretemp sensor was found`;
    const parts = explainMessage(text);
    assert.deepEqual(
      parts.map((part) => part.original),
      [cpu, noSource, "no readable coretemp sensor was found"],
    );
    assert.ok(parts.every((part) => part.explanation !== null));
    // A cause of any kind would swallow what follows it; the parts are read as messages instead.
    assert.deepEqual(
      explained("decode config: unexpected EOF; no readable coretemp sensor was found").map(([original]) => original),
      ["decode config: unexpected EOF", "no readable coretemp sensor was found"],
    );
  });

  test("unknown parts stand apart, each as written", () => {
    assert.deepEqual(explained(`lost power; fan ${fan1} reports no valid RPM; odd`), [
      ["lost power", null],
      [`fan ${fan1} reports no valid RPM`, "风扇 1（it8613 通道 1）没有转速读数，为安全起见已强制全速"],
      ["odd", null],
    ]);
  });

  test("a failure that both the last apply and the last fan cycle report is listed once", () => {
    const stopped = `fan ${fan1} reports no valid RPM and cannot be controlled safely`;
    const text = `${stopped}; ${stopped}\nfan ${fan3} is no longer present for fail-safe`;
    assert.equal(explainMessage(text).length, 3);
    assert.deepEqual(
      explainMessage(text, { unique: true }).map((part) => part.original),
      [stopped, `fan ${fan3} is no longer present for fail-safe`],
    );
  });

  test("the report's texts, whose newlines are spaces, are parted where messages begin", () => {
    const text =
      `set fan ${fan2} to 67%: write pwm2: kernel returned 0 instead of 171 write pwm2: kernel returned 0 instead of 255 ` +
      `no selected temperature source is available for fan ${fan3}; forced to full speed ` +
      `no selected temperature source is available for fan ${fan1}; forced to full speed; no readable coretemp sensor was found`;
    assert.deepEqual(
      explainMessage(text, { flattened: true }).map((part) => part.original),
      [
        `set fan ${fan2} to 67%: write pwm2: kernel returned 0 instead of 171`,
        "write pwm2: kernel returned 0 instead of 255",
        `no selected temperature source is available for fan ${fan3}; forced to full speed`,
        `no selected temperature source is available for fan ${fan1}; forced to full speed`,
        "no readable coretemp sensor was found",
      ],
    );
    // Words the page does not know stay together rather than fall apart at every space.
    assert.deepEqual(explained("the disk made a noise", { flattened: true }), [["the disk made a noise", null]]);
  });
});

test("as text, each explanation is followed by the daemon's words, and unknown ones stand alone", () => {
  const [part] = explainMessage("gpio action queue is full");
  assert.equal(partText(part), "等待执行的按键动作已满（前面的脚本还在运行），这次的动作被丢弃（原文：gpio action queue is full）");
  assert.equal(
    explainedText("gpio action queue is full; odd"),
    "等待执行的按键动作已满（前面的脚本还在运行），这次的动作被丢弃（原文：gpio action queue is full）；odd",
  );
  assert.equal(explainedText(""), "");
  assert.equal(explainedText(undefined), "");
});

test("every button problem the editor reports in the daemon's words has an explanation", () => {
  const button = (id, hold3 = "none") => ({
    id,
    actions: { short: "none", hold_3s: hold3, hold_9s: "none", hold_15s: "none" },
  });
  const scripts = [
    { id: ".bad", name: "x", body: "echo" },
    { id: "ok", name: "", body: "echo" },
    { id: "ctl", name: "a\u0001b", body: "echo" },
    { id: "empty", name: "空", body: "  " },
    { id: "nul", name: "零", body: "a\u0000b" },
    { id: "big", name: "大", body: "x".repeat(65537) },
    { id: "ok", name: "重复", body: "echo" },
    { id: "again", name: "大", body: "echo" },
  ];
  const broken = [
    { version: 2, scripts, buttons: [button("copy", "script:gone"), button("network", "Log"), button("power")] },
    { version: 1, scripts: [], buttons: [button("copy"), button("copy"), button("network")] },
    {
      version: 1,
      scripts: Array.from({ length: 33 }, (_, i) => ({ id: `s${i}`, name: `脚本 ${i}`, body: "echo" })),
      buttons: [button("copy"), button("network"), button("rear_reset")],
    },
    { version: 1, scripts: [], buttons: [button("copy")] },
  ];
  const messages = broken.flatMap((gpio) => gpioProblems({ enabled: true, ...gpio }).map((problem) => problem.message));
  const kinds = new Set(messages.map((message) => message.replace(/"[^"]*"|\d+/g, "")));
  assert.equal(kinds.size, 15, messages.join("\n"));
  for (const message of messages) {
    assert.notEqual(explainMessage(message)[0].explanation, null, message);
  }
});
