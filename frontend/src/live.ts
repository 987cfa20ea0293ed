// Live values: `values` events are queued as they come and applied once per animation frame,
// so a burst of events costs one repaint, never one DOM update per value.

import { formatValue } from "./format";
import type { Json, ValueUpdate, WriteStatus } from "./types";

export interface LiveRow {
  name: string;
  typeName: string;
  writable: boolean;
  value: Json;
  text: string;
  ok: boolean;
  error: string;
  changedAt: number;
  seen: boolean;
  write: { state: "pending" | "ok" | "error" | "retrying"; text: string } | null;
}

export type Scheduler = (cb: () => void) => void;


export class LiveValues {
  readonly rows = new Map<string, LiveRow>();
  readonly list: LiveRow[] = [];
  private pending: ValueUpdate[][] = [];
  private pendingWrites: WriteStatus[][] = [];
  private scheduled = false;
  private listeners = new Set<(changed: Set<string>, at: number) => void>();
  /** Time each flushed batch was received; read by the benchmark. */
  lastEventAt = 0;
  /** Grows whenever rows are replaced or added, so that tables know to take the new list. */
  generation = 0;

  constructor(
    private readonly schedule: Scheduler = (cb) => requestAnimationFrame(() => cb()),
    private readonly now: () => number = () => Date.now(),
  ) {}

  /** Starts a fresh table for a connection's variables, in their order. */
  reset(vars: { name: string; typeName: string; write: boolean }[]): void {
    this.rows.clear();
    this.list.length = 0;
    this.generation++;
    for (const v of vars) {
      const row: LiveRow = {
        name: v.name, typeName: v.typeName, writable: v.write, value: null, text: "", ok: true,
        error: "", changedAt: 0, seen: false, write: null,
      };
      this.rows.set(v.name, row);
      this.list.push(row);
    }
    this.emit(new Set(this.rows.keys()));
  }

  push(updates: ValueUpdate[]): void {
    this.pending.push(updates);
    this.lastEventAt = performance.now();
    this.kick();
  }

  pushWriteStatus(st: WriteStatus[]): void {
    this.pendingWrites.push(st);
    this.kick();
  }

  /** Marks a write as sent, before the host has reported its outcome. */
  markPending(names: string[]): void {
    for (const n of names) {
      const r = this.rows.get(n);
      if (r) r.write = { state: "pending", text: "writing…" };
    }
    this.emit(new Set(names));
  }

  markWriteError(names: string[], text: string): void {
    for (const n of names) {
      const r = this.rows.get(n);
      if (r) r.write = { state: "error", text };
    }
    this.emit(new Set(names));
  }

  subscribe(cb: (changed: Set<string>, at: number) => void): () => void {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  }

  private kick(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => this.flush());
  }

  /** Applies every queued event; the latest value of a name wins. */
  flush(): Set<string> {
    this.scheduled = false;
    const changed = new Set<string>();
    const now = this.now();
    const batches = this.pending;
    this.pending = [];
    for (const batch of batches) {
      for (const u of batch) {
        let r = this.rows.get(u.name);
        if (!r) {
          r = { name: u.name, typeName: "", writable: false, value: null, text: "", ok: true, error: "", changedAt: 0, seen: false, write: null };
          this.rows.set(u.name, r);
          this.list.push(r);
          this.generation++;
        }
        const text = formatValue(u.value, r.typeName);
        if (!r.seen || text !== r.text || r.ok !== u.ok || r.error !== u.error) {
          if (text !== r.text || !r.seen) r.changedAt = now;
          r.value = u.value;
          r.text = text;
          r.ok = u.ok;
          r.error = u.error ?? "";
          r.seen = true;
          changed.add(u.name);
        }
      }
    }
    const writes = this.pendingWrites;
    this.pendingWrites = [];
    for (const batch of writes) {
      for (const w of batch) {
        const r = this.rows.get(w.name);
        if (!r) continue;
        r.write = w.error
          ? { state: w.retrying ? "retrying" : "error", text: w.retrying ? `retrying: ${w.error}` : w.error }
          : { state: "ok", text: "written" };
        changed.add(w.name);
      }
    }
    // Every applied event is reported, also one that changed nothing: a trend samples each cycle.
    if (changed.size || batches.length) this.emit(changed);
    return changed;
  }

  private emit(changed: Set<string>): void {
    const at = this.lastEventAt;
    for (const l of this.listeners) l(changed, at);
  }
}

/** Reads a value as a number for plotting: numbers, 64-bit integers, booleans and numeric texts. */
export function plotNumber(v: unknown): number | null {
  if (typeof v === "number") return Number.isFinite(v) ? v : null;
  if (typeof v === "bigint") return Number(v);
  if (typeof v === "boolean") return v ? 1 : 0;
  if (typeof v === "string" && v.trim() !== "" && Number.isFinite(Number(v))) return Number(v);
  return null;
}
