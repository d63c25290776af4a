import { test } from "node:test";
import assert from "node:assert/strict";
import {
  activityLight,
  activityText,
  healthTone,
  nextSlotIndex,
  panelRows,
  purposes,
  spokenLabel,
  stateText,
  warnings,
} from "../../../web/js/slots.js";

const sleepingDisk = {
  id: "front-2",
  kind: "front",
  slot: 2,
  state: "present",
  activity: "sleeping",
  device: "/dev/sdc",
  model: "WDC WD40EFPX-68C",
  size_bytes: 4000787030016,
  health: "未读取",
};

test("state and activity texts cover every value the daemon reports", () => {
  const states = [
    ["empty", "空"],
    ["present", "已安装"],
    ["used", "使用中"],
    ["warning", "需注意"],
    ["unknown", "未知"],
    ["something-new", "未知"],
  ];
  for (const [state, text] of states) {
    assert.equal(stateText(state), text, state);
  }
  const activities = [
    ["sleeping", "休眠"],
    ["idle", "空闲"],
    ["light", "轻度读写"],
    ["full", "满载"],
    ["unknown", "未知"],
    [undefined, "未知"],
  ];
  for (const [activity, text] of activities) {
    assert.equal(activityText(activity), text, String(activity));
  }
});

test("health tones follow the daemon's own words", () => {
  assert.deepEqual(
    ["正常", "告警", "未读取", ""].map(healthTone),
    ["ok", "bad", "unknown", "none"],
  );
});

test("the activity light is off without a drive and ranks the utilisation levels", () => {
  const cases = [
    [{ state: "empty" }, { level: "off", rank: 0 }],
    [{ state: "unknown", activity: "busy" }, { level: "off", rank: 0 }],
    [{ state: "present", device: "/dev/sda", activity: "idle" }, { level: "idle", rank: 0 }],
    [{ state: "used", device: "/dev/sda", activity: "heavy" }, { level: "heavy", rank: 3 }],
    [{ state: "used", device: "/dev/sda", activity: "full" }, { level: "full", rank: 5 }],
    [sleepingDisk, { level: "sleeping", rank: 0 }],
    [{ state: "present", device: "/dev/sda" }, { level: "unknown", rank: 0 }],
  ];
  for (const [slot, light] of cases) {
    assert.deepEqual(activityLight(slot), light, JSON.stringify(slot));
  }
});

test("spoken labels say everything the tile shows", () => {
  const cases = [
    [sleepingDisk, "前置硬盘位 2：WDC WD40EFPX-68C，4 TB，健康 未读取，已安装，休眠"],
    [
      {
        kind: "front",
        slot: 1,
        state: "used",
        activity: "idle",
        device: "/dev/sdb",
        model: "WDC WD40EFPX-68C",
        size_bytes: 4000787030016,
        health: "正常",
        temperature_c: 36,
      },
      "前置硬盘位 1：WDC WD40EFPX-68C，4 TB，健康 正常，36 °C，使用中，空闲",
    ],
    [{ kind: "front", slot: 3, state: "empty" }, "前置硬盘位 3：空"],
    [
      {
        kind: "m2",
        slot: 1,
        state: "unknown",
        warning: "已识别 NVMe 控制器，但没有找到对应块设备路径",
      },
      "M.2 插槽 1：未知，注意：已识别 NVMe 控制器，但没有找到对应块设备路径",
    ],
    [
      {
        kind: "m2",
        slot: 2,
        state: "warning",
        activity: "light",
        device: "/dev/nvme0n1",
        health: "告警",
        warning: "NVMe critical_warning=4；NVMe 寿命使用率 100%",
      },
      "M.2 插槽 2：健康 告警，需注意，轻度读写，注意：NVMe critical_warning=4，注意：NVMe 寿命使用率 100%",
    ],
  ];
  for (const [slot, label] of cases) {
    assert.equal(spokenLabel(slot), label);
  }
});

test("warnings and purposes split the daemon's joined texts", () => {
  assert.deepEqual(warnings({ warning: "md0 有 1 个降级成员；SMART 健康检查未通过" }), [
    "md0 有 1 个降级成员",
    "SMART 健康检查未通过",
  ]);
  assert.deepEqual(purposes({ purpose: "RAID 成员、md0、挂载 /vol1" }), [
    "RAID 成员",
    "md0",
    "挂载 /vol1",
  ]);
  assert.deepEqual(purposes({}), []);
  assert.deepEqual(warnings({ warning: "" }), []);
});

test("the panel puts six bays above four M.2 slots, each row by slot number", () => {
  const ids = ["m2-2", "front-3", "m2-1", "front-1", "front-2", "m2-4", "front-6", "front-5", "m2-3", "front-4"];
  const slots = ids.map((id) => {
    const [kind, number] = id.split("-");
    return { id, kind, slot: Number(number) };
  });
  const [front, m2] = panelRows(slots);
  assert.deepEqual(
    front.map((slot) => slot.id),
    ["front-1", "front-2", "front-3", "front-4", "front-5", "front-6"],
  );
  assert.deepEqual(
    m2.map((slot) => slot.id),
    ["m2-1", "m2-2", "m2-3", "m2-4"],
  );
  assert.deepEqual(panelRows(null), [[], []]);
});

test("arrow keys move across the six bays and the four M.2 slots below them", () => {
  const rows = [6, 4];
  const cases = [
    // [from, key, to]
    [0, "ArrowRight", 1],
    [5, "ArrowRight", 6],
    [9, "ArrowRight", 9],
    [0, "ArrowLeft", 0],
    [6, "ArrowLeft", 5],
    [0, "ArrowDown", 6],
    [1, "ArrowDown", 7],
    [2, "ArrowDown", 7],
    [3, "ArrowDown", 8],
    [5, "ArrowDown", 9],
    [6, "ArrowDown", 6],
    [6, "ArrowUp", 0],
    [7, "ArrowUp", 2],
    [8, "ArrowUp", 3],
    [9, "ArrowUp", 5],
    [2, "ArrowUp", 2],
    [4, "Home", 0],
    [4, "End", 9],
    [4, "Tab", 4],
  ];
  for (const [from, key, to] of cases) {
    assert.equal(nextSlotIndex(from, key, rows), to, `${from} ${key}`);
  }
});

test("arrow keys skip an empty row and cope with no slots at all", () => {
  assert.equal(nextSlotIndex(0, "ArrowDown", [3, 0, 2]), 3);
  assert.equal(nextSlotIndex(4, "ArrowUp", [3, 0, 2]), 2);
  assert.equal(nextSlotIndex(0, "ArrowDown", [6, 0]), 0);
  assert.equal(nextSlotIndex(0, "ArrowRight", [0, 0]), -1);
});
