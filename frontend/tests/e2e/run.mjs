// End-to-end suite of the page, in headless Chromium through the browser shell.
//
//   node frontend/tests/e2e/run.mjs --binary <path to wirebench> [--out <screenshot dir>]
//   node frontend/tests/e2e/run.mjs --mock      (the page against the built-in stand-in)
//   --keep-going: run every step and list every failure
//   --skip <regex>: leave out the steps whose names match
//   --walk <name>: only the walk in <name>.mjs (its export `walk`, given the suite's helpers),
//                  which sets up the programs it needs itself; each runs as a test of its own
//
// With --binary three programs run: a Modbus simulator and a Siemens S7 simulator (TcpServer
// connections of two more wirebench processes, each set up through its own page) and the program
// under test, where the suite works only through the page: create a Modbus client connection,
// connect, watch values change, write a value and find it in the simulator, take and compare
// snapshots, record and replay, query the value log, open every screen without a console error;
// then the same walk for a Siemens S7 client (its settings form, DB and Merker variables, live
// values, a write that lands in the simulator); and save screenshots. Along the way it walks the
// guards a new user meets: unsaved edits ask before they are left, the address carries the open
// connection and tab (reload and Back), a second connection asks before it stops the running one,
// every screen shows only the connection on it, and bad input is refused where it is typed with
// the field's own message. Then the exact-numbers walk (exact.mjs) and the running-session walk
// (session.mjs: the signal program, a page opened during a session, statistics, stopping, what
// is refused, layouts, new connections' ports), and the MQTT pairing walk (mqtt_pair.mjs: two
// more programs, a broker simulator and a client with default settings, values both ways for a
// minute). Every screenshot is taken at 1440×900 and at 1024×700.

import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const binary = opt("--binary");
const mock = args.includes("--mock");
// Goes on after a failed step (each later step then stands on its own), to see every failure.
const keepGoing = args.includes("--keep-going");
// Leaves out the steps whose names match: the ones that need commands this build does not have.
const skipPattern = opt("--skip") ? new RegExp(opt("--skip")) : null;
const walkName = opt("--walk");
if (walkName !== undefined && !/^[a-z_]+$/.test(walkName)) {
  console.error(`--walk takes the name of a walk in this folder, not '${walkName}'`);
  process.exit(2);
}
const outDir = path.resolve(opt("--out") ?? path.join(here, "..", "..", "test-results", "e2e"));
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
if (!binary && !mock) {
  console.error("usage: run.mjs --binary <path to wirebench> | --mock [--out dir]");
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });

const cleanups = [];
/** The browser the suite drives; set once it is launched. */
let browserContext = null;
const openPages = [];
const results = [];
let failed = false;

function log(...a) {
  console.log("[e2e]", ...a);
}

async function step(name, fn) {
  if (skipPattern?.test(name)) {
    log(`skip ${name}`);
    return;
  }
  const t0 = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failed = true;
    results.push({ name, ok: false, error: String(e?.message ?? e) });
    log(`FAIL ${name}: ${e?.message ?? e}`);
    const slug = name.replace(/[^a-z0-9]+/gi, "-").slice(0, 40);
    for (const [i, p] of openPages.entries()) await p.screenshot({ path: path.join(outDir, `failure-${slug}-${i}.png`) }).catch(() => {});
    if (!keepGoing) throw e;
  }
}

/** Waits for a condition without fixed sleeps: polls until it holds or the time is up. */
async function until(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
    s.on("error", reject);
  });
}

/** Starts `wirebench --browser` with a data directory of its own; resolves with its URL. */
function startProgram(label) {
  const data = mkdtempSync(path.join(tmpdir(), `wb-e2e-${label}-`));
  const child = spawn(binary, ["--browser"], {
    env: { ...process.env, WIREBENCH_DATA_DIR: data, DISPLAY: "", WAYLAND_DISPLAY: "" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  cleanups.push(() => {
    child.kill("SIGTERM");
    rmSync(data, { recursive: true, force: true });
  });
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`${label}: no URL printed within 30 s; output: ${text}`)), 30000);
    const onData = (d) => {
      text += d.toString();
      const m = text.match(/http:\/\/127\.0\.0\.1:\d+\/\S*token=[^\s"']+/);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[0], child });
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error(`${label} exited with ${code}: ${text}`)));
  });
}

async function startMock() {
  const { execFileSync } = await import("node:child_process");
  execFileSync(process.execPath, [path.join(here, "..", "..", "build.mjs")], { stdio: "inherit" });
  const { startDevServer } = await import("../../dev/server.mjs");
  const { server, url } = await startDevServer({});
  cleanups.push(() => server.close());
  return { url: `${url}?vars=8` };
}

const consoleErrors = [];
function watch(page, label) {
  openPages.push(page);
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(`${label}: ${m.text()}`);
  });
  page.on("pageerror", (e) => consoleErrors.push(`${label}: ${e.message}`));
  page.on("dialog", (d) => {
    dialogs.seen.push(d.message());
    if (d.type() === "beforeunload" || dialogs.answer) void d.accept();
    else void d.dismiss();
  });
}

/** What the page asked in its dialogs, and how the next ones are answered (true: OK). */
const dialogs = { seen: [], answer: true };
/** Runs fn with the page's questions answered "Cancel"; gives the questions asked meanwhile. */
async function dismissing(fn) {
  const from = dialogs.seen.length;
  dialogs.answer = false;
  try {
    await fn();
  } finally {
    dialogs.answer = true;
  }
  return dialogs.seen.slice(from);
}

const invoke = (page, cmd, a = {}) => page.evaluate(([c, x]) => window.__WIREBENCH__.invoke(c, x), [cmd, a]);
const notes = [];

const SIZES = [{ width: 1440, height: 900 }, { width: 1024, height: 700 }];

/**
 * Saves the screen at both sizes. At each size nothing on the main screen may be cut off: the
 * statistics card, the memory selection and the status bar keep their content inside the window.
 * `scrollTo`, a selector, names what the screenshot must show when the screen is taller.
 */
