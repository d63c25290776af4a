// The power view against the real daemon on a generated N100 tree (PL1 4–10 W, PL2 up to 25 W):
// saving reaches the stored configuration, the page's own checks and the daemon's refusals both
// show, apply and restore work, and a user who is not an administrator can change nothing.
import { after, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {
  adminProbe,
  assertNoProblems,
  fetchStatus,
  launchBrowser,
  openPage,
  screenshot,
  startAppliance,
} from "./harness.mjs";

function storedConfig(appliance) {
  return JSON.parse(fs.readFileSync(appliance.configPath, "utf8"));
}

// The gateway sets the administrator header itself.
async function saveGlobal(appliance, global) {
  const response = await fetch(`${appliance.baseUrl}api/config/global`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(global),
  });
  assert.equal(response.status, 200, await response.text());
}

async function openPower(appliance, options) {
  const opened = await openPage(browser, `${appliance.baseUrl}#power`, options);
  // The form holds the saved values once the first status has arrived.
  await opened.page.waitForFunction(() => document.getElementById("power-pl1").value !== "");
  return opened;
}

function toast(page) {
  return page.locator("#toast");
}

const defaults = { enabled: true, pl1_w: 6, pl2_w: 15, reapply_seconds: 30 };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("as an administrator", () => {
  let appliance;
  before(async () => {
    appliance = await startAppliance();
  });
  after(async () => {
    await appliance?.stop();
  });
  beforeEach(async () => {
    await saveGlobal(appliance, defaults);
  });

  test("saving stores PL1, PL2 and the interval and puts them in force", async () => {
    const { page, problems } = await openPower(appliance);
    try {
      await page.getByLabel("长期功耗 PL1").fill("8");
      await page.getByLabel("短时功耗 PL2").fill("20");
      await page.getByLabel("重新应用间隔").fill("60");
      await page.getByRole("button", { name: "保存", exact: true }).click();
      await toast(page).getByText("功耗设置已保存并应用").waitFor();

      const config = storedConfig(appliance);
      assert.deepEqual([config.enabled, config.pl1_w, config.pl2_w, config.reapply_seconds], [true, 8, 20, 60]);
      const status = await fetchStatus(appliance);
      assert.equal(status.packages[0].pl1_w, 8);
      assert.equal(status.packages[0].pl2_w, 20);
      // The kernel's values on the page follow, and the form is clean again.
      const row = page.locator("#view-power .packages tbody tr").first();
      await row.getByText("8 W", { exact: true }).waitFor();
      // The measured draw comes last; it needs two readings of the energy counter.
      assert.match(await row.textContent(), /^package-08 W10 W20 W25 W(\d+(\.\d)? W|正在测量…)$/);
      assert.equal(await page.getByRole("button", { name: "保存", exact: true }).isDisabled(), true);
      await screenshot(page, "power-saved-desktop");
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });

  test("a preset fills PL1 and PL2 and can be saved; switching power control off is saved too", async () => {
    const { page, problems } = await openPower(appliance, { viewport: { width: 390, height: 844 } });
    try {
      const saving = page.getByRole("button", { name: /节能/ });
      await saving.click();
      assert.equal(await page.getByLabel("长期功耗 PL1").inputValue(), "4");
      assert.equal(await page.getByLabel("短时功耗 PL2").inputValue(), "8");
      assert.equal(await saving.getAttribute("aria-pressed"), "true");
      await page.getByLabel("启用功耗控制").uncheck();
      await screenshot(page, "power-preset-phone");
      await page.getByRole("button", { name: "保存", exact: true }).click();
      await toast(page).getByText("功耗设置已保存并应用").waitFor();
      const config = storedConfig(appliance);
      assert.deepEqual([config.enabled, config.pl1_w, config.pl2_w], [false, 4, 8]);
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });

  test("the page's own checks disable a save that the daemon would refuse", async () => {
    const { page, problems } = await openPower(appliance);
    const posts = [];
    page.on("request", (request) => request.method() === "POST" && posts.push(request.url()));
    try {
      const cases = [
        [{ pl1: "8", pl2: "7", reapply: "30" }, "#power-pl2-problem", "PL2 不能低于 PL1"],
        [{ pl1: "11", pl2: "15", reapply: "30" }, "#power-pl1-problem", "Intel Processor N100 的 PL1 必须在 4 W 到 10 W 之间"],
        [{ pl1: "6", pl2: "26", reapply: "30" }, "#power-pl2-problem", "Intel Processor N100 的 PL2 不能超过 25 W"],
        [{ pl1: "6", pl2: "15", reapply: "4" }, "#power-reapply-problem", "重新应用间隔必须在 5 到 300 秒之间"],
      ];
      for (const [values, where, message] of cases) {
        await page.getByLabel("长期功耗 PL1").fill(values.pl1);
        await page.getByLabel("短时功耗 PL2").fill(values.pl2);
        await page.getByLabel("重新应用间隔").fill(values.reapply);
        assert.equal(await page.locator(where).textContent(), message);
        assert.equal(await page.locator(where).isVisible(), true);
        // As on the fans page, a draft the daemon would refuse cannot be saved.
        assert.equal(await page.getByRole("button", { name: "保存", exact: true }).isDisabled(), true);
        // Enter in a field does not send it either.
        await page.getByLabel("重新应用间隔").press("Enter");
      }
      await screenshot(page, "power-checks-desktop");
      await page.getByLabel("重新应用间隔").fill("60");
      assert.equal(await page.getByRole("button", { name: "保存", exact: true }).isDisabled(), false);
      assert.deepEqual(posts, [], "nothing was sent");
      assert.deepEqual(storedConfig(appliance).pl1_w, 6);
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });

  test("a save the daemon refuses shows its own message and keeps the draft", async () => {
    const refusal = { method: "POST", path: "api/config/global", statuses: [400] };
    const { page, problems } = await openPower(appliance, { expected: [adminProbe, refusal] });
    try {
      // The page is told the processor allows up to 20 W, so its own check lets 15 W through.
      await page.route("**/api/status", async (route) => {
        const response = await route.fetch();
        const status = await response.json();
        status.profile.max_pl1_w = 20;
        status.effective_max_pl1_w = 20;
        await route.fulfill({ response, json: status });
      });
      await page.waitForFunction(() => document.getElementById("power-pl1").max === "20");
      await page.getByLabel("长期功耗 PL1").fill("15");
      await page.getByRole("button", { name: "保存", exact: true }).click();
      const daemonSays = "PL1 must be between 4W and 10W for Intel Processor N100";
      const explanation = "Intel Processor N100 的长期功耗 PL1 必须在 4 W 到 10 W 之间";
      const refused = page.locator("#view-power .refused");
      await refused.locator(".message-original", { hasText: daemonSays }).waitFor();
      assert.equal(await refused.locator(".message-lead").textContent(), "未保存：");
      assert.equal(await refused.locator(".message-explanation").textContent(), explanation);
      assert.equal(await toast(page).textContent(), `${explanation}（原文：${daemonSays}）`);
      assert.equal(await page.getByLabel("长期功耗 PL1").inputValue(), "15");
      assert.equal(storedConfig(appliance).pl1_w, 6);
      await screenshot(page, "power-refused-desktop");
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });

  test("a draft survives a change saved elsewhere, which the page points out", async () => {
    const { page, problems } = await openPower(appliance);
    try {
      await page.getByLabel("长期功耗 PL1").fill("7");
      await saveGlobal(appliance, { ...defaults, pl2_w: 20 });
      const notice = page.locator("#view-power .changed");
      await notice.waitFor({ state: "visible" });
      assert.match(await notice.textContent(), /PL1 6 W，PL2 20 W/);
      assert.equal(await page.getByLabel("长期功耗 PL1").inputValue(), "7");
      assert.equal(await page.getByLabel("短时功耗 PL2").inputValue(), "15");

      await notice.getByRole("button", { name: "放弃修改" }).click();
      assert.equal(await page.getByLabel("长期功耗 PL1").inputValue(), "6");
      assert.equal(await page.getByLabel("短时功耗 PL2").inputValue(), "20");
      assert.equal(await notice.isVisible(), false);
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });

  test("apply applies the saved configuration again", async () => {
    const before = await fetchStatus(appliance);
    const { page, problems } = await openPower(appliance);
    try {
      await page.getByRole("button", { name: "重新应用已保存的配置" }).click();
      await toast(page).getByText("已重新应用配置").waitFor();
      const after = await fetchStatus(appliance);
      assert.ok(Date.parse(after.last_apply) > Date.parse(before.last_apply), `${before.last_apply} → ${after.last_apply}`);
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });

  test("restore asks first, then switches every control off", async () => {
    const { page, problems } = await openPower(appliance);
    try {
      const dialog = page.getByRole("dialog");
      await page.getByRole("button", { name: "恢复原始设置…" }).click();
      await dialog.waitFor();
      assert.match(await dialog.textContent(), /关闭功耗控制、风扇控制和面板按键功能/);
      await screenshot(page, "power-restore-dialog");
      await dialog.getByRole("button", { name: "取消" }).click();
      await dialog.waitFor({ state: "hidden" });
      assert.equal(storedConfig(appliance).enabled, true, "cancelled");

      await page.getByRole("button", { name: "恢复原始设置…" }).click();
      await dialog.getByRole("button", { name: "恢复原始设置" }).click();
      await toast(page).getByText("已恢复原始设置").waitFor();
      const config = storedConfig(appliance);
      assert.deepEqual([config.enabled, config.fan.enabled, config.gpio.enabled], [false, false, false]);
      assert.equal((await fetchStatus(appliance)).config.enabled, false);
      assert.equal(await page.getByLabel("启用功耗控制").isChecked(), false);
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });
});

describe("as a user who is not an administrator", () => {
  let appliance;
  before(async () => {
    appliance = await startAppliance({ admin: false });
  });
  after(async () => {
    await appliance?.stop();
  });

  test("every control is disabled and the values stay visible", async () => {
    const { page, problems } = await openPower(appliance);
    try {
      await page.locator("#banner-readonly").waitFor({ state: "visible" });
      await page.waitForFunction(() => document.getElementById("power-pl1").disabled);
      assert.equal(await page.getByLabel("长期功耗 PL1").inputValue(), "6");
      const controls = page.locator("#view-power input, #view-power .power-layout button");
      const states = await controls.evaluateAll((elements) => elements.map((e) => [e.id || e.textContent, e.disabled]));
      assert.ok(states.length >= 10, `${states.length} controls`);
      assert.deepEqual(states.filter(([, disabled]) => !disabled), []);
      await screenshot(page, "power-readonly-desktop");
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });
});
