// The charts' values: what the daemon kept (GET /api/history, so a reload loses nothing), then
// the live values taken from the status documents as they arrive, turned into the column layout
// uPlot draws: one shared time column and one column per line. A value that was not reported is
// null, so the charts show a gap instead of a drop to zero.

export const HISTORY_WINDOW_MS = 10 * 60 * 1000;
// Polls come every 2 s; a longer silence (page hidden, daemon away) is drawn as a break.
export const HISTORY_GAP_MS = 10 * 1000;

// The choices of time span: the daemon's 2-second samples for 10 minutes, its minute means for
// longer.
export const historyRanges = [
  { key: "10m", text: "10 分钟", spanMs: 10 * 60 * 1000, tables: ["recent"] },
  { key: "1h", text: "1 小时", spanMs: 60 * 60 * 1000, tables: ["minutes", "recent"] },
  { key: "24h", text: "24 小时", spanMs: 24 * 60 * 60 * 1000, tables: ["minutes", "recent"] },
];

export function historyRange(key) {
  return historyRanges.find((range) => range.key === key) ?? historyRanges[0];
}

// A page clock this far from the daemon's is taken as wrong: live values are then placed on the
// daemon's time, so that they continue its lines.
const CLOCK_TRUST_MS = 30 * 1000;
const LIVE_STEP_MS = 2000;