async function shot(page, name, scrollTo) {
  const before = page.viewportSize();
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // What the step shows (an answer under its buttons) is brought into view at each size.
    if (scrollTo) await page.locator(scrollTo).first().scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(outDir, `${name}-${size.width}x${size.height}.png`) });
    const cut = await page.evaluate(() => {
      const out = [];
      const vw = document.documentElement.clientWidth;
      for (const sel of [".stats-card", ".memory .side .card", ".statusbar .sb-ind", ".statusbar #sb-state"]) {
        for (const el of document.querySelectorAll(sel)) {
          const r = el.getBoundingClientRect();
          if (r.width && r.right > vw + 1) out.push(`${sel} ends at ${Math.round(r.right)} px of ${vw}`);
        }
      }
      return out;
    });
    if (cut.length) throw new Error(`${name} at ${size.width}x${size.height}: ${cut.join("; ")}`);
  }
  if (before) await page.setViewportSize(before);
}

async function openTab(page, id) {
  await page.click(`#tab-${id}`);
  await page.waitForSelector(`#tab-${id}[aria-selected="true"]`);
}

/**
 * Sets up a TcpServer connection in a simulator program through its page and connects it; the
 * page keeps the simulator's latest published values in window.__simValues. Returns the stored
 * connection.
 */
async function serveSimulator(simPage, { name, ioName, port, variables, settings = {} }) {
  const c = await invoke(simPage, "create_connection", { input: { name, ioName, commType: "TcpServer" } });
  c.connection = { ...c.connection, hostname: "127.0.0.1", port };
  c.settings = { ...c.settings, ...settings };
  c.pollPeriodMs = 100;
  c.variables = variables.map((v) => ({ write: true, comment: "", customData: {}, ...v }));
  await invoke(simPage, "save_connection", { conn: c });
  await simPage.reload();
  await simPage.waitForSelector("#new-connection");
  // Keeps the simulator's latest published values, to see a client's write land there.
  await simPage.evaluate(() => {
    window.__simValues = {};
    window.__WIREBENCH__.listen("values", (p) => { for (const u of p) window.__simValues[u.name] = u.value; });
  });
  await simPage.click(`.rail-item[data-id="${c.id}"]`);
  await openTab(simPage, "simulator");
  await simPage.click("#connect");
  await until("the simulator to listen", async () => {
    const s = await invoke(simPage, "connection_status");
    return s.state === "Connected" || s.state === "Idle";
  });
  return c;
}

/**
 * Starts a simulator program of its own, opens its page and sets up and connects the connection
 * `spec` describes there (serveSimulator). Resolves with the simulator's page.
 */
async function startSimulator(label, pageLabel, spec) {
  const sim = await startProgram(label);
  const simPage = await browserContext.newPage();
  watch(simPage, pageLabel);
  await simPage.goto(sim.url);
  await simPage.waitForSelector("#new-connection");
  await serveSimulator(simPage, spec);
  return simPage;
}

/** Whether the simulator has published `value` for its variable `name`. */
const simulatorHolds = (simPage, name, value) => simPage.evaluate(([n, v]) => window.__simValues[n] === v, [name, value]);

/** Creates a client connection through the rail's "New connection" form and waits for its page. */
async function createConnection(page, name, ioName, commType) {
  await page.click("#new-connection");
  await page.fill('form[aria-label="New connection"] input[type=text]', name);
  await page.selectOption('form[aria-label="New connection"] select >> nth=0', ioName);
  await page.selectOption('form[aria-label="New connection"] select >> nth=1', commType);
  await page.click('form[aria-label="New connection"] button[type=submit]');
  await page.waitForSelector(`h1.title:text-is("${name}")`);
  await page.waitForSelector(`.rail-item:has-text("${name}")`);
}

/** Creates a Modbus TCP client of the device at 127.0.0.1:`port`, polled every `periodMs`, and saves its settings. */
async function createModbusClient(page, name, port, periodMs = 100) {
  await createConnection(page, name, "Modbus", "TcpClient");
  await openTab(page, "settings");
  await fillFields(page.locator(".settings .transport"), { hostname: "127.0.0.1", port });
  await page.fill("#conn-period", String(periodMs));
  await page.click("#save-connection");
  await page.waitForSelector(".settings .feedback.ok");
}

/** Fills descriptor-drawn fields inside `scope` by their names: dropdowns, checkboxes and inputs. */
async function fillFields(scope, values) {
  for (const [name, value] of Object.entries(values)) {
    const el = scope.locator(`[name="${name}"]`);
    const tag = await el.evaluate((e) => (e.tagName === "SELECT" ? "select" : e.type));
    if (tag === "select") await el.selectOption(String(value));
    else if (tag === "checkbox") await el.setChecked(!!value);
    else await el.fill(String(value));
  }
}

/** Adds one writable variable through the "New variable" form, its address in the driver's columns. */
async function addVariable(page, { name, typeName, bits, params }) {
  await page.click("#add-variable");
  const form = page.locator('form[aria-label="New variable"]');
  await form.locator("input").nth(0).fill(name);
  await form.locator("input").nth(1).fill(typeName);
  // Leaving the type field sets the type's size, as when a user moves on; the size typed next wins.
  await form.locator("input").nth(1).blur();
  await form.locator("input").nth(2).fill(String(bits));
  await form.locator('input[type="checkbox"]').first().check();
  await fillFields(form, params);
  await form.locator("button[type=submit]").click();
  await page.waitForSelector('form[aria-label="New variable"]', { state: "detached" });
}

/** Connects the open connection from the online screen and waits for a good value of `name`. */
async function connectAndSee(page, name) {
  await openTab(page, "online");
  await page.click("#connect");
  await until("the connection to come up", async () => (await page.textContent("#sb-state"))?.startsWith("Connected"));
  await until(`a value for ${name}`, async () => {
    const v = await liveValue(page, name);
    return v && v.value !== "" && v.quality.includes("ok");
  });
}

