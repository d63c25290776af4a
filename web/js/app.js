// The page: one view per hash, a status feed shared by all views, and the banners that say
// whether the values are live and whether the user may change them.
import { api } from "./api.js";
import { heatWarnings, heatWarningText, lastErrorParts, RecoveryWatch, recoveryNote } from "./alerts.js";
import { explainedText } from "./explain.js";
import { formatClock } from "./format.js";
import { StatusFeed } from "./feed.js";
import { createOverview } from "./views/overview.js";
import { createPower } from "./views/power.js";
import { createFans } from "./views/fans.js";
import { createBays } from "./views/bays.js";
import { createButtons } from "./views/buttons.js";
import { createDiagnostics } from "./views/diagnostics.js";
import { showParts } from "./views/message.js";

const viewFactories = {
  overview: createOverview,
  power: createPower,
  fans: createFans,
  bays: createBays,
  buttons: createButtons,
  diagnostics: createDiagnostics,
};
const defaultView = "overview";

const feed = new StatusFeed(api.status);
let readOnly = false;
// Whether the daemon said this user is an administrator; until it has, controls only an
// administrator gets stay hidden.
let administrator = false;
let lastState = { status: null, error: null, stale: false, time: Date.now() };
// When the shown document was read, for the offline banner.
let statusTime = null;
const recoveries = new RecoveryWatch();

function byId(id) {
  return document.getElementById(id);
}

let toastTimer = null;
function toast(message, kind = "info") {
  const element = byId("toast");
  element.textContent = message;
  element.dataset.kind = kind;
  element.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    element.hidden = true;
  }, kind === "error" ? 10000 : 4000);
}

function setReadOnly(value) {
  readOnly = value;
  administrator = !value;
  byId("banner-readonly").hidden = !value;
  document.body.classList.toggle("read-only", value);
  render();
}

const ctx = {
  api,
  feed,
  toast,
  readOnly: () => readOnly,
  // Runs one change against the daemon. Its answer is the new status document; a refusal shows
  // the daemon's own message, and 403 switches the page to read-only mode.
  async change(action, doneMessage = "已保存") {
    try {
      const status = await action();
      feed.publish(status);
      toast(doneMessage, "ok");
      return status;
    } catch (err) {
      if (err.forbidden) {
        setReadOnly(true);
      }
      toast(explainedText(err.message), "error");
      throw err;
    }
  },
};

const views = {};
for (const [name, create] of Object.entries(viewFactories)) {
  views[name] = create(byId(`view-${name}`), ctx);
}

function currentView() {
  const name = location.hash.replace(/^#/, "");
  return name in views ? name : defaultView;
}

function showView() {
  const active = currentView();
  const link = document.querySelector(`nav a[data-view="${active}"]`);
  document.title = `${link.textContent} · zel-module`;
  for (const name of Object.keys(views)) {
    byId(`view-${name}`).hidden = name !== active;
  }
  for (const link of document.querySelectorAll("nav a[data-view]")) {
    if (link.dataset.view === active) {
      link.setAttribute("aria-current", "page");
    } else {
      link.removeAttribute("aria-current");
    }
  }
  views[active].shown?.();
  render();
}

// Why the daemon could not be reached, in words: no answer at all, or the gateway's.
function unreachableText(error) {
  if (!(error?.status > 0)) {
    return "请求没有得到应答，服务或网络可能中断";
  }
  return error.unreachable ? `网关没有得到服务的应答（HTTP ${error.status}）` : explainedText(error.message);
}

function ageText(time, now) {
  const seconds = Math.max(0, Math.round((now - time) / 1000));
  const age = seconds < 60 ? `${seconds} 秒` : `${Math.floor(seconds / 60)} 分 ${seconds % 60} 秒`;
  return `${formatClock(new Date(time))} 读取，已过去 ${age}`;
}

function renderBanners(state) {
  const offline = byId("banner-offline");
  offline.hidden = !state.stale;
  if (state.stale) {
    offline.textContent =
      state.status && statusTime !== null
        ? `无法连接 zel-module 服务：${unreachableText(state.error)}。显示的是上次读到的数值（${ageText(statusTime, state.time)}），已过期。`
        : `无法连接 zel-module 服务：${unreachableText(state.error)}。`;
  }
  const heat = heatWarnings(state.status);
  const heatBanner = byId("banner-heat");
  heatBanner.hidden = heat.length === 0;
  heatBanner.className = `banner ${heat.some((w) => w.reached) ? "banner-error" : "banner-warn"}`;
  heatBanner.textContent = heat.length > 0 ? `温度警告：${heat.map(heatWarningText).join("；")}` : "";
  // The last apply and the last fan cycle often fail for one reason: it is said once. A part
  // whose cause has recovered is said to have passed, with since when.
  const parts = state.status ? recoveries.observe(lastErrorParts(state.status), state.time) : [];
  showParts(byId("banner-last-error"), "最近的错误：", parts.filter((part) => !part.passed));
  showParts(
    byId("banner-recovered"),
    "错误已过去：",
    parts.filter((part) => part.passed).map((part) => ({ ...part, note: recoveryNote(part.since) })),
  );
  document.body.classList.toggle("stale", state.stale);

  const status = state.status;
  if (status) {
    const profile = status.profile?.display || "未识别的处理器";
    byId("device-line").textContent = `${status.device_name || "NAS"} · ${profile} · 版本 ${status.version}`;
  }
}

function render() {
  const state = { ...lastState, readOnly, administrator };
  renderBanners(state);
  const active = currentView();
  for (const [name, view] of Object.entries(views)) {
    view.update(state, name === active);
  }
}

feed.subscribe((state) => {
  lastState = state;
  if (!state.stale && state.status) {
    statusTime = state.time;
  }
  render();
});

window.addEventListener("hashchange", showView);
// Edits not yet saved are lost on leaving: the browser asks first.
window.addEventListener("beforeunload", (event) => {
  if (Object.values(views).some((view) => view.unsaved?.())) {
    event.preventDefault();
  }
});
showView();
feed.followVisibility(document);
api.isAdministrator().then(
  (admin) => setReadOnly(!admin),
  () => {
    // Unreachable: the feed's banner says so; the next save finds out.
  },
);
