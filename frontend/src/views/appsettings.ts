// Application settings: the MCP endpoint, the LAN share, trust pins and packet capture.
// Secrets (share key and PIN) are typed into password fields and never kept by the page.

import type { App } from "../app";
import { Feedback, act, button, clear, field, h } from "../dom";
import { wholeNumber } from "../checks";
import { shareRefusal, shareSessionNote } from "../transport";
import type { CaptureStatus, LanShareConfig, LanShareStatus, McpConfig, McpStatus, TrustPin } from "../types";

export function appSettingsView(app: App): { el: HTMLElement; dispose(): void } {
  const timers: ReturnType<typeof setInterval>[] = [];
  // A shared page sees the session, not the sharing machine's own settings.
  const refused = shareRefusal(app.bridge, "lan_share_get_config");
  if (refused) {
    return { el: h("div", { class: "view settings-app page-view" }, h("section", { class: "card", "aria-label": "Application settings", id: "app-settings-shared" },
      h("h2", null, "Application settings"), h("p", { class: "muted" }, shareSessionNote(app.bridge) ?? ""),
      h("p", { class: "muted" }, `${refused} The MCP endpoint, the LAN share, trust pins and packet capture belong to that machine.`))),
      dispose() {} };
  }
  return { el: h("div", { class: "view settings-app page-view" }, mcpCard(app, timers), shareCard(app, timers), pinsCard(app), captureCard(app, timers)),
    dispose() { timers.forEach(clearInterval); } };
}

function mcpCard(app: App, timers: ReturnType<typeof setInterval>[]): HTMLElement {
  const enabled = h("input", { type: "checkbox", id: "mcp-enabled" });
  const port = h("input", { type: "number", min: "0", max: "65535", step: "1", id: "mcp-port" });
  const bindAll = h("input", { type: "checkbox", id: "mcp-bindall" });
  const status = h("p", { class: "mono", id: "mcp-status" });
  const fb = new Feedback();
  // The bearer token of a server bound beyond loopback: a password field, shown on request.
  const token = h("input", { type: "password", readonly: true, id: "mcp-token", autocomplete: "off", class: "mono" });
  const showBtn = button("Show", () => {
    token.type = token.type === "password" ? "text" : "password";
    showBtn.textContent = token.type === "password" ? "Show" : "Hide";
  });
  const copyBtn = button("Copy", () => {
    navigator.clipboard?.writeText(token.value).then(() => fb.ok("token copied"), (e) => fb.error(String(e)));
  });
  const tokenRow = h("div", { class: "actions", style: "display:none" }, field("Bearer token for clients on the network", token), showBtn, copyBtn);
  const load = async () => {
    const c = await act(fb, "loading", () => app.invoke<McpConfig>("mcp_get_config"));
    if (c) { enabled.checked = c.enabled; port.value = String(c.port); bindAll.checked = c.bindAll; }
  };
  const st = () => app.invoke<McpStatus>("mcp_status").then((s) => {
    app.mcpStatus.set(s);
    status.textContent = s.running ? `● running at ${s.address}, ${s.clients} request(s) in progress` : `○ stopped (${s.address})`;
    token.value = s.token ?? "";
    tokenRow.style.display = s.token ? "" : "none";
  }, (e) => { status.textContent = `⚠ ${String(e)}`; status.className = "mono feedback error"; });
  const save = async () => {
    // An empty port would read as 0, which starts the endpoint on a port nobody knows.
    const p = wholeNumber("Port", port, 1, 65535);
    if (typeof p === "string") { port.focus(); return fb.error(p); }
    await act(fb, "applying", () => app.invoke("mcp_set_config", { config: { enabled: enabled.checked, port: p, bindAll: bindAll.checked } }), "applied");
    void st();
  };
  void load(); void st();
  timers.push(setInterval(st, 3000));
  return h("section", { class: "card", "aria-label": "MCP" }, h("h2", null, "MCP endpoint"),
    h("p", { class: "muted" }, "Lets AI tools reach the running connection over HTTP. Listening on every interface exposes it to the network."),
    h("div", { class: "form-grid" }, field("Enabled", enabled), field("Port", port), field("Listen on all interfaces", bindAll)),
    status, tokenRow, app.readOnly ? h("p", { class: "muted" }, app.readOnly) : h("div", { class: "actions" }, button("Apply", save, { class: "primary", id: "mcp-apply" }), fb.el));
}

