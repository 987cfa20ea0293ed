import { afterEach, beforeEach } from "vitest";

// The views, the app's statistics poll and the mock bridge start timers that nothing in a unit
// test stops. Left running, they fire after the file's jsdom window is gone ("document is not
// defined") or into the next test. Every timer a test starts is cleared when that test ends.
const realSetTimeout = globalThis.setTimeout;
const realSetInterval = globalThis.setInterval;
let started: { timeouts: Set<unknown>; intervals: Set<unknown> } | null = null;

beforeEach(() => {
  const mine = { timeouts: new Set<unknown>(), intervals: new Set<unknown>() };
  started = mine;
  globalThis.setTimeout = ((...args: Parameters<typeof setTimeout>) => {
    const id = realSetTimeout(...args);
    mine.timeouts.add(id);
    return id;
  }) as typeof setTimeout;
  globalThis.setInterval = ((...args: Parameters<typeof setInterval>) => {
    const id = realSetInterval(...args);
    mine.intervals.add(id);
    return id;
  }) as typeof setInterval;
});

afterEach(() => {
  globalThis.setTimeout = realSetTimeout;
  globalThis.setInterval = realSetInterval;
  if (!started) return;
  for (const id of started.timeouts) clearTimeout(id as Parameters<typeof clearTimeout>[0]);
  for (const id of started.intervals) clearInterval(id as Parameters<typeof clearInterval>[0]);
  started = null;
});
