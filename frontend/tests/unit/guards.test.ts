import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../../src/app";
import { LiveValues } from "../../src/live";
import { createMockBridge } from "../../src/mock";
import { addressProblems, nameOf, valueProblem, wholeNumber } from "../../src/checks";
import { parseRoute, routeHash } from "../../src/route";
import { exportable, savedToFileText, settingsView } from "../../src/views/settings";
import { variablesView } from "../../src/views/variables";
import { connectControls, statsPanel, targetText, writeOne } from "../../src/views/online";
import { rangeProblem } from "../../src/views/log";
import { VirtualTable } from "../../src/vtable";
import { MOCK_REGISTRY } from "../../src/mock";
import type { Connection, ConnectionStats } from "../../src/types";

function setup() {
  const bridge = createMockBridge({ variables: 4, manual: true });
  const queue: (() => void)[] = [];
  const live = new LiveValues((cb) => queue.push(cb));
  const app = new App(bridge, live);
  return { bridge, app, live, frame: () => queue.splice(0).forEach((f) => f()) };
}

// jsdom lays nothing out; the tables only need the observer to exist.

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => vi.restoreAllMocks());

describe("where the user is", () => {
  it.each([
    ["#/c/demo-1/online", { kind: "connection", id: "demo-1", tab: "online" }],
    ["#/c/a%2Fb/memory", { kind: "connection", id: "a/b", tab: "memory" }],
    ["#/c/demo-1/no-such-tab", { kind: "connection", id: "demo-1", tab: "settings" }],
    ["#/settings", { kind: "app-settings" }],
    ["", { kind: "none" }],
    ["#/c/", { kind: "none" }],
  ])("reads %s from the address", (hash, route) => {
    expect(parseRoute(hash)).toEqual(route);
  });

  it("writes an address that reads back as the same place", () => {
    for (const r of [{ kind: "connection", id: "x y/z", tab: "replay" }, { kind: "app-settings" }, { kind: "none" }] as const) {
      expect(parseRoute(routeHash(r))).toEqual(r);
    }
  });
});

describe("unsaved edits", () => {
  it("asks before leaving only while a view holds unsaved edits, naming them", () => {
    const { app } = setup();
    const ask = vi.fn(() => false);
    expect(app.confirmLeave(ask)).toBe(true);
    expect(ask).not.toHaveBeenCalled();
    let dirty = true;
    const off = app.addGuard(() => (dirty ? "The variables of “Demo PLC” have unsaved changes" : null));
    expect(app.confirmLeave(ask)).toBe(false);
    expect(ask.mock.calls[0]).toEqual(["The variables of “Demo PLC” have unsaved changes. Leave without saving?"]);
    expect(app.confirmLeave(() => true)).toBe(true);
    dirty = false;
    expect(app.confirmLeave(ask)).toBe(true);
    dirty = true;
    off();
    expect(app.unsavedEdits()).toEqual([]);
  });

  it("the settings form counts as edited once typed into, and no longer once saved or closed", async () => {
    const { app } = setup();
    await app.start();
    await app.select("demo-1");
    const v = settingsView(app, app.selected.value!);
    document.body.append(v.el);
    expect(app.unsavedEdits()).toEqual([]);
    const period = v.el.querySelector<HTMLInputElement>("#conn-period")!;
    period.value = "250";
    period.dispatchEvent(new Event("input", { bubbles: true }));
    expect(app.unsavedEdits()).toEqual(["The settings of “Demo PLC” have unsaved changes"]);
    v.el.querySelector<HTMLButtonElement>("#save-connection")!.click();
    await vi.waitFor(() => expect(app.unsavedEdits()).toEqual([]), { timeout: 60_000 });
    period.dispatchEvent(new Event("input", { bubbles: true }));
    v.dispose();
    expect(app.unsavedEdits()).toEqual([]);
    v.el.remove();
  });

  it("a variable form with typing in it counts as unsaved, and an address its driver cannot use is refused there", async () => {
    const { app } = setup();
    await app.start();
    await app.select("demo-1");
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const v = variablesView(app, app.selected.value!);
    document.body.append(v.el);
    v.el.querySelector<HTMLButtonElement>("#add-variable")!.click();
    const form = v.el.querySelector<HTMLFormElement>('form[aria-label="New variable"]')!;
    const name = form.querySelector<HTMLInputElement>("input")!;
    name.value = "Extra";
    name.dispatchEvent(new Event("input", { bubbles: true }));
    expect(app.unsavedEdits()).toEqual(["The variable form of “Demo PLC” has typing that was not applied"]);
    // A Modbus variable without its area and address is refused in the form, with what is missing.
    form.requestSubmit();
    expect(form.querySelector(".feedback")!.textContent).toBe("⚠ Extra: Area is missing; Address is missing");
    v.dispose();
    v.el.remove();
  });
});

