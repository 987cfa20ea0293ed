// The frame of the page, walked as a user meets it against the running program, with a Modbus
// simulator program as the device:
//  - deleting the connection whose session runs asks, stops the session, then deletes; the
//    native side holds the same rule for the command and the router method;
//  - names are checked where they are typed (a blank snapshot name is refused in the row and by
//    the program), and long names and errors stay inside their boxes on the rail, the status
//    bar, the settings, the snapshots and the log;
//  - a second tab follows the stored connections another tab changes, without being touched;
//  - the log's Export says that it writes every entry while a filter is set, and loading what it
//    wrote back says why nothing was read, offering the live log file instead;
//  - a tab that outlives its program says so everywhere and shows nothing as live.
// Every screenshot is taken at 1440×900 and at 1024×700.

import { readFileSync } from "node:fs";

const LONG = "Line with a very long name ".repeat(19).trim(); // about 500 characters

/** Elements that end past the window's right edge, or past their own column's. */
async function overflowing(page, selectors) {
  return page.evaluate((sels) => {
    const out = [];
    const vw = document.documentElement.clientWidth;
    for (const sel of sels) {
      for (const el of document.querySelectorAll(sel)) {
        if (!el.getClientRects().length) continue;
        const r = el.getBoundingClientRect();
        if (r.right > vw + 1) out.push(`${sel} “${el.textContent.slice(0, 40)}…” ends at ${Math.round(r.right)} of ${vw}`);
      }
    }
    const rail = document.querySelector(".rail-wrap")?.getBoundingClientRect();
    for (const el of document.querySelectorAll(".rail-item .rail-name")) {
      if (rail && el.getBoundingClientRect().right > rail.right + 1) out.push(`rail name ends past the rail: ${el.textContent.slice(0, 40)}…`);
    }
    const main = document.querySelector("#main")?.getBoundingClientRect();
    for (const el of document.querySelectorAll("#main h1.title, #main .feedback, #main td, #main button")) {
      if (!el.getClientRects().length || !main) continue;
      if (el.getBoundingClientRect().right > main.right + 1) out.push(`“${el.textContent.slice(0, 40)}…” ends past the main area`);
    }
    return out;
  }, selectors);
}

