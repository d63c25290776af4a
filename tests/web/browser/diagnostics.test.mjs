// The diagnostics view against the real daemon: the report's five checks in words, and the
// report downloaded as a dated JSON file, for administrators and everyone else alike.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {
  assertNoProblems,
  launchBrowser,
  openPage,
  screenshot,
  startAppliance,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

for (const admin of [true, false]) {
  describe(admin ? "as an administrator" : "as a user who is not an administrator", () => {
    let appliance;
    before(async () => {
      appliance = await startAppliance({ admin });
    });
    after(async () => {
      await appliance?.stop();
    });

    test("the checks are listed with their status in words, and the report downloads as JSON", async () => {
      const viewport = admin ? { width: 1280, height: 800 } : { width: 390, height: 844 };
      const { page, problems } = await openPage(browser, `${appliance.baseUrl}#diagnostics`, { viewport });
      try {
        const checks = page.locator("#view-diagnostics .check");
        await checks.nth(4).waitFor();
        const response = await fetch(`${appliance.baseUrl}api/debug/report`);
        const report = await response.json();
        const words = { ok: "正常", warn: "注意", error: "异常" };
        const titles = ["处理器温度传感器（coretemp）", "处理器功耗控制（Intel RAPL）", "风扇控制芯片（IT87）", "硬盘位", "面板按键"];
        assert.equal(await checks.count(), 5);
        for (const [index, check] of report.checks.entries()) {
          assert.equal(await checks.nth(index).locator(".check-status").textContent(), words[check.status], check.name);
          assert.equal(await checks.nth(index).locator(".check-title").textContent(), titles[index]);
        }
        assert.match(await checks.nth(1).textContent(), /1 个功耗区域：package-0/);
        await screenshot(page, `diagnostics-${admin ? "desktop" : "phone-user"}`);

        const [download] = await Promise.all([
          page.waitForEvent("download"),
          page.getByRole("button", { name: "下载诊断报告" }).click(),
        ]);
        // The page's context runs in UTC.
        assert.match(download.suggestedFilename(), /^zel-module-report-\d{8}-\d{6}\.json$/);
        const saved = JSON.parse(fs.readFileSync(await download.path(), "utf8"));
        assert.equal(saved.report_version, 1);
        assert.deepEqual(saved.checks.map((check) => check.name), ["cpu.coretemp", "rapl", "fan.it87", "storage", "gpio"]);
        const captured = new Date(saved.captured_at);
        const stamp = captured.toISOString().replace(/[-:]/g, "").replace("T", "-").slice(0, 15);
        assert.equal(download.suggestedFilename(), `zel-module-report-${stamp}.json`);
        await assertNoProblems(problems);
      } finally {
        await page.context().close();
      }
    });
  });
}

describe("without the daemon", () => {
  let appliance;
  before(async () => {
    appliance = await startAppliance();
  });
  after(async () => {
    await appliance?.stop();
  });

  test("a report that cannot be read says so, and re-checking works once the daemon is back", async () => {
    const { page, problems } = await openPage(browser, `${appliance.baseUrl}#diagnostics`);
    try {
      await page.locator("#view-diagnostics .check").nth(4).waitFor();
      await appliance.stopDaemon();
      await page.getByRole("button", { name: "重新检查" }).click();
      await page.locator("#view-diagnostics .problem").getByText(/^无法读取诊断报告：/).waitFor();
      await appliance.startDaemon();
      await page.getByRole("button", { name: "重新检查" }).click();
      await page.locator("#view-diagnostics .problem").waitFor({ state: "hidden" });
      // The gateway answered 502 while the daemon was away; nothing else went wrong.
      const unexpected = (await problems.all()).filter((p) => !/: 502$/.test(p.text));
      assert.deepEqual(unexpected, []);
    } finally {
      await page.context().close();
    }
  });
});
