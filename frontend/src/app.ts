// The page's shared state: the bridge, the registry, the stored connections, the running
// session's status and statistics, and the live values. Views subscribe to what they draw.

import { LiveValues } from "./live";
import { BEAT_MS, Followers, LinkWatch, lostLinkText, type Following } from "./link";
import type { WireBenchBridge } from "./transport";
import type {
  Connection, ConnectionStats, ConnectionStatus, ConnectionSummary, LogEntry, RegistrySnapshot,
  Json, LanShareStatus, McpStatus, ReplayState, ValueUpdate, VariableDef, WriteStatus, IoSystemInfo,
} from "./types";

type Listener = () => void;

export class Signal<T> {
  private ls = new Set<(v: T) => void>();
  constructor(public value: T) {}
  set(v: T): void {
    this.value = v;
    for (const l of [...this.ls]) l(v);
  }
  on(l: (v: T) => void): () => void {
    this.ls.add(l);
    return () => this.ls.delete(l);
  }
}

export class App {
  readonly registry = new Signal<RegistrySnapshot | null>(null);
  readonly connections = new Signal<ConnectionSummary[]>([]);
  readonly selectedId = new Signal<string | null>(null);
  readonly selected = new Signal<Connection | null>(null);
  readonly status = new Signal<ConnectionStatus>({ state: "Disconnected", detail: "", connectionId: null });
  /** Statistics of the session that runs or ran last, with the connection it belongs to. */
  readonly stats = new Signal<ConnectionStats | null>(null);
  statsOf: string | null = null;
  readonly activeId = new Signal<string | null>(null);
  readonly replayState = new Signal<ReplayState | null>(null);
  /** The outcome of the last write, with the connection it was written to. */
  readonly lastWrite = new Signal<{ text: string; error: boolean; connectionId?: string | null } | null>(null);
  readonly discovered = new Signal<VariableDef[] | null>(null);
  readonly logEntries = new Signal<LogEntry[]>([]);
  /** The last known state of the MCP endpoint and the LAN share, from whichever view asked. */
  readonly mcpStatus = new Signal<McpStatus | null>(null);
  readonly shareStatus = new Signal<LanShareStatus | null>(null);
  /**
   * Null while this page reaches the program; else what the page says about the lost link. While
   * it is lost the status is {state "Undefined", that text, no connection}: nothing reads as live.
   */
  readonly linkLost = new Signal<string | null>(null);
  readonly live: LiveValues;
  /** The connection whose variables the live table holds; null before any. */
  liveOf: string | null = null;
  /** Why a write action is missing over a LAN share, or null where writing is allowed. */
  readonly writeBlocked: string | null;
  readonly readOnly: string | null;
  private statsTimer: ReturnType<typeof setInterval> | null = null;
  /** Views with edits not yet saved; each says what would be lost, or null when nothing would. */
  private readonly guards = new Set<() => string | null>();
  private readonly link: LinkWatch;
  private readonly followers = new Followers();
  private connectionList: Following | null = null;

