import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  addPoint,
  curveProblem,
  curveValue,
  dutyAt,
  fanProblems,
  movePoint,
  movePointExplained,
  removePoint,
  roomForPoint,
  settingsProblems,
} from "../../../web/js/curve.js";

const p = (temp_c, pwm_percent) => ({ temp_c, pwm_percent });
const cpuCurve = [p(40, 60), p(55, 70), p(70, 85), p(80, 100)];
const slots = [
  ...[1, 2, 3, 4, 5, 6].map((n) => ({ id: `front-${n}`, kind: "front" })),
  ...[1, 2, 3, 4].map((n) => ({ id: `m2-${n}`, kind: "m2" })),
];

function fanSection(overrides = {}) {
  return {
    enabled: false,
    cpu_fan_ids: [],
    hdd_fan_ids: [],
    nvme_fan_ids: [],
    min_pwm_percent: 60,
    emergency_temp_c: 85,
    poll_seconds: 2,
    curve: cpuCurve,
    hdd_curve: [p(25, 60), p(35, 85), p(50, 100)],
    nvme_curve: [p(25, 60), p(35, 85), p(50, 100)],
    hdd_slot_ids: ["front-1", "front-2"],
    nvme_slot_ids: ["m2-1"],
    ...overrides,
  };
}

describe("duty at a temperature, as the daemon computes it", () => {
  const cases = [
    [30, 60, "below the first point: the first duty"],
    [50, 67, "66.67 rounds to 67"],
    [62.5, 78, "77.5 rounds away from zero"],
    [75, 93, "92.5 rounds up"],
    [80, 100, "at the last point"],
    [84.9, 100, "above the last point"],
    [85, 100, "emergency"],
    [55, 70, "exactly on a point"],
  ];
  for (const [t, expected, why] of cases) {
    test(`${t} °C gives ${expected}% (${why})`, () => {
      assert.equal(dutyAt(cpuCurve, 60, t, 85), expected);
    });
  }

  test("the minimum raises a curve that asks for less, the emergency wins over everything", () => {
    const low = [p(20, 30), p(100, 100)];
    assert.equal(curveValue(low, 20), 30);
    assert.equal(dutyAt(low, 50, 20, 100), 50);
    assert.equal(dutyAt(low, 50, 100, 100), 100);
    assert.equal(dutyAt([p(20, 40), p(60, 40)], 60, 90, 70), 100);
  });
});

describe("curve checks mirror the daemon's order", () => {
  const cases = [
    ["one point", [p(40, 60)], 60, 85, "CPU 曲线必须有 2 到 8 个点"],
    ["nine points", Array.from({ length: 9 }, (_, i) => p(20 + i * 5, 60)), 60, 85, "CPU 曲线必须有 2 到 8 个点"],
    ["eight points", Array.from({ length: 8 }, (_, i) => p(20 + i * 5, 60)), 60, 85, null],
    ["temperature below 20", [p(19.9, 60), p(50, 70)], 60, 85, "CPU 曲线第 1 点的温度必须在 20 到 100 °C 之间"],
    ["repeated temperature", [p(40, 60), p(40, 70)], 60, 85, "CPU 曲线的温度必须逐点升高"],
    ["equal duties pass", [p(40, 70), p(50, 70)], 60, 85, null],
    ["duty below the minimum", [p(40, 55), p(50, 70)], 60, 85, "CPU 曲线第 1 点的占空比必须在最低占空比 60% 到 100% 之间"],
    ["duty falls", [p(40, 80), p(50, 70)], 60, 85, "CPU 曲线的占空比不能随温度升高而降低"],
    [
      "temperature is checked before the falling duty of the same point",
      [p(40, 60), p(50, 80), p(15, 70)],
      60,
      85,
      "CPU 曲线第 3 点的温度必须在 20 到 100 °C 之间",
    ],
    ["emergency equal to the last point passes", [p(40, 60), p(80, 100)], 60, 80, null],
    ["emergency below the last point", [p(40, 60), p(85, 100)], 60, 80, "紧急温度不能低于 CPU 曲线最后一点的温度（85 °C）"],
  ];
  for (const [name, points, min, emergency, expected] of cases) {
    test(name, () => {
      assert.equal(curveProblem("CPU", points, min, emergency), expected);
    });
  }
});

