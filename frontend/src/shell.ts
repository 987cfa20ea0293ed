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
import { TAB_IDS, parseRoute, routeHash, type Route } from "./route";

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

/** The topmost open form or dialog that Escape closes: its Cancel or Close button. */
function closerOf(target: EventTarget | null): HTMLButtonElement | null {
  const scope = target instanceof Element ? target.closest("form, .card, [role=dialog]") : null;
  const inScope = scope ? [...scope.querySelectorAll<HTMLButtonElement>("button[data-closes]")].pop() : undefined;
  if (inScope) return inScope;
  // Escape in a field of its own (a filter box clears itself) closes nothing else.
  if (target instanceof Element && target.matches("input, select, textarea")) return null;
  return [...document.querySelectorAll<HTMLButtonElement>("button[data-closes]")].pop() ?? null;
}

// The address knows the same tabs as the tab bar.
if (TABS.map((t) => t.id).join() !== TAB_IDS.join()) throw new Error("route.ts and shell.ts list different tabs");

export function mountShell(root: HTMLElement, app: App): void {
  const main = h("main", { class: "main", id: "main" });
  let current: View | null = null;
  let tab = "settings";
  let showingAppSettings = false;

  // Each place the user goes becomes a history entry, so Back and a reload return to it.
  const here = (): Route => showingAppSettings ? { kind: "app-settings" }
    : app.selectedId.value ? { kind: "connection", id: app.selectedId.value, tab } : { kind: "none" };
  const remember = () => {
    const want = routeHash(here());
    if (location.hash !== want) history.pushState(null, "", `${location.pathname}${location.search}${want}`);
  };

  const settingsEntry = button("⚙ Settings", () => {
    if (!showingAppSettings && !app.confirmLeave()) return;
    showingAppSettings = true;
    draw();
    remember();
  }, { class: "app-settings-btn", title: "Application settings: MCP, LAN share, trust pins, packet capture" });

  const rail = railView(app, (same) => {
    const wasSettings = showingAppSettings;
    showingAppSettings = false;
    // The highlighted connection picked again while the application settings are open.
    if (same && wasSettings) {
      draw();
      remember();
    }
  });
  const layout = h("div", { class: "layout" },
    h("aside", { class: "rail-wrap" }, h("div", { class: "brand" }, h("strong", null, "WireBench"), settingsEntry), rail.el),
    main,
  );
  // Above every screen while the program cannot be reached: nothing below it is live.
  const lostBanner = h("div", { class: "lost-banner", role: "alert", id: "link-lost", hidden: true });
  app.linkLost.on((text) => {
    lostBanner.textContent = text ? `⚠ ${text}` : "";
    lostBanner.hidden = !text;
  });
  clear(root, lostBanner, layout, statusBar(app).el);

  const tabBar = (c: Connection) => {
    const tabs = TABS.filter((t) => !t.show || t.show(app, c));
    const bar = h("div", { class: "tabs", role: "tablist", "aria-label": "Connection views" },
      tabs.map((t) => h("button", {
        type: "button", role: "tab", id: `tab-${t.id}`, "aria-selected": String(t.id === tab),
        tabindex: t.id === tab ? "0" : "-1",
        onclick: () => { if (t.id === tab || !app.confirmLeave()) return; tab = t.id; draw(); remember(); },
      }, t.label)));
    bar.addEventListener("keydown", (e) => {
      const i = tabs.findIndex((t) => t.id === tab);
      if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
        e.preventDefault();
        const n = (i + (e.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length;
        if (!app.confirmLeave()) return;
        tab = tabs[n].id;
        draw();
        remember();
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
      h("div", { class: "conn-head" }, h("h1", { class: "title", title: c.name }, c.name), h("span", { class: "muted" }, `${c.ioName} · ${c.commType}`)),
      tabBar(c),
      h("section", { class: "tabpanel", role: "tabpanel", "aria-labelledby": `tab-${def.id}` }, current.el));
  };

  app.selected.on(() => { showingAppSettings = false; draw(); remember(); });
  app.selectedId.on((id) => { if (!id) { draw(); remember(); } });

  // Back and Forward: go where the entry points, unless unsaved edits are on screen and the user
  // keeps them (the address then goes back to where the page still is).
  const go = async (r: Route) => {
    if (r.kind === "app-settings") {
      showingAppSettings = true;
      draw();
      return;
    }
    showingAppSettings = false;
    if (r.kind === "connection") {
      tab = r.tab;
      if (app.selectedId.value === r.id && app.selected.value) draw();
      else await app.select(r.id).catch(() => app.select(null));
    } else if (app.selectedId.value) await app.select(null);
    else draw();
  };
  window.addEventListener("popstate", () => {
    const target = parseRoute(location.hash);
    if (routeHash(target) === routeHash(here())) return;
    if (!app.confirmLeave()) {
      history.pushState(null, "", `${location.pathname}${location.search}${routeHash(here())}`);
      return;
    }
    void go(target);
  });
  // A reload or a closed tab with unsaved edits asks first (the browser words the question).
  window.addEventListener("beforeunload", (e) => {
    if (!app.unsavedEdits().length) return;
    e.preventDefault();
    e.returnValue = "";
  });
  // Escape closes the open form or dialog: the one holding the focus, else the last one opened.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    const b = closerOf(e.target);
    if (b) { e.preventDefault(); b.click(); }
  });

  const start = parseRoute(location.hash);
  draw();
  if (start.kind !== "none") {
    // Waits for the registry, the list and the session's status, which the app reads right after
    // mounting: a running connection's live table is then filled from the session.
    void app.started.then(() => go(start)).then(() => {
      history.replaceState(null, "", `${location.pathname}${location.search}${routeHash(here())}`);
    });
  }
}
