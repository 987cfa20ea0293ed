// Recording, replay, the trend and picking OPC variables, walked as a new user meets them
// (run.mjs --walk walk_recording starts it with the suite's helpers). A Modbus simulator program
// serves four registers to the program under test, whose page is the only way in:
//   - a seek moves the player at once: playing, the target's value reaches the device before any
//     value of the gap it cut short; paused, the position moves and nothing is written until
//     Resume;
//   - the recording controls: only what applies is enabled, the count grows as it records, the
//     name typed at the start stays with the recording when it is stopped after a reload or from
//     another tab, recordings left unnamed get names that differ, a rename to blank is refused and
//     a long name stays in its cell;
//   - the trend keeps its lines when a series is ticked or unticked and when another tab was open;
//   - an OPC UA connection's variables are picked by browsing the test server (testenv/node) and
//     read once connected; a server out of reach, a refused login and a certificate that is not
//     the trusted one are said in place; the OPC DA browser says what is missing.
// Every screenshot is taken at both sizes.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const nodeDir = path.resolve(here, "..", "..", "..", "testenv", "node");
const daPeerDir = path.resolve(here, "..", "..", "..", "io", "io-opc-da", "tests", "peers");
const REGS = ["R0", "R1", "R2", "R3"];
// The login and the server class the OPC DA test peer expects.
const DA_SETTINGS = { domain: "WORKGROUP", username: "opc", password: "Secret-1", clsid: "{6e6170f5-0000-4000-8000-000000000001}", progId: "" };
const BLUE = [31, 119, 180];

/** Starts the OPC UA test server on `port`; resolves once it is ready, with a stop function. */
function startUaServer(port, policy = "None", mode = "None") {
  const child = spawn("node", [path.join(nodeDir, "opcua_server.js"), String(port), policy, mode], {
    cwd: nodeDir, stdio: ["pipe", "pipe", "pipe"],
  });
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", () => resolve());
    child.stdin.end();
    child.kill("SIGTERM");
  });
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`the OPC UA test server did not start within 120 s: ${text}`)), 120000);
    child.stdout.on("data", (d) => {
      text += d.toString();
      if (/^ready /m.test(text)) {
        clearTimeout(timer);
        resolve({ stop });
      }
    });
    child.stderr.on("data", (d) => { text += d.toString(); });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`the OPC UA test server exited with ${code}: ${text}`)); });
  });
}

/** Keeps the latest value of every variable as the page receives them, whichever tab is open. */
function keepSeen(page) {
  return page.evaluate(() => {
    window.__seen = {};
    window.__WIREBENCH__.listen("values", (p) => { for (const u of p) if (u.ok) window.__seen[u.name] = u.value; });
  });
}

/** Why the OPC DA test peer cannot run here, or null when it can. */
function daPeerMissing() {
  if (!existsSync(path.join(daPeerDir, "dcom_server.py"))) return `no OPC DA test peer in ${daPeerDir}`;
  const probe = spawnSync("/usr/bin/python3", ["-c", "import impacket"], { stdio: "ignore" });
  return probe.status === 0 ? null : "python3-impacket is not installed (scripts/deps installs it)";
}

/** Starts the OPC DA test peer (a scripted DCOM host); resolves with its port and a stop function. */
function startDaServer() {
  const dir = mkdtempSync(path.join(tmpdir(), "wb-e2e-opcda-"));
  const portFile = path.join(dir, "port");
  const child = spawn("/usr/bin/python3", [path.join(daPeerDir, "dcom_server.py"), portFile], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => { err += d.toString(); });
  const stop = () => new Promise((resolve) => {
    rmSync(dir, { recursive: true, force: true });
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
  });
  return new Promise((resolve, reject) => {
    const end = Date.now() + 120000;
    const look = () => {
      const port = existsSync(portFile) ? Number(readFileSync(portFile, "utf8").trim()) : 0;
      if (port > 0) return resolve({ port, stop });
      if (child.exitCode !== null || Date.now() > end) return reject(new Error(`the OPC DA test peer did not start: ${err}`));
      setTimeout(look, 100);
    };
    look();
  });
}