describe("section checks", () => {
  test("the shared settings at and beyond their bounds", () => {
    const table = [
      [{ min_pwm_percent: 30 }, []],
      [{ min_pwm_percent: 100, curve: [p(40, 100), p(80, 100)], hdd_curve: [p(25, 100), p(50, 100)], nvme_curve: [p(25, 100), p(50, 100)] }, []],
      [{ min_pwm_percent: 29 }, ["min_pwm_percent"]],
      [{ min_pwm_percent: 101 }, ["min_pwm_percent"]],
      [{ emergency_temp_c: 69.5 }, ["emergency_temp_c"]],
      [{ emergency_temp_c: 100.5 }, ["emergency_temp_c"]],
      [{ poll_seconds: 0 }, ["poll_seconds"]],
      [{ poll_seconds: 11 }, ["poll_seconds"]],
      [{ poll_seconds: Number.NaN }, ["poll_seconds"]],
    ];
    for (const [overrides, keys] of table) {
      assert.deepEqual(Object.keys(settingsProblems(fanSection(overrides))), keys, JSON.stringify(overrides));
    }
  });

  test("slots, selection and curves are reported together", () => {
    assert.deepEqual(fanProblems(fanSection(), slots), []);
    assert.deepEqual(
      fanProblems(fanSection({ enabled: true, hdd_slot_ids: ["m2-1"], nvme_slot_ids: ["m2-1", "m2-1"] }), slots),
      ["HDD 温度来源“m2-1”不是受支持的前置硬盘位", "NVMe 温度来源“m2-1”重复", "启用风扇控制时至少要选择一个风扇"],
    );
    assert.deepEqual(fanProblems(fanSection({ hdd_slot_ids: ["front-7"], nvme_slot_ids: [] }), slots), [
      "HDD 温度来源“front-7”不是受支持的前置硬盘位",
    ]);
    assert.deepEqual(fanProblems(fanSection({ emergency_temp_c: 75 }), slots), [
      "紧急温度不能低于 CPU 曲线最后一点的温度（80 °C）",
    ]);
    assert.deepEqual(fanProblems(fanSection({ enabled: true, nvme_fan_ids: ["x"] }), slots), []);
  });
});

