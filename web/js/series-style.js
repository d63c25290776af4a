// The colour and dash of each chart line. A slot keeps its colour by its place on the panel and a
// fan by its channel, never by its place among the lines drawn, so that a disk waking or going to
// sleep does not recolour the others.

export const palette = [
  "#1f6feb",
  "#cf222e",
  "#1a7f37",
  "#9a6700",
  "#8250df",
  "#bf3989",
  "#0a7f86",
  "#57606a",
  "#e16f24",
  "#6e7781",
];

const solid = [];
// The M.2 slots are dashed as well, so that no two slots look alike even without colour.
const dashed = [6, 3];

function colour(index) {
  const count = palette.length;
  return palette[((index % count) + count) % count];
}

// Front bays 1–6 take the first six colours, M.2 slots 1–4 the next four.
export function slotStyle({ kind, slot }) {
  const number = Number.isInteger(slot) && slot > 0 ? slot : 1;
  return kind === "m2" ? { stroke: colour(5 + number), dash: dashed } : { stroke: colour(number - 1), dash: solid };
}

export function fanStyle({ channel }) {
  return { stroke: colour(Number.isInteger(channel) && channel > 0 ? channel - 1 : palette.length - 1), dash: solid };
}

// A chart of one line (the processor) draws it in the first colour.
export function singleStyle() {
  return { stroke: palette[0], dash: solid };
}
