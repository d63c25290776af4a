import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { History, sampleFromStatus } from "../../../web/js/history.js";

const sample = JSON.parse(readFileSync(new URL("./fixtures/status.json", import.meta.url), "utf8"));

// A status document with only the members the history reads.
function status({ cpu = 50, source = "core_max_rr", drives = {}, fans = {} } = {}) {
  return {
    cpu_temperature:
      cpu === null
        ? { available: false, core_sensors: 0, package_sensors: 0 }
        : { available: true, display_c: cpu, display_source: source },
    storage: {
      slots: Object.entries(drives).map(([id, celsius]) => ({
        id,
        kind: id.startsWith("m2") ? "m2" : "front",
        slot: Number(id.split("-")[1]),
        state: celsius === undefined ? "empty" : "present",
        ...(celsius === undefined ? {} : { temperature_c: celsius }),
      })),
    },
    fan_control: {
      fans: Object.entries(fans).map(([id, [duty, rpm]], index) => ({
        id,
        channel: index + 1,
        pwm_percent: duty,
        rpm,
      })),
    },
  };
}

test("a sample holds the processor, drive and fan values of a real status document", () => {
  const taken = sampleFromStatus(sample, 5000);
  assert.equal(taken.time, 5000);
  assert.equal(taken.cpu, 49);
  assert.equal(taken.cpuSource, "core_max_rr");
  assert.deepEqual(taken.drives.get("front-1"), { kind: "front", slot: 1, celsius: 36 });
  assert.equal(taken.drives.get("front-2").celsius, null, "a sleeping drive without a reading");
  assert.equal(taken.drives.get("front-3").celsius, null, "an empty bay");
  assert.equal(taken.drives.get("m2-1").celsius, 48);
  assert.deepEqual(taken.fans.get("it8613:it87.2608:fan3"), { channel: 3, duty: 98, rpm: 1240 });
  assert.deepEqual(taken.fans.get("it8613:it87.2608:fan1"), { channel: 1, duty: 0, rpm: 0 }, "a stopped fan is a real 0");
});

test("values that are not reported become null, never 0", () => {
  const cases = [
    ["no processor sensor", status({ cpu: null }), (s) => s.cpu],
    ["processor source dropped with its value", status({ cpu: null }), (s) => (s.cpuSource === "" ? null : s.cpuSource)],
    ["drive temperature of 0", status({ drives: { "front-1": 0 } }), (s) => s.drives.get("front-1").celsius],
    ["drive without temperature", status({ drives: { "front-1": undefined } }), (s) => s.drives.get("front-1").celsius],
    ["fan duty not a number", status({ fans: { f: ["x", 900] } }), (s) => s.fans.get("f").duty],
  ];
  for (const [name, document, read] of cases) {
    assert.equal(read(sampleFromStatus(document, 0)), null, name);
  }
});

test("a document without hardware data (unsupported processor) gives an empty sample", () => {
  const taken = sampleFromStatus({ version: "0.10.19", supported: false, cpu_temperature: {}, fan_control: { fans: null }, storage: {} }, 0);
  assert.equal(taken.cpu, null);
  assert.equal(taken.drives.size, 0);
  assert.equal(taken.fans.size, 0);
});

test("the history keeps ten minutes and ignores repeated or late documents", () => {
  const history = new History({ gapMs: Infinity });
  assert.equal(history.add(status({ cpu: 40 }), 0), true);
  assert.equal(history.add(status({ cpu: 41 }), 0), false, "the same poll delivered twice");
  assert.equal(history.add(status({ cpu: 41 }), -5), false, "out of order");
  assert.equal(history.add(null, 10), false, "no document yet");
  history.add(status({ cpu: 42 }), 60_000);
  history.add(status({ cpu: 43 }), 600_000);
  assert.deepEqual(history.series().cpu.values, [40, 42, 43], "exactly ten minutes old stays");
  history.add(status({ cpu: 44 }), 600_001);
  assert.deepEqual(history.series().cpu.values, [42, 43, 44], "older than ten minutes is dropped");
  history.add(status({ cpu: 45 }), 2_000_000);
  assert.deepEqual(history.series().cpu.values, [45], "everything else has expired");
});

test("a silence longer than the gap is drawn as a break", () => {
  const history = new History({ windowMs: 600_000, gapMs: 10_000 });
  history.add(status({ cpu: 40, fans: { f: [60, 1000] } }), 0);
  history.add(status({ cpu: 41, fans: { f: [61, 1010] } }), 10_000);
  history.add(status({ cpu: 42, fans: { f: [62, 1020] } }), 30_000);
  const series = history.series();
  assert.deepEqual(series.times, [0, 10, 10.001, 30]);
  assert.deepEqual(series.cpu.values, [40, 41, null, 42]);
  assert.deepEqual(series.duty[0].values, [60, 61, null, 62]);
  assert.deepEqual(series.rpm[0].values, [1000, 1010, null, 1020]);
});