export async function walk(t) {
  const { ctx, step, until, freePort, startProgram, startSimulator, watch, createConnection, createModbusClient, fillFields, addVariable,
    connectAndSee, liveValue, openTab, shot, invoke, notes } = t;
  if (!t.binary) throw new Error("walk_recording needs the program: --binary <path to wirebench>");
  const servers = [];
  try {
    await walkAll();
  } finally {
    for (const s of servers) await s.stop().catch(() => {});
  }

  async function walkAll() {
    const simPort = await freePort();
    let simPage = null;
    let page = null;
    let program = null;
    const connName = "Press line";

    await step("recording walk: a Modbus simulator program and the program under test", async () => {
      simPage = await startSimulator("rec-sim", "simulator page", {
        name: "Press simulator", ioName: "Modbus", port: simPort,
        variables: REGS.map((n, i) => ({ name: n, typeName: "Int16 BigEndian", sizeInBits: 16, parameters: { ModbusArea: "HoldingRegister", ModbusAddress: String(i) } })),
      });
      // Every value R0 takes on the device, in order, to see what a replay wrote and when.
      await simPage.evaluate(() => {
        window.__r0 = [];
        window.__WIREBENCH__.listen("values", (p) => { for (const u of p) if (u.name === "R0" && u.ok) window.__r0.push(u.value); });
      });
      program = await startProgram("rec-main");
      page = await ctx.newPage();
      watch(page, "page");
      page.setDefaultTimeout(15000);
      await page.goto(program.url);
      await page.waitForSelector("#new-connection");
      await keepSeen(page);
      await createModbusClient(page, connName, simPort);
      await openTab(page, "variables");
      for (const [i, n] of REGS.entries()) {
        await addVariable(page, { name: n, typeName: "Int16 BigEndian", bits: 16, params: { ModbusArea: "HoldingRegister", ModbusAddress: i } });
      }
      await page.click("#save-variables");
      await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
      await connectAndSee(page, "R0");
    });

    const r0Seen = () => simPage.evaluate(() => window.__r0.slice());
    const stateText = () => page.textContent("#replay-state");
    const enabledControls = () => page.evaluate(() => ["#replay-pause", "#replay-resume", "#replay-stop", "#rec-start", "#rec-stop"]
      .filter((s) => !document.querySelector(s).disabled));
    const seekTo = (i) => page.$eval("#replay-seek", (el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event("change", { bubbles: true }));
    }, i);
    const changeOnDevice = async (value) => {
      await invoke(simPage, "write", { request: { name: "R0", value } });
      await until(`R0 to read ${value}`, () => page.evaluate((v) => window.__seen?.R0 === v, value));
    };
    const row = (name) => page.locator("#replay-list tr", { has: page.locator(`.rec-name-text:text-is("${name}")`) });

    await step("replay: a seek while playing writes its target at once, before the value of the gap it cut short", async () => {
      await openTab(page, "replay");
      const items = [111, 222, 333, 444].map((value, i) => ({ tMs: i * 20000, key: "R0", value }));
      const record = [{ id: "4f8e1c2a-0000-4000-8000-000000000070", name: "Four values 20 s apart", createdAtMs: Date.now(), items }];
      const chooser = page.waitForEvent("filechooser");
      await page.click('.replay .toolbar button:text-is("Import…")');
      await (await chooser).setFiles({ name: "four.recording.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(record)) });
      await row("Four values 20 s apart").waitFor();
      await changeOnDevice(1);
      await page.fill("#replay-speed", "4");
      await row("Four values 20 s apart").locator('button:text-is("Play")').click();
      await until("the first value on the device", async () => (await r0Seen()).at(-1) === 111);
      if ((await stateText()) !== "playing: item 1 of 4") throw new Error(`state: ${await stateText()}`);
      if ((await enabledControls()).join() !== "#replay-pause,#replay-stop") throw new Error(`enabled while playing: ${await enabledControls()}`);
      // Five seconds to the next value at 4×: the seek lands well inside the gap.
      await seekTo(2);
      await until("the player to show item 3", async () => (await stateText()) === "playing: item 3 of 4");
      const st = await invoke(page, "replay_state");
      if (st.currentIndex !== 2) throw new Error(`replay_state after the seek: ${JSON.stringify(st)}`);
      await until("item 2's value on the device", async () => (await r0Seen()).includes(333));
      const seen = await r0Seen();
      const from = seen.lastIndexOf(111);
      if (seen.slice(from, seen.indexOf(333)).includes(222)) throw new Error(`the gap's value was written before the seek target: ${seen}`);
      await shot(page, "rec-01-seek-playing", "#replay-state");
    });

    await step("replay: a seek while paused moves the position, writes nothing until Resume, then writes the target", async () => {
      await page.click("#replay-pause");
      await page.waitForSelector("#replay-state.mode-paused");
      if ((await enabledControls()).join() !== "#replay-resume,#replay-stop") throw new Error(`enabled while paused: ${await enabledControls()}`);
      const before = (await r0Seen()).length;
      await seekTo(0);
      await until("the player to show item 1", async () => (await stateText()) === "paused: item 1 of 4");
      const st = await invoke(page, "replay_state");
      if (st.mode !== "paused" || st.currentIndex !== 0) throw new Error(`replay_state after the paused seek: ${JSON.stringify(st)}`);
      await shot(page, "rec-02-seek-paused", "#replay-state");
      const meanwhile = (await r0Seen()).slice(before);
      if (meanwhile.length) throw new Error(`a paused player wrote ${meanwhile}`);
      await page.click("#replay-resume");
      await until("item 0's value on the device again", async () => (await r0Seen()).slice(before).includes(111));
      if ((await r0Seen()).slice(before)[0] !== 111) throw new Error(`resumed with ${(await r0Seen()).slice(before)}`);
      await page.click("#replay-stop");
      await page.waitForSelector("#replay-state.mode-stopped");
      if ((await enabledControls()).join() !== "#rec-start") throw new Error(`enabled once stopped: ${await enabledControls()}`);
    });

    await step("recording: the count grows as it records, and only Stop and save applies meanwhile", async () => {
      await page.fill("#rec-name", "Press start-up");
      await page.click("#rec-start");
      await page.waitForSelector("#replay-state.mode-recording");
      if ((await enabledControls()).join() !== "#rec-stop") throw new Error(`enabled while recording: ${await enabledControls()}`);
      for (const v of [10, 20, 30]) await changeOnDevice(v);
      await until("three items counted", async () => /^recording: [3-9]\d* item\(s\) recorded$/.test(await stateText()));
      const st = await invoke(page, "replay_state");
      if ((await stateText()) !== `recording: ${st.totalItems} item(s) recorded`) throw new Error(`${await stateText()} while the program counts ${st.totalItems}`);
      await shot(page, "rec-03-recording", "#replay-state");
    });

    await step("recording: stopped after a reload, it keeps the name typed at its start", async () => {
      await page.reload();
      await page.waitForSelector("#replay-state.mode-recording");
      await keepSeen(page);
      if (!(await page.isDisabled("#rec-name")) || (await page.inputValue("#rec-name")) !== "") throw new Error("the name field offers a name of its own");
      await changeOnDevice(40);
      await page.click("#rec-stop");
      await row("Press start-up").waitFor();
      await page.waitForSelector('.replay .feedback.ok:has-text("saved “Press start-up”")');
    });

    await step("recording: started in another tab and stopped here, it keeps the other tab's name", async () => {
      const other = await ctx.newPage();
      watch(other, "second page");
      await other.goto(page.url());
      await other.waitForSelector("#replay-state.mode-stopped");
      await other.fill("#rec-name", "Second shift");
      await other.click("#rec-start");
      await page.waitForSelector("#replay-state.mode-recording");
      await changeOnDevice(50);
      await page.click("#rec-stop");
      await row("Second shift").waitFor();
      // The other tab learns that its recording ended, and lets go of the name.
      await other.waitForSelector("#replay-state.mode-stopped");
      if ((await other.inputValue("#rec-name")) !== "") throw new Error("the other tab keeps the stored recording's name");
      await other.locator('#replay-list .rec-name-text:text-is("Second shift")').waitFor();
      await other.close();
    });

    await step("recording: recordings stored without a name get names that differ", async () => {
      for (const v of [60, 70]) {
        await page.click("#rec-start");
        await page.waitForSelector("#replay-state.mode-recording");
        await changeOnDevice(v);
        await until("an item counted", async () => (await stateText()) !== "recording: 0 item(s) recorded");
        await page.click("#rec-stop");
        await page.waitForSelector("#replay-state.mode-stopped");
      }
      const names = await page.$$eval("#replay-list .rec-name-text", (els) => els.map((e) => e.textContent));
      const unnamed = names.filter((n) => n.startsWith("Recording 20"));
      if (unnamed.length !== 2 || unnamed[0] === unnamed[1]) throw new Error(`names: ${JSON.stringify(names)}`);
    });

    await step("recording list: a blank rename is refused, a long name stays in its cell with the buttons in view", async () => {
      const id = await row("Second shift").getAttribute("data-id");
      const r = page.locator(`#replay-list tr[data-id="${id}"]`);
      await r.locator('button:text-is("Rename")').click();
      await r.locator(".rec-rename").fill("   ");
      await r.locator(".rec-rename").press("Enter");
      await r.locator('.feedback.error:text-is("⚠ Name: a name cannot be blank; the recording keeps its name")').waitFor();
      const long = `Second shift ${"with a very long description of what was recorded ".repeat(8)}`.trim();
      await r.locator(".rec-rename").fill(long);
      await r.locator(".rec-rename").press("Enter");
      await row(long).waitFor();
      for (const size of t.SIZES) {
        await page.setViewportSize(size);
        const right = await row(long).locator('button:text-is("Delete")').evaluate((b) => b.getBoundingClientRect().right);
        const width = await page.evaluate(() => document.documentElement.clientWidth);
        if (right > width) throw new Error(`at ${size.width}x${size.height} the row's Delete ends at ${right} px of ${width}`);
      }
      await page.setViewportSize(t.SIZES[0]);
      await shot(page, "rec-04-recording-list", "#replay-list");
    });

    /** Pixels of the first series' colour on the chart. */
    const bluePixels = () => page.evaluate(([r0, g0, b0]) => {
      const c = document.querySelector(".chart canvas");
      if (!c) return 0;
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) {
        if (d[i + 3] > 0 && Math.abs(d[i] - r0) < 40 && Math.abs(d[i + 1] - g0) < 40 && Math.abs(d[i + 2] - b0) < 40) n++;
      }
      return n;
    }, BLUE);
    const swatch = (name) => page.$eval(`label[for="trend-${name}"] .trend-swatch`, (s) => s.style.background);

    await step("trend: unticking a series keeps the other lines' history and colours", async () => {
      await openTab(page, "trend");
      await page.waitForSelector(".chart canvas");
      for (const v of [100, 300, 200]) await changeOnDevice(v);
      await until("the line of R0", async () => (await bluePixels()) > 150);
      const colour = await swatch("R0");
      await page.click("#trend-R1");
      // Drawn at once from the kept history: no new samples are needed for the line to be there.
      const after = await bluePixels();
      if (after < 150) throw new Error(`only ${after} pixels of R0's line right after unticking R1`);
      if ((await swatch("R0")) !== colour) throw new Error(`R0 changed colour: ${colour} -> ${await swatch("R0")}`);
      await shot(page, "rec-05-trend-series-unticked", ".chart");
    });

    await step("trend: another tab and back keeps the lines, the chosen series and their colours", async () => {
      const colour = await swatch("R0");
      await openTab(page, "online");
      await changeOnDevice(150);
      await openTab(page, "trend");
      await page.waitForSelector(".chart canvas");
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const lines = await bluePixels();
      if (lines < 150) throw new Error(`only ${lines} pixels of R0's line after coming back`);
      if (await page.isChecked("#trend-R1")) throw new Error("R1 is plotted again");
      if ((await swatch("R0")) !== colour) throw new Error(`R0 changed colour: ${colour} -> ${await swatch("R0")}`);
      await shot(page, "rec-06-trend-after-another-tab", ".chart");
    });

    // ---- OPC UA and OPC DA ------------------------------------------------------------------

    if (!existsSync(path.join(nodeDir, "node_modules", "node-opcua"))) {
      const why = "testenv/node/node_modules/node-opcua is missing (scripts/deps installs it)";
      if (process.env.CI === "true") throw new Error(why);
      notes.push(`OPC UA browse steps left out: ${why}`);
      return;
    }
    const uaPort = await freePort();
    const uaName = "Plant OPC UA";
    await step("OPC UA: the test server runs and a client connection is set up through the form", async () => {
      servers.push(await startUaServer(uaPort));
      await createConnection(page, uaName, "OPC UA", "TcpClient");
      await openTab(page, "settings");
      await fillFields(page.locator(".settings .transport"), { hostname: "127.0.0.1", port: uaPort });
      await fillFields(page.locator(".settings .protocol"), { securityPolicy: "None" });
      await page.click("#save-connection");
      await page.waitForSelector(".settings .feedback.ok");
    });

    const browseRoot = async () => {
      await openTab(page, "variables");
      await page.click("#browse-server");
      await page.waitForSelector(".browse h3");
    };
    await step("OPC UA: the server's folders, then its variables with their data types, picked and added", async () => {
      await browseRoot();
      await page.click('.browse-folder[data-node-id="ns=1;s=Plant"]');
      await page.waitForSelector('.browse-var[data-node-id="ns=1;s=Int32"]');
      const types = await page.$$eval(".browse-var", (rows) => Object.fromEntries(rows.map((r) => [r.dataset.nodeId, r.querySelector(".browse-type").textContent])));
      // The test server declares no ValueRank for its arrays: they show their element type only.
      const want = { "ns=1;s=Int32": "Int32", "ns=1;s=Double": "Double", "ns=1;s=Boolean": "Boolean", "ns=1;s=String": "String",
        "ns=1;s=UInt16": "UInt16", "ns=1;s=DateTime": "DateTime", "ns=1;s=Int32Array": "Int32" };
      for (const [id, type] of Object.entries(want)) if (types[id] !== type) throw new Error(`${id} shows ${types[id]}, not ${type}`);
      for (const id of ["ns=1;s=Int32", "ns=1;s=Double", "ns=1;s=Boolean", "ns=1;s=String"]) await page.check(`input[data-node-id="${id}"]`);
      await shot(page, "rec-07-opcua-browse", ".browse");
      await page.click("#browse-add");
      await page.waitForSelector('.toolbar .feedback.ok:has-text("server browse: 4 added, 0 replaced")');
      await page.click("#save-variables");
      await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
      const stored = await invoke(page, "get_connection", { id: await page.getAttribute(`.rail-item:has-text("${uaName}")`, "data-id") });
      const int32 = stored.variables.find((v) => v.parameters.NodeId === "ns=1;s=Int32");
      if (int32?.typeName !== "Int32" || int32.parameters.DataType !== "Int32") throw new Error(`stored: ${JSON.stringify(int32)}`);
      await connectAndSee(page, "Int32");
      await until("the server's values", async () => (await liveValue(page, "Int32"))?.value.replace(/[^\d-]/g, "") === "-70000"
        && (await liveValue(page, "Double"))?.value === "2.25");
      await shot(page, "rec-08-opcua-online");
      await page.click("#disconnect");
      await until("the connection to go down", async () => (await page.textContent("#sb-state"))?.startsWith("Disconnected"));
    });

    const saveUaSettings = async (transport, protocol) => {
      await openTab(page, "settings");
      if (transport) await fillFields(page.locator(".settings .transport"), transport);
      if (protocol) await fillFields(page.locator(".settings .protocol"), protocol);
      await page.click("#save-connection");
      await page.waitForSelector(".settings .feedback.ok");
    };
    const browseProblem = async () => {
      await browseRoot();
      await page.waitForSelector(".browse > .browse-problem:not([hidden])");
      return page.textContent(".browse > .browse-problem");
    };

    await step("OPC UA: a server that cannot be reached is said in place", async () => {
      await saveUaSettings({ port: await freePort() });
      const text = await browseProblem();
      if (!/could not be reached/.test(text)) throw new Error(`the browser says: ${text}`);
      await shot(page, "rec-09-opcua-unreachable", ".browse");
    });

    await step("OPC UA: a password the client will not send in clear, and a refused login, are said in place", async () => {
      await saveUaSettings({ port: uaPort }, { user: "user", password: "not the password" });
      const plain = await browseProblem();
      if (!/Allow clear-text password/.test(plain)) throw new Error(`the browser says: ${plain}`);
      await shot(page, "rec-10a-opcua-password-in-clear", ".browse");
      await saveUaSettings(null, { allowPlainPassword: true });
      const text = await browseProblem();
      if (!/refused the login/.test(text)) throw new Error(`the browser says: ${text}`);
      await shot(page, "rec-10-opcua-login-refused", ".browse");
      await saveUaSettings(null, { user: "", password: "", allowPlainPassword: false });
    });

    await step("OPC UA: a certificate that is not the trusted one is said in place", async () => {
      // A secured server is trusted at the first browse; the same address with a new
      // certificate is then refused.
      const securePort = await freePort();
      const first = await startUaServer(securePort, "Basic256Sha256", "SignAndEncrypt");
      servers.push(first);
      await saveUaSettings({ port: securePort }, { securityPolicy: "Basic256Sha256", securityMode: "SignAndEncrypt" });
      await browseRoot();
      await page.waitForSelector('.browse-folder[data-node-id="ns=1;s=Plant"]');
      await first.stop();
      servers.push(await startUaServer(securePort, "Basic256Sha256", "SignAndEncrypt"));
      const text = await browseProblem();
      if (!/not trusted/.test(text) || !/Trust pins/.test(text)) throw new Error(`the browser says: ${text}`);
      await shot(page, "rec-11-opcua-untrusted", ".browse");
    });

    const daName = "Plant OPC DA";
    await step("OPC DA: item ids listed by the server are picked, and a server out of reach is said in place", async () => {
      await createConnection(page, daName, "OPC DA", "TcpClient");
      await openTab(page, "settings");
      await fillFields(page.locator(".settings .transport"), { hostname: "127.0.0.1", port: await freePort() });
      await page.click("#save-connection");
      await page.waitForSelector(".settings .feedback.ok");
      await openTab(page, "variables");
      await page.click("#browse-server");
      await page.click("#browse-da-list");
      await page.waitForSelector('.browse > .browse-problem:not([hidden]):has-text("could not be reached")');
      await shot(page, "rec-12-opcda-unreachable", ".browse");
      const missing = daPeerMissing();
      if (missing) {
        if (process.env.CI === "true") throw new Error(missing);
        notes.push(`OPC DA item browse against the test peer left out: ${missing}`);
        return;
      }
      const da = await startDaServer();
      servers.push(da);
      await openTab(page, "settings");
      await fillFields(page.locator(".settings .transport"), { port: da.port });
      await fillFields(page.locator(".settings .protocol"), DA_SETTINGS);
      await page.click("#save-connection");
      await page.waitForSelector(".settings .feedback.ok");
      await openTab(page, "variables");
      await page.click("#browse-server");
      await page.click("#browse-da-list");
      await page.waitForSelector('.browse input[data-item-id="Int16"]');
      for (const id of ["Int16", "Float"]) await page.check(`.browse input[data-item-id="${id}"]`);
      await shot(page, "rec-13-opcda-browse", ".browse");
      await page.click("#browse-add");
      await page.waitForSelector('.toolbar .feedback.ok:has-text("server browse: 2 added, 0 replaced")');
      await page.click("#save-variables");
      await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
      const stored = await invoke(page, "get_connection", { id: await page.getAttribute(`.rail-item:has-text("${daName}")`, "data-id") });
      if (stored.variables.map((v) => v.parameters.OpcItemId).join() !== "Int16,Float") throw new Error(`stored: ${JSON.stringify(stored.variables)}`);
    });

    await step("OPC DA: settings without a CLSID or a ProgID are said in place", async () => {
      await openTab(page, "settings");
      await fillFields(page.locator(".settings .protocol"), { clsid: "", progId: "" });
      await page.click("#save-connection");
      await page.waitForSelector(".settings .feedback.ok");
      await openTab(page, "variables");
      await page.click("#browse-server");
      await page.click("#browse-da-list");
      await page.waitForSelector('.browse > .browse-problem:not([hidden]):has-text("set either a CLSID or a ProgID")');
      if ((await page.textContent(".browse > .browse-problem")).includes("could not be reached")) throw new Error("a missing ProgID is taken for a server out of reach");
      await shot(page, "rec-14-opcda-no-server-named", ".browse");
    });
  }
}
