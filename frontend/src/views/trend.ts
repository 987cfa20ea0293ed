// Trend: a plot of chosen numeric variables over the last minute, drawn from the page's trend
// history (trendHistory.ts), which keeps sampling while this tab is closed.

// The page's locale is in force before the chart library loads: it reads navigator.language then.
import { axisNumber, axisWidth } from "../format";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { App } from "../app";
import { button, clear, h } from "../dom";
import type { Connection } from "../types";
import { MAX_SERIES, trendHistory } from "../trendHistory";
import "./trend.css";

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
  const history = trendHistory(app);
  const chosen: string[] = history.chosenFor(c);
  const chartHost = h("div", { class: "chart", role: "img", "aria-label": "Trend of the chosen variables" });
  const picker = h("div", { class: "trend-picker", role: "group", "aria-label": "Variables to plot" });
  const note = h("p", { class: "muted trend-note", role: "status" });
  let plot: uPlot | null = null;
  let paused = false;

  const data = () => history.series(c.id, chosen) as uPlot.AlignedData;
  const build = () => {
    plot?.destroy();
    const width = Math.max(300, chartHost.clientWidth || 800);
    // Canvas strokes take real colours, not currentColor: follow the page's light or dark scheme.
    const fg = getComputedStyle(document.body).color || "#000";
    const grid = getComputedStyle(document.documentElement).getPropertyValue("--line").trim() || "#ccc";
    plot = new uPlot({
      width, height: 360,
      // A sliding window of the last minute, also while only one sample exists.
      scales: { x: { time: true, range: (_u, _min, max) => [max - 60, max] } },
      series: [{}, ...chosen.map((n) => ({ label: n, stroke: history.colourOf(c.id, n), width: 1.5 }))],
      axes: [{ stroke: fg, grid: { stroke: grid } }, valueAxis(fg, grid)],
    }, data(), chartHost);
  };
  const drawNote = () => {
    note.textContent = app.isOnline(c.id) ? ""
      : history.connectionId === c.id && history.size ? `${c.name} is not running: the last minute of its session is shown.`
        : `${c.name} is not running: connect it to plot its values.`;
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
      const on = chosen.includes(v.name);
      const cb = h("input", { type: "checkbox", id, checked: on, onchange: () => {
        const i = chosen.indexOf(v.name);
        if (i >= 0) chosen.splice(i, 1);
        else if (chosen.length < MAX_SERIES) chosen.push(v.name);
        else cb.checked = false;
        history.setChosen(c.id, chosen);
        drawPicker();
        build();
      } });
      // The chip wears its series' colour, so the legend and the picker read alike.
      const swatch = h("span", { class: "trend-swatch", "aria-hidden": "true" });
      if (on) swatch.style.background = history.colourOf(c.id, v.name);
      return h("label", { for: id, class: "chip" }, cb, swatch, v.name);
    }), more);
  };
  filter?.addEventListener("input", drawPicker);

  const offSample = history.onSample(() => {
    drawNote();
    if (!paused) plot?.setData(data());
  });
  const offStatus = app.status.on(drawNote);
  const ro = new ResizeObserver(() => plot?.setSize({ width: Math.max(300, chartHost.clientWidth), height: 360 }));
  ro.observe(chartHost);
  drawPicker();
  drawNote();
  queueMicrotask(build);
  const pauseBtn = button("Pause", () => {
    paused = !paused;
    pauseBtn.textContent = paused ? "Resume" : "Pause";
    if (!paused) plot?.setData(data());
  });
  const clearBtn = button("Clear", () => { history.clear(); plot?.setData(data()); }, { title: "Forget the kept minute of every variable" });
  return {
    el: h("div", { class: "view" }, h("div", { class: "toolbar" }, pauseBtn, clearBtn, filter,
      h("span", { class: "muted" }, `Up to ${MAX_SERIES} variables, sampled four times a second. The last minute of each is kept while the session runs, also while another tab is open.`)),
      picker, note, chartHost),
    dispose() { offSample(); offStatus(); ro.disconnect(); plot?.destroy(); plot = null; },
  };
}
