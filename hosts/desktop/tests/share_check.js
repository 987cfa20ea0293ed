// Opens the LAN share's page in headless Chromium as a viewer: `node share_check.js <url> <key>`.
// Types the key into the share's form, then prints "listening" once it listens for values, waits for
// the value 9 of "speed" (the test writes it on the sharing side) and prints one JSON line with
// what the page saw. Exits 1 with the failure otherwise.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const [url, key] = process.argv.slice(2);
const deadline = setTimeout(() => {
  console.error("share_check: no result within 120 s");
  process.exit(1);
}, 120000);

(async () => {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "wb-share-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
  try {
    const page = await context.newPage();
    page.on("pageerror", (e) => console.error("[page error] " + e.message));
    const response = await page.goto(url);
    if (!response || response.status() !== 200) throw new Error("page load answered " + (response && response.status()));
    // A wrong key first: the form comes back and says so.
    await page.fill("#wb-share-key", "wrong");
    await page.click("#wb-share-submit");
    await page.waitForFunction(() => (document.querySelector("#wb-share-note") || {}).textContent === "The key or PIN was not accepted.");
    await page.fill("#wb-share-key", key);
    await page.click("#wb-share-submit");
    const first = await page.evaluate(async () => {
      const wb = window.__WIREBENCH__;
      await wb.ready;
      window.__seen = [];
      wb.listen("values", (p) => { for (const u of p) if (u.name === "speed") window.__seen.push(u.value); });
      let refused = null;
      try {
        await wb.invoke("write", { request: { name: "speed", value: 1 } });
      } catch (e) {
        refused = e;
      }
      const status = await wb.invoke("connection_status");
      return { kind: wb.kind, role: wb.role, allowWrites: wb.allowWrites, refused, state: status.state };
    });
    console.log("listening");
    await page.waitForFunction(() => window.__seen.includes(9));
    first.seen = await page.evaluate(() => window.__seen);
    first.formGone = (await page.$("#wb-share-login")) === null;
    console.log(JSON.stringify(first));
  } finally {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  clearTimeout(deadline);
})().catch((e) => {
  console.error("share_check: " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