test("lines follow the slot table order and leave out slots that never had a temperature", () => {
  const history = new History();
  history.add(status({ drives: { "front-1": undefined, "front-2": undefined, "m2-1": 45 } }), 0);
  history.add(status({ drives: { "front-1": 35, "front-2": undefined, "m2-1": 46 } }), 2000);
  const drives = history.series().drives;
  assert.deepEqual(
    drives.map((drive) => [drive.id, drive.kind, drive.slot]),
    [
      ["front-1", "front", 1],
      ["m2-1", "m2", 1],
    ],
  );
  assert.deepEqual(drives[0].values, [null, 35]);
  assert.deepEqual(drives[1].values, [45, 46]);
});

test("a fan that disappears keeps its line with a gap; the processor line is named after its latest source", () => {
  const history = new History();
  history.add(status({ cpu: 50, source: "core_max_rr", fans: { a: [60, 900], b: [70, 1100] } }), 0);
  history.add(status({ cpu: 52, source: "package_fallback", fans: { b: [71, 1110] } }), 2000);
  history.add(status({ cpu: null, fans: { b: [72, 1120] } }), 4000);
  const series = history.series();
  assert.deepEqual(series.duty.map((fan) => [fan.id, fan.values]), [
    ["a", [60, null, null]],
    ["b", [70, 71, 72]],
  ]);
  assert.deepEqual(series.cpu.values, [50, 52, null]);
  assert.equal(series.cpu.source, "package_fallback");
});

// A table as GET /api/history answers it, every member given per point.
function table(step, times, { cpu, power, drives = {}, duty = {}, rpm = {} } = {}) {
  return {
    step_seconds: step,
    time: times,
    cpu_c: cpu ?? times.map(() => 50),
    package_w: power ?? times.map(() => 6),
    drive_c: drives,
    fan_pwm_percent: duty,
    fan_rpm: rpm,
  };
}

const fanA = "it8613:it87.2608:fan2";

test("the daemon's history starts the charts, and live polls continue after its last point", () => {
  const history = new History();
  // Live polls taken before the answer came: those the daemon's table covers give way to it.
  history.add(status({ cpu: 90 }), 1_000_000);
  history.load(
    {
      recent: table(2, [999_996, 999_998, 1_000_000], {
        cpu: [40, null, 42],
        power: [5.5, 6, null],
        drives: { "m2-1": [45, 46, 47], "front-2": [null, 30, 31] },
        duty: { [fanA]: [60, 61, 62] },
        rpm: { [fanA]: [900, null, 920] },
      }),
      minutes: table(60, []),
    },
    1_000_001_000,
  );
  history.add(status({ cpu: 43, drives: { "front-2": 32, "m2-1": 48 }, fans: { [fanA]: [63, 930] } }), 1_000_002_000);
  const series = history.series("10m");
  assert.deepEqual(series.times, [999_996, 999_998, 1_000_000, 1_000_002]);
  assert.deepEqual(series.cpu.values, [40, null, 42, 43]);
  assert.deepEqual(series.power, [5.5, 6, null, null], "a status without measured packages has no power");
  assert.deepEqual(
    series.drives.map((drive) => [drive.id, drive.kind, drive.slot, drive.values]),
    [
      ["front-2", "front", 2, [null, 30, 31, 32]],
      ["m2-1", "m2", 1, [45, 46, 47, 48]],
    ],
    "in the panel's order, whatever order the daemon gave",
  );
  assert.deepEqual(series.duty.map((fan) => [fan.id, fan.values]), [[fanA, [60, 61, 62, 63]]]);
  assert.deepEqual(series.rpm[0].values, [900, null, 920, 930]);
  // The status names the fan's channel (1 in this document) over the one read from its id.
  assert.equal(series.duty[0].channel, 1);
});

test("the channel and slot come from the ids where only the daemon's history names a line", () => {
  const history = new History();
  history.load({ recent: table(2, [100], { drives: { "front-6": [33] }, duty: { [fanA]: [50] } }) }, 100_000);
  const series = history.series();
  assert.deepEqual([series.drives[0].kind, series.drives[0].slot], ["front", 6]);
  assert.equal(series.duty[0].channel, 2);
  assert.deepEqual(series.rpm[0].values, [null], "a fan without a speed list has no speeds");
});

