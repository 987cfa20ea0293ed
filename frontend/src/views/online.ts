// Online: connect and disconnect, statistics, and the live values table with writes.

import { sessionOf, stateText, type App } from "../app";
import { Feedback, act, button, clear, confirmAction, fmtClock, h, parseWriteValue } from "../dom";
import { valueProblem } from "../checks";
import { errorText, stringifyJson } from "../transport";
import type { LiveRow } from "../live";
import type { Connection, ConnectionStats, ConnectionStatus, Json, WriteRequest } from "../types";
import { VirtualTable } from "../vtable";
import { signalEditor } from "./signal";

/** What a session runs with, by connection, as this page started it. */
const startedWith = new Map<string, string>();

/** The parts of a stored connection that a session runs with (its name and times are not). */
function runningConfig(c: Connection): string {
  return stringifyJson([c.commType, c.connection, c.pollPeriodMs, c.settings, c.variables, c.signalGen, c.stModel]);
}

/**
 * Starts a connection's session from its stored record, as saved on any tab of any page (a
 * screen's copy may predate a save); a session that runs is replaced. The outcome goes to `fb`.
 */
export async function startSession(app: App, c: Connection, fb: Feedback): Promise<void> {
  const cur = await app.invoke<Connection>("get_connection", { id: c.id }).catch(() => c);
  startedWith.set(c.id, runningConfig(cur));
  const target = targetText(cur);
  fb.busy(`connecting to ${target}`);
  app.resetLive(cur);
  try {
    const s = await app.invoke<ConnectionStatus>("connect_to_connection", { id: c.id });
    if (s && s.state === "Error") fb.error(`${target}: ${s.detail || "Error"}`);
    else fb.clear();
  } catch (e) {
    fb.error(`${target}: ${errorText(e)}`);
  }
}

/**
 * Whether what is stored for a running connection differs from what its session started with: a
 * session runs with what it was started with, so a change saved since waits for the next
 * connect. A session this page did not start is judged by the times: saved after it came up.
 */
export async function savedSinceStart(app: App, id: string): Promise<boolean> {
  if (app.runningId() !== id) return false;
  const cur = await app.invoke<Connection>("get_connection", { id }).catch(() => null);
  if (!cur || app.runningId() !== id) return false;
  const started = startedWith.get(id);
  if (started !== undefined) return started !== runningConfig(cur);
  const since = app.statsOf === id ? app.stats.value?.connectedSinceMs ?? 0 : 0;
  return since > 0 && cur.updatedAt > since;
}

/** "Applies at the next connect", with the button that reconnects now. */
export function reconnectNote(app: App, c: Connection,
  text = `Changes saved to “${c.name}” apply at the next connect: the running session keeps what it started with.`): HTMLElement {
  const fb = new Feedback();
  return h("span", { class: "reconnect-note", role: "status" }, `${text} `,
    button("Reconnect", () => void startSession(app, c, fb), { class: "reconnect" }), fb.el);
}

