import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { adminProbe, assertNoProblems, launchBrowser, openPage, screenshot, startAppliance } from "./harness.mjs";
import { explainFans } from "../../../web/js/fan-why.js";

const fan1 = "it8613:it87.2608:fan1";

function savedFan(appliance) {
  return JSON.parse(readFileSync(appliance.configPath, "utf8")).fan;
}

async function openFans(browser, appliance, options = {}) {
  const opened = await openPage(browser, `${appliance.baseUrl}#fans`, options);
  await opened.page.locator(".fan-content").waitFor();
  await opened.page.locator(".fan-table tbody tr").first().waitFor();
  return opened;
}

function card(page, title) {
  return page.locator(".fan-curve-card", { has: page.getByRole("heading", { name: title }) });
}

async function save(page) {
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.locator(".fan-draft-state", { hasText: "与已保存的设置相同" }).waitFor();
}

describe("fans view", () => {
  let appliance;
  let browser;

  before(async () => {
    appliance = await startAppliance({ admin: true });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await appliance?.stop();
  });

  test("a point moved by keyboard is saved as the daemon's configuration", async () => {
    const { page, problems } = await openFans(browser, appliance);
    const point = card(page, "处理器（CPU）").getByRole("slider", { name: "处理器曲线第 2 点" });
    assert.equal(await point.getAttribute("aria-valuetext"), "55 °C → 70%");
    await point.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Shift+ArrowUp");
    await page.keyboard.press("ArrowDown");
    assert.equal(await point.getAttribute("aria-valuetext"), "56 °C → 74%");
    await save(page);
    assert.deepEqual(savedFan(appliance).curve, [
      { temp_c: 40, pwm_percent: 60 },
      { temp_c: 56, pwm_percent: 74 },
      { temp_c: 70, pwm_percent: 85 },
      { temp_c: 80, pwm_percent: 100 },
    ]);
    await assertNoProblems(problems);
    await page.context().close();
  });

  test("a dragged point stops at its neighbour and the table follows", async () => {
    const { page, problems } = await openFans(browser, appliance);
    const hdd = card(page, "机械硬盘（HDD）");
    const point = hdd.getByRole("slider", { name: "机械硬盘曲线第 2 点" });
    const box = await point.locator(".curve-point-dot").boundingBox();
    const chart = await hdd.locator(".curve-chart svg").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // Far past the third point (50 °C, 100%) and above the top of the chart.
    await page.mouse.move(chart.x + chart.width - 2, chart.y + 2, { steps: 8 });
    await page.mouse.up();
    assert.equal(await point.getAttribute("aria-valuetext"), "49 °C → 100%");
    assert.equal(await hdd.getByLabel("机械硬盘曲线第 2 点温度（°C）").inputValue(), "49");
    assert.equal(await hdd.getByLabel("机械硬盘曲线第 2 点占空比（%）").inputValue(), "100");
    // The drag ended on the chart: no point was added.
    assert.equal(await hdd.getByRole("slider").count(), 3);
    // A click on empty chart space adds a point there; the duty stays between its neighbours.
    await page.mouse.click(chart.x + chart.width * 0.3, chart.y + chart.height * 0.75);
    assert.equal(await hdd.getByRole("slider").count(), 4);
    await hdd.getByRole("slider", { name: "机械硬盘曲线第 2 点" }).focus();
    await page.keyboard.press("Delete");
    assert.equal(await hdd.getByRole("slider").count(), 3);
    // Focus moves to the point that took the removed one's place.
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "机械硬盘曲线第 2 点");
    await save(page);
    assert.deepEqual(savedFan(appliance).hdd_curve, [
      { temp_c: 25, pwm_percent: 60 },
      { temp_c: 49, pwm_percent: 100 },
      { temp_c: 50, pwm_percent: 100 },
    ]);
    await assertNoProblems(problems);
    await page.context().close();
  });

  test("a typed value that had to change says why; a click adds a point at its duty, focused", async () => {
    const { page, problems } = await openFans(browser, appliance);
    const cpu = card(page, "处理器（CPU）");
    const temp = cpu.getByLabel("处理器曲线第 3 点温度（°C）");
    await temp.fill("150");
    await temp.press("Enter");
    assert.equal(await temp.inputValue(), "79", "the field shows what the point became");
    assert.equal(await cpu.locator(".curve-notes").textContent(), "第 3 点的温度 150 °C 改为了 79 °C：要比第 4 点（80 °C）低");

    // 30 °C at 80 %, in the chart's own coordinates (see the editor's padding).
    await cpu.locator(".curve-chart svg").scrollIntoViewIfNeeded();
    const chart = await cpu.locator(".curve-chart svg").boundingBox();
    const at = (t, duty) => [chart.x + 44 + ((t - 20) / 80) * (chart.width - 66), chart.y + 26 + (1 - duty / 100) * (chart.height - 56)];
    await page.mouse.click(...at(30, 80));
    assert.equal(await cpu.getByRole("slider").count(), 5);
    const focused = () => page.evaluate(() => document.activeElement.getAttribute("aria-label"));
    assert.equal(await focused(), "处理器曲线第 1 点");
    assert.equal(await cpu.getByRole("slider", { name: "处理器曲线第 1 点" }).getAttribute("aria-valuetext"), "30 °C → 80%");
    assert.equal(await cpu.locator(".curve-notes").textContent(), "第 2、3 点的占空比也改为了 80%：占空比不能随温度升高而降低");
    await page.keyboard.press("Delete");
    assert.equal(await cpu.getByRole("slider").count(), 4);

    // The minimum line's label stays clear of every point.
    for (const group of ["处理器（CPU）", "机械硬盘（HDD）", "固态硬盘（NVMe）"]) {
      const label = await card(page, group).locator(".curve-min-label").boundingBox();
      for (const dot of await card(page, group).locator(".curve-point-dot").all()) {
        const box = await dot.boundingBox();
        const apart = box.x > label.x + label.width || box.x + box.width < label.x || box.y > label.y + label.height || box.y + box.height < label.y;
        assert.ok(apart, `${group}: the minimum's label under a point`);
      }
    }
    await page.getByRole("button", { name: "放弃修改" }).click();
    assert.equal(await cpu.locator(".curve-notes").isHidden(), true);
    await assertNoProblems(problems);
    await page.context().close();
  });

  test("phone editing: targets of 44 px, and the save bar in sight once there is something to save", async () => {
    const height = 844;
    const { page, problems } = await openFans(browser, appliance, { viewport: { width: 390, height } });
    const bar = page.locator(".fan-actions");
    const position = () => bar.evaluate((node) => getComputedStyle(node).position);
    assert.equal(await position(), "static", "nothing to save: the bar covers nothing");

    const small = await page.$$eval(
      "#view-fans button, #view-fans input[type=number], #view-fans .fan-check, #view-fans .fan-enable, #view-fans .curve-point-hit",
      (nodes) =>
        nodes
          .map((node) => ({ node, box: node.getBoundingClientRect() }))
          .filter(({ box }) => box.width > 0 && box.height > 0)
          .filter(({ box }) => box.width < 44 || box.height < 44)
          .map(({ node, box }) => `${node.outerHTML.slice(0, 80)} ${box.width}×${box.height}`),
    );
    assert.deepEqual(small, []);

    const point = card(page, "处理器（CPU）").getByRole("slider", { name: "处理器曲线第 2 点" });
    await point.scrollIntoViewIfNeeded();
    await point.focus();
    await page.keyboard.press("ArrowUp");
    const [temp, duty] = (await point.getAttribute("aria-valuetext")).match(/[\d.]+/g).map(Number);
    assert.equal(await position(), "sticky");
    const save = page.getByRole("button", { name: "保存", exact: true });
    // The bar covers neither the point being edited nor its neighbours once brought into view.
    await card(page, "处理器（CPU）").getByRole("slider", { name: "处理器曲线第 1 点" }).scrollIntoViewIfNeeded();
    const barTop = (await bar.boundingBox()).y;
    const dot = await point.locator(".curve-point-dot").boundingBox();
    assert.ok(dot.y + dot.height <= barTop, `the point (${dot.y}) is under the bar (${barTop})`);
    const box = await save.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= height, `the save button at ${box.y} is out of sight`);
    const scrolled = await page.evaluate(() => window.scrollY);
    assert.ok(scrolled < 1000, `scrolled ${scrolled} px to reach the point`);
    await screenshot(page, "fans-phone-editing", { fullPage: false });
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.locator(".fan-draft-state", { hasText: "与已保存的设置相同" }).waitFor();
    assert.equal(await page.evaluate(() => window.scrollY), scrolled, "saving needed no scrolling");
    assert.deepEqual(savedFan(appliance).curve[1], { temp_c: temp, pwm_percent: duty });
    assert.equal(await position(), "static");
    await assertNoProblems(problems);
    await page.context().close();
  });

  test("a point dragged by touch on a phone is saved", async () => {
    const { page, problems } = await openFans(browser, appliance, { viewport: { width: 390, height: 844 } });
    const cpu = card(page, "处理器（CPU）");
    const point = cpu.getByRole("slider", { name: "处理器曲线第 3 点" });
    await point.scrollIntoViewIfNeeded();
    const before = await point.getAttribute("aria-valuetext");
    const box = await point.locator(".curve-point-dot").boundingBox();
    const touch = await page.context().newCDPSession(page);
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await touch.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y }] });
    for (let step = 1; step <= 5; step += 1) {
      await touch.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x: x - step * 3, y: y + step * 3 }] });
    }
    await touch.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    const after = await point.getAttribute("aria-valuetext");
    assert.notEqual(after, before);
    const [temp, duty] = after.match(/[\d.]+/g).map(Number);
    assert.ok(temp < 70 && duty < 85, after);
    await save(page);
    assert.deepEqual(savedFan(appliance).curve[2], { temp_c: temp, pwm_percent: duty });
    await assertNoProblems(problems);
    await page.context().close();
  });

  test("the table edits the curve; adding and removing points keep the count within limits", async () => {
    const { page, problems } = await openFans(browser, appliance);
    const nvme = card(page, "固态硬盘（NVMe）");
    await nvme.getByLabel("固态硬盘曲线第 1 点温度（°C）").fill("30");
    await nvme.getByLabel("固态硬盘曲线第 1 点占空比（%）").fill("65");
    await nvme.getByLabel("固态硬盘曲线第 1 点占空比（%）").press("Tab");
    assert.equal(await nvme.getByRole("slider", { name: "固态硬盘曲线第 1 点" }).getAttribute("aria-valuetext"), "30 °C → 65%");
    await nvme.getByRole("button", { name: "添加点" }).click();
    assert.equal(await nvme.getByRole("slider").count(), 4);
    await nvme.getByRole("button", { name: "删除固态硬盘曲线第 4 点" }).click();
    await nvme.getByRole("button", { name: "删除固态硬盘曲线第 3 点" }).click();
    assert.equal(await nvme.getByRole("slider").count(), 2);
    assert.equal(await nvme.getByRole("button", { name: "删除固态硬盘曲线第 2 点" }).isDisabled(), true);
    await save(page);
    const fan = savedFan(appliance);
    assert.equal(fan.nvme_curve.length, 2);
    assert.deepEqual(fan.nvme_curve[0], { temp_c: 30, pwm_percent: 65 });
    await assertNoProblems(problems);
    await page.context().close();
  });

  test("a refused save shows the daemon's message and keeps the draft", async () => {
    const refusal = { method: "POST", path: "api/config/fan", statuses: [400] };
    const { page, problems } = await openFans(browser, appliance, { expected: [adminProbe, refusal] });
    const before = readFileSync(appliance.configPath, "utf8");
    const cpu = card(page, "处理器（CPU）");
    // The first fan reports no speed: the daemon refuses to control it.
    const box = cpu.getByRole("checkbox", { name: /通道 1/ });
    await box.check();
    await page.getByRole("button", { name: "保存", exact: true }).click();
    const shown = page.locator(".fan-save-error");
    await shown.waitFor();
    // The daemon's words, in Chinese first and then as written.
    assert.equal(await shown.locator(".message-lead").textContent(), "保存被拒绝：");
    assert.equal(
      await shown.locator(".message-explanation").textContent(),
      "风扇 1（it8613 通道 1）没有转速读数（停转或没有接测速线），无法安全地控制它",
    );
    assert.equal(
      await shown.locator('.message-original [lang="en"]').textContent(),
      `fan ${fan1} reports no valid RPM and cannot be controlled safely`,
    );
    // A poll later the tick is still there and nothing was written.
    await page.waitForResponse((response) => response.url().endsWith("api/status"));
    assert.equal(await box.isChecked(), true);
    assert.match(await page.locator(".fan-draft-state").textContent(), /有未保存的修改/);
    assert.equal(readFileSync(appliance.configPath, "utf8"), before);
    await page.getByRole("button", { name: "放弃修改" }).click();
    assert.equal(await box.isChecked(), false);
    await assertNoProblems(problems);
    await page.context().close();
  });

  test("each fan's reason is the one its status gives, on a desktop and on a phone", async () => {
    for (const viewport of [
      { width: 1280, height: 800 },
      { width: 390, height: 844 },
    ]) {
      const { page, problems } = await openFans(browser, appliance, { viewport });
      const status = await page.evaluate(() => fetch("api/status").then((r) => r.json()));
      const expected = explainFans(status);
      const rows = page.locator(".fan-table tbody tr");
      assert.equal(await rows.count(), status.fan_control.fans.length);
      for (const fan of status.fan_control.fans) {
        const row = rows.filter({ hasText: fan.id });
        assert.equal(await row.locator(".fan-why").textContent(), expected.get(fan.id));
        const name = `风扇 ${fan.channel}（${fan.name} 通道 ${fan.channel}）`;
        assert.equal(await row.locator("th").textContent(), `${name}${fan.id}`);
        assert.equal(await page.getByRole("checkbox", { name: new RegExp(`^${name}：`) }).count(), 3, "one in each group");
      }
      assert.match(expected.get(fan1), /^未选入任何曲线组/);
      await screenshot(page, `fans-${viewport.width}`);
      await assertNoProblems(problems);
      await page.context().close();
    }
  });

  test("a change saved elsewhere is adopted, unless the draft has edits: then a notice says so", async () => {
    const { page, problems } = await openFans(browser, appliance);
    const saveElsewhere = async (changes) => {
      const response = await fetch(new URL("api/config/fan", appliance.baseUrl), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ ...savedFan(appliance), ...changes }),
      });
      assert.equal(response.status, 200, await response.text());
    };
    const emergency = page.getByLabel("紧急温度（°C）");
    const poll = page.getByLabel("控制周期（秒）");

    await saveElsewhere({ emergency_temp_c: 88 });
    await page.waitForFunction(() => document.getElementById("fan-emergency").value === "88");
    assert.equal(await page.locator(".fan-conflict").isHidden(), true);

    await poll.fill("5");
    await saveElsewhere({ emergency_temp_c: 90 });
    await page.locator(".fan-conflict").waitFor();
    assert.equal(await emergency.inputValue(), "88");
    assert.equal(await poll.inputValue(), "5");
    await page.getByRole("button", { name: "放弃修改" }).click();
    assert.equal(await emergency.inputValue(), "90");
    assert.equal(await poll.inputValue(), "2");
    assert.equal(await page.locator(".fan-conflict").isHidden(), true);
    await assertNoProblems(problems);
    await page.context().close();
  });
});

describe("fans view for a user who is not an administrator", () => {
  let appliance;
  let browser;

  before(async () => {
    appliance = await startAppliance({ admin: false });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await appliance?.stop();
  });

  test("nothing can be changed", async () => {
    const { page, problems } = await openFans(browser, appliance);
    await page.locator(".fan-draft-state", { hasText: "只读" }).waitFor();
    const before = readFileSync(appliance.configPath, "utf8");
    const enabled = await page.$$eval(".fan-content input, .fan-content button", (controls) =>
      controls.filter((control) => !control.disabled).map((control) => control.outerHTML),
    );
    assert.deepEqual(enabled, []);
    const point = card(page, "处理器（CPU）").getByRole("slider", { name: "处理器曲线第 2 点" });
    await point.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Delete");
    assert.equal(await point.getAttribute("aria-valuetext"), "55 °C → 70%");
    assert.equal(await point.getAttribute("aria-disabled"), "true");
    assert.equal(readFileSync(appliance.configPath, "utf8"), before);
    await assertNoProblems(problems);
    await page.context().close();
  });
});