test("the long spans draw the minute means, then the recent samples and the live polls after them", () => {
  const history = new History();
  const minute = (n) => 1_700_000_000 + 60 * n;
  history.load(
    {
      // 30 hours of minutes would not be kept; 25 hours shows what the 24 h span cuts.
      minutes: table(60, Array.from({ length: 1500 }, (_, n) => minute(n)), {
        cpu: Array.from({ length: 1500 }, (_, n) => n),
      }),
      recent: table(2, [minute(1499) + 56, minute(1499) + 58, minute(1499) + 60], { cpu: [-1, -2, -3] }),
    },
    (minute(1499) + 61) * 1000,
  );
  history.add(status({ cpu: -4 }), (minute(1499) + 62) * 1000);

  // 24 hours back from the newest point (62 s into a minute) is 2 s after the start of minute 60.
  // The last minute's mean covers its recent samples; the samples after it follow.
  const day = history.series("24h");
  assert.equal(day.times[0], minute(61));
  assert.equal(day.times.length, 1439 + 2);
  assert.deepEqual(day.cpu.values.slice(-3), [1499, -3, -4]);
  assert.deepEqual(day.times.slice(-3), [minute(1499), minute(1500), minute(1500) + 2]);

  const hour = history.series("1h");
  assert.equal(hour.times[0], minute(1441));
  assert.equal(hour.times.length, 59 + 2);
  assert.ok(!hour.cpu.values.includes(null), "minute steps and the step from minutes to recent are no break");

  const recent = history.series("10m");
  assert.deepEqual(recent.cpu.values, [1499, -1, -2, -3, -4].slice(1), "ten minutes draw no minute means");
});

test("a missing minute is a break, a missing 2-second sample within the gap is not", () => {
  const history = new History();
  history.load({ minutes: table(60, [0, 60, 120, 360, 420]), recent: table(2, []) }, 430_000);
  const series = history.series("1h");
  assert.deepEqual(series.times, [0, 60, 120, 120.001, 360, 420]);
});

test("a page clock far from the daemon's places the live polls on the daemon's time", () => {
  const history = new History();
  history.add(status({ cpu: 41 }), 5_000_000);
  // The page runs an hour ahead: its poll at 5 000 s is the daemon's 1 400 s.
  history.load({ recent: table(2, [1398, 1400], { cpu: [39, 40] }) }, 5_000_000 + 400);
  history.add(status({ cpu: 42 }), 5_002_000);
  assert.deepEqual(history.series().times, [1398, 1400, 1401.6]);
  assert.deepEqual(history.series().cpu.values, [39, 40, 42], "the poll already taken lies within the table");

  // A clock a few seconds off (the poll and the sample are not simultaneous) is left alone.
  const near = new History();
  near.load({ recent: table(2, [1000]) }, 1_003_000);
  near.add(status({ cpu: 44 }), 1_004_000);
  assert.deepEqual(near.series().times, [1000, 1004]);
});

test("a malformed or empty history answer leaves the live polls drawing", () => {
  for (const answer of [null, {}, { recent: { time: "x" } }, { recent: table(2, [10, 12], { cpu: [1] }) }]) {
    const history = new History();
    history.load(answer, 20_000);
    history.add(status({ cpu: 50 }), 22_000);
    const series = history.series();
    assert.equal(series.cpu.values.at(-1), 50, JSON.stringify(answer));
    // A list shorter than the time column gives nulls, never values shifted onto other times.
    assert.ok(series.cpu.values.slice(0, -1).every((value) => value === null), JSON.stringify(answer));
  }
});

test("the daemon's own answer: every line of the N100 tree, in the panel's and the channels' order", () => {
  const answer = JSON.parse(readFileSync(new URL("./fixtures/history.json", import.meta.url), "utf8"));
  const history = new History();
  history.load(answer, answer.recent.time.at(-1) * 1000 + 1000);

  const recent = history.series("10m");
  assert.deepEqual(recent.times, answer.recent.time);
  assert.deepEqual(recent.cpu.values, answer.recent.cpu_c);
  assert.deepEqual(recent.power, answer.recent.package_w);
  assert.deepEqual(
    recent.drives.map((drive) => [drive.id, drive.kind, drive.slot]),
    [
      ["front-1", "front", 1],
      ["front-4", "front", 4],
      ["m2-1", "m2", 1],
      ["m2-3", "m2", 3],
    ],
  );
  for (const drive of recent.drives) {
    assert.deepEqual(drive.values, answer.recent.drive_c[drive.id], drive.id);
  }
  assert.deepEqual(recent.rpm.map((fan) => fan.channel), [1, 2, 3]);
  for (const fan of recent.duty) {
    assert.deepEqual(fan.values, answer.recent.fan_pwm_percent[fan.id], fan.id);
  }

  // A day: the minute mean first, then the recent samples from the end of its minute.
  const day = history.series("24h");
  const minuteEnd = answer.minutes.time.at(-1) + 60;
  const after = answer.recent.time.filter((time) => time >= minuteEnd);
  assert.deepEqual(day.times, [...answer.minutes.time, ...after]);
  assert.equal(day.cpu.values[0], answer.minutes.cpu_c[0]);
  assert.ok(day.drives.every((drive) => drive.values.length === day.times.length));
});
