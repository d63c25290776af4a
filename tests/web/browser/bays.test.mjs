// The drive bays view against a daemon serving the simulated N100 tree: two WD disks in bays 1
// and 2 (bay 2 asleep), a Seagate in bay 4, an NVMe drive in M.2 slot 1 and a SATA SSD in slot 3.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { assertNoProblems, launchBrowser, openPage, screenshot, startAppliance } from "./harness.mjs";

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

async function openBays(viewport) {
  const opened = await openPage(browser, `${appliance.baseUrl}#bays`, { viewport });
  await opened.page.locator('.slot[data-id="front-1"]').waitFor();
  // The first scan may still be running: wait for the drives rather than the placeholders.
  await opened.page.waitForFunction(
    () => document.querySelector('.slot[data-id="front-1"]')?.dataset.state !== "unknown",
  );
  return opened;
}

function label(page, id) {
  return page.locator(`.slot[data-id="${id}"]`).getAttribute("aria-label");
}

test("the panel shows the tree's drives, the sleeping disk and the empty bays", async () => {
  const { page, problems } = await openBays({ width: 1280, height: 800 });
  try {
    assert.deepEqual(
      await page.locator(".chassis-front .slot").evaluateAll((slots) => slots.map((s) => s.dataset.id)),
      ["front-1", "front-2", "front-3", "front-4", "front-5", "front-6"],
    );
    assert.deepEqual(
      await page.locator(".chassis-m2 .slot").evaluateAll((slots) => slots.map((s) => s.dataset.id)),
      ["m2-1", "m2-2", "m2-3", "m2-4"],
    );
    assert.match(await label(page, "front-1"), /^前置硬盘位 1：WDC WD40EFPX-68C，4 TB，健康 正常，36 °C，/);
    assert.match(await label(page, "front-2"), /^前置硬盘位 2：WDC WD40EFPX-68C，.*，休眠$/);
    assert.equal(await label(page, "front-3"), "前置硬盘位 3：空");
    assert.match(await label(page, "m2-1"), /^M\.2 插槽 1：Samsung SSD 980 PRO 1TB，1 TB，/);
    assert.equal(await label(page, "m2-2"), "M.2 插槽 2：空");

    const sleeping = page.locator('.slot[data-id="front-2"]');
    assert.equal(await sleeping.locator(".slot-activity").textContent(), "休眠");
    assert.equal(await sleeping.locator(".slot-led").getAttribute("data-level"), "sleeping");
    assert.equal(await page.locator('.slot[data-id="front-4"] .slot-model').textContent(), "ST8000VN004-3CP1");
    assert.equal(await page.locator('.slot[data-id="front-5"] .slot-state').textContent(), "空");

    await screenshot(page, "bays-1280x800");
    await assertNoProblems(problems);
  } finally {
    await page.context().close();
  }
});

test("arrow keys move the focus across both rows and Enter shows the slot's details", async () => {
  const { page, problems } = await openBays({ width: 1280, height: 800 });
  try {
    const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? "");
    await page.locator('.slot[tabindex="0"]').focus();
    assert.equal(await page.locator('.slot[tabindex="0"]').count(), 1);
    assert.match(await focusedLabel(), /^前置硬盘位 1：/);

    const moves = [
      ["ArrowRight", /^前置硬盘位 2：/],
      ["ArrowRight", /^前置硬盘位 3：/],
      ["ArrowDown", /^M\.2 插槽 2：/],
      ["ArrowRight", /^M\.2 插槽 3：/],
      ["ArrowUp", /^前置硬盘位 4：/],
      ["End", /^M\.2 插槽 4：/],
      ["Home", /^前置硬盘位 1：/],
      ["ArrowDown", /^M\.2 插槽 1：/],
    ];
    for (const [key, expected] of moves) {
      await page.keyboard.press(key);
      assert.match(await focusedLabel(), expected, key);
    }
    // The focused slot is the only tab stop, so Tab leaves the panel in one step.
    assert.equal(await page.locator('.slot[tabindex="0"]').getAttribute("data-id"), "m2-1");

    await page.keyboard.press("Enter");
    const detail = page.locator(".slot-detail");
    await assert.doesNotReject(detail.locator("h3", { hasText: "M.2 插槽 1" }).waitFor());
    const facts = await detail.locator(".slot-facts").innerText();
    // The link the drive was found at, not the prefix that found it.
    const found = "/dev/disk/by-path/pci-0000:03:00.0-nvme-1";
    for (const text of ["Samsung SSD 980 PRO 1TB", "S5GXNX0T412345A", "/dev/nvme0n1", "48 °C", "正常", found]) {
      assert.ok(facts.includes(text), `${text} in ${facts}`);
    }
    assert.equal(await page.locator('.slot[data-id="m2-1"]').getAttribute("aria-pressed"), "true");

    // Space on the sleeping disk says why its SMART health was not read.
    await page.locator('.slot[data-id="front-2"]').focus();
    await page.keyboard.press("Space");
    await detail.locator("h3", { hasText: "前置硬盘位 2" }).waitFor();
    assert.match(await detail.locator(".slot-detail-summary").textContent(), /休眠/);
    await assertNoProblems(problems);
  } finally {
    await page.context().close();
  }
});

