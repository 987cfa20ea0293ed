import { beforeAll, describe, expect, it, vi } from "vitest";
import { App } from "../../src/app";
import { LiveValues } from "../../src/live";
import { createMockBridge } from "../../src/mock";
import { COLORS, HISTORY_SAMPLES, trendHistory } from "../../src/trendHistory";

// The plot is drawn on a canvas, which jsdom lacks: a stand-in keeps what each plot was given.
const { plots } = vi.hoisted(() => ({ plots: [] as FakePlot[] }));
interface FakePlot {
  labels: string[];
  strokes: string[];
  data: (number | null)[][];
  destroyed: boolean;
}
vi.mock("uplot", () => ({
  default: class {
    labels: string[];
    strokes: string[];
    data: (number | null)[][];
    destroyed = false;
    constructor(opts: { series: { label?: string; stroke?: string }[] }, data: (number | null)[][]) {
      this.labels = opts.series.slice(1).map((s) => s.label!);
      this.strokes = opts.series.slice(1).map((s) => s.stroke!);
      this.data = data;
      plots.push(this);
    }
    setData(d: (number | null)[][]) { this.data = d; }
    setSize() {}
    destroy() { this.destroyed = true; }
  },
}));

let mountShell: typeof import("../../src/shell").mountShell;
beforeAll(async () => {
  ({ mountShell } = await import("../../src/shell"));
}, 60_000);

/** The page with the stand-in bridge, its demo connection running and open on the Trend tab. */
async function runningTrend() {
  const root = document.createElement("div");
  document.body.replaceChildren(root);
  const bridge = createMockBridge({ variables: 4, manual: true });
  const app = new App(bridge, new LiveValues((cb) => cb()));
  mountShell(root, app);
  await app.start();
  await app.select("demo-1");
  await bridge.invoke("connect", { config: { id: "demo-1" } });
  const history = trendHistory(app);
  // The session publishes values and the history samples them: one step of each.
  const step = (n: number) => {
    for (let i = 0; i < n; i++) {
      bridge.tick();
      history.sample();
    }
  };
  const openTab = async (id: string) => {
    root.querySelector<HTMLButtonElement>(`#tab-${id}`)!.click();
    await Promise.resolve();
  };
  const plot = () => plots.filter((p) => !p.destroyed).at(-1)!;
  const column = (name: string) => plot().data[1 + plot().labels.indexOf(name)];
  const tick = (name: string) => {
    const cb = root.querySelector<HTMLInputElement>(`#trend-${name}`)!;
    cb.click();
  };
  return { root, app, bridge, history, step, openTab, plot, column, tick };
}

describe("the trend's history", () => {
  it("keeps every series' samples when a series is ticked or unticked, and each variable's colour", async () => {
    const t = await runningTrend();
    t.step(5);
    await t.openTab("trend");
    expect(t.plot().labels).toEqual(["Var00000", "Var00001", "Var00002"]);
    expect(t.plot().strokes).toEqual(COLORS.slice(0, 3));
    expect(t.plot().data[0]).toHaveLength(5);
    const before = { v0: t.column("Var00000"), v2: t.column("Var00002") };
    expect(before.v2.every((v) => typeof v === "number")).toBe(true);

    t.tick("Var00001");
    expect(t.plot().labels).toEqual(["Var00000", "Var00002"]);
    expect(t.column("Var00000")).toEqual(before.v0);
    expect(t.column("Var00002")).toEqual(before.v2);
    expect(t.plot().strokes).toEqual([COLORS[0], COLORS[2]]);

    // A series ticked now shows what was sampled of it before.
    t.tick("Var00003");
    expect(t.plot().labels).toEqual(["Var00000", "Var00002", "Var00003"]);
    expect(t.column("Var00003")).toHaveLength(5);
    expect(t.column("Var00003").every((v) => typeof v === "number")).toBe(true);
    expect(t.column("Var00000")).toEqual(before.v0);
    // It takes the colour nobody wears; the others keep theirs.
    expect(t.plot().strokes).toEqual([COLORS[0], COLORS[2], COLORS[1]]);

    t.step(2);
    expect(t.plot().data[0]).toHaveLength(7);
    expect(t.column("Var00002").slice(0, 5)).toEqual(before.v2);
  });

  it("keeps the samples, the chosen series and their colours while another tab is open", async () => {
    const t = await runningTrend();
    t.step(3);
    await t.openTab("trend");
    t.tick("Var00001");
    t.tick("Var00003");
    const shown = { labels: t.plot().labels, strokes: t.plot().strokes, v3: t.column("Var00003") };

    await t.openTab("online");
    expect(t.root.querySelector(".chart")).toBeNull();
    // The session goes on while the Trend tab is closed.
    t.step(4);
    await t.openTab("trend");
    expect(t.plot().labels).toEqual(shown.labels);
    expect(t.plot().strokes).toEqual(shown.strokes);
    expect(t.plot().data[0]).toHaveLength(7);
    expect(t.column("Var00003").slice(0, 3)).toEqual(shown.v3);
    expect(t.root.querySelector<HTMLInputElement>("#trend-Var00001")!.checked).toBe(false);
    expect(t.root.querySelector<HTMLInputElement>("#trend-Var00003")!.checked).toBe(true);
  });

  it("holds one minute of samples, and starts again with a new session", async () => {
    const t = await runningTrend();
    t.step(HISTORY_SAMPLES + 10);
    expect(t.history.size).toBe(HISTORY_SAMPLES);
    const xs = t.history.series("demo-1", ["Var00001"])[0];
    expect(xs).toHaveLength(HISTORY_SAMPLES);
    expect([...xs].sort((a, b) => a - b)).toEqual(xs);

    // Stopped: the last minute stays to be looked at; nothing more is sampled.
    await t.bridge.invoke("disconnect");
    t.step(3);
    expect(t.history.size).toBe(HISTORY_SAMPLES);
    await t.openTab("trend");
    expect(t.root.querySelector(".trend-note")!.textContent).toContain("the last minute of its session is shown");

    await t.bridge.invoke("connect", { config: { id: "demo-1" } });
    expect(t.history.size).toBe(0);
    t.step(2);
    expect(t.history.size).toBe(2);
  });
});
