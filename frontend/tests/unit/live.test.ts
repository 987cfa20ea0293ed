import { describe, expect, it } from "vitest";
import { LiveValues } from "../../src/live";

function manual() {
  const queue: (() => void)[] = [];
  return { schedule: (cb: () => void) => queue.push(cb), run: () => queue.splice(0).forEach((f) => f()), get size() { return queue.length; } };
}

describe("live values", () => {
  it("coalesces a burst of events into one flush where the latest value wins", () => {
    const s = manual();
    const live = new LiveValues(s.schedule, () => 1000);
    live.reset([{ name: "a", typeName: "Int16", write: true }, { name: "b", typeName: "Bool", write: false }]);
    const flushes: Set<string>[] = [];
    live.subscribe((c) => flushes.push(c));
    flushes.length = 0;
    live.push([{ name: "a", value: 1, ok: true, error: "" }]);
    live.push([{ name: "a", value: 2, ok: true, error: "" }, { name: "b", value: true, ok: true, error: "" }]);
    expect(s.size).toBe(1);
    s.run();
    expect(flushes).toHaveLength(1);
    expect([...flushes[0]].sort()).toEqual(["a", "b"]);
    expect(live.rows.get("a")!.text).toBe("2");
    expect(live.rows.get("a")!.changedAt).toBe(1000);
  });

  it("reports only what changed, keeps the change time of steady values, and shows errors", () => {
    const s = manual();
    let now = 1;
    const live = new LiveValues(s.schedule, () => now);
    live.reset([{ name: "a", typeName: "Int16", write: true }]);
    live.push([{ name: "a", value: 5, ok: true, error: "" }]);
    s.run();
    now = 2;
    live.push([{ name: "a", value: 5, ok: true, error: "" }]);
    expect(s.size).toBe(1);
    expect(live.flush().size).toBe(0);
    expect(live.rows.get("a")!.changedAt).toBe(1);
    live.push([{ name: "a", value: 5, ok: false, error: "timeout" }]);
    expect([...live.flush()]).toEqual(["a"]);
    expect(live.rows.get("a")!).toMatchObject({ ok: false, error: "timeout", changedAt: 1 });
  });

  it("puts a write's outcome on its row", () => {
    const s = manual();
    const live = new LiveValues(s.schedule);
    live.reset([{ name: "a", typeName: "Int16", write: true }, { name: "b", typeName: "Int16", write: true }]);
    live.markPending(["a", "b"]);
    expect(live.rows.get("a")!.write?.state).toBe("pending");
    live.pushWriteStatus([{ name: "a", error: null, retrying: false }, { name: "b", error: "illegal data address", retrying: false }]);
    s.run();
    expect(live.rows.get("a")!.write).toEqual({ state: "ok", text: "written" });
    expect(live.rows.get("b")!.write).toEqual({ state: "error", text: "illegal data address" });
    live.pushWriteStatus([{ name: "b", error: "timeout", retrying: true }]);
    s.run();
    expect(live.rows.get("b")!.write).toEqual({ state: "retrying", text: "retrying: timeout" });
  });

  it("tells tables to take the new rows when the list is replaced or grows", () => {
    const s = manual();
    const live = new LiveValues(s.schedule);
    live.reset([{ name: "a", typeName: "Int16", write: true }]);
    const g = live.generation;
    live.reset([{ name: "a", typeName: "Int16", write: true }]);
    expect(live.generation).toBeGreaterThan(g);
    const g2 = live.generation;
    live.push([{ name: "unknown", value: 1, ok: true, error: "" }]);
    s.run();
    expect(live.generation).toBeGreaterThan(g2);
    expect(live.list.map((r) => r.name)).toEqual(["a", "unknown"]);
  });
});
