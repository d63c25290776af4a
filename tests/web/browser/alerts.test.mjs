// The page when the hardware goes wrong, against the real daemon with zel-sim moving the tree:
// a fan that stops and turns again, the processor heating toward and past the emergency
// temperature, a drive that fails its SMART check, and the daemon away meanwhile.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  adminProbe,
  assertNoProblems,
  fetchStatus,
  launchBrowser,
  openPage,
  screenshot,
  simulate,
  startAppliance,
  startSimulator,
} from "./harness.mjs";

// Polls the daemon's status until check holds for it; the fan cycle and the re-apply act on
// their own periods.
async function statusWhere(appliance, what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const status = await fetchStatus(appliance);
    if (check(status)) {
      return status;
    }
    if (Date.now() > deadline) {
      throw new Error(`the status did not show ${what} within ${timeoutMs} ms`);
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

function card(page, title) {
  return page.locator("#view-overview article").filter({ has: page.getByRole("heading", { name: title, exact: true }) });
}

function field(page, cardTitle, term) {
  return card(page, cardTitle).locator(".field").filter({ has: page.getByText(term, { exact: true }) }).locator("dd");
}

const fan2 = "it8613:it87.2608:fan2";

describe("the page when the hardware goes wrong", () => {
  let appliance;
  let browser;
  let stopSimulator;

  before(async () => {
    appliance = await startAppliance();
    stopSimulator = startSimulator(appliance);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await stopSimulator?.();
    await appliance?.stop();
  });

  test("a stopped fan: the Chinese reason, full speed on the overview, a diagnostics warning; then the banner passes", async () => {
    const { page, problems } = await openPage(browser, `${appliance.baseUrl}#overview`);
    try {
      await card(page, "风扇").waitFor();
      simulate(appliance, "fan", "2", "stop");
      await statusWhere(
        appliance,
        "the fail-safe",
        (s) => /fan \S+fan2 reports no valid RPM and cannot be controlled safely/.test(s.fan_control.last_error ?? ""),
      );

      const target = field(page, "风扇", "目标占空比");
      await target.getByText(/^100%（故障保护，本模块控制的风扇一律全速：风扇 2（it8613 通道 2）没有转速读数/).waitFor({ timeout: 10000 });
      const banner = page.locator("#banner-last-error");
      await banner.getByText("风扇 2（it8613 通道 2）没有转速读数（停转或没有接测速线），无法安全地控制它").waitFor();
      // The re-apply's copy of the message makes the document name it twice; the banner once.
      await statusWhere(appliance, "the re-apply's copy", (s) => (s.last_error ?? "").split("; ").length === 2);
      await page.reload();
      await banner.getByText("风扇 2（it8613 通道 2）没有转速读数（停转或没有接测速线），无法安全地控制它").waitFor();
      assert.equal(await banner.locator(".message").count(), 1);
      await screenshot(page, "alerts-fan-stopped-overview");

      await page.goto(`${appliance.baseUrl}#fans`);
      const reason = page
        .locator(".fan-table tbody tr")
        .filter({ has: page.getByText(fan2, { exact: true }) })
        .locator(".fan-why");
      await reason.getByText(/^故障保护：风扇 2（it8613 通道 2）没有转速读数/).waitFor();
      assert.doesNotMatch(await reason.textContent(), /^故障保护：控制循环出错/);
      await page.locator(".fan-summary dd", { hasText: /^100%（故障保护，本模块控制的风扇一律全速/ }).waitFor();

      await page.goto(`${appliance.baseUrl}#diagnostics`);
      const fanCheck = page.locator("#view-diagnostics .check").nth(2);
      await fanCheck.locator(".check-status", { hasText: "注意" }).waitFor();
      assert.match(await fanCheck.textContent(), /风扇 2 已选入风扇控制，但没有转速读数/);
      assert.match(await fanCheck.textContent(), /风扇控制错误：风扇 2（it8613 通道 2）没有转速读数/);

      // Back on the overview, the fan turns again: the fan member clears at the next cycle, the
      // document's own copy only at the next re-apply.
      await page.goto(`${appliance.baseUrl}#overview`);
      await banner.waitFor();
      simulate(appliance, "fan", "2", "start");
      const recovered = page.locator("#banner-recovered");
      await recovered.getByText(/\d\d:\d\d:\d\d 起已恢复正常/).waitFor({ timeout: 30000 });
      assert.match(await recovered.textContent(), /^错误已过去：风扇 2（it8613 通道 2）没有转速读数/);
      assert.equal(await banner.isHidden(), true);
      const status = await fetchStatus(appliance);
      assert.equal(status.fan_control.last_error, undefined);
      assert.ok(status.fan_control.fans.find((f) => f.id === fan2).rpm > 0);
      await screenshot(page, "alerts-fan-recovered");
      await recovered.waitFor({ state: "hidden", timeout: 45000 });
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });

  test("the processor near and at the emergency temperature: the warning, then full speed with 紧急", async () => {
    const { page, problems } = await openPage(browser, `${appliance.baseUrl}#overview`);
    try {
      const heat = page.locator("#banner-heat");
      simulate(appliance, "heat", "82");
      await heat.getByText(/^温度警告：处理器 8\d(\.\d)? °C（封装传感器“Package id 0”），距紧急温度 85 °C 只差/).waitFor({
        timeout: 60000,
      });
      assert.equal(await heat.getAttribute("class"), "banner banner-warn");
      assert.equal(await field(page, "处理器", "风扇曲线所用温度").getAttribute("data-level"), "high");

      simulate(appliance, "heat", "90");
      await heat.getByText(/已达到紧急温度 85 °C：所有选中的风扇全速运行/).waitFor({ timeout: 60000 });
      assert.equal(await heat.getAttribute("class"), "banner banner-error");
      const target = field(page, "风扇", "目标占空比");
      await target.getByText(/^100%（紧急：处理器 8\d(\.\d)? °C/).waitFor({ timeout: 10000 });
      await field(page, "风扇", "各分组目标").getByText("处理器 100%（紧急） · 机械硬盘 100%（紧急） · 固态硬盘 100%（紧急）").waitFor();
      assert.equal(await field(page, "处理器", "风扇曲线所用温度").getAttribute("data-level"), "critical");
      // The two processor temperatures are named for what they are.
      assert.match(await field(page, "处理器", "温度来源").textContent(), /最热处理器核心的温度（核心传感器“Core \d”）/);
      await screenshot(page, "alerts-heat-emergency");
      simulate(appliance, "heat", "off");
      await assertNoProblems(problems);
    } finally {
      simulate(appliance, "heat", "off");
      await page.context().close();
    }
  });

  test("the daemon away says how old the values are; a failing drive is marked when it is back", async () => {
    const expected = [adminProbe, { method: "GET", path: "api/status", statuses: [502] }];
    const { page, problems } = await openPage(browser, `${appliance.baseUrl}#overview`, { expected });
    try {
      await card(page, "硬盘位").getByText("前置硬盘位 4").waitFor();
      await appliance.stopDaemon();
      const offline = page.locator("#banner-offline");
      await offline
        .getByText(/^无法连接 zel-module 服务：网关没有得到服务的应答（HTTP 502）。显示的是上次读到的数值（\d\d:\d\d:\d\d 读取，已过去 \d+ 秒），已过期。$/)
        .waitFor();

      // The drive in front bay 4 fails its health check; the new daemon reads it at its start.
      const report = path.join(appliance.root, "dev/sdd.smartctl.json");
      const smart = JSON.parse(fs.readFileSync(report, "utf8"));
      fs.writeFileSync(report, JSON.stringify({ ...smart, smart_status: { passed: false } }));
      await appliance.startDaemon();
      await offline.waitFor({ state: "hidden" });
      const bay4 = card(page, "硬盘位").locator(".ov-slot", { hasText: "前置硬盘位 4" });
      await bay4.locator(".ov-slot-health", { hasText: "健康：告警" }).waitFor({ timeout: 60000 });
      const healthy = card(page, "硬盘位").locator(".ov-slot", { hasText: "前置硬盘位 1" });
      assert.equal(await healthy.locator(".ov-slot-health").count(), 0);
      assert.match((await bay4.locator(".ov-slot-temp").getAttribute("data-level")) ?? "", /^(normal|high|critical)$/);
      await screenshot(page, "alerts-drive-failing");
      // The bays view colours its readings by the same thresholds.
      await page.goto(`${appliance.baseUrl}#bays`);
      const tile = page.locator('#view-bays [data-id="front-1"] .slot-temp');
      await tile.waitFor();
      assert.equal(await tile.getAttribute("data-level"), "normal");
      assert.match(await tile.getAttribute("title"), /^低于曲线最高点 50 °C$/);
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });
});
