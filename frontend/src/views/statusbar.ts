// The status bar: connection state, cycle time, read quality, loss rate, read usage, the last
// write's outcome, and the MCP and LAN-share indicators.

import { stateText, type App } from "../app";
import { h } from "../dom";
import type { LanShareStatus, McpStatus } from "../types";

export function statusBar(app: App): { el: HTMLElement } {
  const state = h("span", { class: "sb-state", id: "sb-state" });
  const cycle = h("span", { class: "mono" });
  const quality = h("span", { class: "mono" });
  const loss = h("span", { class: "mono" });
  const usage = h("span", { class: "mono" });
  const write = h("span", { class: "sb-write", id: "sb-write" });
  const mcp = h("span", { class: "sb-ind" }, "MCP —");
  const share = h("span", { class: "sb-ind" }, "Share —");

  app.status.on((s) => {
    state.textContent = stateText(s, ": ");
    state.className = `sb-state st-${s.state}`;
  });
  app.stats.on((s) => {
    if (!s || !s.connectedSinceMs) {
      // A new session starts without the figures of the one before, and one that has not come
      // up has none.
      for (const el of [cycle, quality, loss, usage]) el.textContent = "";
      return;
    }
    // An event-driven session waits for messages: its read time is the wait, not a cycle.
    const event = s.delivery === "Event";
    const messages = (s.event as { messages?: unknown } | undefined)?.messages;
    cycle.textContent = event ? `messages ${typeof messages === "number" ? messages : "—"}`
      : `cycle ${s.readTime.current === null ? "—" : s.readTime.current.toFixed(1)} ms`;
    quality.textContent = `quality ${s.readQuality.quality === null ? "—" : (s.readQuality.quality * 100).toFixed(1)} %`;
    loss.textContent = `loss ${s.lossRate === null ? "—" : (s.lossRate * 100).toFixed(2)} %`;
    usage.textContent = event ? "" : `usage ${s.readUsage === null ? "—" : (s.readUsage * 100).toFixed(0)} %`;
  });
  // The last write is shown under the connection it went to, never under another one's screen.
  const drawWrite = () => {
    const w = app.lastWrite.value;
    const shown = w && (!w.connectionId || !app.selectedId.value || w.connectionId === app.selectedId.value) ? w : null;
    write.textContent = shown ? `last write: ${shown.text}` : "";
    write.title = shown?.text ?? "";
    write.className = `sb-write ${shown?.error ? "bad" : ""}`;
  };
  app.lastWrite.on(drawWrite);
  app.selectedId.on(drawWrite);

  // The indicators follow every status read on this page: the settings screen reads them right
  // after the user applies a change, so the bar does not lag behind it.
  app.mcpStatus.on((m) => {
    if (!m) return;
    mcp.textContent = m.running ? `MCP ● on (${m.clients})` : "MCP ○ off";
    mcp.title = m.address;
  });
  app.shareStatus.on((s) => {
    if (!s) return;
    share.textContent = s.running ? `Share ● on (${s.viewers}${s.locked ? ", locked" : ""})` : "Share ○ off";
    share.title = s.addresses.join(", ");
  });
  const poll = () => {
    app.invoke<McpStatus>("mcp_status").then((m) => app.mcpStatus.set(m), () => {});
    app.invoke<LanShareStatus>("lan_share_status").then((s) => app.shareStatus.set(s), () => {});
  };
  setInterval(poll, 5000);
  app.bridge.ready.then(poll, () => {});
  const s = app.status.value;
  state.textContent = s.state;
  return {
    el: h("footer", { class: "statusbar", role: "status", "aria-label": "Status" }, state, cycle, quality, loss, usage, write,
      h("span", { class: "spacer" }), mcp, share),
  };
}
