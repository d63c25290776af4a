// The last few minutes of live values, taken from the status documents as they arrive, and
// turned into the column layout uPlot draws: one shared time column and one column per line.
// A value that was not reported is null, so the charts show a gap instead of a drop to zero.

export const HISTORY_WINDOW_MS = 10 * 60 * 1000;
// Polls come every 2 s; a longer silence (page hidden, daemon away) is drawn as a break.
export const HISTORY_GAP_MS = 10 * 1000;

function number(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// A drive without a reading reports no temperature; 0 is never a real one.
function positive(value) {
  const known = number(value);
  return known !== null && known > 0 ? known : null;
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
    cpu: cpuAvailable ? number(cpu.display_c) : null,
    cpuSource: cpuAvailable ? (cpu.display_source ?? "") : "",
    drives,
    fans,
  };
}

export class History {
  constructor({ windowMs = HISTORY_WINDOW_MS, gapMs = HISTORY_GAP_MS } = {}) {
    this.windowMs = windowMs;
    this.gapMs = gapMs;
    this.samples = [];
  }

  // Adds the values of one status document seen at timeMs. A document seen again (the same poll
  // delivered twice) or out of order is ignored. Returns whether a sample was added.
  add(status, timeMs) {
    const last = this.samples.at(-1);
    if (!status || (last && timeMs <= last.time)) {
      return false;
    }
    this.samples.push(sampleFromStatus(status, timeMs));
    this.prune(timeMs);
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

  // The source of the latest processor reading, to name the line after it.
  latestCPUSource() {
    for (let i = this.samples.length - 1; i >= 0; i -= 1) {
      if (this.samples[i].cpu !== null) {
        return this.samples[i].cpuSource;
      }
    }
    return "";
  }

  // Aligned columns for the four charts. Times are in seconds, as uPlot expects. There is a line
  // for every fan seen in the window and for every slot that had a temperature in it.
  series() {
    const rows = this.rowsWithBreaks();
    const column = (read) => rows.map((row) => (row.sample ? read(row.sample) : null));
    const slots = this.latestByID((sample) => sample.drives, (drive) => drive.celsius !== null);
    const fans = this.latestByID((sample) => sample.fans, () => true);
    return {
      times: rows.map((row) => row.time / 1000),
      cpu: {
        source: this.latestCPUSource(),
        values: column((sample) => sample.cpu),
      },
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

  // The samples in order, with an empty row in every silence longer than the gap, so that a
  // line does not bridge the time in which nothing was seen.
  rowsWithBreaks() {
    const rows = [];
    let previous = null;
    for (const sample of this.samples) {
      if (previous && sample.time - previous.time > this.gapMs) {
        rows.push({ time: previous.time + 1, sample: null });
      }
      rows.push({ time: sample.time, sample });
      previous = sample;
    }
    return rows;
  }

  // The slots or fans of the window with their latest description, in the order the documents
  // list them (slot table order, fan discovery order), keeping those with a value that counts.
  latestByID(entriesOf, counts) {
    const entries = new Map();
    for (const sample of this.samples) {
      for (const [id, entry] of entriesOf(sample)) {
        const kept = (entries.get(id)?.kept ?? false) || counts(entry);
        entries.set(id, { id, ...entry, kept });
      }
    }
    return [...entries.values()].filter((entry) => entry.kept);
  }
}
