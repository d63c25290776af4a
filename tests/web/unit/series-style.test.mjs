import { test } from "node:test";
import assert from "node:assert/strict";

import { fanStyle, slotStyle } from "../../../web/js/series-style.js";

const look = (style) => `${style.stroke} ${style.dash.join(",")}`;

test("every slot of the panel and every fan channel has a look of its own", () => {
  const slots = [
    ...[1, 2, 3, 4, 5, 6].map((slot) => ({ kind: "front", slot })),
    ...[1, 2, 3, 4].map((slot) => ({ kind: "m2", slot })),
  ];
  assert.equal(new Set(slots.map((slot) => look(slotStyle(slot)))).size, slots.length);
  assert.equal(new Set(slots.map((slot) => slotStyle(slot).stroke)).size, slots.length, "colours alone tell them apart");
  const fans = [1, 2, 3, 4, 5].map((channel) => fanStyle({ channel }));
  assert.equal(new Set(fans.map(look)).size, fans.length);
});
