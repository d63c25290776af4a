// A test run of an administrator's script: the daemon runs the SAVED script of an id, as a button
// action would with the stage "测试". Whether the script in the editor may be run so, and the
// answer in words. No DOM.
import { formatSeconds } from "./format.js";

// A test of a script whose saved text differs from the editor's would run something else than
// what the user sees.
export function scriptTestState(script, savedScripts) {
  const saved = (savedScripts ?? []).find((candidate) => candidate.id === script.id);
  if (!saved) {
    return { ready: false, note: "这个脚本还没有保存：先保存，才能测试运行。" };
  }
  if (saved.name !== script.name || saved.body !== script.body) {
    return { ready: false, note: "这个脚本有未保存的修改：测试运行的是已保存的脚本，请先保存。" };
  }
  return { ready: true, note: "" };
}

// The daemon's error for a script that ended with a status other than 0 only says so again.
function restatesExit(result) {
  return result.exit_code !== 0 && !result.timed_out && result.error?.endsWith(`exit status ${result.exit_code}`);
}

// The answer of POST api/gpio/scripts/test as { outcome, ok, output, error }.
export function testResultText(result) {
  const ms = Number.isFinite(result.duration_ms) ? Math.max(0, Math.round(result.duration_ms)) : 0;
  const took = `用时 ${ms < 1000 ? `${ms} 毫秒` : formatSeconds(ms / 1000)}`;
  let outcome;
  let ok = false;
  if (result.timed_out) {
    outcome = `超时：运行超过时限，已被终止（${took}）`;
  } else if (result.exit_code !== 0) {
    outcome = `失败：退出状态 ${result.exit_code}（${took}）`;
  } else if (result.error) {
    // Exit status 0 and yet a problem (the output cut at its limit, for one).
    outcome = `运行出错：退出状态 0（${took}）`;
  } else {
    outcome = `成功：退出状态 0（${took}）`;
    ok = true;
  }
  return {
    outcome,
    ok,
    output: typeof result.output === "string" && result.output !== "" ? result.output : "",
    error: typeof result.error === "string" && !restatesExit(result) ? result.error : "",
  };
}

// A refusal in words: only one test runs at a time.
export function testRefusalText(err) {
  return err?.status === 409 ? "另一个脚本测试正在运行，请等它结束后再试。" : (err?.message ?? "");
}