describe("checks where the user types", () => {
  it.each([
    [{ value: "", validity: { badInput: true } }, "Port: what was typed is not a number"],
    [{ value: "" }, "Port: give a whole number from 1 to 65535"],
    [{ value: "0" }, "Port: 0 is outside 1..65535"],
    [{ value: "70000" }, "Port: 70000 is outside 1..65535"],
    [{ value: "2.5" }, "Port: 2.5 is not a whole number"],
    [{ value: " 3900 " }, 3900],
  ])("reads a port from %j", (input, want) => {
    expect(wholeNumber("Port", input, 1, 65535)).toBe(want);
  });

  it("takes blanks off names and refuses a name that is only blanks", () => {
    expect(nameOf("Name", "  Line 1 ")).toEqual({ name: "Line 1" });
    expect(nameOf("Name", " \t ")).toEqual({ error: "Name: a name cannot be blank" });
  });

  const modbus = MOCK_REGISTRY.io_systems[0].variableFields;
  it.each([
    [{ ModbusArea: "HoldingRegister", ModbusAddress: "7" }, []],
    // The driver takes an area in any case and blanks around numbers.
    [{ ModbusArea: "holdingregister", ModbusAddress: " 3 " }, []],
    [{}, ["Area is missing", "Address is missing"]],
    [{ ModbusArea: "Holding", ModbusAddress: "x1" }, ["Area: Holding is not one of Coil, DiscreteInput, HoldingRegister, InputRegister", "Address: x1 is not a whole number"]],
    [{ ModbusArea: "Coil", ModbusAddress: "65536", ModbusBit: "16" }, ["Address: 65536 is outside 0..65535", "Bit: 16 is outside 0..15"]],
  ])("checks a Modbus address %j", (parameters, want) => {
    expect(addressProblems("Modbus", modbus, { parameters })).toEqual(want);
  });

  it("asks a DB number of S7 data-block variables only", () => {
    expect(addressProblems("Siemens S7", [], { parameters: { SiemensDataType: "DataBlock", SiemensAddress: "0" } })).toEqual(["SiemensDb is missing"]);
    expect(addressProblems("Siemens S7", [], { parameters: { SiemensDataType: "Memory", SiemensAddress: "10" } })).toEqual([]);
    expect(addressProblems("CLX", [], { parameters: {} })).toEqual([]);
  });

  it.each([
    ["Int16 BigEndian", 70000, "70000", "Int16 BigEndian takes whole numbers from -32768 to 32767, not 70000"],
    ["Int16 BigEndian", "abc", "abc", "Int16 BigEndian takes whole numbers from -32768 to 32767, not abc"],
    ["Int16 BigEndian", 2.5, "2.5", "Int16 BigEndian takes whole numbers from -32768 to 32767, not 2.5"],
    ["UInt8", -1, "-1", "UInt8 takes whole numbers from 0 to 255, not -1"],
    ["Bool", "maybe", "maybe", "Bool takes true or false (or 1 and 0), not maybe"],
    ["Single LittleEndian", "x", "x", "Single LittleEndian takes a number such as 1.5, not x"],
    ["BCD 16", 10000, "10000", "BCD 16 takes whole numbers from 0 to 9999, not 10000"],
    ["UInt64 LittleEndian", 18446744073709551616n, "18446744073709551616",
      "UInt64 LittleEndian takes whole numbers from 0 to 18446744073709551615, not 18446744073709551616"],
  ])("says what %s takes when given %s", (type, value, typed, want) => {
    expect(valueProblem(type, value, typed)).toBe(want);
  });

  it.each([
    ["Int16 BigEndian", -32768], ["UInt64 LittleEndian", "18446744073709551615"], ["Bool", true], ["Bool", 0],
    ["Double BigEndian", 1.5], ["UTF-8", "anything"], ["Int32 BigEndian", "-5"],
    // Past 2^53 the page holds typed integers as bigint.
    ["UInt64 LittleEndian", 18446744073709551615n], ["Int64 BigEndian", -9223372036854775807n],
  ])("lets %s take %s", (type, value) => {
    expect(valueProblem(type, value)).toBeNull();
  });

  it("refuses a From after its To, and dates that do not read", () => {
    expect(rangeProblem({ value: "2026-01-02T10:00" }, { value: "2026-01-01T10:00" })).toBe("From (2026-01-02 10:00) is after To (2026-01-01 10:00): nothing can match");
    expect(rangeProblem({ value: "2026-01-01T10:00" }, { value: "2026-01-02T10:00" })).toBeNull();
    expect(rangeProblem({ value: "" }, { value: "2026-01-02T10:00" })).toBeNull();
  });

  it("names where a connection goes", () => {
    expect(targetText({ commType: "TcpClient", connection: { hostname: "10.0.0.5", port: 502 } })).toBe("10.0.0.5:502");
    expect(targetText({ commType: "TcpClient", connection: { hostname: "plc" } })).toBe("plc:(no port)");
    expect(targetText({ commType: "Serial", connection: { port: "/dev/ttyUSB0" } })).toBe("/dev/ttyUSB0");
    expect(targetText({ commType: "WebSocket", connection: { endpoint: "ws://h/x" } })).toBe("ws://h/x");
  });

  it("writes nothing the variable's type cannot hold, and says why on the row and in the status bar", async () => {
    const { app, bridge } = setup();
    await app.start();
    await app.select("demo-1");
    await bridge.invoke("connect", { config: { id: "demo-1" } });
    await writeOne(app, { name: "Var00001", value: 70000 }, "70000");
    expect(bridge.calls.some((c) => c.cmd === "write")).toBe(false);
    expect(app.live.rows.get("Var00001")?.write).toEqual({ state: "error", text: "Var00001: Int16 BigEndian takes whole numbers from -32768 to 32767, not 70000" });
    expect(app.lastWrite.value?.text).toContain("not 70000");
  });
});

