// A text from the daemon on the page: each of its messages as the Chinese explanation with the
// daemon's own words under it. A message the page does not know stands as written.
import { element } from "../dom.js";
import { explainMessage } from "../explain.js";

const chinese = /[\u3400-\u9fff\uff00-\uffef]/;

// The daemon's words, marked as English where they are, so that a screen reader reads them so.
function daemonWords(className, text) {
  const node = element("span", className, text);
  if (!chinese.test(text)) {
    node.lang = "en";
  }
  return node;
}

function messageNode(part) {
  const node = element("span", "message");
  if (part.explanation === null) {
    node.append(daemonWords("message-text", part.original));
    return node;
  }
  const original = element("span", "message-original", "原文：");
  original.append(daemonWords("", part.original));
  node.append(element("span", "message-explanation", part.explanation), original);
  return node;
}

// Fills node with lead (such as "最近的错误：") and the messages of text, and hides it when text
// holds none. options as for explainMessage.
export function showMessage(node, lead, text, options) {
  showParts(node, lead, explainMessage(text, options));
}

// The same for messages already read; a part's note (such as when it passed) follows it.
export function showParts(node, lead, parts) {
  const nodes = parts.map((part) => {
    const node = messageNode(part);
    if (part.note) {
      node.append(element("span", "message-note", part.note));
    }
    return node;
  });
  node.replaceChildren(...(lead ? [element("span", "message-lead", lead)] : []), ...nodes);
  node.hidden = parts.length === 0;
}
