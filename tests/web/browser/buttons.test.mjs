// The buttons view against a daemon serving the simulated tree with its demo configuration
// (buttons on, the copy button's 3 s hold running the script "问候").
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import {
  adminProbe,
  assertNoProblems,
  buildDir,
  launchBrowser,
  openPage,
  screenshot,
  startAppliance,
} from "./harness.mjs";

const run = promisify(execFile);
const mktree = path.join(buildDir, "tools/zel-mktree");
// The refused save's answer is the point of that scenario, not a problem.
const refusedSave = { method: "POST", path: "api/config/gpio", statuses: [400] };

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

async function openButtons(viewport = { width: 1280, height: 800 }, expected = [adminProbe]) {
  const opened = await openPage(browser, `${appliance.baseUrl}#buttons`, { viewport, expected });
  await opened.page.locator('.gpio-card[data-button="copy"]').waitFor();
  return opened;
}

async function savedGPIO() {
  return JSON.parse(await readFile(appliance.configPath, "utf8")).gpio;
}

function stageSelect(page, button, stage) {
  return page.locator(".gpio-button").filter({ hasText: button }).getByLabel(stage, { exact: true });
}

test("a held button shows it is pressed, its progress past 3 s, and the action on release", async () => {
  const { page, problems } = await openButtons();
  const card = page.locator('.gpio-card[data-button="copy"]');
  try {
    await run(mktree, ["press", appliance.root, "copy"]);
    await card.locator(".gpio-card-state", { hasText: "按下" }).waitFor();
    await card.locator(".gpio-card-held", { hasText: "已达 长按 3 秒" }).waitFor({ timeout: 10000 });
    const progress = Number(await card.getByRole("progressbar").getAttribute("aria-valuenow"));
    assert.ok(progress >= 3 && progress <= 15, `progress ${progress}`);
    assert.match(await card.locator(".hold-mark-3").getAttribute("class"), /reached/);
    assert.doesNotMatch(await card.locator(".hold-mark-9").getAttribute("class"), /reached/);
    await screenshot(page, "buttons-held-1280x800");

    await run(mktree, ["release", appliance.root, "copy"]);
    await card.locator(".gpio-card-state", { hasText: "松开" }).waitFor();
    await card.locator(".gpio-card-action", { hasText: "上次动作：脚本：问候" }).waitFor();
    await page.locator(".gpio-last-event", { hasText: "复制按键 长按 3 秒" }).waitFor();
    await assertNoProblems(problems);
  } finally {
    await run(mktree, ["release", appliance.root, "copy"]);
    await page.context().close();
  }
});

