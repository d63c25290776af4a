// Shows the status document until the full interface arrives. Relative URLs keep working
// behind the gateway's path prefix.
"use strict";

async function refresh() {
  const summary = document.getElementById("summary");
  try {
    const response = await fetch("api/status", { cache: "no-store" });
    const status = await response.json();
    if (!response.ok) {
      throw new Error(status.error || response.statusText);
    }
    const profile = status.profile && status.profile.display ? status.profile.display : "未识别";
    summary.textContent = `版本 ${status.version} · ${status.cpu_model || "未知处理器"} · ${profile}`;
    summary.classList.toggle("error", Boolean(status.last_error));
    if (status.last_error) {
      summary.textContent += ` · ${status.last_error}`;
    }
    document.getElementById("status").textContent = JSON.stringify(status, null, 2);
  } catch (err) {
    summary.textContent = `无法读取状态: ${err.message}`;
    summary.classList.add("error");
  }
}

refresh();
setInterval(refresh, 5000);