export function connectControls(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  const fb = new Feedback();
  const connectBtn = button("Connect", () => connect(), { class: "primary", id: "connect" });
  const disconnectBtn = button("Disconnect", () => disconnect(), { id: "disconnect" });
  const state = h("span", { class: "state-text", id: "online-state" });
  const pending = h("span", { id: "saved-pending" });
  const connect = async () => {
    // Only one connection runs at a time: starting this one stops the other, so ask first.
    const other = app.runningId();
    if (other && other !== c.id) {
      const name = app.connections.value.find((x) => x.id === other)?.name ?? other;
      if (!confirmAction(`“${name}” is running and will stop when “${c.name}” connects. Connect “${c.name}”?`)) return;
    }
    await startSession(app, c, fb);
  };
  const disconnect = () => act(fb, "disconnecting", () => app.invoke<ConnectionStatus>("disconnect"), () => "");
  // A save to this connection while it runs (its variables, its settings) is not used until the
  // next connect: said here, where the session is started and stopped, until it reconnects.
  let asked = 0;
  const drawPending = async () => {
    const n = ++asked;
    const show = await savedSinceStart(app, c.id);
    if (n !== asked || show === !!pending.firstChild) return;
    clear(pending, show ? reconnectNote(app, c) : null);
  };
  const offPending = [app.connections.on(() => void drawPending())];
  const draw = (s: ConnectionStatus) => {
    // Without a link to the program nothing here can be started or stopped, nor is any state known.
    const lost = app.linkLost.value;
    if (lost) {
      state.textContent = "No link to WireBench";
      state.title = lost;
      state.className = "state-text st-Undefined";
      connectBtn.disabled = true;
      disconnectBtn.disabled = true;
      return;
    }
    state.title = "";
    const mine = s.connectionId === c.id;
    // The session's own failure is its state: said once, naming what was tried (the address and
    // port of the device), and gone as soon as a newer state replaces it.
    const failed = mine && s.state === "Error" && !!s.detail;
    const st = mine ? s.state : "Disconnected";
    state.textContent = failed ? `Error — ${targetText(c)}: ${s.detail}`
      : mine ? stateText(s) : s.connectionId && sessionOf(s) ? "Another connection is online" : "Disconnected";
    state.className = `state-text st-${st}`;
    const running = mine && (st === "Connected" || st === "Connecting" || st === "Idle");
    // A session in Error retries by itself: Disconnect stops it, Connect starts it afresh.
    const held = mine && sessionOf(s) === c.id;
    connectBtn.disabled = running || !!app.readOnly;
    disconnectBtn.disabled = !held || !!app.readOnly;
  };
  // Asked again when a session starts or stops, and once its statistics say when it came up.
  let seen: string | null = null;
  let judgedByTime = false;
  const off = app.status.on((s) => {
    draw(s);
    const key = `${s.state}:${s.connectionId}`;
    if (key !== seen) {
      seen = key;
      judgedByTime = false;
      void drawPending();
    }
  });
  const offStats = app.stats.on((st) => {
    if (judgedByTime || startedWith.has(c.id) || app.statsOf !== c.id || !st?.connectedSinceMs) return;
    judgedByTime = true;
    void drawPending();
  });
  offPending.push(offStats);
  offPending.push(app.linkLost.on(() => draw(app.status.value)));
  draw(app.status.value);
  void drawPending();
  return {
    el: h("div", { class: "actions" }, connectBtn, disconnectBtn, state, fb.el, pending),
    dispose() { off(); for (const o of offPending) o(); },
  };
}

/** Where a connection goes, as the user typed it: host and port, a serial port or an endpoint. */
export function targetText(c: Pick<Connection, "connection" | "commType">): string {
  const o = c.connection ?? {};
  const str = (v: unknown) => (v === undefined || v === null || v === "" ? "" : String(v));
  if (typeof o.endpoint === "string" && o.endpoint) return o.endpoint;
  if (c.commType === "Serial") return str(o.port) || "(no port)";
  const host = str(o.hostname);
  const port = str(o.port);
  if (host || port) return `${host || "(no host)"}:${port || "(no port)"}`;
  return c.commType;
}

function pct(v: number | null | undefined): string {
  return v === null || v === undefined ? "—" : `${(v * 100).toFixed(1)} %`;
}
function ms(v: number | null | undefined): string {
  return v === null || v === undefined ? "—" : `${v.toFixed(1)} ms`;
}

export function statsPanel(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  const dl = h("dl", { class: "stats" });
  const none = h("p", { class: "muted stats-none" });
  const fb = new Feedback();
  const draw = (s: ConnectionStats | null) => {
    // The figures shown are always this connection's: another session's stay off this screen,
    // and a session that has not come up yet (connectedSinceMs 0) has none to show.
    if (s && (app.statsOf !== c.id || !s.connectedSinceMs)) s = null;
    if (!s) {
      clear(dl);
      none.style.display = "";
      none.textContent = app.statsOf && app.statsOf !== c.id && app.runningId() ? "none: another connection is running" : "none yet";
      return;
    }
    none.style.display = "none";
    clear(dl, statsItems(s).map(([k, v]) => [h("dt", null, k), h("dd", { class: "mono" }, v)]));
  };
  const off = app.stats.on(draw);
  draw(app.stats.value);
  const reset = button("Reset statistics", () => {
    if (app.runningId() !== c.id) return fb.error(`${c.name} is not running: there is nothing to reset`);
    return act(fb, "resetting", () => app.invoke("connection_stats_reset"), "reset");
  });
  return { el: h("div", { class: "card stats-card" }, h("h3", null, "Statistics"), none, dl, h("div", { class: "actions" }, reset, fb.el)), dispose: off };
}