function shareCard(app: App, timers: ReturnType<typeof setInterval>[]): HTMLElement {
  const enabled = h("input", { type: "checkbox", id: "share-enabled" });
  const port = h("input", { type: "number", min: "0", max: "65535", step: "1", id: "share-port" });
  const key = h("input", { type: "password", autocomplete: "new-password", id: "share-key" });
  const pin = h("input", { type: "password", autocomplete: "new-password", inputmode: "numeric", id: "share-pin" });
  const role = h("select", { id: "share-role" }, h("option", { value: "viewer" }, "viewer (watch only)"), h("option", { value: "operator" }, "operator"));
  const allowWrites = h("input", { type: "checkbox", id: "share-writes" });
  const serveUi = h("input", { type: "checkbox", id: "share-ui" });
  const tls = h("input", { type: "checkbox", id: "share-tls" });
  const status = h("div", { id: "share-status" });
  const fb = new Feedback();
  // Ticked while sharing runs, whichever page started it; the user's own click is not undone.
  let touched = false;
  enabled.addEventListener("change", () => { touched = true; });
  const load = async () => {
    const c = await act(fb, "loading", () => app.invoke<LanShareConfig>("lan_share_get_config"));
    if (c) { enabled.checked = c.enabled || !!app.shareStatus.value?.running; port.value = String(c.port); role.value = c.role; allowWrites.checked = c.allowWrites; serveUi.checked = c.serveUi; tls.checked = c.tls ?? false; }
  };
  const st = () => app.invoke<LanShareStatus>("lan_share_status").then((s) => {
    app.shareStatus.set(s);
    if (!touched && s.running) enabled.checked = true;
    clear(status, h("p", { class: "mono" }, s.running ? `● sharing on port ${s.port}, ${s.viewers} viewer(s)${s.locked ? ", locked after failed attempts" : ""}` : `○ not sharing (port ${s.port})`),
      s.tlsFingerprint ? h("p", { class: "mono fp" }, `TLS certificate ${s.tlsFingerprint}`) : null,
      s.addresses.length ? h("ul", null, s.addresses.map((a) => h("li", { class: "mono" }, a))) : null);
  }, (e) => clear(status, h("p", { class: "mono feedback error" }, `⚠ ${String(e)}`)));
  const save = async () => {
    const p = wholeNumber("Port", port, 0, 65535);
    if (typeof p === "string") { port.focus(); return fb.error(p); }
    if (enabled.checked && !key.value) return fb.error("Sharing needs an access key");
    const config: LanShareConfig = { enabled: enabled.checked, port: p, key: key.value, pin: pin.value, role: role.value as LanShareConfig["role"], allowWrites: allowWrites.checked, serveUi: serveUi.checked, tls: tls.checked };
    await act(fb, "applying", () => app.invoke("lan_share_set_config", { config }), enabled.checked ? "sharing" : "stopped");
    touched = false;
    void st();
  };
  void load(); void st();
  timers.push(setInterval(st, 3000));
  return h("section", { class: "card", "aria-label": "LAN share" }, h("h2", null, "LAN share"),
    h("p", { class: "muted" }, "Other machines on the network can watch this session, and with operator rights drive it. The key and PIN are not stored: give them each time you start sharing."),
    h("div", { class: "form-grid" }, field("Share", enabled), field("Port", port), field("Access key", key), field("PIN (optional)", pin),
      field("Role of peers", role), field("Peers may write", allowWrites), field("Serve the page to browsers", serveUi), field("Serve over TLS", tls)),
    status, app.readOnly ? h("p", { class: "muted" }, app.readOnly) : h("div", { class: "actions" }, button("Apply", save, { class: "primary", id: "share-apply" }), fb.el));
}

