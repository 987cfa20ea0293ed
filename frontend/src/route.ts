// The place the user is in, carried by the page address's fragment so that a reload and the
// browser's Back and Forward return to it. The query is left alone: it holds the browser shell's
// token.

/** The tabs of a connection, as the shell draws them. */
export const TAB_IDS = ["settings", "variables", "online", "trend", "memory", "simulator", "log", "snapshots", "replay"];

/** Where the user is: a connection and one of its tabs, or the application settings. */
export type Route = { kind: "connection"; id: string; tab: string } | { kind: "app-settings" } | { kind: "none" };

/** Reads the place from the page address's fragment (the query keeps the browser shell's token). */
export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, "").split("/").filter(Boolean).map((p) => {
    try { return decodeURIComponent(p); } catch { return p; }
  });
  if (parts[0] === "settings") return { kind: "app-settings" };
  if (parts[0] === "c" && parts[1]) {
    const tab = TAB_IDS.includes(parts[2]) ? parts[2] : "settings";
    return { kind: "connection", id: parts[1], tab };
  }
  return { kind: "none" };
}

export function routeHash(r: Route): string {
  if (r.kind === "app-settings") return "#/settings";
  if (r.kind === "connection") return `#/c/${encodeURIComponent(r.id)}/${r.tab}`;
  return "#/";
}