test("an administrator runs a saved script as a test and sees its output and exit status", async () => {
  const { page, problems } = await openButtons();
  try {
    // The demo's script prints its environment: a test has no button, the stage "测试" and no hold.
    const hello = page.locator(".gpio-script").first();
    assert.equal(await hello.getByLabel("标识").inputValue(), "hello");
    await hello.getByRole("button", { name: "测试运行" }).click();
    const helloResult = hello.locator(".gpio-test-result");
    await helloResult.locator(".gpio-test-outcome", { hasText: "成功：退出状态 0" }).waitFor({ timeout: 40000 });
    assert.match(await helloResult.locator(".gpio-test-output").textContent(), /^hello from : 测试, held 0 ms\n?$/);

    // A script runs as saved: a new one only once it is.
    await page.getByRole("button", { name: "添加脚本" }).click();
    const added = page.locator(".gpio-script").last();
    await added.getByLabel("名称").fill("退出 3");
    await added.getByLabel("标识").fill("exit-three");
    await added.getByLabel("脚本内容（bash）").fill("echo 半途\nexit 3\n");
    const test = added.getByRole("button", { name: "测试运行" });
    assert.equal(await test.isDisabled(), true);
    assert.match(await added.locator(".gpio-test-note").textContent(), /还没有保存/);
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await page.locator(".gpio-dirty", { hasText: "与已保存的设置相同" }).waitFor();
    const saved = page.locator(".gpio-script").last();
    await saved.getByRole("button", { name: "测试运行" }).click();
    const result = saved.locator(".gpio-test-result");
    await result.locator(".gpio-test-outcome", { hasText: /^失败：退出状态 3（用时 \d+ 毫秒）$/ }).waitFor({ timeout: 40000 });
    assert.equal(await result.locator(".gpio-test-outcome").getAttribute("data-ok"), "false");
    assert.match(await result.locator(".gpio-test-output").textContent(), /^半途\n?$/);
    await result.scrollIntoViewIfNeeded();
    await screenshot(page, "buttons-script-test-1280x800");

    // An edit not saved yet would not be what runs: the test waits for the save.
    await saved.getByLabel("脚本内容（bash）").fill("exit 0\n");
    assert.equal(await saved.getByRole("button", { name: "测试运行" }).isDisabled(), true);
    assert.match(await saved.locator(".gpio-test-note").textContent(), /未保存的修改.*请先保存/);
    await page.getByRole("button", { name: "放弃修改" }).click();
    const restored = page.locator(".gpio-script").last();
    assert.equal(await restored.getByRole("button", { name: "测试运行" }).isDisabled(), false);
    assert.ok(await restored.locator(".gpio-test-note").isHidden());
    await assertNoProblems(problems);
  } finally {
    await page.context().close();
  }
});

test("a changed action and script are saved to the daemon's configuration", async () => {
  const { page, problems } = await openButtons();
  try {
    await stageSelect(page, "网络按键", "长按 9 秒").selectOption({ label: "刷新硬盘位并检查 SMART" });
    await page.getByRole("button", { name: "添加脚本" }).click();
    const added = page.locator(".gpio-script").last();
    await added.getByLabel("名称").fill("备份");
    await added.getByLabel("标识").fill("backup");
    await added.getByLabel("脚本内容（bash）").fill("logger 'backup requested'\n");
    await stageSelect(page, "后置重置按键", "长按 3 秒").selectOption({ label: "脚本：备份" });
    // A poll while editing keeps the draft.
    await page.waitForTimeout(2500);
    assert.equal(await added.getByLabel("名称").inputValue(), "备份");

    await page.getByRole("button", { name: "保存", exact: true }).click();
    await page.locator(".gpio-dirty", { hasText: "与已保存的设置相同" }).waitFor();

    const gpio = await savedGPIO();
    const actions = Object.fromEntries(gpio.buttons.map((button) => [button.id, button.actions]));
    assert.equal(actions.network.hold_9s, "smart_check");
    assert.equal(actions.rear_reset.hold_3s, "script:backup");
    assert.equal(actions.copy.hold_3s, "script:hello");
    assert.deepEqual(gpio.scripts.at(-1), { id: "backup", name: "备份", body: "logger 'backup requested'\n" });

    // Renaming the script keeps the hold that runs it.
    await page.locator(".gpio-script").last().getByLabel("标识").fill("backup-now");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await page.locator(".gpio-dirty", { hasText: "与已保存的设置相同" }).waitFor();
    const renamed = await savedGPIO();
    assert.equal(renamed.buttons.find((button) => button.id === "rear_reset").actions.hold_3s, "script:backup-now");
    await assertNoProblems(problems);
  } finally {
    await page.context().close();
  }
});