/**
 * The figures of a session as label and text. An event-driven session (a broker, a subscriber)
 * waits for messages rather than polling: its read time is that wait, so cycle time, read usage
 * and missed cycles say nothing there and its messages are shown instead.
 */
export function statsItems(s: ConnectionStats): [string, string][] {
  const event = s.delivery === "Event";
  const ev = (s.event ?? {}) as Record<string, Json>;
  const num = (v: Json | undefined) => (typeof v === "number" ? String(v) : "—");
  return [
    ...(event
      ? [["Messages", num(ev.messages)], ["Last message", fmtClock(s.lastMessageMs)], ["Subscriptions", num(ev.subscriptions)]] as [string, string][]
      : [["Cycle", ms(s.readTime.current)], ["Read avg", ms(s.readTime.avg)], ["Read max", ms(s.readTime.max)]] as [string, string][]),
    ["Reads ok / bad", `${s.readQuality.good} / ${s.readQuality.bad}`], ["Read quality", pct(s.readQuality.quality)],
    ["Writes ok / bad", `${s.writeQuality.good} / ${s.writeQuality.bad}`], ["Write avg", ms(s.writeTime.avg)],
    ["Lost", String(s.lostCount)], ["Loss rate", pct(s.lossRate)],
    ...(event ? [] : [["Missed cycles", String(s.missedCount)], ["Read usage", pct(s.readUsage)]] as [string, string][]),
    ["Poll period", `${s.pollPeriodMs} ms`], ["Delivery", s.delivery],
    ["Connected since", fmtClock(s.connectedSinceMs)],
  ];
}

/**
 * Whether the values a connection's table holds are live: only while its session runs and is
 * connected. A session that is starting, retrying after an error or stopped (or a page that lost
 * its program) leaves the last values read on screen, and they say why they are not live.
 */
export function liveness(s: ConnectionStatus, id: string | null): { live: true } | { live: false; why: string } {
  const mine = !!id && s.connectionId === id;
  if (mine && (s.state === "Connected" || s.state === "Idle")) return { live: true };
  if (!mine || s.state === "Disconnected") return { live: false, why: "disconnected" };
  if (s.state === "Connecting") return { live: false, why: "connecting" };
  if (s.state === "Error") return { live: false, why: "the session is in error" };
  return { live: false, why: s.detail?.trim() || s.state };
}

/**
 * The quality cell of a row: the read's outcome while live, else that the value is the last one
 * read (the reason is the row's tip and the line above the table).
 */
export function qualityText(r: Pick<LiveRow, "seen" | "ok" | "error">, l: ReturnType<typeof liveness>): string {
  if (!r.seen) return "—";
  if (!l.live) return "○ not live";
  return r.ok ? "✓ ok" : `✖ ${r.error}`;
}

/** The line above a table of values that are not live, or null while they are. */
export function staleText(l: ReturnType<typeof liveness>): string | null {
  return l.live ? null : `○ Not live (${l.why}): the values below are the last ones read, with the time each last changed.`;
}

