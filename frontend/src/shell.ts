// The window's layout: the connection rail on the left, the selected connection's tabs in the
// middle, the status bar at the bottom, and the application settings behind one entry.

import type { App } from "./app";
import { button, clear, h } from "./dom";
import { railView } from "./views/rail";
import { settingsView } from "./views/settings";
import { variablesView } from "./views/variables";
import { onlineView } from "./views/online";
import { trendView } from "./views/trend";
import { memoryView } from "./views/memory";
import { simulatorView } from "./views/simulator";
import { logView } from "./views/log";
import { snapshotsView } from "./views/snapshots";
import { replayView } from "./views/replay";
import { appSettingsView } from "./views/appsettings";
import { statusBar } from "./views/statusbar";
import type { Connection } from "./types";

export interface View {
  el: HTMLElement;
  dispose?(): void;
}

type TabDef = { id: string; label: string; make: (app: App, c: Connection) => View; show?: (app: App, c: Connection) => boolean };

export const TABS: TabDef[] = [
  { id: "settings", label: "Settings", make: settingsView },
  { id: "variables", label: "Variables", make: variablesView },
  { id: "online", label: "Online", make: onlineView },
  { id: "trend", label: "Trend", make: trendView },
  { id: "memory", label: "Memory", make: memoryView },
  { id: "simulator", label: "Simulator", make: simulatorView },
  { id: "log", label: "Log", make: (app) => logView(app) },
  { id: "snapshots", label: "Snapshots", make: snapshotsView },
  { id: "replay", label: "Replay", make: replayView },
];

export function mountShell(root: HTMLElement, app: App): void {
  const main = h("main", { class: "main", id: "main" });
  let current: View | null = null;
  let tab = "settings";
  let showingAppSettings = false;

  const settingsEntry = button("⚙ Settings", () => {
    showingAppSettings = true;
    draw();
  }, { class: "app-settings-btn", title: "Application settings: MCP, LAN share, trust pins, packet capture" });

  const rail = railView(app, () => {
    showingAppSettings = false;
  });
  const layout = h("div", { class: "layout" },
    h("aside", { class: "rail-wrap" }, h("div", { class: "brand" }, h("strong", null, "WireBench"), settingsEntry), rail.el),
    main,
  );
  clear(root, layout, statusBar(app).el);

  const tabBar = (c: Connection) => {
    const tabs = TABS.filter((t) => !t.show || t.show(app, c));
    const bar = h("div", { class: "tabs", role: "tablist", "aria-label": "Connection views" },
      tabs.map((t) => h("button", {
        type: "button", role: "tab", id: `tab-${t.id}`, "aria-selected": String(t.id === tab),
        tabindex: t.id === tab ? "0" : "-1",
        onclick: () => { tab = t.id; draw(); },
      }, t.label)));
    bar.addEventListener("keydown", (e) => {
      const i = tabs.findIndex((t) => t.id === tab);
      if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
        e.preventDefault();
        const n = (i + (e.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length;
        tab = tabs[n].id;
        draw();
        document.getElementById(`tab-${tab}`)?.focus();
      }
    });
    return bar;
  };

  const draw = () => {
    current?.dispose?.();
    current = null;
    if (showingAppSettings) {
      current = appSettingsView(app);
      clear(main, h("h1", { class: "title" }, "Application settings"), current.el);
      return;
    }
    const c = app.selected.value;
    if (!c) {
      clear(main, h("div", { class: "placeholder" },
        h("p", null, app.selectedId.value ? "Loading…" : "Choose a connection on the left, or create one with “New connection”.")));
      return;
    }
    const def = TABS.find((t) => t.id === tab) ?? TABS[0];
    current = def.make(app, c);
    clear(main,
      h("div", { class: "conn-head" }, h("h1", { class: "title" }, c.name), h("span", { class: "muted" }, `${c.ioName} · ${c.commType}`)),
      tabBar(c),
      h("section", { class: "tabpanel", role: "tabpanel", "aria-labelledby": `tab-${def.id}` }, current.el));
  };

  app.selected.on(() => { showingAppSettings = false; draw(); });
  app.selectedId.on((id) => { if (!id) draw(); });
  draw();
}
