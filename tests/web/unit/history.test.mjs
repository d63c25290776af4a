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