export function liveTable(app: App, onSelect?: (k: Set<string>) => void): VirtualTable<LiveRow> {
  const now = () => Date.now();
  const live = () => liveness(app.status.value, app.liveOf);
  const table: VirtualTable<LiveRow> = new VirtualTable<LiveRow>({
    label: "Live values",
    rowKey: (r) => r.name,
    empty: "No values yet: connect to see them.",
    onSelect,
    rowClass: (r) => (r.seen && !live().live ? "stale" : r.ok ? "ok" : "bad"),
    copyText: (r) => `${r.name}\t${r.text}`,
    columns: [
      { key: "name", label: "Name", width: "minmax(100px,2fr)", text: (r) => r.name, sort: (a, b) => a.name.localeCompare(b.name) },
      { key: "value", label: "Value", width: "minmax(90px,2fr)", align: "right", mono: true, text: (r) => r.text, title: (r) => r.text,
        sort: (a, b) => (typeof a.value === "number" && typeof b.value === "number" ? a.value - b.value : a.text.localeCompare(b.text)) },
      // Wide enough for the longest type names ("UInt64 LittleEndian").
      { key: "type", label: "Type", width: "minmax(165px,1fr)", mono: true, text: (r) => r.typeName, sort: (a, b) => a.typeName.localeCompare(b.typeName) },
      { key: "quality", label: "Quality", width: "minmax(70px,1.5fr)", text: (r) => qualityText(r, live()),
        title: (r) => {
          const l = live();
          if (l.live || !r.seen) return r.error;
          return `Not live (${l.why}): the last value read${r.ok ? "" : `, which failed: ${r.error}`}`;
        },
        cls: (r) => (r.seen && !r.ok && live().live ? "bad" : ""), sort: (a, b) => Number(a.ok) - Number(b.ok) },
      { key: "changed", label: "Changed", width: "110px", align: "right", mono: true, text: (r) => fmtClock(r.changedAt), sort: (a, b) => a.changedAt - b.changedAt },
      { key: "write", label: "Write", width: "minmax(70px,1.5fr)", text: (r) => (r.write ? r.write.text : r.writable ? "" : "read-only"),
        title: (r) => r.write?.text ?? "", cls: (r) => (r.write ? `w-${r.write.state}` : "") },
    ],
    onActivate: (r, cell) => startEdit(r, cell),
  });
  void now;

  const startEdit = (r: LiveRow, cell: HTMLElement) => {
    if (app.writeBlocked) return;
    if (!r.writable) return;
    const input = h("input", { type: "text", class: "cell-edit", value: r.text, "aria-label": `New value for ${r.name}` });
    table.setEditing(true, cell);
    cell.replaceChildren(input);
    input.focus();
    input.select();
    let done = false;
    const finish = (send: boolean) => {
      if (done) return;
      done = true;
      cell.textContent = r.text;
      table.setEditing(false);
      if (send) void writeOne(app, { name: r.name, value: parseWriteValue(input.value) }, input.value.trim());
    };
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") { e.preventDefault(); finish(true); }
      else if (e.key === "Escape") { e.preventDefault(); finish(false); }
      e.stopPropagation();
    });
    input.addEventListener("blur", () => finish(false));
  };
  return table;
}

/** Why a value typed for a variable cannot be written, in words that say what its type takes. */
export function writeProblem(app: App, name: string, value: Json, typed?: string): string | null {
  const r = app.live.rows.get(name);
  if (!r) return null;
  const why = valueProblem(r.typeName, value, typed);
  return why ? `${name}: ${why}` : null;
}

export async function writeOne(app: App, req: WriteRequest, typed?: string): Promise<void> {
  const why = writeProblem(app, req.name, req.value, typed);
  if (why) {
    app.live.markWriteError([req.name], why);
    app.lastWrite.set({ text: why, error: true, connectionId: app.status.value.connectionId });
    return;
  }
  app.live.markPending([req.name]);
  try {
    await app.invoke("write", { request: req });
  } catch (e) {
    const t = String(e);
    app.live.markWriteError([req.name], t);
    app.lastWrite.set({ text: `${req.name}: ${t}`, error: true });
  }
}

