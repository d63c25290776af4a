// Placeholder until the view is built.
export function createOverview(section, ctx) {
  void ctx;
  const body = document.createElement("p");
  body.className = "muted";
  section.append(body);
  return {
    update(state) {
      body.textContent = state.status ? "" : "正在读取状态…";
    },
  };
}
