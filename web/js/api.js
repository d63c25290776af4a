// The daemon's JSON API. Paths are relative so the page works behind the gateway's prefix and
// directly on the socket.

export class ApiError extends Error {
  // status is the HTTP status, 0 when the daemon could not be reached.
  constructor(status, message) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }

  get unreachable() {
    return this.status === 0 || this.status === 502 || this.status === 503 || this.status === 504;
  }

  get forbidden() {
    return this.status === 403;
  }
}

async function request(path, { method = "GET", body } = {}) {
  const init = { method, cache: "no-store", headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = typeof body === "string" ? body : JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    // The browser's own words ("Failed to fetch") say no more than this.
    throw new ApiError(0, "无法连接 zel-module 服务：请求没有得到应答");
  }
  const text = await response.text();
  let document = null;
  try {
    document = text === "" ? null : JSON.parse(text);
  } catch {
    // A gateway's own error page is not JSON.
  }
  if (!response.ok) {
    const message =
      document && typeof document.error === "string"
        ? document.error
        : `HTTP ${response.status} ${response.statusText}`.trim();
    throw new ApiError(response.status, message);
  }
  if (document === null) {
    throw new ApiError(response.status, "服务的应答不是 JSON");
  }
  return document;
}

export const api = {
  status: () => request("api/status"),
  history: () => request("api/history"),
  report: () => request("api/debug/report"),
  // Each change answers with the new status document.
  saveGlobal: (global) => request("api/config/global", { method: "POST", body: global }),
  saveFan: (fan) => request("api/config/fan", { method: "POST", body: fan }),
  saveGPIO: (gpio) => request("api/config/gpio", { method: "POST", body: gpio }),
  apply: () => request("api/apply", { method: "POST" }),
  restore: () => request("api/restore", { method: "POST" }),
  // Wakes sleeping disks to read their SMART; answers the status once the scan is done.
  smartCheck: () => request("api/storage/smart-check", { method: "POST" }),
  // Runs a saved script as a test; answers its exit status and output.
  testScript: (id) => request("api/gpio/scripts/test", { method: "POST", body: { id } }),

  // Whether the signed-in user may change anything. An empty body never decodes, so an
  // administrator gets 400 and nothing is saved; anyone else gets 403 before the body is read.
  async isAdministrator() {
    try {
      await request("api/config/global", { method: "POST", body: "" });
      return true;
    } catch (err) {
      if (err.forbidden) {
        return false;
      }
      if (err.status === 400) {
        return true;
      }
      throw err;
    }
  },
};
