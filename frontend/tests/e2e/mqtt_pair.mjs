// The MQTT pairing walk of the end-to-end suite (run.mjs calls it with its helpers): two more
// programs, each with a data directory of its own, paired through their pages only. One serves an
// MQTT broker simulator, the other connects an MQTT client to it, both with the settings a new
// connection gets (no Client ID). For a minute values go both ways, written in place on each
// side's Online table; neither session may end or reconnect meanwhile.

const VARS = [
  { name: "up", typeName: "Int32 LittleEndian", bits: 32, params: { Topic: "plant/up" } },
  { name: "down", typeName: "Int32 LittleEndian", bits: 32, params: { Topic: "plant/down" } },
];
const PAIRED_FOR_MS = 60000;

export async function walkMqttPair(t) {
  const { ctx, step, until, freePort, startProgram, watch, createConnection, fillFields, addVariable, liveValue, openTab,
    shot, writeInPlace, notes } = t;
  let broker = null;
  let client = null;
  const port = await freePort();

  /** A program of its own and its page, which keeps every connection state it is told. */
  const openProgram = async (label) => {
    const program = await startProgram(label);
    const page = await ctx.newPage();
    watch(page, `${label} page`);
    page.setDefaultTimeout(15000);
    await page.goto(program.url);
    await page.waitForSelector("#new-connection");
    await page.evaluate(() => {
      window.__states = [];
      window.__WIREBENCH__.listen("connection-state", (s) => window.__states.push(s));
    });
    return page;
  };
  /** Through the forms: a new MQTT connection on `commType`, its transport, the two variables. */
  const setUp = async (page, name, commType, transport) => {
    await createConnection(page, name, "MQTT", commType);
    await openTab(page, "settings");
    await fillFields(page.locator(".settings .transport"), transport);
    await page.fill("#conn-period", "100");
    await page.click("#save-connection");
    await page.waitForSelector(".settings .feedback.ok");
    await openTab(page, "variables");
    for (const v of VARS) await addVariable(page, v);
    await page.click("#save-variables");
    await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
    await openTab(page, "online");
    await page.click("#connect");
  };
  /** The states a page was told since it came up: none may be an Error or a new start. */
  const setbacks = (page) => page.evaluate(() => {
    const states = window.__states.map((s) => s.state);
    const from = states.findIndex((s) => s === "Connected" || s === "Idle");
    return window.__states.slice(Math.max(from, 0)).filter((s) => s.state === "Error" || s.state === "Connecting")
      .map((s) => `${s.state}: ${s.detail}`);
  });

  await step("mqtt pair: a broker simulator program and a client program are set up through their pages", async () => {
    broker = await openProgram("mqtt-broker");
    await setUp(broker, "Plant broker", "TcpServer", { port });
    await until("the broker to listen", async () => (await broker.textContent("#sb-state"))?.startsWith("Idle"));
    client = await openProgram("mqtt-client");
    await setUp(client, "Plant line", "TcpClient", { hostname: "127.0.0.1", port });
    await until("the client to connect", async () => (await client.textContent("#sb-state"))?.startsWith("Connected"));
    await until("the broker to count its client", async () => (await broker.textContent("#sb-state"))?.includes("1 client"));
  });

  await step("mqtt pair: values go both ways for a minute and both sessions stay up", async () => {
    const start = Date.now();
    let rounds = 0;
    while (Date.now() - start < PAIRED_FOR_MS) {
      rounds += 1;
      const value = 1000 + rounds;
      await broker.bringToFront();
      await writeInPlace(broker, "up", value);
      await client.bringToFront();
      await until(`the client to show up = ${value}`, async () => (await liveValue(client, "up"))?.value === String(value));
      await writeInPlace(client, "down", -value);
      await broker.bringToFront();
      await until(`the broker to show down = ${-value}`, async () => (await liveValue(broker, "down"))?.value === String(-value));
    }
    for (const [label, page] of [["broker", broker], ["client", client]]) {
      const lost = await setbacks(page);
      if (lost.length) throw new Error(`the ${label}'s session went down while paired: ${lost.join("; ")}`);
    }
    if (!(await client.textContent("#sb-state"))?.startsWith("Connected")) throw new Error(`the client reads ${await client.textContent("#sb-state")}`);
    if (!(await broker.textContent("#sb-state"))?.includes("1 client")) throw new Error(`the broker reads ${await broker.textContent("#sb-state")}`);
    notes.push(`mqtt pair: ${rounds} rounds both ways in ${Math.round((Date.now() - start) / 1000)} s, no session ended`);
    await shot(broker, "mqtt-pair-broker-online");
    await client.bringToFront();
    await shot(client, "mqtt-pair-client-online");
    await broker.bringToFront();
    await openTab(broker, "simulator");
    await until("one client on the simulator tab", async () => (await broker.textContent("#sim-clients")) === "1");
    await shot(broker, "mqtt-pair-broker-simulator");
  });

  await step("mqtt pair: both disconnect", async () => {
    for (const page of [client, broker]) {
      await page.bringToFront();
      await openTab(page, "online");
      await page.click("#disconnect");
      await until("the connection to go down", async () => (await page.textContent("#sb-state"))?.startsWith("Disconnected"));
    }
  });
}
