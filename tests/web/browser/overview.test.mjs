// The overview against the real daemon on a generated N100 tree: the cards show the tree's
// values, the charts fill as polls arrive, and a held button shows while it is held.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import {
  assertNoProblems,
  fetchStatus,
  buildDir,
  launchBrowser,
  openPage,
  screenshot,
  startAppliance,
} from "./harness.mjs";

// Retries check until it passes, for values that the daemon may change between two polls.
async function eventually(check, timeoutMs = 8000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) {
        throw err;
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
}

function card(page, title) {
  return page.locator("#view-overview article").filter({ has: page.getByRole("heading", { name: title, exact: true }) });
}

let browser;
let appliance;
before(async () => {
  browser = await launchBrowser();
  appliance = await startAppliance();
});
after(async () => {
  await appliance?.stop();
  await browser?.close();
});

describe("the overview", () => {
  for (const viewport of [
    { name: "desktop", width: 1280, height: 800 },
    { name: "phone", width: 390, height: 844 },
  ]) {
    test(`shows the tree's processor, power, fans, slots and buttons at ${viewport.width}×${viewport.height}`, async () => {
      const status = await fetchStatus(appliance);
      const { page, problems } = await openPage(browser, `${appliance.baseUrl}#overview`, { viewport });
      try {
        const processor = card(page, "处理器");
        await processor.getByText(status.profile.display).waitFor();
        assert.match(await processor.textContent(), new RegExp(status.cpu_model.replace(/[()]/g, "\\$&")));
        assert.match(await processor.textContent(), /最热处理器核心的温度/);

        const power = card(page, "功耗限制");
        assert.match(await power.textContent(), /功耗控制已开启/);
        assert.match(
          await power.textContent(),
          new RegExp(`${status.config.pl1_w} W（最高 ${status.effective_max_pl1_w} W）`),
        );
        assert.equal(await power.getByRole("link", { name: "调整功耗限制" }).getAttribute("href"), "#power");
        // The draw the daemon measures between two readings of the energy counter.
        await power.getByText(/^\d+(\.\d)? W$/).waitFor({ timeout: 10000 });
        assert.match(await power.textContent(), /当前功耗\d+(\.\d)? W/);

        // Every fan's row with the speed and duty the daemon reports; the fan control may change
        // them between two polls.
        const fans = card(page, "风扇");
        await eventually(async () => {
          const now = await fetchStatus(appliance);
          for (const fan of now.fan_control.fans) {
            // A fan has one name on every page: "风扇 2（it8613 通道 2）".
            const name = `风扇 ${fan.channel}（${fan.name} 通道 ${fan.channel}）`;
            const row = fans.locator("tbody tr").filter({ has: page.getByRole("rowheader"), hasText: name });
            const speed = fan.rpm > 0 ? `${fan.rpm} 转/分` : "停转";
            assert.match(await row.textContent(), new RegExp(`${speed}${fan.pwm_percent}%`), `fan ${fan.channel}`);
          }
        });
        assert.match(await fans.textContent(), /取决于：/);

        // Ten slots in table order, each with its state in words (the first scan may end meanwhile).
        const slots = card(page, "硬盘位").locator(".ov-slot");
        const words = { empty: "空", present: "已安装", used: "使用中", warning: "需注意", unknown: "未知" };
        await eventually(async () => {
          const now = await fetchStatus(appliance);
          assert.equal(await slots.count(), 10);
          for (const [index, slot] of now.storage.slots.entries()) {
            assert.equal(await slots.nth(index).locator(".ov-slot-state").textContent(), words[slot.state], slot.id);
            // A sleeping disk's health is unread, which is no fault: the tile says it sleeps.
            const health = slots.nth(index).locator(".ov-slot-health");
            if (slot.activity === "sleeping") {
              assert.equal(await health.textContent(), "休眠中", slot.id);
            } else if (!slot.health || slot.health === "正常") {
              assert.equal(await health.count(), 0, slot.id);
            }
          }
        });
        assert.equal(await card(page, "硬盘位").getByRole("link").getAttribute("href"), "#bays");

        const buttons = card(page, "面板按键");
        for (const button of status.gpio.buttons) {
          assert.match(await buttons.textContent(), new RegExp(`${button.name}未按下`));
        }

        // The charts draw from the daemon's history; their series carry Chinese names.
        await page.locator("#view-overview .history-chart canvas").first().waitFor();
        await page.waitForFunction(() => document.querySelectorAll("#view-overview .history-chart canvas").length === 5);
        const legends = await page.locator("#view-overview .history-chart .u-legend").allTextContents();
        assert.match(legends[0], /处理器（最热核心）/);
        assert.match(legends[1], /处理器封装/);
        assert.match(legends[2], /前置硬盘位 1/);
        assert.match(legends[3], /风扇 2/);
        assert.match(legends[4], /风扇 3/);
        // Each chart fits its box.
        for (const chart of await page.locator("#view-overview .history-chart").all()) {
          const [box, plot] = await Promise.all([
            chart.locator(".history-plot").boundingBox(),
            chart.locator(".uplot").boundingBox(),
          ]);
          assert.ok(plot.width <= box.width + 1, `chart ${plot.width} px in a box of ${box.width} px`);
        }

        // Away from the cursor every legend shows the latest sample. The cursor at the left edge
        // of one chart moves all four to the oldest sample, earlier than a later poll's.
        const legendTimes = () => page.locator("#view-overview .u-legend tr:first-child td").allTextContents();
        const [firstSeen] = await legendTimes();
        assert.match(firstSeen, /^\d{2}:\d{2}:\d{2}$/);
        const later = async () => {
          const times = await legendTimes();
          assert.equal(new Set(times).size, 1, `legends: ${times}`);
          assert.notEqual(times[0], firstSeen);
          return times[0];
        };
        const latest = await eventually(later);
        const over = page.locator("#view-overview .history-chart .u-over").first();
        await over.scrollIntoViewIfNeeded();
        const area = await over.boundingBox();
        await page.mouse.move(area.x + 1, area.y + area.height / 2);
        await page.waitForFunction(
          (newest) => {
            const times = [...document.querySelectorAll("#view-overview .u-legend tr:first-child td")].map((td) => td.textContent);
            return times.length === 5 && times.every((time) => time === times[0] && time < newest);
          },
          latest,
          { timeout: 5000 },
        );
        await page.mouse.move(0, 0);
        await screenshot(page, `overview-${viewport.name}`);
        await assertNoProblems(problems);
      } finally {
        await page.context().close();
      }
    });
  }

  test("starts the charts from the daemon's history, which a reload keeps, over the span chosen", async () => {
    // The daemon samples whether a page is open or not: wait until it holds a few points.
    const kept = await eventually(async () => {
      const response = await fetch(`${appliance.baseUrl}api/history`);
      assert.equal(response.status, 200);
      const answer = await response.json();
      assert.ok(answer.recent.time.length >= 3, `${answer.recent.time.length} points`);
      return answer;
    }, 15000);
    const oldest = kept.recent.time[0];
    const clock = (seconds) => new Date(seconds * 1000).toISOString().slice(11, 19);
    const seconds = (text) => text.split(":").reduce((sum, part) => sum * 60 + Number(part), 0);

    const { page, problems } = await openPage(browser, `${appliance.baseUrl}#overview`);
    try {
      // The time under the cursor at the left edge of the processor chart: its oldest point.
      const oldestShown = async () => {
        const chart = page.locator("#view-overview .history-chart").first();
        await chart.locator("canvas").waitFor();
        const over = chart.locator(".u-over");
        await over.scrollIntoViewIfNeeded();
        const area = await over.boundingBox();
        await page.mouse.move(area.x + 1, area.y + area.height / 2);
        const time = await chart.locator(".u-legend tr:first-child td").textContent();
        await page.mouse.move(0, 0);
        return time;
      };
      assert.equal(await oldestShown(), clock(oldest), "the first poll is not where the lines start");
      await page.reload();
      assert.equal(await oldestShown(), clock(oldest), "after a reload");
      assert.equal(await page.locator("#history-title").textContent(), "最近 10 分钟");

      for (const span of ["1 小时", "24 小时"]) {
        await page.getByRole("button", { name: span }).click();
        await page.locator("#history-title", { hasText: `最近 ${span}` }).waitFor();
        assert.equal(await page.getByRole("button", { name: span }).getAttribute("aria-pressed"), "true");
        assert.equal(await page.getByRole("button", { name: "10 分钟" }).getAttribute("aria-pressed"), "false");
        // The minute means reach back at least as far; the lines still carry their names.
        assert.ok(seconds(await oldestShown()) <= seconds(clock(oldest)), span);
        assert.match(await page.locator("#view-overview .history-chart .u-legend").nth(2).textContent(), /前置硬盘位 1/);
      }
      await screenshot(page, "overview-history-24h");
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });

  test("shows a held button while it is held, then the daemon's event", async () => {
    const { page, problems } = await openPage(browser, `${appliance.baseUrl}#overview`);
    try {
      const buttons = card(page, "面板按键");
      await buttons.getByText("复制按键").waitFor();
      const hold = spawn(path.join(buildDir, "tools/zel-mktree"), ["hold", appliance.root, "copy", "4"], {
        stdio: "ignore",
      });
      const held = once(hold, "exit");
      await buttons.getByText(/按下中，已按住 \d+(\.\d)? 秒/).waitFor({ timeout: 10000 });
      await screenshot(page, "overview-button-held");
      const [code] = await held;
      assert.equal(code, 0);
      await buttons.getByText(/最近事件：复制按键 长按 3 秒/).waitFor({ timeout: 10000 });
      await buttons.getByText("复制按键未按下").waitFor({ timeout: 10000 });
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });
});

// What the daemon answers on a processor it does not support: no profile, an all-zero
// configuration and no hardware data.
function unsupportedStatus(version) {
  const zeroTime = "0001-01-01T00:00:00Z";
  return {
    version,
    cpu_model: "AMD Ryzen 5 5600G with Radeon Graphics",
    profile: { id: "", display: "", default_pl1_w: 0, default_pl2_w: 0, min_pl1_w: 0, max_pl1_w: 0, max_pl2_w: 0, power_presets: null },
    supported: false,
    config: {
      enabled: false,
      pl1_w: 0,
      pl2_w: 0,
      reapply_seconds: 0,
      fan: { enabled: false, cpu_fan_ids: null, hdd_fan_ids: null, nvme_fan_ids: null, min_pwm_percent: 0, emergency_temp_c: 0, poll_seconds: 0, curve: null, hdd_curve: null, nvme_curve: null, hdd_slot_ids: null, nvme_slot_ids: null },
      gpio: { version: 0, enabled: false, buttons: null },
    },
    effective_max_pl1_w: 0,
    effective_max_pl2_w: 0,
    packages: null,
    temperatures: null,
    cpu_temperature: { available: false, core_sensors: 0, package_sensors: 0 },
    gpu_runtime: null,
    fan_control: { available: false, driver_detected: false, active: false, fans: null, last_apply: zeroTime },
    storage: { slots: null, updated_at: zeroTime },
    gpio: { available: false, enabled: false, buttons: null },
    last_apply: zeroTime,
    last_error: "unsupported CPU model \"AMD Ryzen 5 5600G with Radeon Graphics\"",
  };
}

describe("on a processor the daemon does not support", () => {
  test("the overview and the power view say what is missing, and nothing can be changed", async () => {
    const { version } = await fetchStatus(appliance);
    const { page, problems } = await openPage(browser, `${appliance.baseUrl}#overview`, {
      viewport: { width: 390, height: 844 },
    });
    try {
      await page.route("**/api/status", (route) => route.fulfill({ json: unsupportedStatus(version) }));
      // Nor has such a daemon anything to keep: its history has no points.
      const empty = (step) => ({ step_seconds: step, time: [], cpu_c: [], package_w: [], drive_c: {}, fan_pwm_percent: {}, fan_rpm: {} });
      await page.route("**/api/history", (route) => route.fulfill({ json: { recent: empty(2), minutes: empty(60) } }));
      // A fresh page, so no real sample stays in the history; reloaded just after a poll has
      // finished, so that no poll is cut off.
      await page.waitForFunction(() =>
        performance.getEntriesByType("resource").some((entry) => entry.name.endsWith("/api/history") && entry.responseEnd > 0),
      );
      await page.waitForEvent("requestfinished", (request) => request.url().endsWith("/api/status"));
      await page.reload();
      const processor = card(page, "处理器");
      await processor.getByText("不支持的处理器").waitFor({ timeout: 10000 });
      assert.match(await processor.textContent(), /没有可读的处理器温度传感器/);
      assert.match(await card(page, "功耗限制").textContent(), /长期功耗 PL1—短时功耗 PL2—系统实际生效值未找到功耗控制区域/);
      assert.match(await card(page, "风扇").textContent(), /未检测到风扇驱动/);
      assert.match(await card(page, "风扇").textContent(), /没有检测到风扇通道/);
      assert.equal(await card(page, "硬盘位").locator(".ov-slot").count(), 0);
      assert.match(await card(page, "硬盘位").textContent(), /没有硬盘位信息/);
      // Nothing to draw: every chart says so.
      await page.waitForFunction(
        () => [...document.querySelectorAll("#view-overview .history-empty")].every((note) => !note.hidden),
      );
      await screenshot(page, "overview-unsupported-phone");

      await page.click('nav a[data-view="power"]');
      await page.getByText("无法识别这台设备的处理器，不能设置功耗限制。").waitFor();
      for (const label of ["启用功耗控制", "长期功耗 PL1", "短时功耗 PL2", "重新应用间隔"]) {
        assert.equal(await page.getByLabel(label).isDisabled(), true, label);
      }
      assert.equal(await page.locator("#view-power .preset").count(), 0);
      await assertNoProblems(problems);
    } finally {
      await page.context().close();
    }
  });
});
