// Simulator: server statistics, the replies switch and the request log of the running
// simulator; packet capture lives in the application settings.

import type { App } from "../app";
import { Feedback, act, clear, fmtClock, h } from "../dom";
import type { Connection, ServerRequestLog, ServerStats } from "../types";
import { connectControls } from "./online";

/** Whether a connection serves (answers like the device) rather than polls one. */
export function servesAsDevice(app: App, c: Pick<Connection, "commType" | "connection">): boolean {
  if (c.commType === "Serial") return c.connection?.serverMode === true;
  return !!app.registry.value?.comm_types.find((t) => t.comm_type === c.commType)?.is_server;
}

export function simulatorView(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  // A client connection has no simulator: the tab says whom it belongs to instead of "not running".
  if (!servesAsDevice(app, c)) {
    return {
      el: h("div", { class: "view" }, h("p", { class: "muted", id: "sim-not-served" },
        `This tab belongs to simulators: a connection whose transport serves (TcpServer, WsServer, or a serial line set to “Serve as device”) answers like the device, and its clients and requests show here. “${c.name}” is a ${c.commType} connection that polls a device; its values are on the Online tab.`)),
      dispose() {},
    };
  }
  const ctl = connectControls(app, c);
  const stats = h("dl", { class: "stats" });
  const replies = h("input", { type: "checkbox", id: "sim-replies", disabled: !!app.readOnly });
  const fb = new Feedback();
  const logHost = h("div", { class: "reqlog" });
  const refresh = async () => {
    // The simulator card shows the running server only when it is this connection's.
    if (app.runningId() !== c.id) {
      clear(stats, h("dt", null, "Simulator"), h("dd", null, app.runningId() ? "not running (another connection is running)" : "not running"));
      replies.disabled = true;
      clear(logHost);
      return;
    }
    try {
      const [s, log] = await Promise.all([
        app.invoke<ServerStats | null>("server_stats"),
        app.invoke<ServerRequestLog>("server_request_log", { limit: 500 }),
      ]);
      if (!s) clear(stats, h("dt", null, "Simulator"), h("dd", null, "not running"));
      else {
        clear(stats, h("dt", null, "Clients"), h("dd", { class: "mono", id: "sim-clients" }, String(s.connectedClients)),
          h("dt", null, "Requests"), h("dd", { class: "mono", id: "sim-requests" }, String(s.extReads)),
          h("dt", null, "Replies"), h("dd", null, s.repliesEnabled ? "✓ on" : "✖ off"));
        replies.checked = s.repliesEnabled;
      }
      replies.disabled = !s || !!app.readOnly;
      clear(logHost, h("table", { class: "grid" },
        h("thead", null, h("tr", null, h("th", { scope: "col" }, "Time"), log.columns.map((col) => h("th", { scope: "col" }, col)))),
        h("tbody", null, log.rows.map((r) => {
          const m = new Map(r.data);
          return h("tr", null, h("td", { class: "mono" }, fmtClock(r.timestampMs)), log.columns.map((col) => h("td", { class: "mono" }, m.get(col) ?? "")));
        }))));
    } catch (e) {
      fb.error(String(e));
    }
  };
  replies.addEventListener("change", () => act(fb, "switching", () => app.invoke("server_set_replies_enabled", { enabled: replies.checked }),
    replies.checked ? "replies on" : "replies off").then(refresh));
  const timer = setInterval(refresh, 1000);
  void refresh();
  return {
    el: h("div", { class: "view" },
      h("p", { class: "muted" }, "A connection with a server transport answers like the device; connect it to start the simulator."),
      ctl.el,
      h("div", { class: "card" }, h("h3", null, "Server"), stats,
        h("label", { for: "sim-replies", class: "inline" }, replies, " Send replies"), fb.el),
      h("h3", null, "Request log (newest first)"), logHost),
    dispose() { clearInterval(timer); ctl.dispose(); },
  };
}