/** Writes a value in place in the online table and waits for its write-status and read-back. */
async function writeInPlace(page, name, value) {
  const cell = page.locator(`.vt-row:has([role=cell]:text-is("${name}")) [role=cell] >> nth=1`);
  await cell.dblclick();
  await page.fill(".cell-edit", String(value));
  await page.keyboard.press("Enter");
  await until("the write to be confirmed", async () => (await liveValue(page, name))?.write === "written");
  await until(`${name} to read ${value}`, async () => (await liveValue(page, name))?.value === String(value));
}

/** Disconnects the open connection from the online screen. */
async function disconnect(page, connName) {
  await page.click(`.rail-item:has-text("${connName}")`);
  await openTab(page, "online");
  await page.click("#disconnect");
  await until("the connection to go down", async () => (await page.textContent("#sb-state"))?.startsWith("Disconnected"));
}

/** Text of the live table's value cell of a variable. */
async function liveValue(page, name) {
  return page.evaluate((n) => {
    for (const row of document.querySelectorAll(".vt-row")) {
      const cells = row.querySelectorAll("[role=cell]");
      if (cells[0]?.textContent === n) return { value: cells[1].textContent, quality: cells[3].textContent, write: cells[5].textContent };
    }
    return null;
  }, name);
}

async function main() {
  const userData = mkdtempSync(path.join(tmpdir(), "wb-e2e-chromium-"));
  cleanups.push(() => rmSync(userData, { recursive: true, force: true }));
  const ctx = browserContext = await chromium.launchPersistentContext(userData, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1440, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run"],
  });
  cleanups.unshift(() => ctx.close());

  if (walkName) {
    const { walk } = await import(`./${walkName}.mjs`);
    await walk({ ctx, binary, mock, outDir, step, until, freePort, startProgram, startMock, startSimulator, serveSimulator,
      simulatorHolds, watch, createConnection, createModbusClient, fillFields, addVariable, connectAndSee, writeInPlace, liveValue, disconnect,
      openTab, shot, dismissing, invoke, notes, SIZES });
    await step("every screen was opened without a console error", async () => {
      if (consoleErrors.length) throw new Error(consoleErrors.join("\n"));
    });
    return;
  }

  let sim = null;
  let simPage = null;
  const simVars = ["R0", "R1", "R2", "R3"];
  const simPort = await freePort();
  if (binary) {
    await step("start the simulator program and the program under test", async () => {
      sim = await startProgram("sim");
    });
    simPage = await ctx.newPage();
    watch(simPage, "simulator page");
    await step("simulator: a Modbus TcpServer connection is set up and connected", async () => {
      await simPage.goto(sim.url);
      await simPage.waitForSelector("#new-connection");
      await serveSimulator(simPage, {
        name: "Simulator", ioName: "Modbus", port: simPort,
        variables: simVars.map((n, i) => ({ name: n, typeName: "Int16 BigEndian", sizeInBits: 16, parameters: { ModbusArea: "HoldingRegister", ModbusAddress: String(i) } })),
      });
    });
  }

  const target = binary ? await startProgram("main") : await startMock();
  const page = await ctx.newPage();
  watch(page, "page");

  await step("the page loads with its title and the connection rail", async () => {
    await page.goto(target.url);
    // The latest value of every variable as the page receives them, whichever screen is open.
    await page.evaluate(() => {
      window.__seen = {};
      window.__WIREBENCH__.listen("values", (p) => { for (const u of p) window.__seen[u.name] = u.value; });
    });
    if ((await page.title()) !== "WireBench") throw new Error(`title is ${await page.title()}`);
    await page.waitForSelector("#new-connection");
    await shot(page, "01-start");
  });

  await step("a command's error is shown beside its action in the program's words", async () => {
    const chooser = page.waitForEvent("filechooser");
    await page.click('button:text-is("Import…")');
    await (await chooser).setFiles({ name: "broken.wirebench.json", mimeType: "application/json", buffer: Buffer.from("this is not a connection") });
    await page.waitForSelector('.rail .feedback.error:has-text("File is not a valid WireBench connection or package")');
  });

  const connName = "Plant line 1";
  await step("a blank name is refused in the new-connection form, and Escape closes the form", async () => {
    await page.click("#new-connection");
    await page.fill('form[aria-label="New connection"] input[type=text]', "   ");
    await page.click('form[aria-label="New connection"] button[type=submit]');
    await page.waitForSelector('form[aria-label="New connection"] .feedback.error:text-is("⚠ Name: give the connection a name")');
    await page.keyboard.press("Escape");
    await page.waitForSelector('form[aria-label="New connection"]', { state: "detached" });
  });

  await step("create a Modbus client connection through the form", async () => {
    await createConnection(page, connName, "Modbus", "TcpClient");
  });

  await step("edit the transport and protocol settings and save", async () => {
    await openTab(page, "settings");
    await page.fill('.transport input[name="hostname"]', "127.0.0.1");
    await page.fill('.transport input[name="port"]', String(simPort));
    await page.fill("#conn-period", "100");
    await page.click("#save-connection");
    await page.waitForSelector(".settings .feedback.ok");
    await shot(page, "02-settings");
  });

  await step("a bad setting is refused next to its action in the system's words", async () => {
    await page.fill('.transport input[name="port"]', "70000");
    await page.click("#save-connection");
    await page.waitForSelector('.settings .feedback.error:has-text("outside 0..65535")');
    await page.fill('.transport input[name="port"]', String(simPort));
    await page.click("#save-connection");
    await page.waitForSelector(".settings .feedback.ok");
  });

  await step("letters in a number field and a blank name are refused with the field's message, nothing saved", async () => {
    const id = await page.getAttribute(`.rail-item:has-text("${connName}")`, "data-id");
    const port = page.locator('.transport input[name="port"]');
    await port.fill("");
    await port.pressSequentially("e");
    await page.fill("#conn-period", "");
    await page.fill("#conn-name", "   ");
    await page.click("#save-connection");
    await page.waitForSelector('.settings .feedback.error:has-text("Port: what was typed is not a number")');
    const text = await page.textContent(".settings .feedback.error");
    for (const want of ["Poll period (ms): give a whole number", "Name: a name cannot be blank"]) {
      if (!text.includes(want)) throw new Error(`the refusal does not say "${want}": ${text}`);
    }
    const stored = await invoke(page, "get_connection", { id });
    if (stored.connection.port !== simPort || stored.name !== connName) throw new Error(`a refused form was saved: ${JSON.stringify(stored.connection)}`);
    await shot(page, "02b-settings-refused");
  });

  await step("unsaved settings: another tab asks first, Cancel keeps the typing, OK drops it", async () => {
    const asked = await dismissing(() => page.click("#tab-variables"));
    if (!asked.some((q) => q.includes("have unsaved changes"))) throw new Error(`no question was asked: ${JSON.stringify(asked)}`);
    await page.waitForSelector('#tab-settings[aria-selected="true"]');
    if ((await page.inputValue("#conn-name")) !== "   ") throw new Error("the typing was lost");
    await page.click("#tab-variables");
    await page.waitForSelector('#tab-variables[aria-selected="true"]');
    await openTab(page, "settings");
    if ((await page.inputValue("#conn-name")) !== connName) throw new Error("the dropped typing came back");
  });

  await step("add variables with the driver's address columns and save", async () => {
    await openTab(page, "variables");
    for (const [i, n] of simVars.slice(0, 2).entries()) {
      await addVariable(page, { name: n, typeName: "Int16 BigEndian", bits: 16, params: { ModbusArea: "HoldingRegister", ModbusAddress: i } });
    }
    // A variable without the area and address Modbus needs is refused in its form.
    await page.click("#add-variable");
    const form = page.locator('form[aria-label="New variable"]');
    await form.locator("input").nth(0).fill("Orphan");
    await form.locator("button[type=submit]").click();
    await page.waitForSelector('form[aria-label="New variable"] .feedback.error:text-is("⚠ Orphan: Area is missing; Address is missing")');
    await shot(page, "03a-variable-refused");
    // Unsaved rows and the open form: a reload asks first; Escape closes the form.
    await page.keyboard.press("Escape");
    await page.waitForSelector('form[aria-label="New variable"]', { state: "detached" });
    const asked = await dismissing(() => page.click(`#tab-online`));
    if (!asked.some((q) => q.includes("The variables of"))) throw new Error(`leaving unsaved variables asked nothing: ${JSON.stringify(asked)}`);
    await page.waitForSelector('#tab-variables[aria-selected="true"]');
    const unload = await page.evaluate(() => {
      const e = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    });
    if (!unload) throw new Error("a reload with unsaved variables would not ask");
    await page.click("#save-variables");
    await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
    await page.waitForSelector('.vt-row:has-text("ModbusAddress"), .vt-head:has-text("Address")');
    await shot(page, "03-variables");
  });

  await step("an imported variable whose address the driver cannot use is refused, naming it", async () => {
    const chooser = page.waitForEvent("filechooser");
    await page.click('button:text-is("Import JSON…")');
    const bad = [{ name: "Typo", typeName: "Int16 BigEndian", sizeInBits: 16, write: true, parameters: { ModbusArea: "Holding", ModbusAddress: "x" } }];
    await (await chooser).setFiles({ name: "vars.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(bad)) });
    await page.waitForSelector('.toolbar .feedback.error:has-text("Typo: Area: Holding is not one of")');
    if (await page.$('.vt-row:has([role=cell]:text-is("Typo"))')) throw new Error("the refused variable was added");
  });

  await step("Browse… of a loader in the browser says why it cannot, instead of doing nothing", async () => {
    const loaders = await invoke(page, "list_loaders", { ioSystem: "Modbus" });
    if (!loaders.length) return notes.push("no loader reads Modbus variable lists; Browse… not walked");
    await page.click('button:text-is("Loaders…")');
    await page.click('.loader button:text-is("Browse…")');
    await page.waitForSelector('.loader .feedback.error:has-text("A browser cannot tell WireBench where a file lies")');
    await page.keyboard.press("Escape");
    await page.waitForSelector(".loader", { state: "detached" });
  });

  await step("connect and see live values arrive", async () => {
    await connectAndSee(page, "R0");
  });

  /**
   * Changes a register on the device side: through the simulator's own write when it takes one,
   * else through the program under test (a write read back by the next poll).
   */
  let simWrites = !!binary;
  const changeOnDevice = async (name, value) => {
    if (simWrites) {
      await invoke(simPage, "write", { request: { name, value } });
      try {
        await until(`${name} to read ${value}`, async () => (await readBack(name)) === String(value), 5000);
        return;
      } catch {
        simWrites = false;
        notes.push("the simulator did not apply writes of its own; device values were changed through the client");
      }
    }
    await invoke(page, "write", { request: { name, value } });
    await until(`${name} to read ${value}`, async () => (await readBack(name)) === String(value));
  };
  const readBack = (name) => page.evaluate((n) => (n in window.__seen ? String(window.__seen[n]) : null), name);

  if (binary) {
    await step("values change when the device's register changes", async () => {
      await changeOnDevice("R0", 1234);
      await until("R0 to read 1234", async () => (await liveValue(page, "R0"))?.value === "1234");
    });
  } else {
    await step("values change", async () => {
      const a = (await liveValue(page, "R0"))?.value;
      await until("R0 to change", async () => (await liveValue(page, "R0"))?.value !== a);
    });
  }

  await step("write a value in place and see write-status on its row", async () => {
    await writeInPlace(page, "R1", 77);
    await shot(page, "04-online");
  });

  await step("a value the type cannot hold is refused on its row, saying what the type takes", async () => {
    const cell = page.locator('.vt-row:has([role=cell]:text-is("R0")) [role=cell] >> nth=1');
    await cell.dblclick();
    await page.fill(".cell-edit", "70000");
    await page.keyboard.press("Enter");
    await until("the refusal on the row", async () => (await liveValue(page, "R0"))?.write.includes("takes whole numbers from -32768 to 32767, not 70000"));
    await page.waitForSelector('#sb-write.bad:has-text("not 70000")');
  });

  await step("Ctrl+C on selected rows copies their name and value", async () => {
    await page.click('.vt-row:has([role=cell]:text-is("R0"))');
    await page.click('.vt-row:has([role=cell]:text-is("R1"))', { modifiers: ["Control"] });
    await page.evaluate(() => {
      window.__copied = null;
      document.body.addEventListener("copy", (e) => { window.__copied = e.clipboardData.getData("text/plain"); });
    });
    await page.focus(".online .vt-viewport");
    await page.keyboard.press("Control+c");
    const copied = await until("the copy", () => page.evaluate(() => window.__copied));
    if (!/^R0\t-?\d+\nR1\t77$/.test(copied)) throw new Error(`copied ${JSON.stringify(copied)}`);
  });

  await step("the address carries the connection and tab: a reload and Back return there", async () => {
    if (!/#\/c\/[^/]+\/online$/.test(page.url())) throw new Error(`the address is ${page.url()}`);
    if (!binary) {
      // The stand-in forgets everything on a reload: only Back is walked against it.
      await openTab(page, "variables");
      await page.goBack();
      await page.waitForSelector('#tab-online[aria-selected="true"]');
      return;
    }
    await page.reload();
    await page.waitForSelector('#tab-online[aria-selected="true"]');
    await page.waitForSelector(`h1.title:text-is("${connName}")`);
    await page.evaluate(() => {
      window.__seen = {};
      window.__WIREBENCH__.listen("values", (p) => { for (const u of p) window.__seen[u.name] = u.value; });
    });
    // Every variable with its type, writability and its last value, as before the reload.
    await until("R1 to show 77 after the reload", async () => (await liveValue(page, "R1"))?.value === "77");
    const rows = await page.evaluate(() => [...document.querySelectorAll(".online .vt-row")].map((r) => [...r.querySelectorAll("[role=cell]")].map((c) => c.textContent)));
    for (const n of ["R0", "R1"]) {
      const row = rows.find((r) => r[0] === n);
      if (!row || row[2] !== "Int16 BigEndian" || row[1] === "" || row[5] === "read-only") throw new Error(`${n} after the reload: ${JSON.stringify(row)}`);
    }
    await openTab(page, "variables");
    await page.goBack();
    await page.waitForSelector('#tab-online[aria-selected="true"]');
  });

  await step("a second connection asks before it stops the running one, and shows none of its data", async () => {
    await createConnection(page, "Spare", "Modbus", "TcpClient");
    const spareId = await page.getAttribute('.rail-item:has-text("Spare")', "data-id");
    await openTab(page, "online");
    const asked = await dismissing(() => page.click("#connect"));
    if (!asked.includes(`“${connName}” is running and will stop when “Spare” connects. Connect “Spare”?`)) throw new Error(`asked ${JSON.stringify(asked)}`);
    const st = await invoke(page, "connection_status");
    if (st.connectionId === spareId) throw new Error("Spare connected although the user said no");
    await page.waitForSelector('.stats-card:has-text("none: another connection is running")');
    if ((await page.textContent("#sb-write")) !== "") throw new Error(`the status bar shows another connection's write: ${await page.textContent("#sb-write")}`);
    await openTab(page, "memory");
    await page.waitForSelector('.memory .feedback:has-text("Spare is not running")');
    if ((await page.$$(".memory .vt-row")).length) throw new Error("Spare's memory screen shows the running connection's bytes");
    // A client connection's Simulator tab says whom the tab belongs to.
    await openTab(page, "simulator");
    await page.waitForSelector('#sim-not-served:has-text("This tab belongs to simulators")');
    await shot(page, "04b-other-connection");
    await page.click(`.rail-item:has-text("${connName}")`);
    await page.waitForSelector(`h1.title:text-is("${connName}")`);
    await openTab(page, "online");
  });

  await step("the connection list is the same in every open tab", async () => {
    // Each page of the stand-in has its own connections: only the program shares them.
    if (!binary) return notes.push("the connection list across tabs needs the program; not walked against the stand-in");
    const other = await ctx.newPage();
    watch(other, "second tab");
    await other.goto(page.url());
    await other.waitForSelector(`.rail-item:has-text("${connName}")`);
    await page.bringToFront();
    const created = await invoke(page, "create_connection", { input: { name: "Made elsewhere", ioName: "Modbus", commType: "TcpClient" } });
    await other.bringToFront();
    await other.evaluate(() => window.dispatchEvent(new Event("focus")));
    await other.waitForSelector(`.rail-item[data-id="${created.id}"]`);
    await other.close();
    openPages.splice(openPages.indexOf(other), 1);
    await page.bringToFront();
    await invoke(page, "delete_connection", { id: created.id });
  });

  if (binary) {
    await step("the written value landed in the simulator", async () => {
      await until("the simulator to hold 77 in R1", async () => {
        const areas = await invoke(simPage, "connection_memory");
        for (const a of areas) for (const b of a.blocks) if (b.offset <= 1 && b.offset + b.bytes.length / 2 > 1) {
          const i = (1 - b.offset) * 2;
          if (((b.bytes[i] << 8) | b.bytes[i + 1]) === 77) return true;
        }
        const log = await invoke(simPage, "server_request_log", { limit: 50 });
        if (log.rows.some((r) => r.data.some(([, v]) => v === "77"))) return true;
        return await simulatorHolds(simPage, "R1", 77);
      });
    });
  }

  await step("the keyboard reaches the edit: arrows, Enter edits, Escape cancels", async () => {
    await page.focus(".online .vt-viewport");
    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForSelector('.cell-edit[aria-label="New value for R1"]');
    await page.keyboard.type("999");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".cell-edit", { state: "detached" });
    if ((await liveValue(page, "R1"))?.value !== "77") throw new Error("Escape wrote the value");
  });

  await step("write many: one value to several selected rows", async () => {
    await page.click('.vt-row:has([role=cell]:text-is("R0"))');
    await page.click('.vt-row:has([role=cell]:text-is("R1"))', { modifiers: ["Control"] });
    await page.fill("#write-many-value", "5");
    await page.click("#write-many");
    await until("both rows to read 5", async () => (await liveValue(page, "R0"))?.value === "5" && (await liveValue(page, "R1"))?.value === "5");
  });

  await step("trend plots the chosen variables", async () => {
    await openTab(page, "trend");
    await page.waitForSelector(".chart canvas");
    if (binary) await changeOnDevice("R0", 300);
    await until("the plot to draw its lines", () => page.evaluate(() => {
      const c = document.querySelector(".chart canvas");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let coloured = 0;
      // Pixels in the colours of the first two series (blue and red lines).
      for (let i = 0; i < d.length; i += 4) {
        const [r, g, b, a] = [d[i], d[i + 1], d[i + 2], d[i + 3]];
        if (a > 0 && ((b > 150 && r < 80) || (r > 180 && g < 80 && b < 80))) coloured++;
      }
      return coloured > 50;
    }));
    await shot(page, "05-trend");
  });

  await step("memory: hex view, search and decode", async () => {
    await openTab(page, "memory");
    await until("memory lines", async () => (await page.$$(".memory .vt-row")).length > 0);
    await page.fill("#mem-search", "5");
    await page.click("#mem-search-btn");
    await page.waitForSelector('.memory .feedback.ok:has-text("hit")');
    await shot(page, "06-memory");
    if (binary) {
      // A word that is no value of any type finds nothing.
      await page.fill("#mem-search", "nothing-like-this");
      await page.click("#mem-search-btn");
      await page.waitForSelector('.memory .feedback.ok:text-is("✓ 0 hit(s)")');
    }
  });

  const takeSnapshot = async (name) => {
    await page.fill("#snap-name", name);
    await page.click("#snap-take");
    await page.waitForSelector(`tr:has-text("${name}")`);
  };
  await step("take two snapshots and compare them", async () => {
    await openTab(page, "snapshots");
    await takeSnapshot("before");
    await openTab(page, "online");
    if (binary) await changeOnDevice("R0", 4321);
    else await invoke(page, "write", { request: { name: "R0", value: 4321 } });
    await until("R0 to change", async () => (await liveValue(page, "R0"))?.value === "4321");
    await openTab(page, "snapshots");
    await takeSnapshot("after");
    for (const n of ["before", "after"]) await page.check(`tr:has-text("${n}") input[type=checkbox]`);
    await page.click("#snap-compare");
    await page.waitForSelector('#snap-diff tr:has-text("R0")');
    // The value columns are named after the snapshots compared.
    const heads = await page.$$eval("#snap-diff th", (ths) => ths.map((t) => t.textContent));
    if (!heads[2]?.startsWith("before (") || !heads[3]?.startsWith("after (")) throw new Error(`columns ${JSON.stringify(heads)}`);
    await shot(page, "07-snapshots");
  });

  await step("record value changes and replay them", async () => {
    await openTab(page, "replay");
    await page.fill("#rec-name", "run 1");
    await page.click("#rec-start");
    await page.waitForSelector("#replay-state.mode-recording");
    for (const v of [10, 20, 30]) {
      if (binary) await changeOnDevice("R0", v);
      else await invoke(page, "write", { request: { name: "R0", value: v } });
    }
    if (binary) await until("items to be recorded", async () => (await invoke(page, "replay_state")).totalItems > 0);
    await page.click("#rec-stop");
    await page.waitForSelector('#replay-list tr:has-text("run 1")');
    if (binary) {
      // Looping, so that the Online screen can be seen while the replay runs.
      await page.check("#replay-cycle");
      await page.click('#replay-list tr:has-text("run 1") button:text-is("Play")');
      await until("the player to run or finish", async () => {
        const cls = await page.getAttribute("#replay-state", "class");
        return cls.includes("mode-playing") || cls.includes("mode-stopped");
      });
      if ((await page.getAttribute("#replay-state", "class")).includes("mode-playing")) {
        await openTab(page, "online");
        await page.waitForSelector('#online-replay:has-text("A replay is running")');
        await shot(page, "08b-online-during-replay");
        await openTab(page, "replay");
        await page.click("#replay-stop");
        await page.waitForSelector("#replay-state.mode-stopped");
        await page.uncheck("#replay-cycle");
      }
    }
    await shot(page, "08-replay");
  });

  await step("query the value log", async () => {
    await openTab(page, "log");
    await page.click("#log-query");
    await until("log entries", async () => (await page.$$(".view .vt-row")).length > 0);
    await shot(page, "09-log");
  });

  await step("the log refuses a From after To and an empty path, saying so", async () => {
    await page.fill('.view details .field:has(label:text-is("From")) input', "2026-05-02T10:00");
    await page.fill('.view details .field:has(label:text-is("To")) input', "2026-05-01T10:00");
    await page.click("#log-query");
    await page.waitForSelector('.view .feedback.error:has-text("is after To")');
    await page.fill('.view details .field:has(label:text-is("From")) input', "");
    await page.fill('.view details .field:has(label:text-is("To")) input', "");
    await page.click('button:text-is("Load path")');
    await page.waitForSelector('.view .feedback.error:has-text("Give the path of a log file to load")');
  });

  if (binary) {
    await step("the simulator screen shows its client and requests", async () => {
      await openTab(simPage, "simulator");
      await until("one client", async () => (await simPage.textContent("#sim-clients")) === "1");
      await shot(simPage, "10-simulator");
    });
  } else {
    await step("the simulator screen opens", async () => {
      await openTab(page, "simulator");
      await shot(page, "10-simulator");
    });
  }

  await step("application settings open with MCP, LAN share, trust pins and capture", async () => {
    await page.click(".app-settings-btn");
    await page.waitForSelector("#mcp-status:not(:empty)");
    // The statuses are the program's answers, not errors.
    await until("the MCP and LAN-share statuses", async () => {
      const mcp = await page.textContent("#mcp-status");
      const share = await page.textContent("#share-status");
      return /^[●○]/.test(mcp ?? "") && /^[●○]/.test(share ?? "");
    });
    if ((await page.getAttribute("#share-key", "type")) !== "password") throw new Error("the share key is not a password field");
    // An empty MCP port is refused rather than starting the endpoint on a port nobody knows.
    await page.fill("#mcp-port", "");
    await page.click("#mcp-apply");
    await page.waitForSelector('section[aria-label="MCP"] .feedback.error:text-is("⚠ Port: give a whole number from 1 to 65535")');
    // Capture with no output file says to choose one (where a capture backend exists).
    if (await page.$('section[aria-label="Packet capture"] button:text-is("Start")')) {
      await page.fill("#cap-path", "");
      await page.click('section[aria-label="Packet capture"] button:text-is("Start")');
      await page.waitForSelector('section[aria-label="Packet capture"] .feedback.error:has-text("choose a file to capture into")');
    } else notes.push("no packet-capture backend: the empty output file was not walked");
    await shot(page, "11-app-settings");
    // Escape closes nothing here, Back returns to the connection.
    await page.goBack();
    await page.waitForSelector(`h1.title:text-is("${connName}")`);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    if (stored !== "{}{}") throw new Error(`the page wrote to browser storage: ${stored}`);
  });

  await step("disconnect", async () => {
    await disconnect(page, connName);
  });

  await step("Export never writes a password in clear and says what it left out", async () => {
    const id = await page.getAttribute(`.rail-item:has-text("${connName}")`, "data-id");
    const stored = await invoke(page, "get_connection", { id });
    await invoke(page, "save_connection", { conn: { ...stored, connection: { ...stored.connection, password: "s3cret-pw" } } });
    const kept = (await invoke(page, "get_connection", { id })).connection.password === "s3cret-pw";
    await openTab(page, "variables");
    await openTab(page, "settings");
    const download = page.waitForEvent("download");
    await page.click('button:text-is("Export…")');
    const file = await (await download).path();
    const { readFileSync } = await import("node:fs");
    const text = readFileSync(file, "utf8");
    if (text.includes("s3cret-pw")) throw new Error("the exported file holds the password in clear");
    if (!JSON.parse(text).variables?.length) throw new Error("the export lost the variables");
    if (kept) await page.waitForSelector('.settings ~ .actions .feedback.ok:has-text("left out (not exported): connection.password")');
    else notes.push("the program did not keep a password member on a TCP client; the left-out note was not walked");
    await invoke(page, "save_connection", { conn: stored });
  });

  if (binary) await walkSiemens(ctx, page);
  if (binary) await (await import("./exact.mjs")).walkExactNumbers({ page, step, until, freePort, startSimulator, createModbusClient, addVariable, connectAndSee, writeInPlace, liveValue, disconnect, openTab });
  if (binary) await (await import("./session.mjs")).walkSession({ ctx, step, until, freePort, startProgram, startSimulator, watch, createConnection, fillFields, addVariable, liveValue, openTab, shot, dismissing, invoke, notes });
  if (binary) await (await import("./mqtt_pair.mjs")).walkMqttPair({ ctx, step, until, freePort, startProgram, watch, createConnection, fillFields, addVariable, liveValue, openTab, shot, writeInPlace, notes });

  await step("every screen was opened without a console error", async () => {
    if (consoleErrors.length) throw new Error(consoleErrors.join("\n"));
  });
}

/**
 * The Siemens S7 walk: a simulator program serves DB and Merker words on ISO-on-TCP; the program
 * under test, through its page only, gets an S7 client connection with its settings and
 * variables, shows the simulator's values live and writes one back.
 */
async function walkSiemens(ctx, page) {
  const port = await freePort();
  const simVariables = [
    { name: "DB1_W0", typeName: "Int16 BigEndian", sizeInBits: 16, parameters: { SiemensDataType: "DataBlock", SiemensDb: "1", SiemensAddress: "0" } },
    { name: "DB1_W2", typeName: "Int16 BigEndian", sizeInBits: 16, parameters: { SiemensDataType: "DataBlock", SiemensDb: "1", SiemensAddress: "2" } },
    { name: "MW10", typeName: "Int16 BigEndian", sizeInBits: 16, parameters: { SiemensDataType: "Memory", SiemensAddress: "10" } },
    // The whole Merker byte 0, to see which bit a client's bit write set.
    { name: "MB0", typeName: "UInt8", sizeInBits: 8, parameters: { SiemensDataType: "Memory", SiemensAddress: "0" } },
  ];
  let simPage = null;
  await step("S7 simulator: a Siemens S7 TcpServer connection with DB and Merker words is set up and connected", async () => {
    const sim = await startProgram("s7sim");
    simPage = await ctx.newPage();
    watch(simPage, "S7 simulator page");
    await simPage.goto(sim.url);
    await simPage.waitForSelector("#new-connection");
    await serveSimulator(simPage, { name: "S7 simulator", ioName: "Siemens S7", port, variables: simVariables, settings: { cpuType: "S71500" } });
    await invoke(simPage, "write", { request: { name: "DB1_W0", value: 1111 } });
    await invoke(simPage, "write", { request: { name: "MW10", value: 2222 } });
    await until("the simulator to hold its start values", async () => (await simulatorHolds(simPage, "DB1_W0", 1111)) && (await simulatorHolds(simPage, "MW10", 2222)));
    // The page under test goes back in front: a background tab's timers are throttled.
    await page.bringToFront();
  });

  const connName = "Press S7";
  await step("create a Siemens S7 client connection through the form", async () => {
    await createConnection(page, connName, "Siemens S7", "TcpClient");
  });

  await step("S7: the settings form shows the driver's fields; edit them and save", async () => {
    await openTab(page, "settings");
    await page.waitForSelector('.protocol legend:text-is("Siemens S7 settings")');
    const proto = page.locator(".settings .protocol");
    for (const n of ["cpuType", "rack", "slot", "sourceTsap", "destTsap"]) {
      if ((await proto.locator(`[name="${n}"]`).count()) !== 1) throw new Error(`the S7 settings have no ${n} field`);
    }
    await fillFields(page.locator(".settings .transport"), { hostname: "127.0.0.1", port });
    await fillFields(proto, { cpuType: "S71500", rack: 0, slot: 1 });
    await page.fill("#conn-period", "100");
    await page.click("#save-connection");
    await page.waitForSelector(".settings .feedback.ok");
    const stored = await invoke(page, "get_connection", { id: await page.getAttribute(`.rail-item:has-text("${connName}")`, "data-id") });
    if (stored.settings.cpuType !== "S71500" || stored.settings.slot !== 1 || stored.connection.port !== port) {
      throw new Error(`the S7 settings were not stored as entered: ${JSON.stringify({ settings: stored.settings, connection: stored.connection })}`);
    }
    await shot(page, "s7-settings");
  });

  await step("S7: a bad setting is refused next to its action", async () => {
    const slot = page.locator('.settings .protocol [name="slot"]');
    await slot.fill("32");
    await page.click("#save-connection");
    await page.waitForSelector('.settings .feedback.error:has-text("Slot: 32 is outside 0..31")');
    await slot.fill("1");
    await page.click("#save-connection");
    await page.waitForSelector(".settings .feedback.ok");
  });

  await step("S7: add a DB word, a Merker word and a Merker bit with the driver's address columns and save", async () => {
    await openTab(page, "variables");
    await addVariable(page, { name: "DB1_W0", typeName: "Int16 BigEndian", bits: 16, params: { SiemensDataType: "DataBlock", SiemensDb: 1, SiemensAddress: 0 } });
    await addVariable(page, { name: "MW10", typeName: "Int16 BigEndian", bits: 16, params: { SiemensDataType: "Memory", SiemensAddress: 10 } });
    await addVariable(page, { name: "M0_1", typeName: "Bool", bits: 1, params: { SiemensDataType: "Memory", SiemensAddress: 0, SiemensBit: 1 } });
    await page.click("#save-variables");
    await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
    await page.waitForSelector('.vt-row:has-text("DataBlock")');
    await page.waitForSelector('.vt-row:has-text("Memory")');
    const stored = await invoke(page, "get_connection", { id: await page.getAttribute(`.rail-item:has-text("${connName}")`, "data-id") });
    const got = stored.variables.map((v) => `${v.name} ${v.typeName}/${v.sizeInBits} ${JSON.stringify(v.parameters)}`);
    const want = [
      'DB1_W0 Int16 BigEndian/16 {"SiemensAddress":"0","SiemensDataType":"DataBlock","SiemensDb":"1"}',
      'MW10 Int16 BigEndian/16 {"SiemensAddress":"10","SiemensDataType":"Memory"}',
      'M0_1 Bool/1 {"SiemensAddress":"0","SiemensBit":"1","SiemensDataType":"Memory"}',
    ];
    if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`stored variables differ from the form's: ${got.join("; ")}`);
    await shot(page, "s7-variables");
  });

  await step("S7: connect and see the values the simulator holds, then follow a change", async () => {
    await connectAndSee(page, "DB1_W0");
    await until("DB1_W0 and MW10 to read the simulator's values", async () =>
      (await liveValue(page, "DB1_W0"))?.value === "1111" && (await liveValue(page, "MW10"))?.value === "2222");
    await invoke(simPage, "write", { request: { name: "DB1_W0", value: -1234 } });
    await until("DB1_W0 to read -1234", async () => (await liveValue(page, "DB1_W0"))?.value === "-1234");
  });

  await step("S7: write a Merker word in place and the simulator holds it", async () => {
    await writeInPlace(page, "MW10", 4242);
    await until("the simulator to hold 4242 in MW10", () => simulatorHolds(simPage, "MW10", 4242));
    // The neighbouring DB word is untouched by the Merker write.
    if ((await liveValue(page, "DB1_W0"))?.value !== "-1234") throw new Error("the Merker write changed DB1_W0");
  });

  await step("S7: write a Merker bit in place and the simulator's byte has that bit set", async () => {
    await until("a value for M0_1", async () => (await liveValue(page, "M0_1"))?.quality.includes("ok"));
    await writeInPlace(page, "M0_1", "true");
    await until("the simulator's MB0 to read 2 (bit 1 set)", () => simulatorHolds(simPage, "MB0", 2));
    await shot(page, "s7-online");
  });

  await step("S7: the simulator screen shows its client", async () => {
    await openTab(simPage, "simulator");
    await until("one client", async () => (await simPage.textContent("#sim-clients")) === "1");
    await shot(simPage, "s7-simulator");
    await page.bringToFront();
  });

  await step("S7: disconnect", async () => {
    await disconnect(page, connName);
  });
}

try {
  await main();
} catch (e) {
  failed = true;
  // A failure outside a step (setting up the browser or a program) is said, not swallowed.
  if (!results.some((r) => !r.ok)) log(`FAIL before or between steps: ${e?.stack ?? e}`);
} finally {
  for (const c of cleanups) {
    try {
      await c();
    } catch {
      /* best effort */
    }
  }
}
for (const n of notes) log(`note: ${n}`);
log(`${results.filter((r) => r.ok).length}/${results.length} steps passed; screenshots in ${outDir}`);
process.exit(failed ? 1 : 0);
