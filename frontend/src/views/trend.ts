// Trend: a plot of chosen numeric variables over the last minutes.

// The page's locale is in force before the chart library loads: it reads navigator.language then.
import { axisNumber, axisWidth } from "../format";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { App } from "../app";
import { button, clear, h } from "../dom";
import type { Connection } from "../types";
import { plotNumber } from "../live";

const COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#17becf", "#8c564b", "#e377c2"];
const MAX_POINTS = 6000;
const SAMPLE_MS = 250;
// Beyond a few dozen variables the picker gets a filter, and shows at most this many chips at once.
const FILTER_FROM = 36;
const MAX_CHIPS = 200;
// The chart's own width for its value axis: narrower labels keep the familiar layout.
const MIN_AXIS_WIDTH = 50;

/** The value axis: labels in the page's locale, and room for the widest one with its sign. */
function valueAxis(fg: string, grid: string): uPlot.Axis {
  return {
    stroke: fg,
    grid: { stroke: grid },
    values: (_u, splits) => splits.map((v) => (v === null || v === undefined ? "" : axisNumber(v))),
    size: (u, values, axisIdx, cycleNum) => {
      const axis = u.axes[axisIdx];
      // The chart asks again after laying out; a settled size ends the cycle.
      if (cycleNum > 1) return (axis as { _size?: number })._size ?? MIN_AXIS_WIDTH;
      const font = (axis.font as unknown as string[] | undefined)?.[0];
      const measure = (text: string) => {
        if (font) u.ctx.font = font;
        return u.ctx.measureText(text).width / (window.devicePixelRatio || 1);
      };
      const ticks = (axis.ticks as { size?: number } | undefined)?.size ?? 10;
      return Math.max(MIN_AXIS_WIDTH, axisWidth(values ?? [], measure, ticks + (axis.gap ?? 5)));
    },
  };
}

/** The variables a picker filter leaves: chosen ones always, then names containing the text. */
export function pickerMatches(names: readonly string[], chosen: readonly string[], filter: string): string[] {
  const f = filter.trim().toLowerCase();
  return names.filter((n) => chosen.includes(n) || n.toLowerCase().includes(f));
}

export function trendView(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  const chosen: string[] = c.variables.filter((v) => v.typeName !== "String").slice(0, 3).map((v) => v.name);
  const xs: number[] = [];
  const ys = new Map<string, (number | null)[]>();
  const chartHost = h("div", { class: "chart", role: "img", "aria-label": "Trend of the chosen variables" });
  const picker = h("div", { class: "trend-picker", role: "group", "aria-label": "Variables to plot" });
  let plot: uPlot | null = null;
  let paused = false;

  const build = () => {
    plot?.destroy();
    xs.length = 0;
    ys.clear();
    for (const n of chosen) ys.set(n, []);
    const width = Math.max(300, chartHost.clientWidth || 800);
    // Canvas strokes take real colours, not currentColor: follow the page's light or dark scheme.
    const fg = getComputedStyle(document.body).color || "#000";
    const grid = getComputedStyle(document.documentElement).getPropertyValue("--line").trim() || "#ccc";
    plot = new uPlot({
      width, height: 360,
      // A sliding window of the last minute, also while only one sample exists.
      scales: { x: { time: true, range: (_u, _min, max) => [max - 60, max] } },
      series: [{}, ...chosen.map((n, i) => ({ label: n, stroke: COLORS[i % COLORS.length], width: 1.5 }))],
      axes: [{ stroke: fg, grid: { stroke: grid } }, valueAxis(fg, grid)],
    }, [[], ...chosen.map(() => [])], chartHost);
  };

  const filter = c.variables.length > FILTER_FROM
    ? h("input", { type: "search", placeholder: "Filter variables", "aria-label": "Filter the variables to plot", class: "trend-filter" })
    : null;
  const more = h("span", { class: "muted" });
  const drawPicker = () => {
    const names = pickerMatches(c.variables.map((v) => v.name), chosen, filter?.value ?? "");
    const shown = new Set(names.slice(0, MAX_CHIPS));
    more.textContent = names.length > MAX_CHIPS ? `${names.length - MAX_CHIPS} more: narrow the filter` : "";
    clear(picker, c.variables.filter((v) => shown.has(v.name)).map((v) => {
      const id = `trend-${v.name}`;
      const cb = h("input", { type: "checkbox", id, checked: chosen.includes(v.name), onchange: () => {
        const i = chosen.indexOf(v.name);
        if (i >= 0) chosen.splice(i, 1);
        else if (chosen.length < COLORS.length) chosen.push(v.name);
        drawPicker();
        build();
      } });
      return h("label", { for: id, class: "chip" }, cb, v.name);
    }), more);
  };
  filter?.addEventListener("input", drawPicker);

  // The host publishes a value only when it changes, so the plot samples the latest values on a
  // clock of its own: a steady value draws a flat line.
  const sample = () => {
    if (!plot || !chosen.length || !app.isOnline(c.id)) return;
    xs.push(Date.now() / 1000);
    for (const n of chosen) {
      const r = app.live.rows.get(n);
      ys.get(n)!.push(r?.seen && r.ok ? plotNumber(r.value) : null);
    }
    if (xs.length > MAX_POINTS) {
      xs.splice(0, xs.length - MAX_POINTS);
      for (const a of ys.values()) a.splice(0, a.length - MAX_POINTS);
    }
    if (!paused) plot.setData([xs, ...chosen.map((n) => ys.get(n)!)] as uPlot.AlignedData);
  };
  const timer = setInterval(sample, SAMPLE_MS);
  const off = () => clearInterval(timer);
  const ro = new ResizeObserver(() => plot?.setSize({ width: Math.max(300, chartHost.clientWidth), height: 360 }));
  ro.observe(chartHost);
  drawPicker();
  queueMicrotask(build);
  const pauseBtn = button("Pause", () => { paused = !paused; pauseBtn.textContent = paused ? "Resume" : "Pause"; });
  return {
    el: h("div", { class: "view" }, h("div", { class: "toolbar" }, pauseBtn, button("Clear", build), filter,
      h("span", { class: "muted" }, "Up to eight variables, sampled four times a second over the last minute.")), picker, chartHost),
    dispose() { off(); ro.disconnect(); plot?.destroy(); },
  };
}