describe("editing points", () => {
  test("a moved point stays between its neighbours and inside the ranges", () => {
    const table = [
      [1, p(30, 50), p(41, 60), "below the previous point"],
      [1, p(90, 99), p(69, 85), "beyond the next point"],
      [1, p(60, 75), p(60, 75), "free move"],
      [0, p(10, 10), p(20, 60), "first point at the range's floor and the minimum"],
      [3, p(120, 120), p(100, 100), "last point at the range's ceiling"],
      [2, p(Number.NaN, 80), p(70, 80), "a missing temperature keeps the old one"],
    ];
    for (const [index, target, expected, why] of table) {
      const moved = movePoint(cpuCurve, index, target, 60);
      assert.deepEqual(moved[index], expected, why);
      assert.deepEqual(moved.filter((_, i) => i !== index), cpuCurve.filter((_, i) => i !== index), why);
    }
  });

  test("a point squeezed between close neighbours keeps its temperature", () => {
    const tight = [p(40, 60), p(40.5, 65), p(41, 70)];
    assert.deepEqual(movePoint(tight, 1, p(45, 66), 60)[1], p(40.5, 66));
  });

  test("adding without a duty fits the point into the order on the curve's own value", () => {
    assert.deepEqual(addPoint(cpuCurve, 60, undefined, 60), {
      points: [p(40, 60), p(55, 70), p(60, 75), p(70, 85), p(80, 100)],
      index: 2,
      notes: [],
    });
    assert.deepEqual(addPoint([], 60, undefined, 60), { points: [p(60, 60)], index: 0, notes: [] }, "an empty curve starts at the minimum");
    assert.equal(addPoint(cpuCurve, 55.5, 70, 60), null, "too close to a point");
    assert.equal(addPoint(cpuCurve, 101, 70, 60), null, "out of range");
    const full = Array.from({ length: 8 }, (_, i) => p(20 + i * 10, 60));
    assert.equal(addPoint(full, 95, 60, 60), null, "already eight points");
  });

  test("a point added by a click keeps the clicked duty; neighbours follow and the notes say so", () => {
    const table = [
      [60, 99, [p(40, 60), p(55, 70), p(60, 99), p(70, 99), p(80, 100)], ["第 4 点的占空比也改为了 99%：占空比不能随温度升高而降低"]],
      [30, 80, [p(30, 80), p(40, 80), p(55, 80), p(70, 85), p(80, 100)], ["第 2、3 点的占空比也改为了 80%：占空比不能随温度升高而降低"]],
      [60, 78, [p(40, 60), p(55, 70), p(60, 78), p(70, 85), p(80, 100)], []],
      [
        60,
        40,
        [p(40, 60), p(55, 60), p(60, 60), p(70, 85), p(80, 100)],
        ["新点的占空比 40% 改为了 60%：不能低于最低占空比 60%", "第 2 点的占空比也改为了 60%：占空比不能随温度升高而降低"],
      ],
    ];
    for (const [t, duty, points, notes] of table) {
      const added = addPoint(cpuCurve, t, duty, 60);
      assert.deepEqual(added.points, points, `${t} °C at ${duty}%`);
      assert.deepEqual(added.notes, notes, `${t} °C at ${duty}%`);
      assert.equal(curveProblem("CPU", added.points, 60, 85), null, `${t} °C at ${duty}% leaves a valid curve`);
    }
  });

  test("a typed value that cannot be kept says what it became and why", () => {
    const table = [
      [2, { temp_c: 150 }, p(79, 85), ["第 3 点的温度 150 °C 改为了 79 °C：要比第 4 点（80 °C）低"]],
      [3, { temp_c: 150 }, p(100, 100), ["第 4 点的温度 150 °C 改为了 100 °C：温度范围是 20–100 °C"]],
      [1, { temp_c: 30 }, p(41, 70), ["第 2 点的温度 30 °C 改为了 41 °C：要比第 1 点（40 °C）高"]],
      [0, { temp_c: 5 }, p(20, 60), ["第 1 点的温度 5 °C 改为了 20 °C：温度范围是 20–100 °C"]],
      [0, { pwm_percent: 40 }, p(40, 60), ["第 1 点的占空比 40% 改为了 60%：不能低于最低占空比 60%"]],
      [1, { pwm_percent: 90 }, p(55, 85), ["第 2 点的占空比 90% 改为了 85%：不能高于第 3 点（85%）"]],
      [2, { pwm_percent: 65 }, p(70, 70), ["第 3 点的占空比 65% 改为了 70%：不能低于第 2 点（70%）"]],
      [3, { pwm_percent: 120 }, p(80, 100), ["第 4 点的占空比 120% 改为了 100%：占空比最高 100%"]],
      [1, { temp_c: 60, pwm_percent: 75 }, p(60, 75), []],
    ];
    for (const [index, target, point, notes] of table) {
      const moved = movePointExplained(cpuCurve, index, target, 60);
      assert.deepEqual(moved.points[index], point, JSON.stringify(target));
      assert.deepEqual(moved.notes, notes, JSON.stringify(target));
    }
    const tight = [p(40, 60), p(40.5, 65), p(41, 70)];
    assert.deepEqual(movePointExplained(tight, 1, { temp_c: 45 }, 60).notes, [
      "第 2 点的温度 45 °C 改为了 40.5 °C：相邻两点之间没有空间",
    ]);
  });

  test("the room for a new point is the middle of the widest gap", () => {
    assert.equal(roomForPoint(cpuCurve), 30);
    assert.equal(roomForPoint([p(20, 60), p(30, 70), p(90, 100)]), 60);
    assert.equal(roomForPoint([p(20, 60), p(100, 100)]), 60);
    assert.equal(roomForPoint([p(20, 60), p(21, 60), p(100, 100)]), 61);
  });

  test("removing keeps at least two points", () => {
    assert.deepEqual(removePoint(cpuCurve, 1), [p(40, 60), p(70, 85), p(80, 100)]);
    assert.equal(removePoint([p(40, 60), p(80, 100)], 0), null);
    assert.equal(removePoint(cpuCurve, 4), null);
  });
});