function number(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// A drive without a reading reports no temperature; 0 is never a real one.
function positive(value) {
  const known = number(value);
  return known !== null && known > 0 ? known : null;
}

// The processor's draw: the packages' sum, once every package has been measured.
function packagePower(packages) {
  const list = packages ?? [];
  const values = list.map((pkg) => number(pkg.power_w));
  return values.length > 0 && values.every((value) => value !== null)
    ? values.reduce((sum, value) => sum + value, 0)
    : null;
}

// "front-2" and "m2-1" name the slot's kind and number; the history names slots by id only.
export function slotFromId(id) {
  const match = /^(front|m2)-(\d+)$/.exec(id);
  return match ? { kind: match[1], slot: Number(match[2]) } : { kind: "", slot: null };
}

// "it8613:it87.2608:fan3" ends in the channel; the status says it too, and wins where seen.
export function channelFromFanId(id) {
  const match = /(\d+)$/.exec(id);
  return match ? Number(match[1]) : null;
}

// One sample: only what the charts need, keyed by the slot's and the fan's identifiers.
export function sampleFromStatus(status, timeMs) {
  const cpu = status?.cpu_temperature;
  const cpuAvailable = cpu?.available === true;
  const drives = new Map();
  for (const slot of status?.storage?.slots ?? []) {
    drives.set(slot.id, { kind: slot.kind, slot: slot.slot, celsius: positive(slot.temperature_c) });
  }
  const fans = new Map();
  for (const fan of status?.fan_control?.fans ?? []) {
    fans.set(fan.id, { channel: fan.channel, duty: number(fan.pwm_percent), rpm: number(fan.rpm) });
  }
  return {
    time: timeMs,
    stepMs: LIVE_STEP_MS,
    cpu: cpuAvailable ? number(cpu.display_c) : null,
    cpuSource: cpuAvailable ? (cpu.display_source ?? "") : "",
    power: packagePower(status?.packages),
    drives,
    fans,
  };
}

// The samples of one of the daemon's tables ("recent" or "minutes"). Members that are missing or
// of the wrong length give nulls rather than shifted values.
export function samplesFromTable(table) {
  const times = Array.isArray(table?.time) ? table.time : [];
  const stepMs = (number(table?.step_seconds) ?? 2) * 1000;
  const at = (list, index) => (Array.isArray(list) && list.length === times.length ? list[index] : null);
  const perId = (object) => Object.entries(object && typeof object === "object" ? object : {});
  const driveLists = perId(table?.drive_c);
  const dutyLists = new Map(perId(table?.fan_pwm_percent));
  const rpmLists = new Map(perId(table?.fan_rpm));
  const fanIds = [...new Set([...dutyLists.keys(), ...rpmLists.keys()])];
  const samples = [];
  times.forEach((seconds, index) => {
    if (number(seconds) === null) {
      return;
    }
    const drives = new Map(
      driveLists.map(([id, list]) => [id, { ...slotFromId(id), celsius: positive(at(list, index)) }]),
    );
    const fans = new Map(
      fanIds.map((id) => [
        id,
        {
          channel: channelFromFanId(id),
          duty: number(at(dutyLists.get(id), index)),
          rpm: number(at(rpmLists.get(id), index)),
        },
      ]),
    );
    const cpu = number(at(table.cpu_c, index));
    samples.push({
      time: seconds * 1000,
      stepMs,
      cpu,
      // The daemon keeps the displayed reading; its source is the status's.
      cpuSource: "",
      power: number(at(table.package_w, index)),
      drives,
      fans,
    });
  });
  return samples;
}

export class History {
  constructor({ windowMs = HISTORY_WINDOW_MS, gapMs = HISTORY_GAP_MS } = {}) {
    this.windowMs = windowMs;
    this.gapMs = gapMs;
    this.samples = [];
    this.tables = { recent: [], minutes: [] };
    this.offsetMs = 0;
  }

  // Takes the daemon's history, read at nowMs by the page's clock. It replaces what an earlier
  // answer gave; live samples stay.
  load(answer, nowMs) {
    this.tables = { recent: samplesFromTable(answer?.recent), minutes: samplesFromTable(answer?.minutes) };
    const newest = this.tables.recent.at(-1) ?? this.tables.minutes.at(-1);
    const skew = newest ? nowMs - newest.time : 0;
    const offset = Math.abs(skew) > CLOCK_TRUST_MS ? skew : 0;
    // Samples already taken move with the clock's correction.
    for (const sample of this.samples) {
      sample.time -= offset - this.offsetMs;
    }
    this.offsetMs = offset;
  }

  // Adds the values of one status document seen at timeMs. A document seen again (the same poll
  // delivered twice) or out of order is ignored. Returns whether a sample was added.
  add(status, timeMs) {
    const time = timeMs - this.offsetMs;
    const last = this.samples.at(-1);
    if (!status || (last && time <= last.time)) {
      return false;
    }
    this.samples.push(sampleFromStatus(status, time));
    this.prune(time);
    return true;
  }

  prune(nowMs) {
    const oldest = nowMs - this.windowMs;
    const keepFrom = this.samples.findIndex((sample) => sample.time >= oldest);
    this.samples.splice(0, keepFrom === -1 ? this.samples.length : keepFrom);
  }

  get size() {
    return this.samples.length;
  }

  // The samples of a span: the coarser tables first, each finer source taking over where the one
  // before ends (a minute's mean, stamped with its start, covers the whole minute), the live
  // samples last; then those within the span of the newest.
  samplesFor(rangeKey) {
    const range = historyRange(rangeKey);
    const chosen = [];
    for (const source of [...range.tables.map((name) => this.tables[name]), this.samples]) {
      const last = chosen.at(-1);
      const from = last ? last.time + (last.stepMs > LIVE_STEP_MS ? last.stepMs : 1) : -Infinity;
      chosen.push(...source.filter((sample) => sample.time >= from));
    }
    const newest = chosen.at(-1)?.time;
    return newest === undefined ? [] : chosen.filter((sample) => sample.time >= newest - range.spanMs);
  }

  // The source of the latest processor reading, to name the line after it.
  static latestCPUSource(samples) {
    for (let i = samples.length - 1; i >= 0; i -= 1) {
      if (samples[i].cpu !== null && samples[i].cpuSource !== "") {
        return samples[i].cpuSource;
      }
    }
    return "";
  }

  // Aligned columns for the charts. Times are in seconds, as uPlot expects. There is a line for
  // every fan seen in the span and for every slot that had a temperature in it, in the panel's
  // and the channels' order.
  series(rangeKey = "10m") {
    const samples = this.samplesFor(rangeKey);
    const rows = this.rowsWithBreaks(samples);
    const column = (read) => rows.map((row) => (row.sample ? read(row.sample) : null));
    const slots = latestByID(samples, (sample) => sample.drives, (drive) => drive.celsius !== null).sort(
      (a, b) => slotRank(a) - slotRank(b),
    );
    const fans = latestByID(samples, (sample) => sample.fans, () => true).sort(
      (a, b) => (a.channel ?? Infinity) - (b.channel ?? Infinity),
    );
    return {
      times: rows.map((row) => row.time / 1000),
      cpu: {
        source: History.latestCPUSource(samples),
        values: column((sample) => sample.cpu),
      },
      power: column((sample) => sample.power),
      drives: slots.map(({ id, kind, slot }) => ({
        id,
        kind,
        slot,
        values: column((sample) => sample.drives.get(id)?.celsius ?? null),
      })),
      duty: fans.map(({ id, channel }) => ({
        id,
        channel,
        values: column((sample) => sample.fans.get(id)?.duty ?? null),
      })),
      rpm: fans.map(({ id, channel }) => ({
        id,
        channel,
        values: column((sample) => sample.fans.get(id)?.rpm ?? null),
      })),
    };
  }

  // The samples in order, with an empty row in every silence longer than the gap (or, for the
  // minute means, than a few of their steps), so that a line does not bridge the time in which
  // nothing was seen.
  rowsWithBreaks(samples) {
    const rows = [];
    let previous = null;
    for (const sample of samples) {
      const gap = previous && Math.max(this.gapMs, 2.5 * Math.max(previous.stepMs, sample.stepMs));
      if (previous && sample.time - previous.time > gap) {
        rows.push({ time: previous.time + 1, sample: null });
      }
      rows.push({ time: sample.time, sample });
      previous = sample;
    }
    return rows;
  }
}

// The panel's order: the front bays, then the M.2 slots, each by number.
function slotRank({ kind, slot }) {
  return (kind === "front" ? 0 : kind === "m2" ? 100 : 200) + (slot ?? 99);
}

// The slots or fans of the samples with their latest description, keeping those with a value
// that counts. A live description (with the status's channel) wins over one read from an id.
function latestByID(samples, entriesOf, counts) {
  const entries = new Map();
  for (const sample of samples) {
    for (const [id, entry] of entriesOf(sample)) {
      const kept = (entries.get(id)?.kept ?? false) || counts(entry);
      entries.set(id, { id, ...entry, kept });
    }
  }
  return [...entries.values()].filter((entry) => entry.kept);
}
