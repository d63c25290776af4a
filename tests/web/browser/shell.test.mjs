// The page's frame against the real daemon behind the gateway: every view loads cleanly, the
// banners follow the user's rights and the daemon's presence, and the problem collector sees
// what the Content Security Policy blocks.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  assertNoProblems,
  fetchStatus,
  launchBrowser,
  openPage,
  screenshot,
  startAppliance,
} from "./harness.mjs";

const views = ["overview", "power", "fans", "bays", "buttons", "diagnostics"];
const viewports = [
  { name: "desktop", size: { width: 1280, height: 800 } },
  { name: "phone", size: { width: 390, height: 844 } },
];

// The header line shows the version once the first status document has arrived.
async function waitForStatus(page, status) {
  await page.waitForFunction(
    (version) => document.getElementById("device-line").textContent.includes(version),
    status.version,
  );
}

// Waits until check(entries) holds for the problems collected so far.
async function problemsUntil(problems, check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const entries = await problems.all();
    if (check(entries) || Date.now() > deadline) {
      return entries;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function until(check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!check() && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("as an administrator", () => {
  let appliance;
  let status;
  before(async () => {
    appliance = await startAppliance();
    status = await fetchStatus(appliance);
  });
  after(async () => {
    await appliance?.stop();
  });

  for (const viewport of viewports) {
    test(`every view shows without problems at ${viewport.size.width}×${viewport.size.height}`, async () => {
      const { page, problems } = await openPage(browser, appliance.baseUrl, { viewport: viewport.size });
      try {
        await waitForStatus(page, status);
        const line = await page.locator("#device-line").textContent();
        for (const value of [status.device_name, status.profile.display, status.version]) {
          assert.ok(line.includes(value), `${value} is not in the header line "${line}"`);
        }
        const links = page.locator("nav a[data-view]");
        const tops = new Set();
        for (const link of await links.all()) {
          const box = await link.boundingBox();
          tops.add(Math.round(box.y));
          // A finger's target on a phone, a mouse's on a desktop.
          if (viewport.name === "phone") {
            assert.ok(box.height >= 44 && box.width >= 44, `${await link.textContent()}: ${box.width}×${box.height}`);
          }
        }
        assert.equal(tops.size, 1, "the navigation is on one row");
        for (const view of views) {
          await page.click(`nav a[data-view="${view}"]`);
          assert.equal(new URL(page.url()).hash, `#${view}`);
          // The view changes on the hashchange event, a task after the click.
          await page.locator(`#view-${view}`).waitFor({ state: "visible" });
          const name = await page.locator(`nav a[data-view="${view}"]`).textContent();
          assert.equal(await page.title(), `${name} · zel-module`);
          if (viewport.name === "phone") {
            const small = await page.$$eval(
              `#view-${view} :is(button, select, input[type=number], input[type=text], label:has(> input[type=checkbox]))`,
              (nodes) =>
                nodes
                  .map((node) => ({ node, box: node.getBoundingClientRect() }))
                  .filter(({ box }) => box.width > 0 && box.height > 0 && (box.width < 44 || box.height < 44))
                  .map(({ node, box }) => `${node.outerHTML.slice(0, 90)} ${Math.round(box.width)}×${Math.round(box.height)}`),
            );
            assert.deepEqual(small, [], `targets under 44 px in ${view}`);
          }
          for (const other of views) {
            const visible = await page.locator(`#view-${other}`).isVisible();
            assert.equal(visible, other === view, `#view-${other} with #${view} chosen`);
          }
          assert.equal(await page.locator(`nav a[aria-current="page"]`).getAttribute("data-view"), view);
          await screenshot(page, `${view}-${viewport.name}`);
        }
        assert.equal(await page.locator("#banner-readonly").isVisible(), false);
        assert.equal(await page.locator("#banner-offline").isVisible(), false);
        await assertNoProblems(problems);
      } finally {
        await page.context().close();
      }
    });
  }

  test("leaving with unsaved edits in any view asks first; without them it does not", async () => {
    const edits = [
      ["power", (page) => page.getByLabel("长期功耗 PL1").fill("7")],
      ["fans", (page) => page.getByLabel("控制周期（秒）").fill("5")],
      ["buttons", (page) => page.locator(".gpio-script").first().getByLabel("名称").fill("另一个名字")],
    ];
    for (const [view, change] of edits) {
      for (const edited of [true, false]) {
        const { page, problems } = await openPage(browser, `${appliance.baseUrl}#${view}`);
        try {
          await waitForStatus(page, status);
          const asked = [];
          page.on("dialog", (dialog) => {
            asked.push(dialog.type());
            dialog.dismiss();
          });
          if (edited) {
            await change(page);
          } else {
            // A click gives the page the user activation that the question needs.
            await page.click(`nav a[data-view="${view}"]`);
          }
          // The draft is in another view by now: it still counts.
          await page.click('nav a[data-view="overview"]');
          await page.close({ runBeforeUnload: true });
          await until(() => asked.length > 0 || page.isClosed());
          assert.deepEqual(asked, edited ? ["beforeunload"] : [], `${view}, edited: ${edited}`);
          assert.equal(page.isClosed(), !edited);
          if (edited) {
            await assertNoProblems(problems);
          }
        } finally {
          await page.context().close();
        }
      }
    }
  });

  test("a form on another site cannot use the administrator's session to plant a script", async () => {
    const before = (await fetchStatus(appliance)).config.gpio;
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      // What <form enctype="text/plain"> sends: name=value, the "=" hidden inside a script body.
      await page.setContent(
        `<form method="post" enctype="text/plain" action="${appliance.baseUrl}api/config/gpio">` +
          `<input name='{"version":1,"enabled":true,"scripts":[{"id":"x","name":"x","body":"id' value='"}]}'></form>`,
      );
      const [response] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith("api/config/gpio")),
        page.evaluate(() => document.forms[0].submit()),
      ]);
      assert.equal(response.status(), 403);
      assert.deepEqual((await fetchStatus(appliance)).config.gpio, before);
    } finally {
      await context.close();
    }
  });

  test("a view named in the address opens directly, an unknown one falls back to the overview", async () => {
    for (const [hash, shown] of [["#fans", "fans"], ["#diagnostics", "diagnostics"], ["#nonsense", "overview"]]) {
      const { page, problems } = await openPage(browser, `${appliance.baseUrl}${hash}`);
      try {
        await waitForStatus(page, status);
        assert.equal(await page.locator(`#view-${shown}`).isVisible(), true, hash);
        await assertNoProblems(problems);
      } finally {
        await page.context().close();
      }
    }
  });

  test("without the daemon the values are marked stale, and live again once it is back", async () => {
    const { page, problems } = await openPage(browser, appliance.baseUrl);
    try {
      await waitForStatus(page, status);
      await assertNoProblems(problems);

      await appliance.stopDaemon();
      await page.locator("#banner-offline").waitFor({ state: "visible" });
      assert.equal(await page.evaluate(() => document.body.classList.contains("stale")), true);
      // The last values stay on screen.
      assert.ok((await page.locator("#device-line").textContent()).includes(status.version));
      await screenshot(page, "offline-desktop");

      await appliance.startDaemon();
      await page.locator("#banner-offline").waitFor({ state: "hidden" });
      assert.equal(await page.evaluate(() => document.body.classList.contains("stale")), false);

      // While the daemon was away the gateway answered the polls with 502; nothing else failed.
      const entries = await problems.all();
      assert.ok(entries.length > 0, "the failed polls were not collected");
      for (const entry of entries) {
        assert.match(`${entry.kind}: ${entry.text}`, /^response: GET \S+\/api\/status: 502$/);
      }
    } finally {
      await page.context().close();
    }
  });

  // The collector itself: a fault the page commits must show up, a policy violation both from
  // the page's event and from Chromium's console message.
  const faults = [
    {
      name: "an inline style attribute that the policy blocks",
      expect: [["csp", /^style-src/], ["csp-console", /Content Security Policy/]],
      commit: () => document.body.setAttribute("style", "outline: 1px solid red"),
    },
    {
      name: "an inline script that the policy blocks",
      expect: [["csp", /^script-src/], ["csp-console", /Content Security Policy/]],
      commit: () => {
        const script = document.createElement("script");
        script.textContent = "window.inlineRan = true;";
        document.body.append(script);
      },
    },
    {
      // Only the empty probe is expected; a real save the daemon refuses is a fault.
      name: "a refused save",
      expect: [["response", /^POST \S+\/api\/config\/global: 400$/]],
      commit: () =>
        fetch("api/config/global", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{" }),
    },
    {
      name: "a missing file",
      expect: [["response", /^GET \S+\/js\/missing\.js: 404$/]],
      commit: () => fetch("js/missing.js"),
    },
    {
      name: "an uncaught exception",
      expect: [["pageerror", /deliberate/]],
      commit: () => {
        setTimeout(() => {
          throw new Error("deliberate");
        });
      },
    },
  ];
  for (const fault of faults) {
    test(`the collector reports ${fault.name}`, async () => {
      const { page, problems } = await openPage(browser, appliance.baseUrl);
      try {
        await waitForStatus(page, status);
        await assertNoProblems(problems);
        await page.evaluate(fault.commit);
        const found = (entries, [kind, text]) => entries.some((p) => p.kind === kind && text.test(p.text));
        const entries = await problemsUntil(problems, (list) => fault.expect.every((e) => found(list, e)));
        for (const expected of fault.expect) {
          assert.ok(found(entries, expected), `no ${expected.join(" ")} in ${JSON.stringify(entries)}`);
        }
        await assert.rejects(assertNoProblems(problems), /the page reported problems/);
        assert.equal(await page.evaluate(() => window.inlineRan), undefined, "an inline script ran");
      } finally {
        await page.context().close();
      }
    });
  }
});

describe("as another user", () => {
  let appliance;
  before(async () => {
    appliance = await startAppliance({ admin: false });
  });
  after(async () => {
    await appliance?.stop();
  });

  test("the page is read-only and shows why, without problems", async () => {
    const status = await fetchStatus(appliance);
    for (const viewport of viewports) {
      const { page, problems } = await openPage(browser, appliance.baseUrl, { viewport: viewport.size });
      try {
        await waitForStatus(page, status);
        await page.locator("#banner-readonly").waitFor({ state: "visible" });
        assert.equal(await page.evaluate(() => document.body.classList.contains("read-only")), true);
        await screenshot(page, `read-only-${viewport.name}`);
        await assertNoProblems(problems);
      } finally {
        await page.context().close();
      }
    }
  });

  test("the buttons view shows that scripts exist, never their text", async () => {
    const status = await fetchStatus(appliance);
    const scripts = status.config.gpio.scripts;
    assert.ok(scripts.length > 0 && scripts.every((script) => script.body === undefined), JSON.stringify(scripts));
    const { page, problems } = await openPage(browser, `${appliance.baseUrl}#buttons`);
    try {
      await waitForStatus(page, status);
      const bodies = page.locator(".gpio-script textarea");
      await bodies.first().waitFor();
      assert.equal(await bodies.count(), scripts.length);
      for (const body of await bodies.all()) {
        assert.equal(await body.inputValue(), "");
        assert.equal(await body.getAttribute("placeholder"), "脚本内容仅管理员可见");
      }
      assert.equal(await page.locator(".gpio-script").first().getByLabel("名称").inputValue(), scripts[0].name);
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });

  test("the gateway drops a client's own administrator header", async () => {
    const response = await fetch(`${appliance.baseUrl}api/apply`, {
      method: "POST",
      headers: { "X-Kova-Isadmin": "true" },
    });
    assert.equal(response.status, 403);
  });
});
