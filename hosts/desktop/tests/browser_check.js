// Drives the browser shell with headless Chromium: `node browser_check.js <url> <mode>`.
// Prints one JSON line with what the page saw and exits 0, or prints the failure and exits 1.
//   fixture: the shell tests' command handler (echo, report) and an event the test emits
//   virtual:  the real program: creates a Virtual connection, connects, writes and sees the values change
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const [url, mode] = process.argv.slice(2);
const deadline = setTimeout(() => {
  console.error("browser_check: no result within 120 s");
  process.exit(1);
}, 120000);

async function pageFixture() {
  const wb = window.__WIREBENCH__;
  await wb.ready;
  const echo = await wb.invoke("echo", { a: [1, "x"] });
  let rejected = null;
  try {
    await wb.invoke("no_such_command", {});
  } catch (e) {
    rejected = e;
  }
  const got = new Promise((resolve) => {
    const stop = wb.listen("values", (payload) => {
      stop();
      resolve(payload);
    });
  });
  await wb.invoke("report", { step: "listening" });
  const values = await got;
  return { kind: wb.kind, echo, rejected, values };
}

async function pageVirtual() {
  const wb = window.__WIREBENCH__;
  await wb.ready;
  const seen = [];
  let wake = null;
  wb.listen("values", (payload) => {
    for (const u of payload) {
      if (u.name === "ramp" && u.ok && (seen.length === 0 || seen[seen.length - 1] !== u.value)) seen.push(u.value);
    }
    if (wake) wake();
  });
  const until = (pred) =>
    new Promise((resolve) => {
      const check = () => {
        if (pred()) {
          wake = null;
          resolve();
        }
      };
      wake = check;
      check();
    });
  const states = [];
  wb.listen("connection-state", (s) => states.push(s.state));
  const connection = {
    name: "browser check",
    ioName: "Virtual",
    commType: "None",
    connection: {},
    pollPeriodMs: 50,
    settings: {},
    variables: [
      { name: "ramp", typeName: "Int32", sizeInBits: 32, write: true, comment: "", parameters: {}, customData: {} },
    ],
  };
  // Stored first (the new record has the defaults), then given its variable and connected.
  const created = await wb.invoke("create_connection", {
    input: { name: connection.name, ioName: connection.ioName, commType: connection.commType },
  });
  const id = created.id;
  await wb.invoke("save_connection", {
    conn: { ...created, pollPeriodMs: connection.pollPeriodMs, variables: connection.variables },
  });
  const status = await wb.invoke("connect_to_connection", { id });
  await until(() => seen.length >= 1);
  for (const v of [11, 12]) {
    await wb.invoke("write", { request: { name: "ramp", value: v } });
    await until(() => seen[seen.length - 1] === v);
  }
  await wb.invoke("disconnect", {});
  return { kind: wb.kind, id, status, values: seen.slice(0, 3), states };
}

(async () => {
  const origin = new URL(url).origin;
  const refused = await fetch(origin + "/");
  if (refused.status !== 403) throw new Error("a request without the token was answered " + refused.status);

  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "wb-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  try {
    const page = await context.newPage();
    page.on("console", (m) => console.error("[page] " + m.text()));
    page.on("pageerror", (e) => console.error("[page error] " + e.message));
    const response = await page.goto(url);
    if (!response || response.status() !== 200) throw new Error("page load answered " + (response && response.status()));
    const result = await page.evaluate(mode === "virtual" ? pageVirtual : pageFixture);
    result.refusedStatus = refused.status;
    console.log(JSON.stringify(result));
  } finally {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  clearTimeout(deadline);
})().catch((e) => {
  console.error("browser_check: " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