function pinsCard(app: App): HTMLElement {
  const body = h("tbody");
  const fb = new Feedback();
  const load = async () => {
    const pins = await act(fb, "loading", () => app.invoke<TrustPin[]>("rpc", { method: "trust_pins", params: {}, role: "operator" }));
    if (!pins) return;
    clear(body, pins.length ? pins.map((p) => h("tr", null, h("td", { class: "mono" }, p.peer), h("td", { class: "mono fp" }, p.fingerprint),
      h("td", null, app.readOnly ? null : button("Forget", async () => {
        if (!window.confirm(`Forget the pinned certificate of ${p.peer}? The next connection to it will have to be trusted again.`)) return;
        await act(fb, "forgetting", () => app.invoke("rpc", { method: "trust_forget_pin", params: { peer: p.peer }, role: "operator" }), `forgot ${p.peer}`);
        void load();
      }, { class: "danger" })))) : h("tr", null, h("td", { colspan: "3", class: "muted" }, "No pinned peers")));
  };
  void load();
  return h("section", { class: "card", "aria-label": "Trust pins" }, h("h2", null, "Trust pins"),
    h("p", { class: "muted" }, "Certificates and host keys trusted on first use."),
    h("table", { class: "grid" }, h("thead", null, h("tr", null, ["Peer", "Fingerprint", ""].map((t) => h("th", { scope: "col" }, t)))), body),
    h("div", { class: "actions" }, button("Refresh", load), fb.el));
}

function captureCard(app: App, timers: ReturnType<typeof setInterval>[]): HTMLElement {
  const dev = h("select", { id: "cap-device" });
  const out = h("input", { type: "text", id: "cap-path", placeholder: "/tmp/wirebench.pcap" });
  const status = h("p", { class: "mono", id: "cap-status" });
  const fb = new Feedback();
  const host = h("div");
  const st = () => app.invoke<CaptureStatus | null>("capture_status").then((s) => {
    status.textContent = s ? Object.entries(s).map(([k, v]) => `${k}: ${typeof v === "object" ? JSON.stringify(v) : String(v)}`).join(" · ") : "not capturing";
  }, (e) => { status.textContent = `⚠ ${String(e)}`; status.className = "mono feedback error"; });
  const init = async () => {
    const ok = await app.invoke<boolean>("capture_available").catch((e) => { fb.error(String(e)); return null; });
    if (ok === null) return;
    if (!ok) { clear(host, h("p", { class: "muted" }, "No packet-capture backend is installed on this machine.")); return; }
    const devs = await act(fb, "listing devices", () => app.invoke<{ name: string; description?: string }[]>("list_capture_devices"));
    if (devs) clear(dev, devs.map((d) => h("option", { value: d.name }, d.description ? `${d.name} — ${d.description}` : d.name)));
    void st();
    timers.push(setInterval(st, 2000));
  };
  const pick = async () => {
    const r = await act(fb, "waiting for the file dialog", () => app.invoke<unknown>("pick_capture_file", { suggestedName: "wirebench.pcap" }));
    if (typeof r === "string") out.value = r;
  };
  const start = () => {
    if (!out.value.trim()) { out.focus(); return fb.error("Output file: choose a file to capture into"); }
    if (!dev.value) return fb.error("Adapter: choose the adapter to capture on");
    return act(fb, "starting", () => app.invoke("start_capture", { device: dev.value, outputPath: out.value.trim() }), "capturing").then(st);
  };
  const stop = () => act(fb, "stopping", () => app.invoke<CaptureStatus>("stop_capture"), "stopped").then(st);
  void init();
  clear(host, h("div", { class: "form-grid" }, field("Adapter", dev), field("Output file", out)), status,
    app.readOnly ? h("p", { class: "muted" }, app.readOnly) : h("div", { class: "actions" },
      app.bridge.kind === "window" ? button("Choose file…", pick) : null, button("Start", start, { class: "primary" }), button("Stop", stop)));
  return h("section", { class: "card", "aria-label": "Packet capture" }, h("h2", null, "Packet capture"), host, fb.el);
}
