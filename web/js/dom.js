// Small helpers for building the views' elements without markup strings.

// el("a", { className: "more", href: "#bays", text: "硬盘位" }, child...): properties are set
// as element properties (undefined ones are skipped); text becomes the text content.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined) {
      continue;
    }
    if (name === "text") {
      node.textContent = value;
    } else {
      node[name] = value;
    }
  }
  node.append(...children);
  return node;
}

// The short form: a tag with an optional class and text.
export function element(tag, className, text) {
  return el(tag, { className: className || undefined, text });
}

// Ids for tying labels and descriptions to controls.
let lastId = 0;
export function uniqueId(prefix) {
  lastId += 1;
  return `${prefix}-${lastId}`;
}

// Adds a term and its description to a <dl> and returns the description to fill in.
export function addField(list, term, { live = false } = {}) {
  const value = el("dd", { className: live ? "live" : undefined });
  list.append(el("div", { className: "field" }, el("dt", { text: term }), value));
  return value;
}
