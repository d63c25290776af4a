import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { formatPowerOnHours, smartFigures, smartFiguresNote } from "../../../web/js/drive-health.js";

const sample = JSON.parse(readFileSync(new URL("./fixtures/status.json", import.meta.url), "utf8"));
const slot = (id) => sample.storage.slots.find((entry) => entry.id === id);

test("the figures a slot has, in a fixed order, with the ones to watch marked in words", () => {
  const disk = {
    ...slot("front-1"),
    wear_percent: 3,
    offline_uncorrectable_sectors: 0,
    pending_sectors: 2,
    reallocated_sectors: 0,
    power_on_hours: 26280,
  };
  assert.deepEqual(smartFigures(disk), [
    { key: "power_on_hours", term: "通电时间", value: "26280 小时（约 3 年）", attention: false },
    { key: "reallocated_sectors", term: "已重映射扇区", value: "0", attention: false },
    { key: "pending_sectors", term: "待重映射扇区", value: "2（需关注）", attention: true },
    { key: "offline_uncorrectable_sectors", term: "脱机无法校正的扇区", value: "0", attention: false },
    { key: "wear_percent", term: "固态硬盘寿命", value: "已用 3%", attention: false },
  ]);
});

test("figures smartctl did not give, or that are not counts, are left out", () => {
  assert.deepEqual(smartFigures(slot("front-1")), [], "a report without them");
  assert.deepEqual(smartFigures({ power_on_hours: -1, reallocated_sectors: 1.5, wear_percent: "3" }), []);
  assert.deepEqual(
    smartFigures({ wear_percent: 0 }).map((figure) => figure.value),
    ["已用 0%"],
    "0 is a real value",
  );
});

test("wear and hours in words", () => {
  const wear = (percent) => smartFigures({ wear_percent: percent })[0];
  assert.deepEqual([wear(89).value, wear(89).attention], ["已用 89%", false]);
  assert.deepEqual([wear(90).value, wear(90).attention], ["已用 90%（接近额定寿命）", true]);
  assert.deepEqual([wear(112).value, wear(112).attention], ["已用 112%（已超过额定寿命）", true]);
  const cases = [
    [0, "0 小时"],
    [47, "47 小时"],
    [48, "48 小时（约 2 天）"],
    [8759, "8759 小时（约 365 天）"],
    [8760, "8760 小时（约 1 年）"],
    [43800, "43800 小时（约 5 年）"],
  ];
  for (const [hours, text] of cases) {
    assert.equal(formatPowerOnHours(hours), text, String(hours));
  }
});

test("a sleeping disk's figures are said to be those of its last report awake", () => {
  const asleep = { ...slot("front-2"), power_on_hours: 100 };
  assert.equal(asleep.activity, "sleeping");
  assert.match(smartFiguresNote(asleep, smartFigures(asleep)), /上次醒着时/);
  assert.equal(smartFiguresNote(slot("front-2"), []), "", "nothing to explain without figures");
  assert.equal(smartFiguresNote({ ...slot("front-1"), power_on_hours: 1 }, smartFigures({ power_on_hours: 1 })), "");
});
