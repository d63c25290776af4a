// Runs the real daemon on a generated appliance tree behind the demo gateway (nginx), and
// drives Debian's Chromium against it. Needs root, as the daemon and the gateway do.
//
//   ZEL_BUILD_DIR  the build tree holding zel-module and tools/zel-mktree (default: <repo>/build)
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

export const repo = fileURLToPath(new URL("../../../", import.meta.url));
export const buildDir = path.resolve(process.env.ZEL_BUILD_DIR ?? path.join(repo, "build"));
const webRoot = path.join(repo, "web");
const startTimeoutMs = 15000;

// Children and directories left if the test process exits without its cleanup. SIGTERM, not
// SIGKILL: the gateway takes its workers with it.
const running = new Set();
const directories = new Set();
process.on("exit", () => {
  for (const child of running) {
    child.kill("SIGTERM");
  }
  for (const dir of directories) {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
// Signals end the process without its exit handlers unless something listens.
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(signal, () => process.exit(128 + os.constants.signals[signal]));
}

// Starts a child that the kernel sends SIGTERM should this process die outright (SIGKILL runs
// no exit handler), so that no daemon or gateway outlives a killed test.
function spawnTied(command, args, options) {
  const child = spawn("setpriv", ["--pdeathsig", "TERM", "--", command, ...args], options);
  running.add(child);
  child.once("exit", () => running.delete(child));
  return child;
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

function childrenOf(pid) {
  const children = [];
  for (const entry of fs.readdirSync("/proc")) {
    try {
      // The parent's id is the second field after the name, which may hold spaces.
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid) {
        children.push(Number(entry));
      }
    } catch {
      // Not a process, or gone meanwhile.
    }
  }
  return children;
}

// Signals child and waits for it to exit; one that will not within 10 s is killed, with its
// own children (an nginx master's workers would outlive it).
async function stopChild(child, signal) {
  if (!child || exited(child)) {
    return;
  }
  const done = once(child, "exit");
  child.kill(signal);
  const timer = setTimeout(() => {
    for (const pid of childrenOf(child.pid)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Gone meanwhile.
      }
    }
    child.kill("SIGKILL");
  }, 10000);
  await done;
  clearTimeout(timer);
}

function tail(file, lines = 30) {
  try {
    return fs.readFileSync(file, "utf8").trimEnd().split("\n").slice(-lines).join("\n");
  } catch {
    return "(no output)";
  }
}

async function waitFor(what, condition, { timeoutMs = startTimeoutMs, failed } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const why = failed?.();
    if (why) {
      throw new Error(`${what}: ${why}`);
    }
    if (await condition()) {
      return;
    }
    if (Date.now() > deadline) {
      throw new Error(`${what}: not within ${timeoutMs} ms`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// The HTTP status of a GET of url, 0 when nothing answers.
async function statusOf(url) {
  try {
    const response = await fetch(url, { cache: "no-store" });
    await response.arrayBuffer();
    return response.status;
  } catch {
    return 0;
  }
}

// The gateway of the demo, with the administrator header set to true or, for anyone else,
// cleared so that no client's own value passes either.
function gatewayConfig(dir, port, admin) {
  const template = fs.readFileSync(path.join(repo, "packaging/nginx-demo.conf.in"), "utf8");
  const adminLine = /proxy_set_header X-Kova-Isadmin true;/;
  assert.match(template, adminLine, "the demo gateway no longer sets the administrator header");
  return template
    .replaceAll("@DIR@", dir)
    .replaceAll("@PORT@", String(port))
    .replace(adminLine, admin ? "$&" : 'proxy_set_header X-Kova-Isadmin "";');
}

export async function startAppliance({ admin = true, board = "n100" } = {}) {
  for (const file of ["zel-module", "tools/zel-mktree"]) {
    if (!fs.existsSync(path.join(buildDir, file))) {
      throw new Error(`${path.join(buildDir, file)} is missing: run scripts/build or set ZEL_BUILD_DIR`);
    }
  }
  if (!fs.existsSync(path.join(webRoot, "vendor/uPlot.esm.js"))) {
    throw new Error("web/vendor is missing: scripts/build copies it from node_modules");
  }

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zel-web-"));
  directories.add(dir);
  // The gateway's workers run as www-data and must reach the socket's directory.
  fs.chmodSync(dir, 0o755);
  const root = path.join(dir, "root");
  const configPath = path.join(dir, "etc/zel-module/config.json");
  const statePath = path.join(dir, "var/lib/zel-module/original-power.json");
  const socketPath = path.join(dir, "run/zel-module.sock");
  const logPath = path.join(dir, "log/zel-module.log");
  const outputPath = path.join(dir, "daemon.out");
  const nginxDir = path.join(dir, "nginx");
  fs.mkdirSync(nginxDir);
  fs.mkdirSync(path.dirname(socketPath));

  let daemon = null;
  let gateway = null;
  let baseUrl = null;

  // A daemon that exits other than with 0 on SIGTERM failed to restore the tree or to stop.
  const stopDaemon = async () => {
    await stopChild(daemon, "SIGTERM");
    if (daemon && daemon.exitCode !== 0) {
      throw new Error(`zel-module exited with ${daemon.exitCode ?? daemon.signalCode}; its log:\n${tail(logPath)}`);
    }
  };

  const stop = async () => {
    try {
      await stopChild(gateway, "SIGTERM");
      await stopDaemon();
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
      directories.delete(dir);
    }
  };

  const statusAnswers = async () => (await statusOf(`${baseUrl}api/status`)) === 200;

  const startDaemon = async () => {
    if (daemon && !exited(daemon)) {
      throw new Error("the daemon is already running");
    }
    const output = fs.openSync(outputPath, "a");
    daemon = spawnTied(
      path.join(buildDir, "zel-module"),
      ["serve", "--config", configPath, "--state", statePath, "--socket", socketPath,
        "--web-root", webRoot, "--log", logPath, "--sys-root", root],
      {
        // The stand-in smartctl answers for the tree's drives; the host's disks are never asked.
        env: {
          ...process.env,
          PATH: `${path.join(repo, "tools/standin")}:${process.env.PATH}`,
          ZEL_SMARTCTL_ROOT: root,
        },
        stdio: ["ignore", output, output],
      },
    );
    fs.closeSync(output);
    const started = daemon;
    await waitFor("zel-module did not answer its status", statusAnswers, {
      failed: () =>
        exited(started) &&
        `it exited (${started.exitCode ?? started.signalCode}); its log:\n${tail(logPath)}\n${tail(outputPath)}`,
    });
  };

  const startGateway = async () => {
    // The port is free when chosen; another process may take it before nginx binds, so a
    // gateway that exits at once is tried again on a new port. Without the daemon it answers 502.
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      fs.writeFileSync(path.join(nginxDir, "nginx.conf"), gatewayConfig(dir, port, admin));
      const errorLog = path.join(nginxDir, "error.log");
      gateway = spawnTied("nginx", ["-c", path.join(nginxDir, "nginx.conf"), "-e", errorLog], {
        stdio: ["ignore", "ignore", "inherit"],
      });
      baseUrl = `http://127.0.0.1:${port}/app/zel-module/`;
      const started = gateway;
      try {
        await waitFor("the gateway did not answer", async () => (await statusOf(baseUrl)) !== 0, {
          failed: () => exited(started) && `nginx exited:\n${tail(errorLog)}`,
        });
        return;
      } catch (err) {
        await stopChild(started, "SIGTERM");
        if (attempt === 3) {
          throw err;
        }
      }
    }
  };

  try {
    const made = spawnSync(
      path.join(buildDir, "tools/zel-mktree"),
      [root, "--board", board, "--config", configPath],
      { encoding: "utf8" },
    );
    if (made.status !== 0) {
      throw new Error(`zel-mktree failed: ${made.stderr}${made.error ?? ""}`);
    }
    // The gateway first: the daemon counts as started once its status answers through it.
    await startGateway();
    await startDaemon();
  } catch (err) {
    // The start's failure is the one to report.
    await stop().catch(() => {});
    throw err;
  }

  return {
    get baseUrl() {
      return baseUrl;
    },
    get daemonPid() {
      return daemon && !exited(daemon) ? daemon.pid : null;
    },
    dir,
    root,
    configPath,
    logPath,
    socketPath,
    stopDaemon,
    startDaemon,
    stop,
  };
}

// Runs zel-sim on the appliance's tree, so that the fans, temperatures and drives move as the
// hardware would and its fan, heat and disks commands take effect. Returns the function that
// stops it.
export function startSimulator(appliance) {
  const sim = spawnTied(path.join(buildDir, "tools/zel-sim"), ["run", appliance.root], { stdio: "ignore" });
  return () => stopChild(sim, "SIGTERM");
}

// One zel-sim command on the appliance's tree ("fan", "2", "stop"; "heat", "90").
export function simulate(appliance, ...args) {
  const done = spawnSync(path.join(buildDir, "tools/zel-sim"), [args[0], appliance.root, ...args.slice(1)], {
    encoding: "utf8",
  });
  if (done.status !== 0) {
    throw new Error(`zel-sim ${args.join(" ")} failed: ${done.stderr}${done.error ?? ""}`);
  }
}

// The status document as the gateway serves it.
export async function fetchStatus(appliance) {
  const response = await fetch(`${appliance.baseUrl}api/status`);
  assert.equal(response.status, 200);
  return response.json();
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.ZEL_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// The page asks whether the user is an administrator by posting an empty configuration: an
// administrator gets 400, anyone else 403. Either answer is expected, not a problem; a refused
// save of a real configuration still is.
export const adminProbe = { method: "POST", path: "api/config/global", body: "", statuses: [400, 403] };

function recordViolations() {
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__cspViolations.push(
      `${event.violatedDirective} blocked ${event.blockedURI || "inline"} at ${event.sourceFile}:${event.lineNumber}`,
    );
  });
}

// What went wrong on one page. Violations the page recorded itself are read on demand, so a
// check sees every one that happened before it.
class PageProblems {
  constructor(page) {
    this.page = page;
    this.entries = [];
  }

  add(kind, text) {
    this.entries.push({ kind, text });
  }

  async all() {
    if (!this.page.isClosed()) {
      for (const text of await this.page.evaluate(() => window.__cspViolations.splice(0))) {
        this.add("csp", text);
      }
    }
    return this.entries;
  }
}

// Opens url (the appliance's base address or a view of it) in a new context and collects what
// goes wrong: console errors, uncaught exceptions, requests to the appliance that fail or answer
// an error (other than the expected ones), and Content Security Policy violations, both as
// the page's events and as Chromium's console messages. expected lists the error answers that
// are no fault, as { method, path (from the appliance's base), body (any if left out),
// statuses }; pass adminProbe
// along with a test's own. Close with page.context().close().
export async function openPage(
  browser,
  url,
  { viewport = { width: 1280, height: 800 }, expected = [adminProbe] } = {},
) {
  const context = await browser.newContext({ viewport, locale: "zh-CN", timezoneId: "UTC" });
  await context.addInitScript(recordViolations);
  const page = await context.newPage();
  const problems = new PageProblems(page);
  const base = new URL(".", url).href;
  const toAppliance = (address) => address.startsWith(base);
  const isExpected = (response) =>
    expected.some(
      (e) =>
        response.request().method() === e.method &&
        response.url() === new URL(e.path, base).href &&
        (e.body === undefined || (response.request().postData() ?? "") === e.body) &&
        e.statuses.includes(response.status()),
    );

  page.on("response", (response) => {
    if (!toAppliance(response.url()) || response.status() < 400) {
      return;
    }
    if (!isExpected(response)) {
      problems.add("response", `${response.request().method()} ${response.url()}: ${response.status()}`);
    }
  });
  page.on("requestfailed", (request) => {
    if (toAppliance(request.url())) {
      problems.add("requestfailed", `${request.method()} ${request.url()}: ${request.failure()?.errorText}`);
    }
  });
  page.on("console", (message) => {
    const text = message.text();
    const at = message.location().url;
    // Chromium logs every failed load too: the appliance's are on the list already from the
    // network events, and the others (the gateway's /favicon.ico) are the NAS's.
    if (/Content.Security.Policy/i.test(text)) {
      problems.add("csp-console", text);
    } else if (message.type() === "error" && !/^Failed to load resource/.test(text)) {
      problems.add("console", at ? `${text} (${at})` : text);
    }
  });
  page.on("pageerror", (error) => problems.add("pageerror", error.stack ?? String(error)));

  await page.goto(url);
  return { page, problems };
}

export async function assertNoProblems(problems) {
  const entries = await problems.all();
  assert.deepEqual(
    entries.map((p) => `${p.kind}: ${p.text}`),
    [],
    "the page reported problems",
  );
}

export const screenshotDir = path.join(repo, "build/web-screenshots");

// The whole page, or with { fullPage: false } what the screen shows.
export async function screenshot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage });
  return file;
}
