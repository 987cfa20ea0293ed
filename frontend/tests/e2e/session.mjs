// The running-session walk of the end-to-end suite (run.mjs calls it with its helpers), done as
// a user would, through the page only unless a step says it checks the native side:
//  1. a signal program runs when asked: "Send to running session" to a session started without
//     one says nothing ran and what to do; "Save with connection", Disconnect, Connect runs it
//     and the register moves on the simulator; a second connection's program never runs beside
//     it, also after a reload; unsaved program edits are asked about;
//  2. a second page opened while the session runs shows it whole;
//  3. statistics belong to the session on screen (a failed connect, an idle broker simulator);
//  4. the user can always stop, and no stale outcome stays beside a newer one;
//  5. nothing invalid is saved or written (blank port, unknown type, a Single out of range),
//     refused by the page and by the native side alike;
//  6. nothing is cut off at 1440×900 and 1024×700, with the signal program open;
//  7. the smaller things: no 403 for the icon, the share indicator and box, snapshot names, the
//     log of a written Single, decimal memory offsets, a client's Simulator tab, words said once,
//     a connected simulator without variables, the question asked before leaving;
// and new connections start on their protocol's port, the broker's form showing what it reads.

const SIM_VARS = [
  { name: "R0", typeName: "Int16 BigEndian", sizeInBits: 16, address: 0 },
  { name: "W", typeName: "Int16 BigEndian", sizeInBits: 16, address: 1 },
  { name: "F", typeName: "Single BigEndian", sizeInBits: 32, address: 2 },
  { name: "G", typeName: "Single BigEndian", sizeInBits: 32, address: 4 },
];
const modbusParams = (v) => ({ ModbusArea: "HoldingRegister", ModbusAddress: String(v.address) });

/** Layout faults a user sees: content cut at the window's edge or inside its own box. */
async function cutOff(page) {
  return page.evaluate(() => {
    const out = [];
    const vw = document.documentElement.clientWidth;
    const vh = document.documentElement.clientHeight;
    const main = document.querySelector("#main")?.getBoundingClientRect();
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
    // The statistics: every figure inside its card, each label on one line.
    for (const card of document.querySelectorAll(".stats-card")) {
      const box = card.getBoundingClientRect();
      if (box.right > vw + 1) out.push(`statistics card ends at ${Math.round(box.right)} of ${vw}`);
      for (const el of card.querySelectorAll("dt, dd")) {
        const r = el.getBoundingClientRect();
        if (r.bottom > box.bottom + 1 || r.right > box.right + 1) out.push(`statistics: “${el.textContent}” is cut off`);
        if (el.tagName === "DT" && r.height > parseFloat(getComputedStyle(el).lineHeight) * 1.5) out.push(`statistics: “${el.textContent}” wraps`);
      }
      if (card.scrollHeight > card.clientHeight + 1) out.push("statistics card scrolls: its last figures are hidden");
    }
    // The signal program: every segment column, the ✕ too, reachable.
    for (const b of document.querySelectorAll('.signal button[aria-label="Remove segment"]')) {
      if (!visible(b)) continue;
      const r = b.getBoundingClientRect();
      const wrap = b.closest(".segs-wrap");
      const scrolls = wrap && wrap.scrollWidth > wrap.clientWidth;
      if (!scrolls && main && r.right > main.right + 1) out.push(`the segment's ✕ ends at ${Math.round(r.right)} past ${Math.round(main.right)}`);
    }
    // The memory decode table stays in its panel; area names are not cut.
    for (const t of document.querySelectorAll(".memory .decode")) {
      const card = t.closest(".card").getBoundingClientRect();
      if (t.getBoundingClientRect().right > card.right + 1) out.push("the decode table overflows its panel");
    }
    for (const cell of document.querySelectorAll(".memory .vt-row [role=cell]:first-child")) {
      if (cell.scrollWidth > cell.clientWidth + 1) out.push(`memory area “${cell.textContent}” is cut off`);
    }
    // The variable table: a type or an area name cut short cannot be read either (the headers
    // say which columns hold them).
    for (const t of document.querySelectorAll('.vt[aria-label="Variables"]')) {
      const heads = [...t.querySelectorAll(".vt-th")].map((th) => th.textContent.replace(/ [▲▼]$/, ""));
      for (const th of t.querySelectorAll(".vt-th")) if (th.scrollWidth > th.clientWidth + 1) out.push(`variables: the header “${th.textContent}” is cut off`);
      for (const row of t.querySelectorAll(".vt-row")) {
        row.querySelectorAll("[role=cell]").forEach((c, i) => {
          if (["Type", "Area"].includes(heads[i]) && c.textContent && c.scrollWidth > c.clientWidth + 1) out.push(`variables: “${c.textContent}” is cut off`);
        });
      }
    }
    // The live table: a value or a type name cut short cannot be read.
    for (const row of document.querySelectorAll(".online .vt-row")) {
      const cells = row.querySelectorAll("[role=cell]");
      for (const i of [1, 2]) {
        const c = cells[i];
        if (c && c.textContent && c.scrollWidth > c.clientWidth + 1) out.push(`live table: “${c.textContent}” is cut off`);
      }
    }
    const sb = document.querySelector(".statusbar")?.getBoundingClientRect();
    if (sb && sb.bottom > vh + 1) out.push("the status bar is below the window");
    return [...new Set(out)];
  });
}