export function onlineView(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  const ctl = connectControls(app, c);
  const stats = statsPanel(app, c);
  const signal = signalEditor(app, c);
  const many = h("input", { type: "text", placeholder: "value", "aria-label": "Value for the selected rows", id: "write-many-value" });
  const manyFb = new Feedback();
  const selInfo = h("span", { class: "muted" }, "");
  const table = liveTable(app, (sel) => {
    selInfo.textContent = sel.size > 1 ? `${sel.size} rows selected` : "";
  });
  const filter = h("input", { type: "search", placeholder: "Filter", "aria-label": "Filter values" });
  filter.addEventListener("input", () => table.setFilter(filter.value));

  const writeMany = async () => {
    const names = [...table.selection].filter((n) => app.live.rows.get(n)?.writable);
    if (!names.length) return manyFb.error("Select one or more writable rows first");
    const value = parseWriteValue(many.value);
    const bad = names.map((n) => writeProblem(app, n, value, many.value.trim())).filter(Boolean);
    if (bad.length) return manyFb.error(bad.join("; "));
    const requests = names.map((name) => ({ name, value }));
    app.live.markPending(names);
    const r = await act(manyFb, `writing ${names.length}`, () => app.invoke("write_many", { requests }), `${names.length} queued`);
    if (r === undefined) app.live.markWriteError(names, manyFb.el.textContent ?? "");
  };

  const foreign = () => {
    const running = app.runningId();
    return !!running && running !== c.id;
  };
  // The empty table says why it is empty: nothing to show until connected, or nothing defined.
  const drawEmpty = () => table.setEmpty(foreign() ? "No values: another connection is running."
    : app.runningId() !== c.id ? "No values yet: connect to see them."
      : !c.variables.length ? "No variables: add them on the Variables tab to see their values."
        : "No values from the running session yet (variables saved since it started apply at the next connect).");
  drawEmpty();
  table.setRows(foreign() ? [] : app.live.list);
  let generation = app.live.generation;
  // Values kept from a session that no longer runs say so above the table.
  const staleNote = h("p", { class: "stale-note", role: "status", id: "online-stale" });
  const drawStale = () => {
    const text = !foreign() && app.live.list.some((r) => r.seen) ? staleText(liveness(app.status.value, app.liveOf)) : null;
    staleNote.style.display = text ? "" : "none";
    staleNote.textContent = text ?? "";
  };
  drawStale();
  const offStatus = app.status.on(() => { generation = -1; drawEmpty(); table.setRows(foreign() ? [] : app.live.list); drawReplay(); drawStale(); });
  const off = app.live.subscribe((changed) => {
    if (foreign()) return;
    if (!staleNote.textContent) drawStale();
    if (app.live.generation !== generation) {
      generation = app.live.generation;
      table.setRows(app.live.list);
    } else table.refreshKeys(changed, "value");
  });
  const writeBar = app.writeBlocked
    ? h("span", { class: "muted" }, app.writeBlocked)
    : h("span", { class: "write-many" }, many, button("Write to selected", writeMany, { id: "write-many" }), manyFb.el);

  // A replay writes to the device while this screen is open: say so, with how far it is.
  const replayNote = h("p", { class: "replay-note", role: "status", id: "online-replay" });
  const drawReplay = () => {
    const st = app.replayState.value;
    const on = !!st && (st.mode === "playing" || st.mode === "paused") && app.runningId() === c.id;
    replayNote.style.display = on ? "" : "none";
    if (on) replayNote.textContent = `▶ A replay is ${st!.mode === "paused" ? "paused" : "running"}: item ${st!.currentIndex + 1} of ${st!.totalItems} is being written to ${c.name}. Stop it on the Replay tab.`;
  };
  const offReplay = app.replayState.on(drawReplay);
  drawReplay();

  return {
    el: h("div", { class: "view online" },
      h("div", { class: "online-top" }, ctl.el),
      replayNote,
      h("div", { class: "online-body" },
        h("div", { class: "fill" }, h("div", { class: "toolbar" }, filter, writeBar, selInfo,
          h("span", { class: "muted hint" }, "Enter or double-click edits a writable value; Escape cancels.")), staleNote, table.el),
        stats.el),
      signal.el),
    dispose() { off(); offStatus(); offReplay(); ctl.dispose(); stats.dispose(); signal.dispose(); },
  };
}
