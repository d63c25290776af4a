// Diagnostics: the daemon's report checks in words, and the report as a file to download and
// attach to a support request.
import { el } from "../dom.js";
import { formatDateTime } from "../format.js";
import { describeChecks, reportDate, reportFileName } from "../report.js";
import { showMessage } from "./message.js";

function saveAsFile(report) {
  const blob = new Blob([`${JSON.stringify(report, null, 2)}\n`], { type: "application/json" });
  const url = URL.createObjectURL(blob);
  const link = el("a", { href: url, download: reportFileName(reportDate(report)), hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  // The browser has taken the file once the click has been handled.
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

function checkItem(row) {
  return el(
    "li",
    { className: `check check-${row.status}` },
    el("span", { className: "check-status", text: row.statusText }),
    el(
      "div",
      { className: "check-body" },
      el("span", { className: "check-title", text: row.title }),
      el("ul", { className: "check-findings" }, ...row.findings.map((text) => el("li", { text }))),
    ),
  );
}

export function createDiagnostics(section, ctx) {
  const refresh = el("button", { type: "button", text: "重新检查" });
  const download = el("button", { type: "button", className: "primary", text: "下载诊断报告" });
  const captured = el("p", { className: "muted" });
  const failure = el("p", { className: "problem", role: "alert", hidden: true });
  const checks = el("ul", { className: "checks" });
  checks.setAttribute("aria-labelledby", "diagnostics-checks-title");
  const lastError = el("p", { className: "report-last-error", hidden: true });
  section.append(
    el(
      "div",
      { className: "diagnostics card" },
      el("p", {
        text: "诊断报告汇总了处理器、功耗、风扇、硬盘位和按键的状态，可以下载后附在求助信息中。报告不含硬盘序列号，本机路径和疑似密码的内容已被替换。",
      }),
      el("div", { className: "actions" }, download, refresh),
      failure,
      el("h3", { id: "diagnostics-checks-title", text: "检查结果" }),
      captured,
      checks,
      lastError,
    ),
  );

  let loading = null;
  let loaded = false;

  function show(report) {
    loaded = true;
    captured.textContent = `检查时间：${formatDateTime(report.captured_at)} · 版本 ${report.plugin_version ?? "未知"}`;
    checks.replaceChildren(...describeChecks(report).map(checkItem));
    // The report writes the daemon's newlines as spaces.
    showMessage(lastError, "最近的错误：", report.last_error, { flattened: true, unique: true });
  }

  // One report request at a time; both buttons wait for it.
  function fetchReport() {
    if (!loading) {
      refresh.disabled = true;
      download.disabled = true;
      failure.hidden = true;
      if (!loaded) {
        captured.textContent = "正在读取诊断报告…";
      }
      loading = ctx.api
        .report()
        .then(
          (report) => {
            show(report);
            return report;
          },
          (err) => {
            failure.textContent = `无法读取诊断报告：${err.message}`;
            failure.hidden = false;
            if (!loaded) {
              captured.textContent = "";
            }
            throw err;
          },
        )
        .finally(() => {
          loading = null;
          refresh.disabled = false;
          download.disabled = false;
        });
    }
    return loading;
  }

  refresh.addEventListener("click", () => {
    fetchReport().catch(() => {});
  });
  // The file is always a fresh report, which the page then shows as well.
  download.addEventListener("click", () => {
    fetchReport().then(saveAsFile, () => {});
  });

  return {
    update() {
      // The report is read when the view is shown or on request, not on every status poll.
    },
    shown() {
      fetchReport().catch(() => {});
    },
  };
}
