// The left rail: stored connections with their state, a filter, and the new-connection form.

import type { App } from "../app";
import { Feedback, act, button, clear, confirmAction, field, h, pickTextFile } from "../dom";
import type { Connection, ConnectionSummary } from "../types";
import "./page.css";

const STATE_ICON: Record<string, string> = {
  Connected: "●", Connecting: "◐", Idle: "●", Error: "✖", Disconnected: "○", Undefined: "○", Unknown: "?",
};

/** A connection's state as the rail shows it; "Unknown" while the page cannot reach the program. */
export function stateOf(app: App, c: ConnectionSummary): string {
  if (app.linkLost.value) return "Unknown";
  const s = app.status.value;
  return s.connectionId === c.id ? s.state : "Disconnected";
}

/** The words a screen reader hears for a connection's state. */
function stateWords(st: string): string {
  return st === "Unknown" ? "state unknown: no link to WireBench" : st;
}

/**
 * onPick runs before a connection opens from the rail; `same` is true when the user picked the
 * connection already selected (the shell then brings its screen back from the settings).
 */
export function railView(app: App, onPick: (same?: boolean) => void): { el: HTMLElement } {
  const filter = h("input", { type: "search", placeholder: "Filter by name", "aria-label": "Filter connections" });
  const list = h("ul", { class: "rail-list", role: "listbox", "aria-label": "Connections" });
  const formHost = h("div");
  const fb = new Feedback();
  const lost = h("p", { class: "rail-lost", role: "alert", hidden: true });

  const draw = () => {
    const f = filter.value.trim().toLowerCase();
    const items = app.connections.value.filter((c) => !f || c.name.toLowerCase().includes(f));
    clear(list, items.length ? items.map((c) => {
      const st = stateOf(app, c);
      const sel = app.selectedId.value === c.id;
      return h("li", {
        role: "option", "aria-selected": String(sel), tabindex: "0", class: `rail-item ${sel ? "active" : ""}`,
        "data-id": c.id,
        onclick: () => pick(c.id),
        onkeydown: (e: KeyboardEvent) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); pick(c.id); } },
      },
      h("span", { class: `dot st-${st}`, "aria-hidden": "true", title: stateWords(st) }, STATE_ICON[st] ?? "○"),
      // A long name is cut short in place; the whole of it is in the tooltip.
      h("span", { class: "rail-name", title: c.name }, c.name),
      h("span", { class: "rail-meta", title: `${c.ioName} · ${c.target || c.commType}` }, `${c.ioName} · ${c.target || c.commType}`),
      h("span", { class: "sr-only" }, stateWords(st)));
    }) : h("li", { class: "muted rail-empty" }, app.connections.value.length ? "No match" : "No connections yet"));
    lost.textContent = app.linkLost.value ? "⚠ No link to WireBench: these states are not live" : "";
    lost.hidden = !app.linkLost.value;
  };

  const pick = (id: string) => {
    if (id === app.selectedId.value) return onPick(true);
    if (!app.confirmLeave()) return;
    onPick();
    void act(fb, "opening", () => app.select(id));
  };

  const newForm = () => {
    const reg = app.registry.value;
    if (!reg) return;
    const name = h("input", { type: "text", value: "New connection", required: true });
    const driver = h("select", null, reg.io_systems.map((s) => h("option", { value: s.name }, s.name)));
    const transport = h("select");
    const have = new Set(reg.comm_types.map((c) => c.comm_type));
    const fillTransports = () => {
      const io = app.ioSystem(driver.value);
      const opts = (io?.supportedCommTypes ?? []).filter((t) => have.has(t));
      clear(transport, h("option", { value: "" }, "(driver's default)"), opts.map((t) => h("option", { value: t }, t)));
    };
    driver.value = reg.io_systems.some((s) => s.name === "Modbus") ? "Modbus" : reg.io_systems[0]?.name ?? "";
    driver.addEventListener("change", fillTransports);
    fillTransports();
    const ffb = new Feedback();
    const form = h("form", { class: "card new-conn", "aria-label": "New connection" },
      h("h2", null, "New connection"),
      field("Name", name), field("Driver", driver), field("Transport", transport),
      h("div", { class: "actions" },
        h("button", { type: "submit", class: "primary" }, "Create"),
        button("Cancel", () => clear(formHost), { "data-closes": true }), ffb.el));
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const n = name.value.trim();
      if (!n) { ffb.error("Name: give the connection a name"); name.focus(); return; }
      if (!app.confirmLeave()) return;
      const c = await act(ffb, "creating", () => app.invoke<Connection>("create_connection", {
        input: { name: n, ioName: driver.value, commType: transport.value || null },
      }));
      if (c) {
        clear(formHost);
        await app.refreshConnections();
        onPick();
        await app.select(c.id);
      }
    });
    clear(formHost, form);
    name.focus();
    name.select();
  };

  const importFile = async () => {
    const f = await pickTextFile(".json,application/json");
    if (!f) return;
    // Read first, so the user sees what the file holds before it is stored.
    const pre = await act(fb, `reading ${f.name}`, () => app.invoke<Connection>("parse_connection_preview", { json: f.text }));
    if (!pre) return;
    if (!confirmAction(`Import “${pre.name}” (${pre.ioName} over ${pre.commType}, ${pre.variables.length} variables) as a new connection?`)) return fb.clear();
    if (!app.confirmLeave()) return fb.clear();
    const c = await act(fb, `importing ${f.name}`, () => app.invoke<Connection>("import_connection_from_json", { json: f.text, name: null }),
      (c) => `imported ${c.name}`);
    if (c) {
      await app.refreshConnections();
      onPick();
      await app.select(c.id);
    }
  };

  const openFile = async () => {
    const c = await act(fb, "waiting for the file dialog", () => app.invoke<Connection | null>("open_connection_from_file"), (c) => (c ? `opened ${c.name}` : "cancelled"));
    if (c) {
      await app.refreshConnections();
      onPick();
      await app.select(c.id);
    }
  };

  const actions = h("div", { class: "rail-actions" },
    app.readOnly ? h("span", { class: "muted" }, app.readOnly)
      : [button("+ New connection", newForm, { class: "primary", id: "new-connection" }), button("Import…", importFile, { title: "Import a .wirebench.json connection file" }),
        app.bridge.kind === "window" ? button("Open file…", openFile, { title: "Open a connection file with the system's file dialog" }) : null]);

  filter.addEventListener("input", draw);
  app.connections.on(draw);
  app.selectedId.on(draw);
  app.status.on(draw);
  app.linkLost.on(draw);
  return { el: h("div", { class: "rail" }, actions, formHost, filter, fb.el, lost, list) };
}