describe("the connection on screen", () => {
  const stats = (good: number): ConnectionStats => ({
    readTime: { count: 1, current: 1, min: 1, max: 1, avg: 1, stdDev: 0 }, writeTime: { count: 0, current: null, min: null, max: null, avg: null, stdDev: null },
    readQuality: { good, bad: 0, quality: 1 }, writeQuality: { good: 0, bad: 0, quality: null }, missedCount: 0, lostCount: 0, lossRate: 0, readUsage: 0,
    pollPeriodMs: 100, connectedSinceMs: 1_700_000_000_000, delivery: "Poll", event: {}, lastMessageMs: 0,
  });

  it("shows no statistics or last write of another session", async () => {
    const { app, bridge } = setup();
    await app.start();
    await app.select("demo-1");
    const other: Connection = { ...app.selected.value!, id: "other", name: "Other" };
    await bridge.invoke("connect", { config: { id: "demo-1" } });
    await flush();
    app.lastWrite.set({ text: "Var00001 written", error: false, connectionId: "demo-1" });
    const mine = statsPanel(app, app.selected.value!);
    const theirs = statsPanel(app, other);
    app.stats.set(stats(7));
    expect(mine.el.textContent).toContain("7 / 0");
    expect(theirs.el.textContent).not.toContain("7 / 0");
    // A second connection starts: the first one's figures and last write are gone at once.
    bridge.emit("connection-state", { state: "Connecting", detail: "", connectionId: "other" });
    expect(app.stats.value).toBeNull();
    expect(app.lastWrite.value).toBeNull();
    expect(mine.el.textContent).toContain("none: another connection is running");
  });

  it("asks before connecting while another connection runs, naming both", async () => {
    const { app, bridge } = setup();
    await app.start();
    await app.select("demo-1");
    bridge.emit("connection-state", { state: "Connected", detail: "", connectionId: "elsewhere" });
    app.connections.set([...app.connections.value, { ...app.connections.value[0], id: "elsewhere", name: "Press 2" }]);
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const ctl = connectControls(app, app.selected.value!);
    ctl.el.querySelector<HTMLButtonElement>("#connect")!.click();
    await flush();
    expect(confirm).toHaveBeenCalledWith("“Press 2” is running and will stop when “Demo PLC” connects. Connect “Demo PLC”?");
    expect(bridge.calls.some((c) => c.cmd === "connect")).toBe(false);
    ctl.dispose();
  });

  it("a reopened page fills the live table with every variable and its last value", async () => {
    const { app, bridge, frame } = setup();
    await bridge.invoke("connect", { config: { id: "demo-1" } });
    await bridge.invoke("write", { request: { name: "Var00002", value: 42 } });
    await app.start();
    await app.select("demo-1");
    frame();
    expect(app.live.list.map((r) => [r.name, r.typeName, r.writable])).toEqual([
      ["Var00000", "Bool", true], ["Var00001", "Int16 BigEndian", false], ["Var00002", "Int16 BigEndian", true], ["Var00003", "Int16 BigEndian", false],
    ]);
    expect(app.live.rows.get("Var00002")?.text).toBe("42");
    // A value not read yet is an empty cell, not the word null.
    expect(app.live.rows.get("Var00003")?.text).toBe("");
  });
});

