// What the page shows is what the device holds, walked through the pages of running programs:
// a Modbus simulator program and the program under test, and an OPC UA client of the suite's
// OPC UA test server (testenv/node/opcua_server.js).
//
//   node frontend/tests/e2e/run.mjs --binary build/hosts/desktop/wirebench --walk walk_values
//
// - A new variable starts with the type its driver names for its area, on both sides: 1234
//   written from the client's page is 1234 on the simulator and for a plain Modbus master, and
//   the other way round.
// - Memory › Write bytes refuses an offset of "1e400" or -1 and empty bytes in the form, and
//   nothing reaches the device; the program itself refuses an empty write.
// - After Disconnect, and while the session is in Error, the rows say they are not live.
// - Variables saved to a running client or simulator say they apply at the next connect, with a
//   Reconnect that applies them; a running simulator shows its memory.
// - An OPC UA client with node ids the server does not know counts them against read quality;
//   subscribed, its statistics card shows what a subscription measures.
// - A size a connect would refuse and a node id that does not parse are refused at Add.
// Every screenshot is taken at 1440×900 and at 1024×700.

import { spawn, execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..", "..");

/** The OPC UA test server on `port`, unsecured; resolves once it printed that it is ready. */
function startOpcUaServer(port, cleanups) {
  const script = path.join(root, "testenv", "node", "opcua_server.js");
  if (!existsSync(path.join(root, "testenv", "node", "node_modules", "node-opcua"))) {
    throw new Error("testenv/node/node_modules/node-opcua is missing: run scripts/deps");
  }
  const child = spawn(process.execPath, [script, String(port), "None", "None"], { stdio: ["pipe", "pipe", "pipe"] });
  cleanups.push(() => child.kill("SIGTERM"));
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`the OPC UA server did not start: ${text}`)), 120000);
    child.stdout.on("data", (d) => {
      text += d.toString();
      const m = text.match(/^ready (\S+) /m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.stderr.on("data", (d) => { text += d.toString(); });
    child.on("exit", (code) => reject(new Error(`the OPC UA server exited with ${code}: ${text}`)));
  });
}