export async function walk(t) {
  const { ctx, step, until, freePort, startProgram, startSimulator, openTab, shot, invoke, notes, SIZES } = t;
  if (!t.binary) {
    notes.push("the page walk needs the program: the stand-in has no second tab, no native side and cannot exit");
    return;
  }

  // The pages of the program under test: their console errors are collected here, because the
  // browser reports every refused reconnect of a page whose program has ended as an error.
  const errors = [];
  let programGone = false;
  const dialogs = { seen: [], answer: true };
  const watchHere = (page, label) => {
    page.on("console", (m) => {
      if (m.type() !== "error") return;
      if (programGone && /WebSocket|ERR_CONNECTION_REFUSED|Failed to load resource/.test(m.text())) return;
      errors.push(`${label}: ${m.text()}`);
    });
    page.on("pageerror", (e) => errors.push(`${label}: ${e.message}`));
    page.on("dialog", (d) => {
      dialogs.seen.push(d.message());
      if (d.type() === "beforeunload" || dialogs.answer) void d.accept();
      else void d.dismiss();
    });
  };
  const asking = async (answer, fn) => {
    const from = dialogs.seen.length;
    dialogs.answer = answer;
    try {
      await fn();
    } finally {
      dialogs.answer = true;
    }
    return dialogs.seen.slice(from);
  };
  /** Saves the screen at both sizes and fails on anything of these screens cut off at either. */
  const look = async (page, name, extra = []) => {
    await shot(page, name);
    const before = page.viewportSize();
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const cut = await overflowing(page, [".statusbar #sb-state", ".rail .feedback", ".lost-banner", ...extra]);
      if (cut.length) throw new Error(`${name} at ${size.width}x${size.height}: ${cut.join("; ")}`);
    }
    if (before) await page.setViewportSize(before);
  };

  // A failed step leaves a picture of the program's pages beside run.mjs's of the watched ones.
  const pages = [];
  const stepHere = (name, fn) => step(name, async () => {
    try {
      await fn();
    } catch (e) {
      const slug = name.replace(/[^a-z0-9]+/gi, "-").slice(0, 40);
      for (const [i, p] of pages.entries()) if (!p.isClosed()) await p.screenshot({ path: `${t.outDir}/failure-${slug}-page-${i}.png` }).catch(() => {});
      throw e;
    }
  });

  const simPort = await freePort();
  await stepHere("page: a Modbus simulator program serves R0..R3", async () => {
    await startSimulator("page-sim", "page simulator", {
      name: "Simulator", ioName: "Modbus", port: simPort,
      variables: ["R0", "R1", "R2", "R3"].map((n, i) => ({
        name: n, typeName: "Int16 BigEndian", sizeInBits: 16, parameters: { ModbusArea: "HoldingRegister", ModbusAddress: String(i) },
      })),
    });
  });

  const program = await startProgram("page");
  const page = await ctx.newPage();
  watchHere(page, "page");
  pages.push(page);
  await page.goto(program.url);
  await page.waitForSelector("#new-connection");

  /** A Modbus client of the simulator, stored through the program's own commands. */
  const client = async (name) => {
    const c = await invoke(page, "create_connection", { input: { name, ioName: "Modbus", commType: "TcpClient" } });
    c.connection = { ...c.connection, hostname: "127.0.0.1", port: simPort };
    c.pollPeriodMs = 100;
    c.variables = [{ name: "R0", typeName: "Int16 BigEndian", sizeInBits: 16, write: true, comment: "", customData: {},
      parameters: { ModbusArea: "HoldingRegister", ModbusAddress: "0" } }];
    await invoke(page, "save_connection", { conn: c });
    return c;
  };
  const status = () => invoke(page, "connection_status");
  /** What the program answered a call it refused ("accepted" when it did not refuse). */
  const refusal = (call) => call.then(() => "accepted", (e) => String(e?.message ?? e).replace(/^page\.evaluate: /, ""));
  const pick = async (c) => {
    await page.waitForSelector(`.rail-item[data-id="${c.id}"]`);
    await page.click(`.rail-item[data-id="${c.id}"]`);
    await page.waitForSelector(`#main h1.title:text-is("${c.name}")`);
  };
  const connectHere = async (c) => {
    await pick(c);
    await openTab(page, "online");
    await page.click("#connect");
    await until(`${c.name} to run`, async () => {
      const s = await status();
      return s.state === "Connected" && s.connectionId === c.id;
    });
  };

  // ---- a session never outlives its connection -------------------------------------------------

  await stepHere("page: Delete of the running connection asks, and No leaves it running", async () => {
    const c = await client("Line to delete");
    await connectHere(c);
    await openTab(page, "settings");
    const asked = await asking(false, () => page.click("#delete-connection"));
    const want = "“Line to delete” is running (Connected). Disconnect it and delete the connection “Line to delete” with its 1 variables? This cannot be undone.";
    if (asked[0] !== want) throw new Error(`Delete asked ${JSON.stringify(asked)}`);
    const s = await status();
    if (s.state !== "Connected" || s.connectionId !== c.id) throw new Error(`No changed the session: ${JSON.stringify(s)}`);
    if (!(await invoke(page, "list_connections")).some((x) => x.id === c.id)) throw new Error("No deleted the connection");
  });

  await stepHere("page: Delete of the running connection stops its session, then deletes it", async () => {
    const id = await page.getAttribute(".rail-item.active", "data-id");
    await asking(true, () => page.click("#delete-connection"));
    await page.waitForSelector(`.rail-item[data-id="${id}"]`, { state: "detached" });
    await until("the status bar to say Disconnected", async () => (await page.textContent("#sb-state")) === "Disconnected");
    const s = await status();
    if (s.state !== "Disconnected" || s.connectionId !== null) throw new Error(`a session outlived its connection: ${JSON.stringify(s)}`);
    await look(page, "page-03-deleted-while-running");
  });

  await stepHere("page: the delete command and the router method stop a running session too", async () => {
    for (const road of ["command", "router"]) {
      const c = await client(`Deleted by the ${road}`);
      await connectHere(c);
      if (road === "command") await invoke(page, "delete_connection", { id: c.id });
      else await invoke(page, "rpc", { method: "delete_connection", params: { id: c.id }, role: "operator" });
      // The router answers once the session has stopped; the command right after the record is gone.
      if (road === "router") {
        const s = await status();
        if (s.connectionId !== null || s.state !== "Disconnected") throw new Error(`the router left ${JSON.stringify(s)}`);
      }
      await until(`the ${road}'s delete to stop the session`, async () => {
        const s = await status();
        return s.state === "Disconnected" && s.connectionId === null;
      });
      await until("the rail to let go of it", async () => !(await page.$(`.rail-item[data-id="${c.id}"]`)));
      await until("the status bar to follow", async () => (await page.textContent("#sb-state")) === "Disconnected");
    }
  });

  // ---- names checked where they are typed, long texts kept in their boxes ------------------------

  let longConn = null;
  await stepHere("page: a 500-character connection name stays in the rail, the title and the status bar", async () => {
    longConn = await client(LONG);
    await connectHere(longConn);
    await look(page, "page-07a-long-connection-name", [".rail-item"]);
    const railName = await page.$eval(`.rail-item[data-id="${longConn.id}"] .rail-name`, (e) => ({ title: e.title, cut: e.scrollWidth > e.clientWidth }));
    if (railName.title !== LONG || !railName.cut) throw new Error(`the rail does not shorten the name with its whole text in the tooltip: ${JSON.stringify(railName)}`);
  });

  await stepHere("page: a blank snapshot name is refused in the row and by the program; a long one wraps", async () => {
    await openTab(page, "snapshots");
    await until("a live value to keep", async () => {
      await page.fill("#snap-name", LONG);
      await page.click("#snap-take");
      await page.waitForSelector("#main .toolbar .feedback:not(.busy)");
      return (await page.textContent("#main .toolbar .feedback")).startsWith("✓ took");
    });
    const row = page.locator("#main table.snapshots tbody tr").first();
    await row.locator('button:text-is("Rename")').click();
    await row.locator("input.snap-rename").fill("   ");
    await row.locator('button:text-is("Save")').click();
    await row.locator('.feedback.error:text-is("⚠ Snapshot name: a name cannot be blank")').waitFor();
    await look(page, "page-07b-snapshot-blank-name", ["#main table.snapshots button"]);
    const id = await row.getAttribute("data-id");
    const listed = await invoke(page, "snapshot_list", { connId: longConn.id });
    if (listed[0].name !== LONG) throw new Error(`a refused rename changed the name to ${JSON.stringify(listed[0].name)}`);
    const native = await refusal(invoke(page, "snapshot_rename", { connId: longConn.id, id, name: " \t " }));
    if (native !== "a snapshot name cannot be blank") throw new Error(`the program answered a blank rename with: ${native}`);
    const router = await refusal(invoke(page, "rpc", { method: "snapshot_rename", params: { connId: longConn.id, id, name: "" }, role: "operator" }));
    if (router !== "a snapshot name cannot be blank") throw new Error(`the router answered a blank rename with: ${router}`);
    await row.locator("button[data-closes]").click();
    await look(page, "page-07c-snapshot-long-name", ["#main table.snapshots button"]);
    // The actions of the row stay on the screen beside the long name.
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const right = await row.locator('button:text-is("Delete")').evaluate((b) => b.getBoundingClientRect().right);
      if (right > size.width) throw new Error(`Delete of a long-named snapshot is at x = ${Math.round(right)} of ${size.width}`);
    }
    await page.setViewportSize(SIZES[0]);
    await row.locator('button:text-is("Rename")').click();
    await row.locator("input.snap-rename").fill("  Before the change  ");
    await row.locator("input.snap-rename").press("Enter");
    await page.waitForSelector('#main table.snapshots td.snap-name .clamp:text-is("Before the change")');
  });

  await stepHere("page: a long error text wraps beside its action in the log and in the settings", async () => {
    await openTab(page, "log");
    const path = `/no/such/${"folder-".repeat(60)}file.log`;
    await page.fill("#log-path", path);
    await page.click('button:text-is("Load path")');
    await page.waitForSelector(`#main .feedback.error:has-text("cannot read ${path}")`);
    await look(page, "page-07d-log-long-error", ["#main .feedback"]);
    await openTab(page, "settings");
    await page.fill("#conn-name", " ");
    await page.click('button:text-is("Rename")');
    await page.waitForSelector('#main .feedback.error:has-text("Name: a name cannot be blank")');
    const native = await refusal(invoke(page, "rename_connection", { id: longConn.id, name: "  " }));
    if (native !== "a connection name cannot be blank") throw new Error(`the program answered a blank connection name with: ${native}`);
    await look(page, "page-07e-settings-long-name");
    await page.fill("#conn-name", LONG);
  });

  // ---- the log says why a load read nothing, and what Export writes -----------------------------

  let exported = "";
  await stepHere("page: Export says it writes every entry while a filter is set", async () => {
    await openTab(page, "log");
    const exportBtn = page.locator("#log-export");
    if ((await exportBtn.textContent()) !== "Export") throw new Error(`without a filter Export reads ${await exportBtn.textContent()}`);
    await page.fill("#log-text", "R0");
    await until("the button to say so", async () => (await exportBtn.textContent()) === "Export all (filter not applied)");
    const title = await exportBtn.getAttribute("title");
    if (!title.includes("The filter (a text) is not applied")) throw new Error(`the tooltip says ${title}`);
    const download = page.waitForEvent("download");
    await exportBtn.click();
    exported = readFileSync(await (await download).path(), "utf8");
    await page.waitForSelector('#main .feedback.ok:text-is("✓ exported every entry of the source: the filter was not applied")');
    // Every entry, each line with its time of day and no date, whatever the filter showed.
    const lines = exported.split("\n");
    if (lines.length < 3 || !lines.every((l) => /^\d\d:\d\d:\d\d\.\d{3} /.test(l))) throw new Error(`the export reads ${exported.slice(0, 300)}`);
    if (!lines.some((l) => !l.includes("R0"))) throw new Error("the export holds only what the filter showed");
    await look(page, "page-09a-log-export-filtered");
    await page.fill("#log-text", "");
  });

  await stepHere("page: loading the export back says why nothing was read, and the live log file loads instead", async () => {
    const chooser = page.waitForEvent("filechooser");
    await page.click('button:text-is("Load file…")');
    await (await chooser).setFiles({ name: "log-1.txt", mimeType: "text/plain", buffer: Buffer.from(exported) });
    const why = "⚠ nothing read from log-1.txt: no line has a date, so an export cannot be loaded back (an export leaves the date out); load the live log file instead";
    await page.waitForSelector(`#main .feedback.error:has-text("${why}")`);
    const sources = await invoke(page, "log_get_sources");
    if (sources.length !== 1) throw new Error(`a load that read nothing added a source: ${JSON.stringify(sources)}`);
    await look(page, "page-09b-log-nothing-read", ["#main .feedback"]);
    const livePath = await page.inputValue("#log-path");
    const sink = await invoke(page, "log_sink_info");
    if (!sink.persistent) return notes.push("the live log is held in memory here: loading its file was not walked");
    if (livePath !== sink.path) throw new Error(`the path field holds ${livePath}, not the live log's ${sink.path}`);
    await page.click('button:text-is("Load path")');
    await page.waitForSelector(`#main .feedback.ok:has-text("✓ loaded ${sink.path.split("/").pop()} as source")`);
    const shown = await page.$eval("#log-source", (s) => s.selectedOptions[0].textContent);
    if (!shown.startsWith(sink.path.split("/").pop())) throw new Error(`the source shown is ${shown}`);
    await until("the live log's entries", async () => (await page.$$("#main .vt-row")).length > 0);
    await look(page, "page-09c-log-live-file-loaded");
  });

  // ---- a second tab follows the store, and a tab outlives its program ----------------------------

  const second = await ctx.newPage();
  watchHere(second, "second tab");
  pages.push(second);
  await stepHere("page: a second tab follows connections another tab adds and deletes, untouched", async () => {
    await second.goto(program.url);
    await second.waitForSelector(`.rail-item[data-id="${longConn.id}"]`);
    await page.bringToFront();
    await page.click("#new-connection");
    await page.fill('form[aria-label="New connection"] input[type=text]', "Made in the first tab");
    await page.click('form[aria-label="New connection"] button[type=submit]');
    await page.waitForSelector('#main h1.title:text-is("Made in the first tab")');
    const id = await page.getAttribute(".rail-item.active", "data-id");
    await second.waitForSelector(`.rail-item[data-id="${id}"]`, { timeout: 10000 });
    await shot(second, "page-08a-second-tab-follows");
    await openTab(page, "settings");
    await page.click("#delete-connection");
    await second.waitForSelector(`.rail-item[data-id="${id}"]`, { state: "detached", timeout: 10000 });
  });

  await stepHere("page: a tab that outlives its program says so everywhere and shows nothing live", async () => {
    await pick(longConn);
    await openTab(page, "online");
    await until("the open tab to show the session", async () => (await page.textContent("#sb-state"))?.startsWith("Connected"));
    programGone = true;
    const stopped = Date.now();
    program.child.kill("SIGTERM");
    for (const p of [page, second]) {
      await until("the status bar to say the link is lost", async () => (await p.textContent("#sb-state"))?.startsWith("⚠ No link to WireBench"), 20000);
      notes.push(`${p === page ? "the open tab" : "the second tab"} said the link was lost ${Date.now() - stopped} ms after the program was stopped`);
      await p.waitForSelector("#link-lost:not([hidden])");
      await p.waitForSelector(".rail-lost:not([hidden])");
      const dots = await p.$$eval(".rail-item .dot", (ds) => ds.map((d) => d.textContent));
      if (!dots.length || dots.some((d) => d !== "?")) throw new Error(`the rail still shows states: ${dots.join(" ")}`);
      const live = await p.evaluate(() => document.querySelector("#sb-state").className);
      if (!live.includes("st-Lost")) throw new Error(`the status bar's state is styled ${live}`);
    }
    await look(page, "page-08b-program-ended-online");
    await look(second, "page-08c-program-ended-second-tab");
    await second.close();
  });

  await stepHere("page: no console error on the program's pages beyond the ended program's refused reconnects", async () => {
    if (errors.length) throw new Error(errors.join("\n"));
  });
}