describe("secrets", () => {
  it("exports a connection without its passwords and keys, and says which were left out", () => {
    const c = { id: "1", name: "Gate", connection: { hostname: "h", password: "pw", private_key: "", nested: { token: "t" } }, settings: { apiToken: "x", rate: 5 } } as unknown as Connection;
    const { conn, leftOut } = exportable(c);
    expect(JSON.stringify(conn)).not.toMatch(/"pw"|"t"|"x"/);
    expect(conn.connection).toEqual({ hostname: "h", password: "", private_key: "", nested: { token: "" } });
    expect(leftOut).toEqual(["connection.password", "connection.nested.token", "settings.apiToken"]);
  });

  it("reads the saved file's answer: where it went and the secret members left out", () => {
    expect(savedToFileText(false)).toBe("cancelled");
    expect(savedToFileText({ saved: true, path: "/tmp/a.wirebench.json", secretsLeftOut: ["connection.password"] }))
      .toBe("saved to /tmp/a.wirebench.json; left out (not saved): connection.password");
    expect(savedToFileText({ saved: true, path: "/tmp/b.wirebench.json", secretsLeftOut: [] })).toBe("saved to /tmp/b.wirebench.json; no secrets to leave out");
  });
});

describe("copying rows", () => {
  it("copies the selected rows' name and value, one per line in table order", () => {
    const t = new VirtualTable<{ name: string; value: string }>({
      label: "t", rowKey: (r) => r.name, copyText: (r) => `${r.name}\t${r.value}`,
      columns: [{ key: "name", label: "Name", width: "1fr", text: (r) => r.name }, { key: "value", label: "Value", width: "1fr", text: (r) => r.value }],
    });
    t.setRows([{ name: "a", value: "1" }, { name: "b", value: "" }, { name: "c", value: "3" }]);
    expect(t.copySelection()).toBe("a\t1");
    t.selection.add("c");
    t.selection.add("b");
    expect(t.copySelection()).toBe("b\t\nc\t3");
  });
});

describe("saving", () => {
  it("says saved only once the page holds the saved connection, so a tab drawn next shows it", async () => {
    const { app, bridge } = setup();
    await app.start();
    await app.select("demo-1");
    const v = variablesView(app, app.selected.value!);
    document.body.append(v.el);
    // The re-read of the saved connection is held back until the test lets it through.
    const invoke = bridge.invoke.bind(bridge);
    let release: () => void = () => {};
    let reread: Connection | undefined;
    vi.spyOn(bridge, "invoke").mockImplementation(async (cmd: string, args?: unknown) => {
      const answer = await invoke(cmd as never, args as never);
      if (cmd === "get_connection") {
        await new Promise<void>((r) => { release = r; });
        reread = answer as Connection;
      }
      return answer;
    });
    v.el.querySelector<HTMLButtonElement>("#save-variables")!.click();
    for (let i = 0; i < 5; i++) await flush();
    const fb = () => v.el.querySelector(".toolbar .feedback")!;
    expect(fb().textContent).not.toContain("saved");
    release();
    for (let i = 0; i < 5; i++) await flush();
    expect(fb().className).toContain("ok");
    expect(fb().textContent).toContain("saved");
    expect(app.selected.value).toBe(reread);
    v.dispose();
    v.el.remove();
  });
});
