// The status bar: connection state, cycle time, read quality, loss rate, read usage, the last
// write's outcome, and the MCP and LAN-share indicators.

import { stateText, type App } from "../app";
import { h } from "../dom";
import type { ConnectionStatus, LanShareStatus, McpStatus } from "../types";
import "./page.css";

/** The state as the bar shows it: the lost link above all, else the session's state in words. */
export function barStateText(s: ConnectionStatus, lost: string | null): string {
  return lost ? `⚠ ${lost}` : stateText(s, ": ");
}

export function statusBar(app: App): { el: HTMLElement } {
  const state = h("span", { class: "sb-state", id: "sb-state" });
  const cycle = h("span", { class: "mono" });
  const quality = h("span", { class: "mono" });
  const loss = h("span", { class: "mono" });
  const usage = h("span", { class: "mono" });
  const write = h("span", { class: "sb-write", id: "sb-write" });
  const mcp = h("span", { class: "sb-ind" }, "MCP —");
  const share = h("span", { class: "sb-ind" }, "Share —");

  const drawState = () => {
    const s = app.status.value;
    const lost = app.linkLost.value;
    // A long detail is cut short in place; the whole text is in the tooltip.
    state.textContent = barStateText(s, lost);
    state.title = state.textContent;
    state.className = `sb-state st-${lost ? "Lost" : s.state}`;
  };
  app.status.on(drawState);
  app.linkLost.on(drawState);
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
  // While the program cannot be reached, the indicators say nothing they cannot know.
  app.linkLost.on((lost) => {
    if (!lost) return;
    mcp.textContent = "MCP ?";
    share.textContent = "Share ?";
  });
  app.mcpStatus.on((m) => {
    if (!m || app.linkLost.value) return;
    mcp.textContent = m.running ? `MCP ● on (${m.clients})` : "MCP ○ off";
    mcp.title = m.address;
  });
  app.shareStatus.on((s) => {
    if (!s || app.linkLost.value) return;
    share.textContent = s.running ? `Share ● on (${s.viewers}${s.locked ? ", locked" : ""})` : "Share ○ off";
    share.title = s.addresses.join(", ");
  });
  const poll = () => {
    app.invoke<McpStatus>("mcp_status").then((m) => app.mcpStatus.set(m), () => {});
    app.invoke<LanShareStatus>("lan_share_status").then((s) => app.shareStatus.set(s), () => {});
  };
  setInterval(poll, 5000);
  app.bridge.ready.then(poll, () => {});
  drawState();
  return {
    el: h("footer", { class: "statusbar", role: "status", "aria-label": "Status" }, state, cycle, quality, loss, usage, write,
      h("span", { class: "spacer" }), mcp, share),
  };
}
