import { test } from "node:test";
import assert from "node:assert/strict";

import { scriptTestState, testRefusalText, testResultText } from "../../../web/js/script-test.js";

const saved = [
  { id: "hello", name: "问候", body: "echo hi\n" },
  { id: "other", name: "其他", body: "true\n" },
];

test("only a script as it is saved can be run as a test", () => {
  const cases = [
    ["saved as shown", { id: "hello", name: "问候", body: "echo hi\n" }, true, ""],
    ["body edited", { id: "hello", name: "问候", body: "echo bye\n" }, false, /未保存的修改/],
    ["name edited", { id: "hello", name: "你好", body: "echo hi\n" }, false, /未保存的修改/],
    ["identifier edited", { id: "hello2", name: "问候", body: "echo hi\n" }, false, /还没有保存/],
    ["added, not saved", { id: "script-3", name: "脚本 3", body: "" }, false, /还没有保存/],
  ];
  for (const [name, script, ready, note] of cases) {
    const state = scriptTestState(script, saved);
    assert.equal(state.ready, ready, name);
    if (note === "") {
      assert.equal(state.note, "", name);
    } else {
      assert.match(state.note, note, name);
    }
  }
  assert.equal(scriptTestState(saved[0], undefined).ready, false, "nothing saved yet");
});

test("the answer of a test run in words", () => {
  const run = (fields) => ({ id: "hello", name: "问候", stage: "测试", duration_ms: 120, output: "", ...fields });
  const cases = [
    ["success", run({ exit_code: 0, timed_out: false, output: "hi\n" }), "成功：退出状态 0（用时 120 毫秒）", true, "hi\n"],
    ["failure", run({ exit_code: 3, timed_out: false }), "失败：退出状态 3（用时 120 毫秒）", false, ""],
    [
      "time limit",
      run({ exit_code: -1, timed_out: true, duration_ms: 30004 }),
      "超时：运行超过时限，已被终止（用时 30 秒）",
      false,
      "",
    ],
    // The daemon words a failure as well; the exit status comes first.
    ["failure worded", run({ exit_code: 3, error: 'gpio script "x" failed: exit status 3' }), "失败：退出状态 3（用时 120 毫秒）", false, ""],
    ["exit 0 with a problem", run({ exit_code: 0, timed_out: false, error: "output truncated" }), "运行出错：退出状态 0（用时 120 毫秒）", false, ""],
  ];
  for (const [name, answer, outcome, ok, output] of cases) {
    const text = testResultText(answer);
    assert.deepEqual([text.outcome, text.ok, text.output], [outcome, ok, output], name);
  }
  assert.equal(testResultText(run({ exit_code: 1, error: "bash not found" })).error, "bash not found");
  // Said once: the exit status leads, the daemon's words for it are not repeated.
  assert.equal(testResultText(run({ exit_code: 3, error: 'gpio script "x" failed: exit status 3' })).error, "");
  assert.match(testResultText(run({ exit_code: 0, duration_ms: 1250 })).outcome, /用时 1.3 秒/);
});

test("a second test while one runs is refused in words; other refusals keep the daemon's", () => {
  assert.match(testRefusalText({ status: 409, message: "a script test is already running" }), /另一个脚本测试正在运行/);
  assert.equal(testRefusalText({ status: 400, message: "unknown gpio script \"x\"" }), "unknown gpio script \"x\"");
});