  constructor(readonly bridge: WireBenchBridge, live?: LiveValues) {
    this.live = live ?? new LiveValues();
    if (bridge.kind === "share") {
      const role = bridge.role ?? "viewer";
      this.readOnly = role === "viewer" ? "Viewers of a shared session cannot change connections" : null;
      this.writeBlocked = role === "viewer"
        ? "Viewers of a shared session cannot write values"
        : bridge.allowWrites ? null : "The owner of this shared session has switched writes off";
    } else {
      this.readOnly = null;
      this.writeBlocked = null;
    }
    this.link = new LinkWatch({
      probe: () => this.bridge.invoke("connection_status"),
      lost: (reason) => this.loseLink(reason),
      back: (answer) => this.linkBack(answer as ConnectionStatus),
    });
  }

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    // Whichever call first meets a closed link tells the whole page.
    return (this.bridge.invoke(cmd, args) as Promise<T>).catch((e: unknown) => {
      this.link.failed(e);
      throw e;
    });
  }

  /**
   * Keeps a list true while other tabs, windows and the MCP endpoint change what the program
   * stores: `read` is asked again on a steady beat while the page is shown, at once when the page
   * comes back to the front, and by `refresh()` after a change this page made; `changed` draws
   * the first answer and each later one that differs. `stop()` ends it (a view's dispose).
   */
  follow<T>(read: () => Promise<T>, changed: (v: T) => void): Following {
    return this.followers.add(read, changed);
  }

  async start(): Promise<void> {
    await this.bridge.ready;
    this.bridge.listen("connection-state", (p) => this.onStatus(p as ConnectionStatus));
    this.bridge.listen("values", (p) => this.live.push(p as ValueUpdate[]));
    this.bridge.listen("write-status", (p) => {
      const st = p as WriteStatus[];
      this.live.pushWriteStatus(st);
      const bad = st.find((s) => s.error);
      const connectionId = this.status.value.connectionId;
      this.lastWrite.set(bad
        ? { text: `${bad.name}: ${bad.retrying ? "retrying: " : ""}${bad.error}`, error: !bad.retrying, connectionId }
        : { text: st.length ? `${st.map((s) => s.name).join(", ")} written` : "written", error: false, connectionId });
    });
    this.bridge.listen("replay-state", (p) => this.replayState.set(p as ReplayState));
    this.bridge.listen("active-connection", (p) => {
      this.activeId.set((p as string | null) ?? null);
      // Another page (or the MCP endpoint) may have started a connection this page has not seen.
      void this.refreshConnections().catch(() => {});
    });
    this.bridge.listen("variables-discovered", (p) => {
      const d = p as { connectionId: string | null; variables: VariableDef[] };
      this.discovered.set(d.variables);
    });
    this.bridge.listen("log-entries", (p) => this.logEntries.set(p as LogEntry[]));
    const [reg, status] = await Promise.all([
      this.invoke<RegistrySnapshot>("get_registry"),
      this.invoke<ConnectionStatus>("connection_status").catch(() => this.status.value),
    ]);
    this.registry.set(reg);
    this.connectionList = this.follow(() => this.invoke<ConnectionSummary[]>("list_connections"), (list) => this.setConnections(list));
    await this.connectionList.refresh();
    this.onStatus(status);
    this.invoke<ReplayState>("replay_state").then((s) => this.replayState.set(s), () => {});
    // Other tabs and windows change the stored connections too, and the program may end under
    // this page: both are looked at on a steady beat and whenever the page comes back to the front.
    setInterval(() => this.beat(), BEAT_MS);
    if (typeof window !== "undefined") {
      const again = () => this.beat();
      window.addEventListener("focus", again);
      document.addEventListener("visibilitychange", again);
    }
    this.markStarted();
  }

  private beat(): void {
    const hidden = typeof document !== "undefined" && document.visibilityState === "hidden";
    if (hidden) return;
    this.link.tick();
    if (!this.link.lost) this.followers.tick();
  }

  private loseLink(reason: string): void {
    const text = lostLinkText(reason);
    this.linkLost.set(text);
    // What the page heard last is no longer true of anything: no state reads as live.
    this.onStatus({ state: "Undefined", detail: text, connectionId: null });
    this.stats.set(null);
  }

  private linkBack(status: ConnectionStatus): void {
    this.linkLost.set(null);
    this.onStatus(status);
    void this.refreshConnections().catch(() => {});
  }

  private markStarted!: () => void;
  /** Settles once the registry, the list and the session's status are known. */
  readonly started = new Promise<void>((r) => (this.markStarted = r));

  /** Registers a view's unsaved edits; the returned function takes the registration back. */
  addGuard(unsaved: () => string | null): () => void {
    this.guards.add(unsaved);
    return () => this.guards.delete(unsaved);
  }

  /** What would be lost by leaving the views on screen now. */
  unsavedEdits(): string[] {
    return [...this.guards].map((g) => g()).filter((t): t is string => !!t);
  }

  /** True when nothing unsaved is on screen, or the user agrees to drop it. */
  confirmLeave(ask: (text: string) => boolean = (t) => window.confirm(t)): boolean {
    const lost = this.unsavedEdits();
    if (!lost.length) return true;
    return ask(`${lost.join("; ")}. Leave without saving?`);
  }

  /**
   * The connection a session belongs to, or null while none runs. A session in the Error state
   * is still running: it retries by itself until it is stopped.
   */
  runningId(): string | null {
    return sessionOf(this.status.value);
  }

  /** Starts the live table afresh for a connection's variables. */
  resetLive(c: Pick<Connection, "id" | "variables">): void {
    this.liveOf = c.id;
    this.live.reset(c.variables);
  }

  /**
   * Fills the live table of the running connection as a freshly opened page finds it: every
   * variable with its type and writability, and the last value the session read of each.
   */
  async restoreLive(c: Connection): Promise<void> {
    this.resetLive(c);
    const last = await this.invoke<{ key: string; value: Json }[]>("connection_values", { connId: c.id }).catch(() => null);
    if (last?.length) this.live.push(last.map((v) => ({ name: v.key, value: v.value, ok: true, error: "" })));
  }

  /** Reads the stored connections again (after a change this page made). */
  async refreshConnections(): Promise<void> {
    if (this.connectionList) return this.connectionList.refresh();
    this.setConnections(await this.invoke<ConnectionSummary[]>("list_connections"));
  }

  private setConnections(list: ConnectionSummary[]): void {
    this.connections.set(list);
    if (this.selectedId.value && !list.some((c) => c.id === this.selectedId.value)) {
      this.selectedId.set(null);
      this.selected.set(null);
    }
  }

  async select(id: string | null): Promise<void> {
    this.selectedId.set(id);
    if (!id) {
      this.selected.set(null);
      return;
    }
    const c = await this.invoke<Connection>("get_connection", { id });
    if (this.selectedId.value === id) {
      this.selected.set(c);
      // The live table belongs to the running session; it is only started afresh while none runs,
      // and filled from the session when it runs but the table holds another connection's rows
      // (a reload, or a page opened while the session runs: the values it received meanwhile
      // carry no type and no writability).
      const running = this.runningId();
      if (!running) this.resetLive(c);
      else if (running === id && this.liveOf !== id) await this.restoreLive(c);
    }
  }

  /**
   * Stores a connection and resolves once the page holds what was stored (the list and the
   * selected connection re-read), so a "saved" shown after it is true of every view drawn next: a
   * tab opened right after a save is drawn from the saved connection, not the one before it.
   */
  async saveConnection(conn: Connection): Promise<unknown> {
    const saved = await this.invoke("save_connection", { conn });
    await this.refreshConnections();
    await this.reloadSelectedQuietly();
    return saved;
  }

  /**
   * Re-reads the selected connection after a change made by the open view, without redrawing
   * that view (so the outcome written beside its action stays on screen).
   */
  async reloadSelectedQuietly(): Promise<void> {
    const id = this.selectedId.value;
    if (!id) return;
    const c = await this.invoke<Connection>("get_connection", { id });
    if (this.selectedId.value === id) this.selected.value = c;
  }

  ioSystem(name: string | undefined): IoSystemInfo | undefined {
    return this.registry.value?.io_systems.find((s) => s.name === name);
  }

  isOnline(id: string | null | undefined): boolean {
    return !!id && this.runningId() === id;
  }

  private onStatus(s: ConnectionStatus): void {
    const prev = this.status.value;
    // A new session starts with no statistics and no last write: the previous session's figures
    // must never appear under the new connection's name, nor beside a new attempt of the same one.
    const started = !!s.connectionId && s.state === "Connecting" && !sessionOf(prev);
    if (s.connectionId && (s.connectionId !== prev.connectionId || started)) {
      this.statsOf = s.connectionId;
      this.stats.set(null);
      if (this.lastWrite.value && this.lastWrite.value.connectionId !== s.connectionId) this.lastWrite.set(null);
    }
    this.status.set(s);
    if (s.connectionId) this.activeId.set(s.connectionId);
    // A session another page started shows whole here too when its connection is on screen.
    const sel = this.selected.value;
    const now = sessionOf(s);
    if (now && sel && sel.id === now && this.liveOf !== now) void this.restoreLive(sel).catch(() => {});
    const running = !!now;
    if (running && !this.statsTimer) {
      this.statsTimer = setInterval(() => this.pollStats(), 1000);
      this.pollStats();
    } else if (!running && this.statsTimer) {
      clearInterval(this.statsTimer);
      this.statsTimer = null;
      this.pollStats();
    }
    if (prev.state !== s.state) this.connections.set(this.connections.value.slice());
  }

  private pollStats(): void {
    const of = this.status.value.connectionId ?? this.statsOf;
    this.invoke<ConnectionStats>("connection_stats").then((st) => {
      // An answer that comes after another session started belongs to the one before.
      if ((this.status.value.connectionId ?? this.statsOf) !== of) return;
      this.statsOf = of;
      this.stats.set(st);
    }, () => {});
  }
}

/** The connection a status says a session runs for (retrying in Error included), or null. */
export function sessionOf(s: ConnectionStatus): string | null {
  return s.connectionId && (s.state === "Connected" || s.state === "Connecting" || s.state === "Idle" || s.state === "Error") ? s.connectionId : null;
}

/**
 * A status in words without saying a word twice: "Connected to 127.0.0.1:502" rather than
 * "Connected — Connected to 127.0.0.1:502"; a detail that does not start with the state keeps it.
 */
export function stateText(s: Pick<ConnectionStatus, "state" | "detail">, sep = " — "): string {
  const d = s.detail?.trim() ?? "";
  if (!d || d === s.state) return s.state;
  if (d.toLowerCase().startsWith(s.state.toLowerCase())) return d;
  return `${s.state}${sep}${d}`;
}

export type { Listener };
