import { chromium } from "playwright-core";
import { startDevServer } from "./server.mjs";
import { mkdtempSync } from "node:fs";
const { server, url } = await startDevServer({});
const ctx = await chromium.launchPersistentContext(mkdtempSync("/tmp/pw-"), { executablePath: "/usr/bin/chromium", headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"], viewport: { width: 1280, height: 800 } });
const page = await ctx.newPage();
if (process.env.DARK) await page.emulateMedia({ colorScheme: "dark" });
const seen = new Set(); page.on("console", (m) => { if (m.type() === "error" && !seen.has(m.text())) { seen.add(m.text()); console.log("CONSOLE", m.text().slice(0, 200)); } });
page.on("pageerror", (e) => console.log("PAGEERROR", e.message));
await page.goto(url + "?vars=200");
await page.click("text=Demo PLC");
await page.waitForSelector("#tab-settings");
await page.screenshot({ path: "/tmp/s-settings.png" });
for (const t of ["variables", "online", "trend", "memory", "simulator", "log", "snapshots", "replay"]) {
  await page.click(`#tab-${t}`);
  if (t === "online") { await page.click("#connect"); await page.waitForTimeout(600); }
  await page.waitForTimeout(400);
  await page.screenshot({ path: `/tmp/s-${t}.png` });
}
await page.click(".app-settings-btn");
await page.waitForTimeout(300);
await page.screenshot({ path: "/tmp/s-app.png" });
await ctx.close(); server.close();