export async function walkSession(t) {
  const { ctx, step, until, freePort, startProgram, startSimulator, watch, createConnection, fillFields, addVariable,
    liveValue, openTab, shot, dismissing, invoke, notes } = t;
  const port = await freePort();
  const closedPort = await freePort();
  let simPage = null;
  let program = null;
  let page = null;
  const forbidden = [];

  /** Saves the screen at both sizes (run.mjs's shot) and fails on anything cut off at either. */
  const look = async (p, name, scrollTo) => {
    await shot(p, name, scrollTo);
    const before = p.viewportSize();
    for (const size of [{ width: 1440, height: 900 }, { width: 1024, height: 700 }]) {
      await p.setViewportSize(size);
      await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const cut = await cutOff(p);
      if (cut.length) throw new Error(`${name} at ${size.width}x${size.height}: ${cut.join("; ")}`);
    }
    if (before) await p.setViewportSize(before);
  };
  const simHistory = (name) => simPage.evaluate((n) => window.__simHistory?.[n] ?? [], name);
  const feedbackOf = (scope) => page.locator(`${scope} .feedback`).first();
  const openSignal = async () => {
    await page.evaluate(() => { const d = document.querySelector(".online > details.card"); if (d) d.open = true; });
    await page.waitForSelector(".online > details.card[open]");
  };
  /** Through the editor: one channel on `variable`, one segment. */
  const programChannel = async ({ variable, output, wave, period, amplitude, offset }) => {
    await openSignal();
    const card = page.locator(".online > details.card");
    while (await card.locator('button:text-is("Remove channel")').count()) await card.locator('button:text-is("Remove channel")').first().click();
    await card.locator('button:text-is("+ Channel")').click();
    const ch = card.locator("fieldset.channel").first();
    await ch.locator(".field:has(label:text-is('Variable')) select").selectOption(variable);
    await ch.locator(".field:has(label:text-is('Output')) select").selectOption(output);
    const seg = ch.locator("tbody tr").first();
    await seg.locator('[aria-label="length"]').fill("3600");
    await seg.locator('[aria-label="length"]').dispatchEvent("change");
    await seg.locator('select[aria-label="Wave"]').selectOption(wave);
    for (const [k, v] of Object.entries({ period, amplitude, offset })) {
      await seg.locator(`[aria-label="${k}"]`).fill(String(v));
      await seg.locator(`[aria-label="${k}"]`).dispatchEvent("change");
    }
  };
  const connIdOf = (name) => page.getAttribute(`.rail-item:has-text("${name}")`, "data-id");
  const pickConnection = async (name) => {
    await page.click(`.rail-item:has-text("${name}")`);
    await page.waitForSelector(`h1.title:text-is("${name}")`);
  };
  const stateIs = (want) => until(`the state ${want}`, async () => (await page.textContent("#sb-state"))?.startsWith(want));
  /** "Save with connection" on the Online tab, then Disconnect and Connect: the saved program runs. */
  const saveProgramAndReconnect = async () => {
    await page.click('.online > details.card button:text-is("Save with connection")');
    await page.waitForSelector('.online > details.card .feedback.ok:has-text("saved")');
    await page.click("#disconnect");
    await stateIs("Disconnected");
    await page.click("#connect");
    await stateIs("Connected");
  };
  /** On the open connection's Settings tab: types the transport fields and the period, and saves. */
  const saveSettings = async (transport, periodMs) => {
    await openTab(page, "settings");
    await fillFields(page.locator(".settings .transport"), transport);
    if (periodMs !== undefined) await page.fill("#conn-period", String(periodMs));
    await page.click("#save-connection");
    await page.waitForSelector(".settings .feedback.ok");
  };

  await step("session: a Modbus simulator and the program under test start", async () => {
    simPage = await startSimulator("walksim", "walk simulator page", {
      name: "Walk simulator", ioName: "Modbus", port,
      variables: SIM_VARS.map((v) => ({ name: v.name, typeName: v.typeName, sizeInBits: v.sizeInBits, parameters: modbusParams(v) })),
    });
    // Every value the simulator publishes, in order, to see a register move.
    await simPage.evaluate(() => {
      window.__simHistory = {};
      window.__WIREBENCH__.listen("values", (p) => { for (const u of p) (window.__simHistory[u.name] ??= []).push(u.value); });
    });
    await invoke(simPage, "write", { request: { name: "F", value: 0.3937091529369354 } });
    program = await startProgram("walk");
    page = await ctx.newPage();
    watch(page, "walk page");
    // A step waits at most this long for what the user would see at once.
    page.setDefaultTimeout(15000);
    page.on("response", (r) => { if (r.status() === 403) forbidden.push(r.url().replace(/token=[^&]+/, "token=…")); });
    await page.goto(program.url);
    await page.waitForSelector("#new-connection");
  });

  const lineA = "Line A";
  const lineB = "Line B";
  await step("session: new connections start on their protocol's port, and the MQTT TLS switch moves it", async () => {
    for (const [commType, want] of [["TcpClient", 1883], ["TcpServer", 1883], ["WsServer", 1883], ["WebSocket", "ws://127.0.0.1:1883"]]) {
      await createConnection(page, `MQTT ${commType}`, "MQTT", commType);
      const c = await invoke(page, "get_connection", { id: await connIdOf(`MQTT ${commType}`) });
      const got = commType === "WebSocket" ? c.connection.endpoint : c.connection.port;
      if (got !== want) throw new Error(`a new MQTT ${commType} connection starts on ${JSON.stringify(got)}, not ${want}`);
    }
    await createConnection(page, "S7 new", "Siemens S7", "TcpClient");
    if ((await invoke(page, "get_connection", { id: await connIdOf("S7 new") })).connection.port !== 102) throw new Error("a new S7 connection is not on 102");
    // The client's form: TLS on moves 1883 to 8883 and back.
    await pickConnection("MQTT TcpClient");
    await openTab(page, "settings");
    await page.check('.settings .protocol input[name="tls"]');
    if ((await page.inputValue('.transport input[name="port"]')) !== "8883") throw new Error("TLS on did not move the port to 8883");
    await page.uncheck('.settings .protocol input[name="tls"]');
    if ((await page.inputValue('.transport input[name="port"]')) !== "1883") throw new Error("TLS off did not move the port back to 1883");
    // Another transport in the form starts from that transport's defaults on the driver's port.
    await page.selectOption("#conn-comm", "WebSocket");
    if ((await page.inputValue('.transport input[name="endpoint"]')) !== "ws://127.0.0.1:1883") throw new Error("the WebSocket form did not get the MQTT port");
    await page.selectOption("#conn-comm", "TcpClient");
    // The broker simulator's form shows only what the broker reads. (Leaving the edited form
    // asks first; the suite answers OK.)
    await pickConnection("MQTT TcpServer");
    await openTab(page, "settings");
    const names = await page.$$eval(".settings .protocol [name]", (els) => els.map((e) => e.getAttribute("name")));
    for (const gone of ["clientId", "keepAliveSecs", "tlsVerify"]) if (names.includes(gone)) throw new Error(`the broker's form shows ${gone}: ${names.join(", ")}`);
    if (!names.includes("username")) throw new Error(`the broker's form lost its credentials: ${names.join(", ")}`);
    // A port of its own, so that the walk never meets another broker on 1883.
    await saveSettings({ port: await freePort() });
    await look(page, "walk-01-broker-settings");
  });

  await step("session: an idle broker simulator shows messages, not a wait taken for a cycle, and says it has no variables", async () => {
    await openTab(page, "online");
    await page.click("#connect");
    await stateIs("Idle");
    await until("the broker's statistics", async () => (await page.textContent(".stats-card")).includes("Messages"));
    // Several seconds of an idle broker: its read time is the wait for messages.
    await until("a few cycles", async () => (await invoke(page, "connection_stats")).readTime.count >= 3);
    const text = await page.textContent(".stats-card");
    if (/Cycle|Read usage/.test(text)) throw new Error(`the broker's statistics show cycle figures: ${text}`);
    if (/Cycle|usage/.test(await page.textContent(".statusbar"))) throw new Error(`the status bar shows cycle figures for the broker: ${await page.textContent(".statusbar")}`);
    const empty = await page.textContent(".online .vt-empty");
    if (!empty.includes("No variables: add them on the Variables tab")) throw new Error(`a connected simulator without variables says “${empty}”`);
    await look(page, "walk-02-broker-online");
    await page.click("#disconnect");
    await stateIs("Disconnected");
  });

  await step("session: a Modbus client is set up through the page and polls the simulator", async () => {
    await createConnection(page, lineA, "Modbus", "TcpClient");
    await openTab(page, "settings");
    if ((await page.inputValue('.transport input[name="port"]')) !== "502") throw new Error("a new Modbus connection is not on 502");
    await saveSettings({ hostname: "127.0.0.1", port }, 100);
    await openTab(page, "variables");
    for (const v of SIM_VARS) await addVariable(page, { name: v.name, typeName: v.typeName, bits: v.sizeInBits, params: modbusParams(v) });
    await page.click("#save-variables");
    await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
    await openTab(page, "online");
    await page.click("#connect");
    await stateIs("Connected");
    await until("F to read the simulator's Single", async () => (await liveValue(page, "F"))?.value === "0.39370915");
  });

  await step("session: Send to running session says nothing ran and what to do, with no success mark", async () => {
    await programChannel({ variable: "W", output: "integer", wave: "sawtooth", period: 2, amplitude: 1000, offset: 0 });
    await page.click('.online > details.card button:text-is("Send to running session")');
    const fb = page.locator(".online > details.card .feedback");
    await until("the answer", async () => !(await fb.getAttribute("class")).includes("busy") && !!(await fb.textContent()));
    const text = await fb.textContent();
    if ((await fb.getAttribute("class")).includes("ok") || text.includes("✓")) throw new Error(`a program no session took shows as success: ${text}`);
    if (!text.includes("Nothing was applied") || !text.includes("Save the program with the connection")) throw new Error(`the answer does not say what happened and what to do: ${text}`);
    if ((await simHistory("W")).some((v) => v !== 0)) throw new Error("W moved although nothing was applied");
    // The answer is under the program's buttons: the screenshot shows it, as the user sees it there.
    await look(page, "walk-03-signal-not-applied", ".online > details.card .feedback");
  });

  await step("session: unsaved signal program edits are asked about before leaving", async () => {
    const asked = await dismissing(() => page.click("#tab-variables"));
    if (!asked.some((q) => q.includes("The signal program of “Line A” has unsaved changes"))) throw new Error(`leaving asked ${JSON.stringify(asked)}`);
    if (asked.some((q) => /lose it|lose them/.test(q)) || !asked.some((q) => q.endsWith("Leave without saving?"))) throw new Error(`the question reads ${JSON.stringify(asked)}`);
    await page.waitForSelector('#tab-online[aria-selected="true"]');
    if (!(await page.$(".online > details.card fieldset.channel"))) throw new Error("the program's channel was lost");
  });

  await step("session: Save with connection, Disconnect, Connect runs the program and the register moves on the simulator", async () => {
    await openTab(page, "online");
    await programChannel({ variable: "W", output: "integer", wave: "sawtooth", period: 2, amplitude: 1000, offset: 0 });
    await saveProgramAndReconnect();
    await until("W to take several values on the simulator", async () => new Set((await simHistory("W")).slice(-40)).size >= 4, 20000);
    await look(page, "walk-04-signal-running");
  });

  await step("session: another connection's program never runs beside the running one, also after a reload", async () => {
    const idA = await connIdOf(lineA);
    // Line B drives the same register with a constant.
    await createConnection(page, lineB, "Modbus", "TcpClient");
    await saveSettings({ hostname: "127.0.0.1", port }, 100);
    await openTab(page, "variables");
    await addVariable(page, { name: "W", typeName: "Int16 BigEndian", bits: 16, params: modbusParams(SIM_VARS[1]) });
    await page.click("#save-variables");
    await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
    await openTab(page, "online");
    await programChannel({ variable: "W", output: "integer", wave: "constant", period: 1, amplitude: 0, offset: 4242 });
    // B's program does not go into A's session.
    await page.click('.online > details.card button:text-is("Send to running session")');
    await page.waitForSelector('.online > details.card .feedback.error:has-text("another connection is running")');
    await page.click('.online > details.card button:text-is("Save with connection")');
    await page.waitForSelector('.online > details.card .feedback.ok:has-text("saved")');
    await page.reload();
    await page.waitForSelector(`h1.title:text-is("${lineB}")`);
    if ((await invoke(page, "connection_status")).connectionId !== idA) throw new Error("the reload changed the running session");
    // B connects (A stops): from then on the simulator's register holds B's constant only.
    await page.click("#connect");
    await until("B to run", async () => (await page.textContent("#online-state"))?.startsWith("Connected"));
    await until("W to hold 4242", async () => (await simHistory("W")).at(-1) === 4242);
    const from = (await simHistory("W")).length;
    await until("more cycles of B", async () => (await invoke(page, "connection_stats")).readQuality.good >= 20, 20000);
    await page.reload();
    await page.waitForSelector(`h1.title:text-is("${lineB}")`);
    await until("cycles after the reload", async () => (await invoke(page, "connection_stats")).readQuality.good >= 40, 20000);
    // The simulator publishes a register when it changes: any value but B's is another program's.
    const others = (await simHistory("W")).slice(from).filter((v) => v !== 4242);
    if (others.length) throw new Error(`W took values of another program while B ran: ${JSON.stringify(others.slice(0, 10))}`);
    // Back to A, through the page: its own program, and none of B's.
    await pickConnection(lineA);
    await openTab(page, "online");
    await page.click("#connect");
    await until("A to run", async () => (await page.textContent("#online-state"))?.startsWith("Connected"));
    await until("W to move again", async () => new Set((await simHistory("W")).slice(-20)).size >= 4, 20000);
  });

  await step("session: a second page opened while the session runs shows it whole", async () => {
    await page.bringToFront();
    const second = await ctx.newPage();
    watch(second, "walk second page");
    second.on("response", (r) => { if (r.status() === 403) forbidden.push(r.url().replace(/token=[^&]+/, "token=…")); });
    await second.goto(program.url.split("#")[0]);
    await second.waitForSelector("#new-connection");
    // Values of the running session arrive while the page is at its root: a register changed on
    // the device.
    await second.evaluate(() => { window.__valuesSeen = 0; window.__WIREBENCH__.listen("values", () => { window.__valuesSeen++; }); });
    await invoke(simPage, "write", { request: { name: "R0", value: 17 } });
    await until("a value event on the second page", () => second.evaluate(() => window.__valuesSeen > 0));
    await second.click(`.rail-item:has-text("${lineA}")`);
    await second.waitForSelector(`h1.title:text-is("${lineA}")`);
    await second.click("#tab-online");
    await second.waitForSelector('#tab-online[aria-selected="true"]');
    await until("every variable on the second page", async () => {
      const rows = await second.evaluate(() => [...document.querySelectorAll(".online .vt-row")].map((r) => [...r.querySelectorAll("[role=cell]")].map((c) => c.textContent)));
      return SIM_VARS.every((v) => rows.some((r) => r[0] === v.name && r[2] === v.typeName && r[5] !== "read-only"))
        && rows.find((r) => r[0] === "F")?.[1] === "0.39370915";
    }, 8000);
    const cell = second.locator('.vt-row:has([role=cell]:text-is("R0")) [role=cell] >> nth=1');
    await cell.dblclick();
    await second.waitForSelector('.cell-edit[aria-label="New value for R0"]');
    await second.keyboard.press("Escape");
    await look(second, "walk-05-second-page-online");
    await second.close();
    await page.bringToFront();
  });

  await step("session: statistics belong to the session on screen: a failed connect shows none of the one before", async () => {
    await pickConnection(lineA);
    await openTab(page, "online");
    await until("some reads", async () => (await invoke(page, "connection_stats")).readQuality.good > 5);
    await page.waitForSelector('.stats-card:has-text("Connected since")');
    await saveSettings({ port: closedPort });
    await openTab(page, "online");
    await page.click("#disconnect");
    await stateIs("Disconnected");
    await page.click("#connect");
    await until("the refusal", async () => (await page.textContent("#online-state"))?.startsWith("Error"));
    await until("the card to follow", async () => (await page.textContent(".stats-card")).includes("none yet"));
    const card = await page.textContent(".stats-card");
    if (/Reads ok|Connected since|Read quality/.test(card)) throw new Error(`a failed connect shows figures: ${card}`);
    if (await page.$(".stats-card dt:text-is('Statistics')")) throw new Error(`the card says “Statistics” twice: ${card}`);
  });

  await step("session: the user can stop a session retrying in Error, and no stale failure stays beside Connected", async () => {
    if (await page.isDisabled("#disconnect")) throw new Error("Disconnect is disabled while the session retries");
    await look(page, "walk-06-error-retrying");
    await page.click("#disconnect");
    await stateIs("Disconnected");
    await saveSettings({ port });
    await openTab(page, "online");
    await page.click("#connect");
    await until("Connected", async () => (await page.textContent("#online-state"))?.startsWith("Connected"));
    const state = await page.textContent("#online-state");
    if (/^Connected — Connected/.test(state)) throw new Error(`the state says a word twice: ${state}`);
    if (/^Connected: Connected/.test(await page.textContent("#sb-state"))) throw new Error(`the status bar says a word twice: ${await page.textContent("#sb-state")}`);
    const stale = await page.textContent(".online-top");
    if (stale.includes("Connection refused")) throw new Error(`a stale failure stays beside “${state}”: ${stale}`);
  });

  await step("session: outcomes beside Save and Rename never contradict each other", async () => {
    await openTab(page, "settings");
    await page.fill("#conn-name", "  ");
    await page.click('button:text-is("Rename")');
    await page.waitForSelector('.view .actions .feedback.error:has-text("a name cannot be blank")');
    await page.fill("#conn-name", lineA);
    await page.click("#save-connection");
    await page.waitForSelector(".settings .feedback.ok");
    const texts = await page.$$eval(".view .feedback", (els) => els.map((e) => e.textContent).filter(Boolean));
    if (texts.some((x) => x.includes("cannot be blank"))) throw new Error(`a stale error stays beside ✓ saved: ${JSON.stringify(texts)}`);
    await openTab(page, "variables");
    await page.click("#save-variables");
    await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
    await addVariable(page, { name: "Spare", typeName: "Int16 BigEndian", bits: 16, params: { ModbusArea: "HoldingRegister", ModbusAddress: 9 } });
    const bar = await page.textContent(".view .toolbar");
    if (bar.includes("unsaved changes") && bar.includes("✓ saved")) throw new Error(`“unsaved changes” and “✓ saved” together: ${bar}`);
    await page.click('.vt-row:has([role=cell]:text-is("Spare"))');
    await page.click('button:text-is("Remove")');
    await page.click("#save-variables");
    await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
  });

  await step("session: a blank port and an unknown type are refused by the page and by the program", async () => {
    const id = await connIdOf(lineA);
    await openTab(page, "settings");
    await page.fill('.transport input[name="port"]', "");
    await page.click("#save-connection");
    await page.waitForSelector('.settings .feedback.error:has-text("Port: give a whole number from 0 to 65535")');
    await look(page, "walk-07-blank-port-refused");
    await saveSettings({ port });
    await openTab(page, "variables");
    await page.click("#add-variable");
    const form = page.locator('form[aria-label="New variable"]');
    await form.locator("input").nth(0).fill("Odd");
    await form.locator("input").nth(1).fill("Int17");
    await fillFields(form, { ModbusArea: "HoldingRegister", ModbusAddress: 12 });
    await form.locator("button[type=submit]").click();
    await page.waitForSelector('form[aria-label="New variable"] .feedback.error:has-text("Int17 is not a data type")');
    await look(page, "walk-08-unknown-type-refused");
    await page.keyboard.press("Escape");
    // The program refuses the same without the page's checks.
    const stored = await invoke(page, "get_connection", { id });
    const noPort = { ...stored, connection: { ...stored.connection } };
    delete noPort.connection.port;
    const refusals = [];
    for (const conn of [noPort, { ...stored, variables: [...stored.variables, { ...stored.variables[0], name: "Odd", typeName: "Int17" }] }]) {
      try {
        await invoke(page, "save_connection", { conn });
        refusals.push("saved");
      } catch (e) {
        refusals.push(String(e?.message ?? e));
      }
    }
    if (!refusals[0].includes("missing or invalid setting: 'port' is required") || !refusals[1].includes("variable Odd: unknown type 'Int17'")) throw new Error(`the program took: ${JSON.stringify(refusals)}`);
    const kept = await invoke(page, "get_connection", { id });
    if (kept.connection.port !== port || kept.variables.some((v) => v.typeName === "Int17")) throw new Error("a refused record was stored");
  });

  await step("session: a Single out of range is refused on its row, and by the program, and the simulator keeps its value", async () => {
    await openTab(page, "online");
    await until("F on its row", async () => (await liveValue(page, "F"))?.value === "0.39370915");
    const cell = page.locator('.vt-row:has([role=cell]:text-is("F")) [role=cell] >> nth=1');
    await cell.dblclick();
    await page.fill(".cell-edit", "1e39");
    await page.keyboard.press("Enter");
    await until("the refusal on the row", async () => (await liveValue(page, "F"))?.write.includes("takes numbers from -3.4028234663852886e+38 to 3.4028234663852886e+38, not 1e39"));
    await look(page, "walk-09-single-range-refused");
    // The write command itself: the program answers with the range on the row.
    await invoke(page, "write", { request: { name: "F", value: 1e39 } });
    await until("the program's refusal on the row", async () => (await liveValue(page, "F"))?.write.includes("out of range for Single BigEndian"));
    const last = (await simHistory("F")).at(-1);
    if (!Number.isFinite(Number(last)) || Math.abs(Number(last) - 0.3937091529369354) > 1e-6) throw new Error(`the simulator's F is ${last}`);
    if ((await liveValue(page, "F"))?.value !== "0.39370915") throw new Error(`F shows ${(await liveValue(page, "F"))?.value}`);
  });

  await step("session: a Single the program writes each cycle is logged as the Single holds it, not against the double sent", async () => {
    // A ramp: every cycle writes a new double, which the register holds as its nearest float.
    await programChannel({ variable: "G", output: "float", wave: "sawtooth", period: 7.3, amplitude: 100, offset: 21.45700262 });
    await saveProgramAndReconnect();
    const readsOfG = async () => (await invoke(page, "log_query", { sourceId: 1, query: { variable: "G", types: ["ioRead"], limit: 1000 } })).length;
    await until("G to move", async () => !["", "0"].includes((await liveValue(page, "G"))?.value ?? ""));
    const reads = async () => (await invoke(page, "connection_stats")).readQuality.good;
    const at = await reads();
    await until("twenty more cycles", async () => (await reads()) >= at + 20, 20000);
    const first = await readsOfG();
    const at2 = await reads();
    await until("twenty more cycles", async () => (await reads()) >= at2 + 20, 20000);
    const later = await readsOfG();
    if (later > first) {
      const lines = (await invoke(page, "log_query", { sourceId: 1, query: { variable: "G", types: ["ioRead"], limit: 3 } })).map((e) => e.rawText);
      throw new Error(`the log gained ${later - first} read lines of G in twenty cycles, each the read-back of a write: ${lines.join(" | ")}`);
    }
    await openTab(page, "log");
    await page.click("#log-query");
    await until("log entries", async () => (await page.$$(".view .vt-row")).length > 0);
    await look(page, "walk-10-log");
  });

  await step("session: every screen at both sizes, with the signal program open, cuts nothing off", async () => {
    await openTab(page, "online");
    await openSignal();
    await look(page, "walk-11-online-signal-open");
    await openTab(page, "memory");
    await until("memory lines", async () => (await page.$$(".memory .vt-row")).length > 0);
    const offsets = await page.$$eval(".memory .vt-row", (rows) => rows.map((r) => r.querySelectorAll("[role=cell]")[1]?.textContent));
    if (offsets.some((o) => !/^\d+$/.test(o ?? ""))) throw new Error(`memory offsets are not decimal: ${offsets.join(", ")}`);
    await page.click(".memory .vt-row >> nth=0");
    await page.waitForSelector(".memory .decode tbody tr");
    await look(page, "walk-12-memory");
    for (const tab of ["settings", "variables", "trend", "log", "snapshots", "replay"]) {
      await openTab(page, tab);
      await look(page, `walk-13-${tab}`);
    }
    await openTab(page, "simulator");
    await page.waitForSelector('#sim-not-served:has-text("This tab belongs to simulators")');
    await look(page, "walk-14-simulator-tab-of-a-client");
    // The highlighted connection, picked in the rail while the settings are open, comes back.
    await page.click(".app-settings-btn");
    await page.waitForSelector("#mcp-status");
    await page.click(`.rail-item.active`);
    await page.waitForSelector(`h1.title:text-is("${lineA}")`);
  });

  await step("session: two snapshots taken apart get names of their own", async () => {
    await openTab(page, "snapshots");
    await page.click("#snap-take");
    await page.waitForSelector('.view .toolbar .feedback.ok:has-text("took Snapshot")');
    const firstAt = Date.now();
    await until("the clock to move on", async () => Date.now() - firstAt > 1100);
    await page.click("#snap-take");
    await until("two snapshots", async () => (await invoke(page, "snapshot_list", { connId: await connIdOf(lineA) })).length === 2);
    const names = (await invoke(page, "snapshot_list", { connId: await connIdOf(lineA) })).map((s) => s.name);
    if (names[0] === names[1]) throw new Error(`both snapshots are named ${names[0]}`);
    await look(page, "walk-15-snapshots");
  });

  await step("session: the share indicator follows sharing at once, and a second tab shows the box ticked", async () => {
    await page.click(".app-settings-btn");
    await page.waitForSelector("#share-enabled");
    await page.check("#share-enabled");
    await page.fill("#share-key", "walk-key-1234");
    await page.fill("#share-port", String(await freePort()));
    await page.click("#share-apply");
    await page.waitForSelector('#share-status:has-text("● sharing")');
    const indicator = await page.textContent(".statusbar");
    if (!indicator.includes("Share ● on")) throw new Error(`the status bar says “${indicator}” while sharing runs`);
    const other = await ctx.newPage();
    watch(other, "walk share tab");
    await other.goto(`${program.url.split("#")[0]}#/settings`);
    await other.waitForSelector('#share-status:has-text("● sharing")');
    if (!(await other.isChecked("#share-enabled"))) throw new Error("a second tab shows the Share box unticked while sharing");
    await look(other, "walk-16-share-second-tab");
    await other.close();
    await page.bringToFront();
    await page.uncheck("#share-enabled");
    await page.click("#share-apply");
    await page.waitForSelector('#share-status:has-text("○ not sharing")');
    await look(page, "walk-17-app-settings");
  });

  await step("session: the page never asked for anything it was refused", async () => {
    await page.click(`.rail-item:has-text("${lineA}")`);
    await openTab(page, "online");
    await page.click("#disconnect");
    await stateIs("Disconnected");
    if (forbidden.length) throw new Error(`403 for ${[...new Set(forbidden)].join(", ")} (${forbidden.length} times)`);
    notes.push(`session walk: ${forbidden.length} refused requests`);
  });
}
