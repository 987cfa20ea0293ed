// Whether this page still reaches the program, and lists that follow the program's stores.
//
// A page can outlive its program: the program exits or the network drops while the tab stays
// open. The bridge then fails the calls it holds ("connection to WireBench lost") and keeps new
// ones until its socket comes back, so a call that never answers is the other sign. A page that
// cannot reach the program must not keep showing what it last heard as if it were live.
//
// The program announces no change of its stores, and another tab or window changes them too: a
// list that must stay true is read again on a steady beat and whenever the page comes back to
// the front, and redrawn only when the answer differs from the one before.

import { errorText, stringifyJson } from "./transport";

/** How often the page asks whether the program answers, and re-reads the lists it follows. */
export const BEAT_MS = 2000;
/** A question the program has not answered for this long means the link is gone. */
export const ANSWER_WITHIN_MS = 10000;

// The bridges' own words for a socket that closed (the window's, the browser shell's and the
// share's bridges, and the page's message bridge).
const LINK_FAILURE = /connection to (the shared )?WireBench (was )?(lost|closed)/i;

/** True when a call failed because the link to the program is gone, not because the program refused it. */
export function isLinkFailure(e: unknown): boolean {
  return LINK_FAILURE.test(errorText(e));
}

/** What the page says while the link is gone: why, and what to do. */
export function lostLinkText(reason: string): string {
  return `No link to WireBench (${reason}): the program has ended or cannot be reached. Nothing shown is live; start WireBench and reload this page.`;
}

export interface LinkWatchOptions {
  /** A cheap question the program answers at once (its status). */
  probe: () => Promise<unknown>;
  /** The link is gone, with the reason in a few words. Called once per loss. */
  lost: (reason: string) => void;
  /** The program answers again after a loss, with the probe's answer. */
  back: (answer: unknown) => void;
  answerWithinMs?: number;
  now?: () => number;
}

/**
 * Asks the program one question at a time on every beat. A question refused for a lost link,
 * or one left unanswered for answerWithinMs, marks the link lost; the next answer marks it back.
 */
export class LinkWatch {
  private asked: number | null = null;
  private isLost = false;
  private readonly within: number;
  private readonly now: () => number;

  constructor(private readonly opts: LinkWatchOptions) {
    this.within = opts.answerWithinMs ?? ANSWER_WITHIN_MS;
    this.now = opts.now ?? (() => Date.now());
  }

  get lost(): boolean {
    return this.isLost;
  }

  /** Any call of the page that failed: a lost link is noticed at once, whichever call saw it. */
  failed(e: unknown): void {
    if (isLinkFailure(e)) this.lose(errorText(e));
  }

  tick(): void {
    if (this.asked !== null) {
      // The bridge keeps a call made while its socket is down; one question waiting is enough.
      if (this.now() - this.asked > this.within) this.lose(`no answer within ${Math.round(this.within / 1000)} s`);
      return;
    }
    const asked = this.now();
    this.asked = asked;
    this.opts.probe().then((answer) => {
      if (this.asked === asked) this.asked = null;
      if (!this.isLost) return;
      this.isLost = false;
      this.opts.back(answer);
    }, (e) => {
      if (this.asked === asked) this.asked = null;
      this.failed(e);
    });
  }

  private lose(reason: string): void {
    if (this.isLost) return;
    this.isLost = true;
    this.opts.lost(reason);
  }
}

/** A list that follows what the program stores. */
export interface Following {
  /** Reads the list now (after a change this page made); resolves once it is drawn. */
  refresh(): Promise<void>;
  /** Stops following. */
  stop(): void;
}

/** One followed list: its reader, its drawer, the answer drawn last and the order of reads. */
interface Follower {
  read: () => Promise<unknown>;
  changed: (v: unknown) => void;
  last: string | null;
  asked: number;
  applied: number;
  /** A beat's read still waiting: the next beat asks no second one. */
  beating: boolean;
}

/** Lists read again on every beat; each is redrawn only when its answer changed. */
export class Followers {
  private readonly list = new Set<Follower>();

  /**
   * Follows what `read` answers: `changed` runs with the first answer and with every later one
   * that differs from the one drawn last. An answer that comes after a newer one is dropped.
   */
  add<T>(read: () => Promise<T>, changed: (v: T) => void): Following {
    const f: Follower = { read, changed: changed as (v: unknown) => void, last: null, asked: 0, applied: 0, beating: false };
    this.list.add(f);
    void this.readOne(f).catch(() => {});
    return { refresh: () => this.readOne(f), stop: () => { this.list.delete(f); } };
  }

  /** Reads every followed list again (one read at a time per list). */
  tick(): void {
    for (const f of this.list) {
      if (f.beating) continue;
      f.beating = true;
      void this.readOne(f).catch(() => {}).finally(() => { f.beating = false; });
    }
  }

  private async readOne(f: Follower): Promise<void> {
    const n = ++f.asked;
    const v = await f.read();
    if (!this.list.has(f) || n < f.applied) return;
    f.applied = n;
    const text = stringifyJson(v);
    if (text === f.last) return;
    f.last = text;
    f.changed(v);
  }
}
