// Benchmark of the page in headless Chromium: the live values table with 10,000 variables,
// all of them changing in a `values` event every 100 ms, served with the stand-in bridge.
//
//   node bench/frontend/run.mjs [--seconds 10] [--vars 10000]
//
// Reports, each as median / p95 / max:
// - update script: the page's own animation-frame callbacks that did work (applying values);
// - frame work: from the start of a frame's animation callbacks to the moment after that frame
//   was painted (script, style, layout and paint of one frame);
// - frame interval: time between consecutive frames (pacing; dropped frames show here);
// - event to paint: from the `values` event to the paint that shows its value in a visible row;
// and the size of the built JavaScript, raw and gzipped.

import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
const fe = path.join(root, "frontend");
const require = createRequire(path.join(fe, "package.json"));
const { chromium } = require("playwright-core");
const { startDevServer } = await import(path.join(fe, "dev", "server.mjs"));

const arg = (n, d) => {
  const i = process.argv.indexOf(n);
  return i >= 0 ? Number(process.argv[i + 1]) : d;
};
const seconds = arg("--seconds", 10);
const vars = arg("--vars", 10000);

execFileSync(process.execPath, [path.join(fe, "build.mjs")], { stdio: "inherit" });
const js = readFileSync(path.join(fe, "dist", "assets", "main.js"));
const css = readFileSync(path.join(fe, "dist", "assets", "main.css"));

const { server, url } = await startDevServer({});
const userData = mkdtempSync(path.join(tmpdir(), "wb-bench-chromium-"));
const ctx = await chromium.launchPersistentContext(userData, {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1366, height: 900 },
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run"],
});
try {
  const page = await ctx.newPage();
  // Times every animation-frame callback of the page: the script part of each frame.
  await page.addInitScript(() => {
    const raf = window.requestAnimationFrame.bind(window);
    window.__frameScript = [];
    window.requestAnimationFrame = (cb) => raf((t) => {
      const s = performance.now();
      cb(t);
      window.__frameScript.push(performance.now() - s);
    });
  });
  await page.goto(`${url}?vars=${vars}&manual`);
  await page.click("text=Demo PLC");
  await page.click("#tab-online");
  await page.click("#connect");
  await page.waitForFunction(() => document.querySelector("#sb-state")?.textContent?.startsWith("Connected"));

  const r = await page.evaluate(async ({ seconds, vars }) => {
    const bridge = window.__WIREBENCH__;
    const frameWork = [];
    const intervals = [];
    const toPaint = [];
    let running = true;
    let last = 0;
    const afterPaint = (cb) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => cb(performance.now());
      ch.port2.postMessage(0);
    };
    const frame = (t) => {
      if (!running) return;
      const start = performance.now();
      if (last) intervals.push(t - last);
      last = t;
      afterPaint((end) => frameWork.push(end - start));
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);

    // The payloads are built before the clock runs: parsing the transport's message is a task of
    // its own before the event, and is not what this measures.
    const payloads = Array.from({ length: 10 }, (_, k) => Array.from({ length: vars }, (_, i) => ({
      name: `Var${String(i).padStart(5, "0")}`, value: i % 5 === 0 ? (k + i) % 2 === 0 : (k * 37 + i) % 1000, ok: true, error: "",
    })));
    let tickNo = 0;
    const firstCellValue = () => document.querySelector(".vt-row [role=cell]:nth-child(2)")?.textContent;
    const endAt = performance.now() + seconds * 1000;
    while (performance.now() < endAt) {
      const before = firstCellValue();
      const t0 = performance.now();
      bridge.emit("values", payloads[tickNo++ % payloads.length]);
      // The callback registered now runs in the next frame after the page's own flush.
      await new Promise((resolve) => requestAnimationFrame(() => afterPaint((t1) => {
        if (firstCellValue() !== before) toPaint.push(t1 - t0);
        resolve();
      })));
      const wait = 100 - (performance.now() - t0);
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    }
    running = false;
    const script = window.__frameScript.filter((x) => x > 0.05);
    return { frameWork, intervals, toPaint, script, rows: document.querySelectorAll(".vt-row").length };
  }, { seconds, vars });

  const stat = (a) => {
    if (!a.length) return null;
    const s = [...a].sort((x, y) => x - y);
    const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
    return { n: s.length, median: +q(0.5).toFixed(2), p95: +q(0.95).toFixed(2), max: +s[s.length - 1].toFixed(2) };
  };
  const out = {
    variables: vars,
    updatePeriodMs: 100,
    rowsInDom: r.rows,
    frameWorkMs: stat(r.frameWork),
    updateScriptMs: stat(r.script),
    frameIntervalMs: stat(r.intervals),
    eventToPaintMs: stat(r.toPaint),
    js: { bytes: js.length, gzipBytes: gzipSync(js, { level: 9 }).length },
    css: { bytes: css.length, gzipBytes: gzipSync(css, { level: 9 }).length },
  };
  console.log(JSON.stringify(out, null, 2));
  // The summary lines every benchmark ends with (the format of bench/support/ratio.hpp); no other
  // page is measured beside this one.
  const figure = (v) => {
    if (v == null || !Number.isFinite(v)) return "-";
    const a = Math.abs(v);
    if (a >= 100 || a === 0) return v.toFixed(0);
    if (a >= 10) return v.toFixed(1);
    if (a >= 1) return v.toFixed(2);
    return v.toFixed(2 - Math.floor(Math.log10(a)));
  };
  console.log(`RATIO page/event-to-paint: ours ${figure(out.eventToPaintMs?.median)} ms, no peer, ratio -`);
  console.log(`RATIO page/frame-work: ours ${figure(out.frameWorkMs?.median)} ms, no peer, ratio -`);
} finally {
  await ctx.close();
  server.close();
  rmSync(userData, { recursive: true, force: true });
}