test("on a phone the six bays stay in one row above the M.2 slots", async () => {
  const { page, problems } = await openBays({ width: 390, height: 844 });
  try {
    const boxes = await page.locator(".chassis .slot").evaluateAll((slots) =>
      slots.map((slot) => {
        const box = slot.getBoundingClientRect();
        return { top: Math.round(box.top), right: box.right };
      }),
    );
    const front = boxes.slice(0, 6);
    const m2 = boxes.slice(6);
    assert.equal(new Set(front.map((box) => box.top)).size, 1, "bays in one row");
    assert.equal(new Set(m2.map((box) => box.top)).size, 1, "M.2 slots in one row");
    assert.ok(m2[0].top > front[0].top);
    const width = await page.evaluate(() => document.documentElement.clientWidth);
    assert.ok(boxes.every((box) => box.right <= width), "nothing runs off the screen");
    await screenshot(page, "bays-390x844");
    await assertNoProblems(problems);
  } finally {
    await page.context().close();
  }
});

test("activity lights blink only when motion is welcome", async () => {
  const { page, problems } = await openBays({ width: 1280, height: 800 });
  try {
    const animation = () =>
      page.locator('.slot[data-id="front-2"] .slot-led').evaluate((led) => getComputedStyle(led).animationName);
    assert.equal(await animation(), "slot-breathe");
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.equal(await animation(), "none");
    await assertNoProblems(problems);
  } finally {
    await page.context().close();
  }
});

// The colour of each line of the overview's drive chart, by its name.
function driveLineColours(page) {
  return page
    .locator("#view-overview .history-chart")
    .nth(2)
    .locator(".u-series")
    .evaluateAll((rows) =>
      Object.fromEntries(
        rows
          .filter((row) => row.querySelector(".u-marker"))
          .map((row) => [row.querySelector(".u-label").textContent, getComputedStyle(row.querySelector(".u-marker")).borderColor]),
      ),
    );
}

// Last: the check wakes bay 2, which the tests above see asleep.
test("the SMART figures, and a confirmed SMART check that reads the sleeping disk too", async () => {
  const { page, problems } = await openBays({ width: 1280, height: 800 });
  const checks = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/api/storage/smart-check")) {
      checks.push(request.method());
    }
  });
  try {
    const detail = page.locator(".slot-detail");
    const figures = detail.locator(".slot-smart-facts");
    await detail.locator("h3", { hasText: "前置硬盘位 1" }).waitFor();
    assert.equal(
      await figures.innerText(),
      ["通电时间", "12873 小时（约 1.5 年）", "已重映射扇区", "0", "待重映射扇区", "0", "脱机无法校正的扇区", "0"].join("\n"),
    );
    await page.locator('.slot[data-id="m2-1"]').click();
    assert.match(await figures.innerText(), /固态硬盘寿命\s+已用 3%/);
    // The sleeping disk was never read awake: nothing to show yet.
    await page.locator('.slot[data-id="front-2"]').click();
    await detail.locator("h3", { hasText: "前置硬盘位 2" }).waitFor();
    assert.ok(await detail.locator(".slot-smart").isHidden());

    // The drive chart before: the sleeping disk has no line.
    await page.click('nav a[data-view="overview"]');
    await page.waitForFunction(() => document.querySelectorAll("#view-overview .history-chart canvas").length === 5);
    const before = await driveLineColours(page);
    assert.ok(before["M.2 插槽 1"] && !before["前置硬盘位 2"], JSON.stringify(before));
    await page.click('nav a[data-view="bays"]');

    // Asked first, saying that it wakes sleeping disks; cancelling runs nothing.
    const check = page.getByRole("button", { name: "立即检查 SMART" });
    await check.click();
    const dialog = page.getByRole("dialog", { name: "立即检查 SMART？" });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /休眠的硬盘会被唤醒/);
    await screenshot(page, "bays-smart-check-confirm");
    await dialog.getByRole("button", { name: "取消" }).click();
    assert.ok(await dialog.isHidden());
    assert.deepEqual(checks, []);

    await check.click();
    await dialog.getByRole("button", { name: "检查 SMART" }).click();
    await page.locator("#toast", { hasText: "SMART 检查完成" }).waitFor({ timeout: 30000 });
    assert.deepEqual(checks, ["POST"]);
    assert.equal(await check.isDisabled(), false);
    // Bay 2's disk was read: it has remapped sectors and waits on two more.
    await detail.locator("h3", { hasText: "前置硬盘位 2" }).waitFor();
    assert.match(await figures.innerText(), /通电时间\s+21544 小时（约 2.5 年）/);
    const attention = await figures
      .locator('.slot-fact[data-attention="true"]')
      .evaluateAll((facts) => facts.map((fact) => fact.innerText.replace(/\s+/g, " ")));
    assert.deepEqual(attention, ["已重映射扇区 8（需关注）", "待重映射扇区 2（需关注）"]);
    assert.match(await detail.locator(".slot-detail-summary").textContent(), /结论正常，但有需要关注的数值/);
    await screenshot(page, "bays-after-smart-check");

    // Its line joins the drive chart, and every other line keeps its colour.
    await page.click('nav a[data-view="overview"]');
    await page.waitForFunction(() =>
      [...document.querySelectorAll("#view-overview .history-chart .u-label")].some((label) => label.textContent === "前置硬盘位 2"),
    );
    const after = await driveLineColours(page);
    for (const [name, colour] of Object.entries(before)) {
      assert.equal(after[name], colour, name);
    }
    assert.ok(!Object.entries(before).some(([, colour]) => colour === after["前置硬盘位 2"]), JSON.stringify(after));
    await assertNoProblems(problems);
  } finally {
    await page.context().close();
  }
});
