// The web interface's costs on the demo tree, behind the demo gateway in Debian's Chromium:
// the weight of every file the page loads (raw and gzipped), the time to its first render of
// the status, and the daemon's extra CPU while a page is open and polling. Prints figures; no
// targets. Runs as root, as the daemon does.
//
//   node bench/web.mjs [--seconds N] [--runs N]
//     --seconds  length of each CPU window, without and with the page (default 60)
//     --runs     page loads timed for the first render, each in a fresh context (default 5)
//   ZEL_BUILD_DIR  the build tree with zel-module and tools/zel-mktree (default: build)
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { parseArgs } from "node:util";
import zlib from "node:zlib";
import { fetchStatus, launchBrowser, startAppliance } from "../tests/web/browser/harness.mjs";

const { values: options } = parseArgs({
  options: {
    seconds: { type: "string", default: "60" },
    runs: { type: "string", default: "5" },
  },
});
const seconds = Number(options.seconds);
const runs = Number(options.runs);
if (!(seconds > 0) || !(Number.isInteger(runs) && runs > 0)) {
  console.error("usage: node bench/web.mjs [--seconds N] [--runs N]");
  process.exit(2);
}

const views = ["overview", "power", "fans", "bays", "buttons", "diagnostics"];
const ticksPerSecond = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The process's own CPU (utime + stime) and its reaped children's (cutime + cstime), in ticks.
function ticksOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  // Fields 14 to 17 of stat(5), counted here from field 3.
  const [utime, stime, cutime, cstime] = fields.slice(11, 15).map(Number);
  return { own: utime + stime, children: cutime + cstime };
}

// CPU seconds a minute over a window of the given seconds.
async function cpuWindow(pid) {
  const before = ticksOf(pid);
  await sleep(seconds * 1000);
  const after = ticksOf(pid);
  const perMinute = (key) => ((after[key] - before[key]) / ticksPerSecond) * (60 / seconds);
  return { own: perMinute("own"), children: perMinute("children") };
}

function kib(bytes) {
  return (bytes / 1024).toFixed(1).padStart(8);
}

// Every file the page loads, from its first load and a visit to each view (a view may import
// more when it is first shown), with the status calls left out.
async function weigh(browser, appliance) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const files = new Map();
  page.on("response", (response) => {
    const url = response.url();
    if (url.startsWith(appliance.baseUrl) && !url.startsWith(`${appliance.baseUrl}api/`)) {
      files.set(url, response);
    }
  });
  await page.goto(appliance.baseUrl);
  await page.waitForLoadState("networkidle");
  for (const view of views) {
    await page.click(`nav a[data-view="${view}"]`);
    await page.waitForLoadState("networkidle");
  }
  const rows = [];
  for (const [url, response] of files) {
    const bytes = await response.body();
    rows.push({
      name: url.slice(appliance.baseUrl.length) || "(index.html)",
      raw: bytes.length,
      gzip: zlib.gzipSync(bytes, { level: 6 }).length,
    });
  }
  await context.close();
  return rows.sort((a, b) => b.gzip - a.gzip);
}

// From the navigation's start to the first time the header line shows the status (the same
// synchronous render fills the overview), per page load in a fresh context (nothing cached),
// with when the first status answer ended.
async function firstRender(browser, appliance, version) {
  const context = await browser.newContext();
  await context.addInitScript((expected) => {
    new MutationObserver((_, observer) => {
      const line = document.getElementById("device-line");
      if (line?.textContent.includes(expected)) {
        window.__firstStatusRender = performance.now();
        observer.disconnect();
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  }, version);
  const page = await context.newPage();
  await page.goto(appliance.baseUrl);
  await page.waitForFunction(() => window.__firstStatusRender !== undefined);
  const timing = await page.evaluate(() => {
    const status = performance.getEntriesByType("resource").find((e) => e.name.endsWith("/api/status"));
    const navigation = performance.getEntriesByType("navigation")[0];
    return {
      render: window.__firstStatusRender,
      domContentLoaded: navigation.domContentLoadedEventEnd,
      statusEnd: status?.responseEnd ?? NaN,
    };
  });
  await context.close();
  return timing;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const appliance = await startAppliance();
const browser = await launchBrowser();
try {
  const { version } = await fetchStatus(appliance);

  console.log("Page weight (every file the page loads, gzip level 6):");
  console.log(`${"file".padEnd(28)}${"raw KiB".padStart(8)}${"gzip KiB".padStart(10)}`);
  const rows = await weigh(browser, appliance);
  for (const row of rows) {
    console.log(`${row.name.padEnd(28)}${kib(row.raw)}  ${kib(row.gzip)}`);
  }
  const total = (key, filter = () => true) => rows.filter(filter).reduce((sum, row) => sum + row[key], 0);
  const ours = (row) => !row.name.startsWith("vendor/");
  console.log(`${"all".padEnd(28)}${kib(total("raw"))}  ${kib(total("gzip"))}   (${rows.length} files)`);
  console.log(`${"without vendor/".padEnd(28)}${kib(total("raw", ours))}  ${kib(total("gzip", ours))}`);

  console.log(`\nFirst render of the status (${runs} page loads, ms from the navigation's start):`);
  const timings = [];
  for (let i = 0; i < runs; i++) {
    timings.push(await firstRender(browser, appliance, version));
  }
  for (const key of ["domContentLoaded", "statusEnd", "render"]) {
    const values = timings.map((t) => t[key]);
    const fixed = (value) => value.toFixed(0).padStart(5);
    console.log(
      `  ${key.padEnd(18)} median ${fixed(median(values))}   min ${fixed(Math.min(...values))}   max ${fixed(Math.max(...values))}`,
    );
  }

  const pid = appliance.daemonPid;
  console.log(`\nDaemon CPU a minute (utime + stime of /proc/${pid}/stat, ${seconds} s windows):`);
  const idle = await cpuWindow(pid);
  const context = await browser.newContext();
  const page = await context.newPage();
  let polls = 0;
  page.on("request", (request) => {
    if (request.url().endsWith("/api/status")) {
      polls++;
    }
  });
  await page.goto(appliance.baseUrl);
  await page.waitForFunction((v) => document.getElementById("device-line").textContent.includes(v), version);
  const pollsBefore = polls;
  const open = await cpuWindow(pid);
  const windowPolls = polls - pollsBefore;
  await context.close();
  const ms = (s) => `${(s * 1000).toFixed(0).padStart(6)} ms`;
  console.log(`  without a page     ${ms(idle.own)}   (children ${ms(idle.children).trim()})`);
  console.log(
    `  with a page open   ${ms(open.own)}   (children ${ms(open.children).trim()}; ${windowPolls} status polls)`,
  );
  const extra = open.own - idle.own;
  const pollsPerMinute = (windowPolls * 60) / seconds;
  const perPoll = windowPolls ? ((extra * 1000) / pollsPerMinute).toFixed(2) : "?";
  console.log(`  extra              ${ms(extra)}   (${perPoll} ms per poll)`);
} finally {
  await browser.close();
  await appliance.stop();
}