test("a refused save shows the daemon's message and keeps the draft", async () => {
  const { page, problems } = await openButtons({ width: 390, height: 844 }, [adminProbe, refusedSave]);
  try {
    const savedText = await readFile(appliance.configPath, "utf8");
    await page.getByRole("button", { name: "添加脚本" }).click();
    const added = page.locator(".gpio-script").last();
    await added.getByLabel("名称").fill("坏脚本");
    await added.getByLabel("标识").fill(".bad");
    await added.getByLabel("脚本内容（bash）").fill("echo bad");
    const message = 'gpio script id ".bad" must use 1-64 ASCII letters, numbers, dot, underscore or hyphen';
    assert.equal(await added.getByLabel("标识").getAttribute("aria-invalid"), "true");
    // The page's own check speaks Chinese only, by the field and in the list.
    const explained = "脚本标识“.bad”不合要求：只能用 1–64 个 ASCII 字母、数字、点、下划线或连字符，并以字母或数字开头";
    assert.equal(await added.locator(".field-problem:visible").textContent(), explained);
    assert.deepEqual(await page.locator(".gpio-problems li").allTextContents(), [explained]);

    await page.getByRole("button", { name: "保存", exact: true }).click();
    const refusal = page.locator(".gpio-refusal");
    await refusal.waitFor();
    assert.equal(await refusal.locator(".message-lead").textContent(), "服务拒绝保存：");
    assert.equal(await refusal.locator(".message-explanation").textContent(), explained);
    assert.equal(await refusal.locator('.message-original [lang="en"]').textContent(), message);
    assert.equal(await readFile(appliance.configPath, "utf8"), savedText);
    assert.equal(await added.getByLabel("标识").inputValue(), ".bad");
    assert.equal(await page.locator(".gpio-dirty").textContent(), "有未保存的修改");
    await refusal.scrollIntoViewIfNeeded();
    await screenshot(page, "buttons-refused-390x844");

    await page.getByRole("button", { name: "放弃修改" }).click();
    assert.equal(await page.locator(".gpio-script").count(), (JSON.parse(savedText).gpio.scripts ?? []).length);
    assert.ok(await refusal.isHidden());
    await assertNoProblems(problems);
  } finally {
    await page.context().close();
  }
});

test("an edit survives a save made elsewhere, which the editor points out", async () => {
  const { page, problems } = await openButtons();
  try {
    const name = page.locator(".gpio-script").first().getByLabel("名称");
    await name.fill("我的草稿");
    const elsewhere = await savedGPIO();
    elsewhere.enabled = !elsewhere.enabled;
    const response = await fetch(`${appliance.baseUrl}api/config/gpio`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(elsewhere),
    });
    assert.equal(response.status, 200);

    await page.locator(".gpio-changed").waitFor();
    assert.equal(await name.inputValue(), "我的草稿");
    assert.equal(await page.locator(".gpio-dirty").textContent(), "有未保存的修改");

    await page.getByRole("button", { name: "放弃修改" }).click();
    assert.equal(await name.inputValue(), elsewhere.scripts[0].name);
    assert.equal(await page.getByRole("switch").isChecked(), elsewhere.enabled);
    assert.ok(await page.locator(".gpio-changed").isHidden());
    await assertNoProblems(problems);
  } finally {
    await page.context().close();
  }
});

test("someone who is not an administrator sees the settings but cannot change them", async () => {
  const viewer = await startAppliance({ admin: false });
  const { page, problems } = await openPage(browser, `${viewer.baseUrl}#buttons`, {
    viewport: { width: 1280, height: 800 },
  });
  try {
    await page.locator("#banner-readonly").waitFor();
    const controls = page.locator(".gpio-editor").locator("input, select, textarea, button");
    await page.waitForFunction(() =>
      [...document.querySelectorAll(".gpio-editor :is(input, select, textarea, button)")].every((c) => c.disabled),
    );
    assert.ok((await controls.count()) > 10);
    const picker = stageSelect(page, "复制按键", "长按 3 秒");
    assert.equal(await picker.evaluate((select) => select.selectedOptions[0].textContent), "脚本：问候");
    // Running scripts and waking disks are an administrator's: the controls are not there.
    assert.equal(await page.getByRole("button", { name: "测试运行" }).count(), 0);
    await page.click('nav a[data-view="bays"]');
    await page.locator('.slot[data-id="front-1"]').waitFor();
    assert.equal(await page.getByRole("button", { name: "立即检查 SMART" }).count(), 0);
    await assertNoProblems(problems);
  } finally {
    await page.context().close();
    await viewer.stop();
  }
});