export async function walk(t) {
  const { ctx, binary, step, until, freePort, startProgram, watch, createConnection, createModbusClient, fillFields, connectAndSee, writeInPlace,
    liveValue, openTab, shot, invoke, notes } = t;
  const cleanups = [];
  /** Adds a variable through the form as a new user does: its area and address, the type left as the form fills it. */
  async function addByArea(page, { name, area, address, write = true }) {
    await page.click("#add-variable");
    const form = page.locator('form[aria-label="New variable"]');
    await form.locator("input").nth(0).fill(name);
    await fillFields(form, { ModbusArea: area, ModbusAddress: address });
    if (write) await form.locator('input[type="checkbox"]').first().check();
    const typed = { type: await page.inputValue("#var-type"), bits: await page.inputValue("#var-bits"), hint: await page.textContent("#var-type-hint") };
    await form.locator("button[type=submit]").click();
    await page.waitForSelector('form[aria-label="New variable"]', { state: "detached" });
    return typed;
  }

  /** The text beside a statistic of the card. */
  const statOf = (page, label) => page.evaluate((l) => {
    for (const dt of document.querySelectorAll(".stats-card dt")) if (dt.textContent === l) return dt.nextElementSibling?.textContent ?? null;
    return null;
  }, label);

  /** How many write requests the simulator has served since `since` (ms), from its request log. */
  const simWritesSince = async (simPage, since) => {
    const log = await invoke(simPage, "server_request_log", { limit: 500 });
    return log.rows.filter((r) => r.timestampMs >= since && r.data.some(([k, v]) => k === "Dir" && v !== "R")).length;
  };

  try {
    await walkModbus();
    await walkOpcUa();
  } finally {
    for (const c of cleanups.reverse()) await c();
  }

  async function walkModbus() {
    const port = await freePort();
    let sim = null;
    let page = null;
    let simConn = null;
    const clientName = "Values client";

    await step("values: a Modbus simulator program whose variables are added through its page keep the types the form fills", async () => {
      const program = await startProgram("values-sim");
      sim = await ctx.newPage();
      watch(sim, "values simulator page");
      await sim.goto(program.url);
      await sim.waitForSelector("#new-connection");
      simConn = await invoke(sim, "create_connection", { input: { name: "Values sim", ioName: "Modbus", commType: "TcpServer" } });
      simConn.connection = { ...simConn.connection, hostname: "127.0.0.1", port };
      simConn.pollPeriodMs = 100;
      await invoke(sim, "save_connection", { conn: simConn });
      await sim.reload();
      await sim.waitForSelector("#new-connection");
      await sim.evaluate(() => {
        window.__simValues = {};
        window.__WIREBENCH__.listen("values", (p) => { for (const u of p) window.__simValues[u.name] = u.value; });
      });
      await sim.bringToFront();
      await sim.click(`.rail-item[data-id="${simConn.id}"]`);
      await openTab(sim, "variables");
      const hr = await addByArea(sim, { name: "hr5", area: "HoldingRegister", address: 5 });
      if (hr.type !== "Int16 LittleEndian" || hr.bits !== "16") throw new Error(`a new holding register starts as ${hr.type}/${hr.bits}`);
      if (!hr.hint?.includes("byte order of the memory image")) throw new Error(`the line under Type says: ${hr.hint}`);
      const coil = await addByArea(sim, { name: "c2", area: "Coil", address: 2 });
      if (coil.type !== "Bool" || coil.bits !== "1") throw new Error(`a new coil starts as ${coil.type}/${coil.bits}`);
      await addByArea(sim, { name: "hr6", area: "HoldingRegister", address: 6 });
      await sim.click("#save-variables");
      await sim.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
      await openTab(sim, "simulator");
      await sim.click("#connect");
      await until("the simulator to listen", async () => (await invoke(sim, "connection_status")).state === "Idle");
    });

    await step("values: a new Modbus client's variables take the driver's type for their area; a size a connect refuses is refused at Add", async () => {
      const target = await startProgram("values-main");
      page = await ctx.newPage();
      watch(page, "values page");
      await page.goto(target.url);
      await page.waitForSelector("#new-connection");
      await createModbusClient(page, clientName, port);
      await openTab(page, "variables");
      await page.click("#add-variable");
      const form = page.locator('form[aria-label="New variable"]');
      await form.locator("input").nth(0).fill("huge");
      await fillFields(form, { ModbusArea: "HoldingRegister", ModbusAddress: 20 });
      await page.fill("#var-bits", "99999999");
      await form.locator("button[type=submit]").click();
      await page.waitForSelector('form[aria-label="New variable"] .feedback.error:text-is("⚠ Size in bits: needs 12500000 bytes, more than the 250 bytes one request can carry")');
      await shot(page, "values-size-refused", 'form[aria-label="New variable"]');
      await form.locator('button:text-is("Cancel")').click();
      for (const v of [{ name: "hr5", area: "HoldingRegister", address: 5 }, { name: "hr6", area: "HoldingRegister", address: 6 },
        { name: "c2", area: "Coil", address: 2 }]) await addByArea(page, v);
      await page.click("#save-variables");
      await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
      const stored = await invoke(page, "get_connection", { id: (await invoke(page, "list_connections")).find((c) => c.name === clientName).id });
      const got = stored.variables.map((v) => `${v.name} ${v.typeName}/${v.sizeInBits}`).join(", ");
      if (got !== "hr5 Int16 LittleEndian/16, hr6 Int16 LittleEndian/16, c2 Bool/1") throw new Error(`stored: ${got}`);
    });

    await step("values: 1234 written from the client's new variable is 1234 on the simulator and for a plain master, and back", async () => {
      await connectAndSee(page, "hr5");
      await writeInPlace(page, "hr5", 1234);
      await until("the simulator to hold 1234", () => sim.evaluate(() => window.__simValues.hr5 === 1234));
      const master = path.join(path.dirname(binary), "..", "..", "io", "io-modbus", "tests", "peers", "wb_libmodbus_client");
      if (existsSync(master)) {
        const out = execFileSync(master, ["tcp", "127.0.0.1", String(port), "slave:0", "r3:5:1", "w6:6:10e1"]).toString().trim().split("\n");
        if (out.join("|") !== "ok|ok 04d2|ok") throw new Error(`the libmodbus master: ${out.join(" | ")}`);
        await until("the client to read 4321 written by the master", async () => (await liveValue(page, "hr6"))?.value === "4321");
      } else if (process.env.CI === "true") {
        throw new Error(`no libmodbus master at ${master} (scripts/deps installs libmodbus)`);
      } else {
        notes.push(`values: no libmodbus master at ${master}; the master's side is left to the io-modbus tests`);
      }
      // Written on the simulator's own Online table, read by the client.
      await sim.bringToFront();
      await sim.click(`.rail-item[data-id="${simConn.id}"]`);
      await openTab(sim, "online");
      await writeInPlace(sim, "hr6", -1234);
      await page.bringToFront();
      await until("the client to read -1234", async () => (await liveValue(page, "hr6"))?.value === "-1234");
      await shot(page, "values-default-types-online");
    });

    await step("values: Memory › Write bytes refuses 1e400, -1 and empty bytes in the form, and nothing reaches the device", async () => {
      await page.bringToFront();
      await page.click(`.rail-item:has-text("${clientName}")`);
      await openTab(page, "memory");
      await until("memory lines", async () => (await page.$$('.memory .vt-row:has-text("HoldingRegister")')).length > 0);
      await page.click('.memory .vt-row:has-text("HoldingRegister") >> nth=0');
      const since = Date.now();
      const wbytes = page.locator("#mem-write-bytes");
      const offset = page.locator("#mem-offset");
      const attempt = async (off, bytes, text) => {
        await offset.fill(off);
        await wbytes.fill(bytes);
        await page.click('.memory .side button:text-is("Write")');
        await page.waitForSelector(`.memory .side .feedback.error:text-is("⚠ ${text}")`);
      };
      await attempt("1e400", "01", "Offset: 1e400 is not a whole number of bytes (digits only)");
      await shot(page, "values-memory-refused", "#mem-write-bytes");
      await attempt("-1", "01", "Offset: -1 is negative; offsets count bytes from 0");
      await attempt("0", "", "Write bytes: type the bytes to write in hexadecimal, e.g. 01 FF");
      // The program refuses what the form would, whoever asks.
      const refusal = await invoke(page, "connection_memory_write", { areaIndex: 0, offset: 0, bytes: [] }).then(() => "queued", (e) => String(e));
      if (!refusal.includes("no bytes to write")) throw new Error(`an empty write: ${refusal}`);
      const nullOffset = await invoke(page, "connection_memory_write", { areaIndex: 0, offset: null, bytes: [1] }).then(() => "queued", (e) => String(e));
      if (nullOffset === "queued") throw new Error("an offset of null was queued");
      // Ten cycles later the simulator has served no write at all.
      await new Promise((r) => setTimeout(r, 1000));
      const served = await simWritesSince(sim, since);
      if (served) throw new Error(`the simulator served ${served} write(s)`);
      // Typed right, the bytes land where they were meant to: register 5's low byte first.
      await offset.fill("10");
      await wbytes.fill("39 30");
      await page.click('.memory .side button:text-is("Write")');
      await page.waitForSelector('.memory .side .feedback.ok:has-text("2 byte(s) queued for offset 10")');
      await until("the simulator to hold 12345", () => sim.evaluate(() => window.__simValues.hr5 === 12345));
    });

    await step("values: variables saved to the running client say they apply at the next connect; Reconnect applies them", async () => {
      await page.bringToFront();
      await page.click(`.rail-item:has-text("${clientName}")`);
      await openTab(page, "variables");
      await addByArea(page, { name: "hr8", area: "HoldingRegister", address: 8 });
      await page.click("#save-variables");
      await page.waitForSelector('.toolbar .reconnect-note:has-text("apply at the next connect")');
      await shot(page, "values-saved-while-running", ".toolbar");
      await openTab(page, "online");
      await page.waitForSelector('#saved-pending .reconnect-note:has-text("apply at the next connect")');
      if (await liveValue(page, "hr8")) throw new Error("hr8 shows before the reconnect");
      await page.click("#saved-pending button.reconnect");
      await until("hr8 to be read after the reconnect", async () => (await liveValue(page, "hr8"))?.quality === "✓ ok");
      await until("the note to go", async () => !(await page.$("#saved-pending .reconnect-note")));
    });

    await step("values: the running simulator shows its memory, and a save to it says when it applies", async () => {
      await sim.bringToFront();
      await sim.click(`.rail-item[data-id="${simConn.id}"]`);
      await openTab(sim, "memory");
      await until("the simulator's memory lines", async () => (await sim.$$(".memory .vt-row")).length > 0);
      await shot(sim, "values-simulator-memory");
      await openTab(sim, "variables");
      await addByArea(sim, { name: "hr9", area: "HoldingRegister", address: 9 });
      await sim.click("#save-variables");
      await sim.waitForSelector('.toolbar .reconnect-note:has-text("apply at the next connect")');
      await openTab(sim, "simulator");
      await sim.waitForSelector('#saved-pending .reconnect-note');
      await shot(sim, "values-simulator-saved-while-running");
      await sim.click("#saved-pending button.reconnect");
      await openTab(sim, "online");
      await until("hr9 on the simulator", async () => (await liveValue(sim, "hr9"))?.quality === "✓ ok");
    });

    await step("values: after Disconnect and while the session is in Error the rows say they are not live", async () => {
      await page.bringToFront();
      await page.click(`.rail-item:has-text("${clientName}")`);
      await openTab(page, "online");
      await until("a live row", async () => (await liveValue(page, "hr5"))?.quality === "✓ ok");
      await page.click("#disconnect");
      await until("the rows to say they are not live", async () => (await liveValue(page, "hr5"))?.quality === "○ not live");
      await page.waitForSelector('#online-stale:has-text("Not live (disconnected)")');
      await shot(page, "values-not-live-disconnected");
      await page.click("#connect");
      await until("live again", async () => (await liveValue(page, "hr5"))?.quality === "✓ ok");
      // The simulator stops: the client's session goes into Error and retries.
      await sim.bringToFront();
      await sim.click(`.rail-item[data-id="${simConn.id}"]`);
      await openTab(sim, "online");
      await sim.click("#disconnect");
      await page.bringToFront();
      await until("the client in Error", async () => (await invoke(page, "connection_status")).state === "Error");
      await page.waitForSelector('#online-stale:has-text("Not live (the session is in error)")');
      if ((await liveValue(page, "hr5"))?.quality !== "○ not live") throw new Error(`hr5 in Error: ${JSON.stringify(await liveValue(page, "hr5"))}`);
      await shot(page, "values-not-live-error");
      await page.click("#disconnect");
    });
  }

  async function walkOpcUa() {
    if (!existsSync(path.join(root, "testenv", "node", "node_modules", "node-opcua")) && process.env.CI !== "true") {
      notes.push("values: testenv/node/node_modules/node-opcua is missing (scripts/deps installs it); the OPC UA part was not walked");
      return;
    }
    let page = null;
    let url = null;
    const name = "Values OPC UA";
    await step("values: the OPC UA test server starts", async () => {
      url = await startOpcUaServer(await freePort(), cleanups);
      const target = await startProgram("values-opcua");
      page = await ctx.newPage();
      watch(page, "values OPC UA page");
      await page.goto(target.url);
      await page.waitForSelector("#new-connection");
    });

    await step("values: an OPC UA node id that does not parse is refused at Add in the driver's words", async () => {
      await createConnection(page, name, "OPC UA", "TcpClient");
      await openTab(page, "settings");
      const port = Number(new URL(url.replace(/^opc\.tcp:/, "http:")).port);
      await fillFields(page.locator(".settings .transport"), { hostname: "127.0.0.1", port });
      await page.click("#save-connection");
      await page.waitForSelector(".settings .feedback.ok");
      await openTab(page, "variables");
      await page.click("#add-variable");
      const form = page.locator('form[aria-label="New variable"]');
      await form.locator("input").nth(0).fill("level");
      await fillFields(form, { NodeId: "Tank.Level" });
      await form.locator("button[type=submit]").click();
      await page.waitForSelector(`form[aria-label="New variable"] .feedback.error:text-is('⚠ level: NodeId "Tank.Level": missing identifier (expected i=/s=/g=/b=)')`);
      await shot(page, "values-nodeid-refused", 'form[aria-label="New variable"]');
      await form.locator('button:text-is("Cancel")').click();
    });

    await step("values: node ids the server does not know count against read quality", async () => {
      const id = (await invoke(page, "list_connections")).find((c) => c.name === name).id;
      const c = await invoke(page, "get_connection", { id });
      const v = (n, nodeId) => ({ name: n, typeName: "Int32 LittleEndian", sizeInBits: 32, write: false, comment: "", customData: {}, parameters: { NodeId: nodeId } });
      c.variables = [v("int32", "ns=1;s=Int32"), v("ghost1", "ns=1;s=NoSuchNode1"), v("ghost2", "ns=1;s=NoSuchNode2")];
      c.pollPeriodMs = 200;
      await invoke(page, "save_connection", { conn: c });
      await page.reload();
      await page.waitForSelector("#new-connection");
      await page.click(`.rail-item:has-text("${name}")`);
      await connectAndSee(page, "int32");
      await until("the unknown nodes in error", async () => (await liveValue(page, "ghost1"))?.quality.startsWith("✖"));
      await until("read quality below 100 %", async () => {
        const q = await statOf(page, "Read quality");
        const okBad = await statOf(page, "Reads ok / bad");
        return q && q !== "100.0 %" && okBad && Number(okBad.split(" / ")[1]) > 0;
      });
      notes.push(`values: OPC UA with two unknown nodes: Read quality ${await statOf(page, "Read quality")}, reads ok / bad ${await statOf(page, "Reads ok / bad")}`);
      await shot(page, "values-opcua-quality");
    });

    await step("values: subscribed, the OPC UA card shows what a subscription measures", async () => {
      await openTab(page, "settings");
      await page.locator('.settings [name="subscribe"]').check();
      await page.click("#save-connection");
      await page.waitForSelector(".settings .feedback.ok");
      await openTab(page, "online");
      await page.waitForSelector("#saved-pending button.reconnect");
      await page.click("#saved-pending button.reconnect");
      await until("delivery Event", async () => (await statOf(page, "Delivery")) === "Event", 30000);
      await until("messages counted", async () => (await statOf(page, "Subscriptions")) === "1");
      for (const gone of ["Cycle", "Read usage", "Missed cycles"]) {
        if ((await statOf(page, gone)) !== null) throw new Error(`the subscription's card shows ${gone}`);
      }
      notes.push(`values: OPC UA subscribed: messages ${await statOf(page, "Messages")}, read quality ${await statOf(page, "Read quality")}`);
      await shot(page, "values-opcua-subscription");
      await page.click("#disconnect");
    });
  }
}
