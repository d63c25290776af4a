// One fan curve as an SVG chart with draggable, focusable points and a table of the same
// points. The editor owns no data: it reports the user's intent and draws what it is given.
import { dutyAt, limits } from "../curve.js";
import { formatCelsius, formatPercent } from "../format.js";

const svgNS = "http://www.w3.org/2000/svg";
const pad = { left: 44, right: 22, top: 26, bottom: 30 };

function svg(name, attributes = {}, parent = null) {
  const element = document.createElementNS(svgNS, name);
  for (const [key, value] of Object.entries(attributes)) {
    element.setAttribute(key, String(value));
  }
  parent?.append(element);
  return element;
}

function html(name, className, text) {
  const element = document.createElement(name);
  if (className) {
    element.className = className;
  }
  if (text !== undefined) {
    element.textContent = text;
  }
  return element;
}

export function pointText(point) {
  return `${formatCelsius(point.temp_c, 1)} → ${formatPercent(point.pwm_percent)}`;
}

// handlers: move(index, {temp_c?, pwm_percent?}, {typed}), add(temp, pwm?), remove(index),
// select(index). state.notes: what the last edit could not keep as asked, and why.
export function createCurveEditor(group, handlers) {
  const root = html("div", "curve-editor");
  const chart = html("div", "curve-chart");
  const canvas = svg("svg", { role: "group", "aria-label": `${group.name}曲线：温度与占空比` });
  chart.append(canvas);
  const hint = html(
    "p",
    "curve-hint muted",
    "拖动圆点或用方向键调整（Shift 每次 5），点击空白处添加点，Delete 删除所选点。",
  );
  const tools = html("div", "curve-tools");
  const addButton = html("button", "", "添加点");
  addButton.type = "button";
  const removeButton = html("button", "", "删除所选点");
  removeButton.type = "button";
  tools.append(addButton, removeButton);
  const note = html("ul", "curve-notes");
  note.setAttribute("role", "status");
  const table = html("table", "curve-table");
  table.append(html("caption", "visually-hidden", `${group.name}曲线的点`));
  const head = html("thead");
  const headRow = html("tr");
  for (const title of ["点", "温度（°C）", "占空比（%）", ""]) {
    headRow.append(html("th", "", title));
  }
  head.append(headRow);
  const body = html("tbody");
  table.append(head, body);
  root.append(chart, hint, tools, note, table);

  let view = null; // the last render's input
  let width = 600;
  let height = 260;
  let drag = null;
  // A press that began on a point ends in a click on the chart; that click adds nothing.
  let pressOnPoint = false;
  let handles = [];
  let rows = [];

  const x = (t) => pad.left + ((t - limits.tempMin) / (limits.tempMax - limits.tempMin)) * (width - pad.left - pad.right);
  const y = (p) => pad.top + (1 - p / 100) * (height - pad.top - pad.bottom);

  function toValues(event) {
    const matrix = canvas.getScreenCTM();
    if (!matrix) {
      return null;
    }
    const at = new DOMPoint(event.clientX, event.clientY).matrixTransform(matrix.inverse());
    const t = limits.tempMin + ((at.x - pad.left) / (width - pad.left - pad.right)) * (limits.tempMax - limits.tempMin);
    const p = (1 - (at.y - pad.top) / (height - pad.top - pad.bottom)) * 100;
    return { temp_c: Math.round(t), pwm_percent: Math.round(p) };
  }

  canvas.addEventListener("pointermove", (event) => {
    if (drag && event.pointerId === drag.pointerId) {
      const values = toValues(event);
      if (values) {
        handlers.move(drag.index, values);
      }
    }
  });
  const endDrag = (event) => {
    if (drag && event.pointerId === drag.pointerId) {
      drag = null;
    }
  };
  canvas.addEventListener("pointerup", endDrag);
  canvas.addEventListener("pointercancel", endDrag);
  canvas.addEventListener("lostpointercapture", endDrag);
  canvas.addEventListener("pointerdown", (event) => {
    pressOnPoint = Boolean(event.target.closest?.(".curve-point"));
  });
  canvas.addEventListener("click", (event) => {
    if (view?.readOnly || pressOnPoint || event.target.closest?.(".curve-point")) {
      return;
    }
    const values = toValues(event);
    if (values) {
      const count = view.points.length;
      handlers.add(values.temp_c, values.pwm_percent);
      // The new point takes the focus, so that the keys and Delete act on it.
      if (view.points.length > count) {
        handles[view.selected]?.focus({ preventScroll: true });
      }
    }
  });
  addButton.addEventListener("click", () => handlers.add(null));
  removeButton.addEventListener("click", () => {
    if (view?.selected !== null) {
      handlers.remove(view.selected);
    }
  });

  const keySteps = {
    ArrowLeft: ["temp_c", -1],
    ArrowRight: ["temp_c", 1],
    ArrowDown: ["pwm_percent", -1],
    ArrowUp: ["pwm_percent", 1],
  };

  function makeHandle(index) {
    const handle = svg("g", { class: "curve-point", tabindex: 0, role: "slider" });
    svg("circle", { class: "curve-point-hit", r: 16 }, handle);
    svg("circle", { class: "curve-point-dot", r: 7 }, handle);
    handle.addEventListener("pointerdown", (event) => {
      if (view.readOnly || event.button !== 0) {
        return;
      }
      event.preventDefault();
      canvas.setPointerCapture(event.pointerId);
      drag = { index, pointerId: event.pointerId };
      handle.focus({ preventScroll: true });
      handlers.select(index);
    });
    handle.addEventListener("focus", () => handlers.select(index));
    handle.addEventListener("keydown", (event) => {
      if (view.readOnly) {
        return;
      }
      const step = keySteps[event.key];
      if (step) {
        event.preventDefault();
        const [key, sign] = step;
        const point = view.points[index];
        handlers.move(index, { [key]: point[key] + sign * (event.shiftKey ? 5 : 1) });
      } else if (event.key === "Delete" || event.key === "Backspace") {
        event.preventDefault();
        handlers.remove(index);
      }
    });
    return handle;
  }

  function makeRow(index) {
    const row = html("tr");
    const number = html("th", "", String(index + 1));
    number.scope = "row";
    const temp = html("input");
    temp.type = "number";
    temp.step = "any";
    temp.min = String(limits.tempMin);
    temp.max = String(limits.tempMax);
    temp.setAttribute("aria-label", `${group.name}曲线第 ${index + 1} 点温度（°C）`);
    const pwm = html("input");
    pwm.type = "number";
    pwm.step = "1";
    pwm.max = "100";
    pwm.setAttribute("aria-label", `${group.name}曲线第 ${index + 1} 点占空比（%）`);
    const remove = html("button", "", "删除");
    remove.type = "button";
    remove.setAttribute("aria-label", `删除${group.name}曲线第 ${index + 1} 点`);
    for (const [input, key] of [
      [temp, "temp_c"],
      [pwm, "pwm_percent"],
    ]) {
      input.addEventListener("focus", () => handlers.select(index));
      input.addEventListener("change", () => {
        const value = input.valueAsNumber;
        if (Number.isFinite(value)) {
          handlers.move(index, { [key]: value }, { typed: true });
          // Enter keeps the focus here: show what the point became, as the note says.
          input.value = String(view.points[index][key]);
        } else {
          // Nothing usable was typed: show the point as it is.
          input.value = String(view.points[index][key]);
        }
      });
    }
    remove.addEventListener("click", () => handlers.remove(index));
    const cells = [number, temp, pwm, remove].map((control) => {
      if (control === number) {
        return control;
      }
      const cell = html("td");
      cell.append(control);
      return cell;
    });
    row.append(...cells);
    return { row, temp, pwm, remove };
  }

  function drawFrame(state) {
    const frame = svg("g", { class: "curve-frame" });
    svg("rect", { class: "curve-plot", x: pad.left, y: pad.top, width: width - pad.left - pad.right, height: height - pad.top - pad.bottom }, frame);
    const tempStep = width < 420 ? 20 : 10;
    for (let t = limits.tempMin; t <= limits.tempMax; t += tempStep) {
      svg("line", { class: "curve-grid", x1: x(t), x2: x(t), y1: pad.top, y2: height - pad.bottom }, frame);
      const anchor = t === limits.tempMax ? "end" : t === limits.tempMin ? "start" : "middle";
      const label = svg("text", { class: "curve-axis", x: x(t), y: height - pad.bottom + 18, "text-anchor": anchor }, frame);
      label.textContent = `${t} °C`;
    }
    for (let p = 0; p <= 100; p += 20) {
      svg("line", { class: "curve-grid", x1: pad.left, x2: width - pad.right, y1: y(p), y2: y(p) }, frame);
      const label = svg("text", { class: "curve-axis", x: pad.left - 6, y: y(p) + 4, "text-anchor": "end" }, frame);
      label.textContent = `${p}%`;
    }
    const emergency = state.emergency;
    if (Number.isFinite(emergency) && emergency >= limits.tempMin && emergency <= limits.tempMax) {
      svg("rect", { class: "curve-emergency-zone", x: x(emergency), y: pad.top, width: width - pad.right - x(emergency), height: height - pad.top - pad.bottom }, frame);
      svg("line", { class: "curve-emergency", x1: x(emergency), x2: x(emergency), y1: pad.top, y2: height - pad.bottom }, frame);
      // Above the plot, where no point can hide it.
      const nearEdge = x(emergency) + 40 > width;
      const label = svg("text", { class: "curve-emergency-label", x: nearEdge ? width - 2 : x(emergency), y: pad.top - 8, "text-anchor": nearEdge ? "end" : "middle" }, frame);
      label.textContent = `紧急 ${formatCelsius(emergency, 1)}`;
    }
    if (Number.isFinite(state.minPwm) && state.minPwm >= 0 && state.minPwm <= 100) {
      svg("line", { class: "curve-min", x1: pad.left, x2: width - pad.right, y1: y(state.minPwm), y2: y(state.minPwm) }, frame);
      // On the right, above the line and short of the emergency line: the first points
      // usually sit on the minimum.
      const right = Number.isFinite(emergency) && emergency <= limits.tempMax ? Math.max(pad.left + 70, Math.min(x(emergency), width - pad.right)) : width - pad.right;
      const label = svg("text", { class: "curve-min-label", x: right - 6, y: y(state.minPwm) + (state.minPwm > 90 ? 16 : -6), "text-anchor": "end" }, frame);
      label.textContent = `最低 ${formatPercent(state.minPwm)}`;
    }
    return frame;
  }

  // The duty the daemon would ask for across the whole range, sampled finely enough that the
  // emergency step and the rounding show as they are.
  function drawCurve(state) {
    if (state.points.length === 0) {
      return null;
    }
    const minPwm = Number.isFinite(state.minPwm) ? state.minPwm : 0;
    const emergency = Number.isFinite(state.emergency) ? state.emergency : Infinity;
    const temps = new Set(state.points.map((point) => point.temp_c));
    for (let t = limits.tempMin; t <= limits.tempMax; t += 0.5) {
      temps.add(t);
    }
    if (emergency <= limits.tempMax) {
      temps.add(emergency - 1e-6);
      temps.add(emergency);
    }
    const coordinates = [...temps]
      .filter((t) => t >= limits.tempMin && t <= limits.tempMax)
      .sort((a, b) => a - b)
      .map((t) => `${x(t).toFixed(1)},${y(dutyAt(state.points, minPwm, t, emergency)).toFixed(1)}`);
    return svg("polyline", { class: "curve-line", points: coordinates.join(" ") });
  }

  // The operating point with a guide down to its temperature; the label sits on the floor of
  // the plot so the curve never covers it.
  function drawLive(state) {
    const live = state.live;
    if (!live) {
      return null;
    }
    const cx = x(Math.min(Math.max(live.temp, limits.tempMin), limits.tempMax));
    const cy = y(live.target);
    const floor = height - pad.bottom;
    const marker = svg("g", { class: "curve-live live" });
    svg("line", { class: "curve-live-guide", x1: cx, x2: cx, y1: cy, y2: floor }, marker);
    svg("circle", { cx, cy, r: 5 }, marker);
    const right = cx > width / 2;
    const label = svg("text", { x: cx + (right ? -6 : 6), y: floor - 6, "text-anchor": right ? "end" : "start" }, marker);
    label.textContent = `当前 ${pointText({ temp_c: live.temp, pwm_percent: live.target })}`;
    return marker;
  }

  function placeHandles(state) {
    if (handles.length !== state.points.length) {
      const hadFocus = handles.some((handle) => handle === document.activeElement);
      handles = state.points.map((_, index) => makeHandle(index));
      if (hadFocus && state.selected !== null) {
        queueMicrotask(() => handles[state.selected]?.focus({ preventScroll: true }));
      }
    }
    state.points.forEach((point, index) => {
      const handle = handles[index];
      const cx = x(Math.min(Math.max(point.temp_c, limits.tempMin), limits.tempMax));
      const cy = y(Math.min(Math.max(point.pwm_percent, 0), 100));
      for (const circle of handle.children) {
        circle.setAttribute("cx", cx.toFixed(1));
        circle.setAttribute("cy", cy.toFixed(1));
      }
      handle.setAttribute("aria-label", `${group.name}曲线第 ${index + 1} 点`);
      handle.setAttribute("aria-valuetext", pointText(point));
      handle.setAttribute("aria-valuenow", String(point.pwm_percent));
      handle.setAttribute("aria-valuemin", "0");
      handle.setAttribute("aria-valuemax", "100");
      handle.setAttribute("aria-disabled", String(state.readOnly));
      handle.classList.toggle("selected", index === state.selected);
    });
  }

  function drawChart(state) {
    placeHandles(state);
    const layers = [drawFrame(state), drawCurve(state), drawLive(state), ...handles].filter(Boolean);
    // Handles are moved, not recreated, so a drag or the keyboard focus survives a redraw.
    for (const child of [...canvas.childNodes]) {
      if (!handles.includes(child)) {
        child.remove();
      }
    }
    // Re-inserting a handle would take its focus away, so only new ones are added.
    canvas.prepend(...layers.filter((layer) => !handles.includes(layer)));
    canvas.append(...handles.filter((handle) => handle.parentNode !== canvas));
  }

  function fillTable(state) {
    if (rows.length !== state.points.length) {
      rows = state.points.map((_, index) => makeRow(index));
      body.replaceChildren(...rows.map((r) => r.row));
    }
    state.points.forEach((point, index) => {
      const { row, temp, pwm, remove } = rows[index];
      for (const [input, value] of [
        [temp, point.temp_c],
        [pwm, point.pwm_percent],
      ]) {
        // The table shows the model, except in the field the user is typing in.
        if (document.activeElement !== input || drag) {
          input.value = String(value);
        }
        input.disabled = state.readOnly;
      }
      pwm.min = String(Number.isFinite(state.minPwm) ? state.minPwm : limits.minPwmLow);
      remove.disabled = state.readOnly || state.points.length <= limits.minPoints;
      row.classList.toggle("selected", index === state.selected);
    });
  }

  function render(state) {
    view = state;
    drawChart(state);
    fillTable(state);
    const notes = state.notes ?? [];
    if (notes.join("\n") !== [...note.children].map((item) => item.textContent).join("\n")) {
      note.replaceChildren(...notes.map((text) => html("li", "", text)));
    }
    note.hidden = notes.length === 0;
    addButton.disabled = state.readOnly || !state.canAdd;
    removeButton.disabled = state.readOnly || state.selected === null || state.points.length <= limits.minPoints;
    canvas.classList.toggle("read-only", state.readOnly);
  }

  // The chart is drawn in the pixels it occupies, so its text keeps its size on a phone.
  const resize = new ResizeObserver(() => {
    const measured = Math.round(chart.clientWidth);
    if (measured > 0 && measured !== width) {
      width = measured;
      height = width < 480 ? 220 : 260;
      canvas.setAttribute("viewBox", `0 0 ${width} ${height}`);
      canvas.setAttribute("width", String(width));
      canvas.setAttribute("height", String(height));
      if (view) {
        drawChart(view);
      }
    }
  });
  canvas.setAttribute("viewBox", `0 0 ${width} ${height}`);
  resize.observe(chart);

  return { element: root, render };
}
