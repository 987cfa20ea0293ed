// The exact-numbers walk of the end-to-end suite (run.mjs calls it with its helpers): a Modbus
// simulator holds 64-bit integers and a Single; the page under test shows every digit of them,
// the Single as its shortest text, and writes 64-bit values that land in the simulator unchanged.

const VARIABLES = [
  { name: "Q64", typeName: "UInt64 BigEndian", bits: 64, address: 0 },
  { name: "I64", typeName: "Int64 BigEndian", bits: 64, address: 4 },
  { name: "F32", typeName: "Single BigEndian", bits: 32, address: 8 },
];

/** Writes a value typed as text through the page's own bridge, as the online table would. */
function writeTyped(page, name, text) {
  return page.evaluate(([n, t]) => {
    // Integers beyond 2^53 go as BigInt, the form the page's own parser gives them.
    const value = /^-?\d+$/.test(t) && !Number.isSafeInteger(Number(t)) ? BigInt(t) : Number(t);
    return window.__WIREBENCH__.invoke("write", { request: { name: n, value } });
  }, [name, text]);
}

/** The simulator's latest published value of a variable, as text with every digit. */
const simulatorText = (simPage, name) =>
  simPage.evaluate((n) => (n in window.__simValues ? String(window.__simValues[n]) : null), name);

export async function walkExactNumbers(t) {
  const { page, step, until, freePort, startSimulator, createModbusClient, addVariable,
    connectAndSee, writeInPlace, liveValue, disconnect, openTab } = t;
  const port = await freePort();
  let simPage = null;
  await step("exact numbers: a Modbus simulator with 64-bit and Single registers is set up and connected", async () => {
    simPage = await startSimulator("exactsim", "exact-numbers simulator page", {
      name: "Exact simulator", ioName: "Modbus", port,
      variables: VARIABLES.map((v) => ({ name: v.name, typeName: v.typeName, sizeInBits: v.bits,
        parameters: { ModbusArea: "HoldingRegister", ModbusAddress: String(v.address) } })),
    });
    await page.bringToFront();
  });

  const connName = "Exact numbers";
  await step("exact numbers: a Modbus client with UInt64, Int64 and Single variables connects", async () => {
    await createModbusClient(page, connName, port);
    await openTab(page, "variables");
    for (const v of VARIABLES) {
      await addVariable(page, { name: v.name, typeName: v.typeName, bits: v.bits, params: { ModbusArea: "HoldingRegister", ModbusAddress: v.address } });
    }
    await page.click("#save-variables");
    await page.waitForSelector('.toolbar .feedback.ok:has-text("saved")');
    await connectAndSee(page, "Q64");
  });

  await step("exact numbers: 64-bit values beyond 2^53 are shown with every digit", async () => {
    await writeTyped(page, "Q64", "18446744073709551615");
    await writeTyped(page, "I64", "-9007199254740993");
    await until("the largest UInt64 and an odd Int64 beyond 2^53 to read exactly", async () =>
      (await liveValue(page, "Q64"))?.value === "18446744073709551615" && (await liveValue(page, "I64"))?.value === "-9007199254740993");
    await until("the simulator to hold the same digits", async () =>
      (await simulatorText(simPage, "Q64")) === "18446744073709551615" && (await simulatorText(simPage, "I64")) === "-9007199254740993");
  });

  await step("exact numbers: a 64-bit value typed in the table is written and read back exactly", async () => {
    await writeInPlace(page, "Q64", "9007199254740993");
    await until("the simulator to hold 9007199254740993", async () => (await simulatorText(simPage, "Q64")) === "9007199254740993");
    await writeInPlace(page, "I64", "-9223372036854775807");
    await until("the simulator to hold -9223372036854775807", async () => (await simulatorText(simPage, "I64")) === "-9223372036854775807");
  });

  await step("exact numbers: a Single shows the shortest text that reads back as the same float", async () => {
    await writeTyped(page, "F32", "25.246736");
    // 25.246736 and 25.246737 both read back as this float; the nearer one is shown.
    await until("F32 to read 25.246737", async () => (await liveValue(page, "F32"))?.value === "25.246737");
    // Written back as shown, the float is unchanged.
    await writeInPlace(page, "F32", "25.246737");
    await until("the simulator to hold the same float", async () => {
      const v = Number(await simulatorText(simPage, "F32"));
      return Math.fround(v) === Math.fround(25.246736);
    });
  });

  await step("exact numbers: disconnect", async () => {
    await disconnect(page, connName);
    await simPage.close();
  });
}
