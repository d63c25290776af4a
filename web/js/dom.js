// Small helpers to build the page's elements without markup strings.

// el("a", { className: "more", href: "#bays", text: "硬盘位" }, child...): properties are set
// as element properties; text becomes the text content.
export function el(tag, props = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (name === "text") {
      element.textContent = value;
    } else {
      element[name] = value;
    }
  }
  element.append(...children);
  return element;
}

// Adds a term and its description to a <dl> and returns the description to fill in.
export function addField(list, term, { live = false } = {}) {
  const value = el("dd", { className: live ? "live" : "" });
  list.append(el("div", { className: "field" }, el("dt", { text: term }), value));
  return value;
}
