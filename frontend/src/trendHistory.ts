// The trend's history, kept apart from the Trend tab so that neither a series ticked or unticked
// nor a visit to another tab loses it: while a session runs, the last minute of its variables
// sampled four times a second, with one colour per variable and the series the user chose for
// each connection. A new session starts a new history; after a session ends its last minute
// stays until the next one starts.

import type { App } from "./app";
import { plotNumber } from "./live";
import type { Connection } from "./types";

export const SAMPLE_MS = 250;
/** One minute at four samples a second: the bound of each variable's history. */
export const HISTORY_SAMPLES = 240;
/**
 * Variables sampled besides the plotted ones: the first this many of the session. A session with
 * more still plots any variable chosen, from the moment it is chosen.
 */
export const MAX_TRACKED = 1000;
export const MAX_SERIES = 8;
export const COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#17becf", "#8c564b", "#e377c2"];

/** The plot's data: times in seconds, then one column per series (null: no good value then). */
export type SeriesData = [number[], ...(number | null)[][]];

export class TrendHistory {
  /** The connection whose session the history belongs to; null before the first session. */
  connectionId: string | null = null;
  private readonly times = new Float64Array(HISTORY_SAMPLES);
  private readonly values = new Map<string, Float64Array>();
  private head = 0;
  private count = 0;
  private readonly chosen = new Map<string, string[]>();
  private readonly colours = new Map<string, Map<string, string>>();
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private offStatus: (() => void) | null = null;
  private lastRunning: string | null = null;

  constructor(private readonly app: App, private readonly now: () => number = () => Date.now()) {}

  /** Samples on a clock of its own from now on; the returned function stops it. */
  start(): () => void {
    if (!this.timer) {
      this.timer = setInterval(() => this.sample(), SAMPLE_MS);
      this.offStatus = this.app.status.on(() => this.followSession());
      this.followSession();
    }
    return () => this.stop();
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.offStatus?.();
    this.offStatus = null;
  }

  /** Calls `l` after every sample taken; the returned function takes it back. */
  onSample(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  /** Forgets every sample (the Clear button); the choices and colours stay. */
  clear(): void {
    this.values.clear();
    this.head = 0;
    this.count = 0;
    for (const l of [...this.listeners]) l();
  }

  /** How many samples the history holds now (at most HISTORY_SAMPLES). */
  get size(): number {
    return this.count;
  }

  /**
   * Takes one sample of the running session's live values. The host publishes a value only when
   * it changes, so a steady value is sampled again and again: it draws a flat line.
   */
  sample(): void {
    this.followSession();
    const run = this.app.runningId();
    if (!run || this.app.liveOf !== run || run !== this.connectionId) return;
    const at = this.head;
    this.times[at] = this.now() / 1000;
    const want = new Set(this.chosen.get(run) ?? []);
    let tracked = 0;
    for (const row of this.app.live.list) {
      const plotted = want.has(row.name);
      if (!plotted && tracked >= MAX_TRACKED) continue;
      if (!plotted) tracked++;
      let column = this.values.get(row.name);
      if (!column) {
        column = new Float64Array(HISTORY_SAMPLES).fill(NaN);
        this.values.set(row.name, column);
      }
      const v = row.seen && row.ok ? plotNumber(row.value) : null;
      column[at] = v === null ? NaN : v;
    }
    this.head = (this.head + 1) % HISTORY_SAMPLES;
    this.count = Math.min(HISTORY_SAMPLES, this.count + 1);
    for (const l of [...this.listeners]) l();
  }

  /** The kept samples of `names` for connection `connId`, oldest first; empty for another one. */
  series(connId: string, names: readonly string[]): SeriesData {
    if (connId !== this.connectionId) return [[], ...names.map(() => [])];
    const first = (this.head - this.count + HISTORY_SAMPLES) % HISTORY_SAMPLES;
    const xs: number[] = new Array(this.count);
    for (let i = 0; i < this.count; i++) xs[i] = this.times[(first + i) % HISTORY_SAMPLES];
    const ys = names.map((n) => {
      const column = this.values.get(n);
      const out: (number | null)[] = new Array(this.count);
      for (let i = 0; i < this.count; i++) {
        const v = column ? column[(first + i) % HISTORY_SAMPLES] : NaN;
        out[i] = Number.isNaN(v) ? null : v;
      }
      return out;
    });
    return [xs, ...ys];
  }

  /** The series chosen for a connection; at first its first three variables that are not texts. */
  chosenFor(c: Pick<Connection, "id" | "variables">): string[] {
    let names = this.chosen.get(c.id);
    if (!names) {
      names = c.variables.filter((v) => v.typeName !== "String").slice(0, 3).map((v) => v.name);
      this.setChosen(c.id, names);
    }
    return [...names];
  }

  /** Keeps a connection's choice (at most MAX_SERIES) and gives each chosen variable its colour. */
  setChosen(connId: string, names: readonly string[]): void {
    const list = [...new Set(names)].slice(0, MAX_SERIES);
    this.chosen.set(connId, list);
    for (const n of list) this.colourOf(connId, n);
  }

  /**
   * A variable's colour: the one it had before when no other chosen series wears it now, else the
   * first colour no chosen series wears. Once given, it stays while it is chosen.
   */
  colourOf(connId: string, name: string): string {
    let byName = this.colours.get(connId);
    if (!byName) this.colours.set(connId, (byName = new Map()));
    const chosen = this.chosen.get(connId) ?? [];
    const worn = new Set(chosen.filter((n) => n !== name).map((n) => byName!.get(n)).filter((c): c is string => !!c));
    const had = byName.get(name);
    if (had && !worn.has(had)) return had;
    const colour = COLORS.find((c) => !worn.has(c)) ?? COLORS[0];
    byName.set(name, colour);
    return colour;
  }

  /** A new session starts a new history: of another connection, or of the same one again. */
  private followSession(): void {
    const run = this.app.runningId();
    if (run && run !== this.lastRunning) {
      this.connectionId = run;
      this.values.clear();
      this.head = 0;
      this.count = 0;
    }
    this.lastRunning = run;
  }
}

const histories = new WeakMap<App, TrendHistory>();

/** The page's trend history, started on first use (the page starts it when it loads). */
export function trendHistory(app: App): TrendHistory {
  let h = histories.get(app);
  if (!h) {
    h = new TrendHistory(app);
    histories.set(app, h);
    h.start();
  }
  return h;
}
