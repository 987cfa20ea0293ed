// The running session as the page shows it: what a program handed to it does, a page opened
// while it runs, its statistics, stopping it, and the checks made before anything is saved or
// written.

import { afterEach, describe, expect, it, vi } from "vitest";
import { App, stateText } from "../../src/app";
import { LiveValues } from "../../src/live";
import { createMockBridge } from "../../src/mock";
import { valueProblem } from "../../src/checks";
import { controlFor, portForTls, transportFields } from "../../src/forms";
import { connectControls, statsItems, statsPanel } from "../../src/views/online";
import { signalEditor } from "../../src/views/signal";
import { typeProblem } from "../../src/views/variables";
import { simulatorView } from "../../src/views/simulator";
import type { ConnectionStats } from "../../src/types";

const flush = () => new Promise((r) => setTimeout(r, 0));
afterEach(() => vi.restoreAllMocks());

function setup(variables = 4) {
  const bridge = createMockBridge({ variables, manual: true });
  const queue: (() => void)[] = [];
  const app = new App(bridge, new LiveValues((cb) => queue.push(cb)));
  return { bridge, app, frame: () => queue.splice(0).forEach((f) => f()) };
}

const click = (root: Element, text: string) =>
  [...root.querySelectorAll("button")].find((b) => b.textContent === text)!.click();

function stats(over: Partial<ConnectionStats> = {}): ConnectionStats {
  return {
    readTime: { count: 3, current: 1000.2, min: 999, max: 1001, avg: 1000.1, stdDev: 0.5 }, writeTime: { count: 0, current: null, min: null, max: null, avg: null, stdDev: null },
    readQuality: { good: 247, bad: 0, quality: 1 }, writeQuality: { good: 0, bad: 0, quality: null }, missedCount: 0, lostCount: 0, lossRate: 0, readUsage: 2,
    pollPeriodMs: 500, connectedSinceMs: 1_700_000_000_000, delivery: "Poll", event: { messages: 12, subscriptions: 1 }, lastMessageMs: 1_700_000_000_500, ...over,
  };
}

describe("the signal program", () => {
  it("says plainly that nothing ran when the session took no program, and what to do", async () => {
    const { app, bridge } = setup();
    await app.start();
    await app.select("demo-1");
    await bridge.invoke("connect_to_connection", { id: "demo-1" });
    const ed = signalEditor(app, app.selected.value!);
    click(ed.el, "Send to running session");
    await flush();
    const fb = ed.el.querySelector(".feedback")!;
    expect(fb.className).toContain("error");
    expect(fb.textContent).not.toContain("✓");
    expect(fb.textContent).toContain("Nothing was applied");
    expect(fb.textContent).toContain("Save the program with the connection");
    ed.dispose();
  });

  it("never hands one connection's program to another connection's session", async () => {
    const { app, bridge } = setup();
    await app.start();
    await app.select("demo-1");
    bridge.emit("connection-state", { state: "Connected", detail: "", connectionId: "elsewhere" });
    const ed = signalEditor(app, app.selected.value!);
    click(ed.el, "Send to running session");
    await flush();
    expect(bridge.calls.some((c) => c.cmd === "set_signal_program")).toBe(false);
    expect(ed.el.querySelector(".feedback")!.textContent).toContain("another connection is running");
    ed.dispose();
  });

  it("is asked about before leaving while it holds unsaved edits", async () => {
    const { app } = setup();
    await app.start();
    await app.select("demo-1");
    const ed = signalEditor(app, app.selected.value!);
    expect(app.unsavedEdits()).toEqual([]);
    click(ed.el, "+ Channel");
    expect(app.unsavedEdits()).toEqual(["The signal program of “Demo PLC” has unsaved changes"]);
    click(ed.el, "Save with connection");
    await flush();
    await flush();
    expect(app.unsavedEdits()).toEqual([]);
    ed.dispose();
  });

  it("Connect starts the stored record, with a program saved on this very screen", async () => {
    const { app, bridge } = setup();
    await app.start();
    await app.select("demo-1");
    const screen = app.selected.value!;
    const ctl = connectControls(app, screen);
    const stored = await bridge.invoke("get_connection", { id: "demo-1" }) as typeof screen;
    await bridge.invoke("save_connection", { conn: { ...stored, signalGen: { enabled: true, channels: [] } } });
    ctl.el.querySelector<HTMLButtonElement>("#connect")!.click();
    await flush();
    await flush();
    const call = bridge.calls.find((c) => c.cmd === "connect_to_connection" || c.cmd === "connect");
    expect(call?.cmd).toBe("connect_to_connection");
    expect(call?.args).toEqual({ id: "demo-1" });
    ctl.dispose();
  });
});

describe("a page opened while the session runs", () => {
  it("shows every variable with its type and writability, also after values arrived before the connection was opened", async () => {
    const { app, bridge, frame } = setup();
    await bridge.invoke("connect_to_connection", { id: "demo-1" });
    await bridge.invoke("write", { request: { name: "Var00002", value: 42 } });
    await app.start();
    // The page sits at its root while the session publishes a changing value.
    bridge.tick();
    frame();
    await app.select("demo-1");
    frame();
    expect(app.live.list.map((r) => [r.name, r.typeName, r.writable])).toEqual([
      ["Var00000", "Bool", true], ["Var00001", "Int16 BigEndian", false], ["Var00002", "Int16 BigEndian", true], ["Var00003", "Int16 BigEndian", false],
    ]);
    expect(app.live.rows.get("Var00002")?.text).toBe("42");
  });
});

describe("statistics", () => {
  it("shows none for a session that has not come up, and none of the previous attempt's", async () => {
    const { app, bridge } = setup();
    await app.start();
    await app.select("demo-1");
    await bridge.invoke("connect_to_connection", { id: "demo-1" });
    const panel = statsPanel(app, app.selected.value!);
    app.stats.set(stats());
    expect(panel.el.textContent).toContain("247 / 0");
    await bridge.invoke("disconnect");
    // The same connection connects again and fails: the figures of the session before go at once.
    bridge.emit("connection-state", { state: "Connecting", detail: "Connecting…", connectionId: "demo-1" });
    expect(app.stats.value).toBeNull();
    expect(panel.el.textContent).not.toContain("247 / 0");
    app.stats.set(stats({ connectedSinceMs: 0, readQuality: { good: 0, bad: 0, quality: 1 } }));
    expect(panel.el.textContent).toContain("none yet");
    expect(panel.el.textContent).not.toContain("Statisticsnone yetStatistics");
    expect(panel.el.querySelectorAll("dt")).toHaveLength(0);
    panel.dispose();
  });

  it("shows an event-driven session's messages, not a wait taken for a cycle", () => {
    const labels = (s: ConnectionStats) => statsItems(s).map(([k]) => k);
    expect(labels(stats())).toEqual(expect.arrayContaining(["Cycle", "Read usage"]));
    const event = statsItems(stats({ delivery: "Event" }));
    expect(event.map(([k]) => k)).not.toEqual(expect.arrayContaining(["Cycle"]));
    expect(event.map(([k]) => k)).not.toContain("Read usage");
    expect(event).toContainEqual(["Messages", "12"]);
  });
});

describe("stopping", () => {
  it("keeps Disconnect enabled while the session retries in Error, and drops the failure once it connects", async () => {
    const { app, bridge } = setup();
    await app.start();
    await app.select("demo-1");
    const ctl = connectControls(app, app.selected.value!);
    const disconnect = ctl.el.querySelector<HTMLButtonElement>("#disconnect")!;
    bridge.emit("connection-state", { state: "Error", detail: "connection failed: Connection refused", connectionId: "demo-1" });
    expect(disconnect.disabled).toBe(false);
    // The failure is said once, naming what was tried.
    expect(ctl.el.textContent!.match(/Connection refused/g)).toHaveLength(1);
    expect(ctl.el.querySelector("#online-state")!.textContent).toBe("Error — 127.0.0.1:502: connection failed: Connection refused");
    bridge.emit("connection-state", { state: "Connected", detail: "Connected to 127.0.0.1:502", connectionId: "demo-1" });
    expect(ctl.el.textContent).not.toContain("Connection refused");
    expect(ctl.el.querySelector("#online-state")!.textContent).toBe("Connected to 127.0.0.1:502");
    ctl.dispose();
  });

  it("says a state once", () => {
    expect(stateText({ state: "Connected", detail: "Connected to 127.0.0.1:502" })).toBe("Connected to 127.0.0.1:502");
    expect(stateText({ state: "Error", detail: "connection failed: Connection refused" })).toBe("Error — connection failed: Connection refused");
    expect(stateText({ state: "Disconnected", detail: "Disconnected" })).toBe("Disconnected");
  });
});

describe("nothing invalid saved or written", () => {
  it("refuses a blank port number", () => {
    for (const commType of ["TcpClient", "TcpServer", "Udp", "WsServer"]) {
      const port = transportFields(commType, {}).find((f) => f.name === "port")!;
      const c = controlFor(port, 502);
      (c.input as HTMLInputElement).value = "";
      expect(c.get()).toEqual({ err: "Port: give a whole number from 0 to 65535" });
    }
  });

  it.each([
    ["Int16 BigEndian", null],
    ["Int16LittleEndian", null],
    ["float", null],
    ["Int17", "Type: Int17 is not a data type; choose one from the list, such as Int16 BigEndian or Single LittleEndian"],
  ])("takes the type %s only when the program has it", (typed, want) => {
    expect(typeProblem(typed)).toBe(want);
  });

  it.each([
    ["Single BigEndian", 1e39, "Single BigEndian takes numbers from -3.4028234663852886e+38 to 3.4028234663852886e+38, not 1e39"],
    ["Single BigEndian", -3.4e38, null],
    ["Half LittleEndian", 70000, "Half LittleEndian takes numbers from -65504 to 65504, not 70000"],
    ["Q15.16 BigEndian", 40000, "Q15.16 BigEndian takes numbers from -32768 to 32767.99998474121, not 40000"],
    ["Double LittleEndian", 1e39, null],
  ])("gives %s its range: %s", (type, value, want) => {
    expect(valueProblem(type, value, value === 1e39 ? "1e39" : String(value))).toBe(want);
  });

  it("moves the port with the TLS switch unless the user typed one", () => {
    const d = { commType: "TcpClient", connection: { hostname: "127.0.0.1", port: 1883 }, tlsPort: 8883 };
    expect(portForTls(d, 1883, true)).toBe(8883);
    expect(portForTls(d, 8883, false)).toBe(1883);
    expect(portForTls(d, 1999, true)).toBeNull();
    expect(portForTls({ ...d, tlsPort: undefined }, 1883, true)).toBeNull();
  });
});

describe("smaller things", () => {
  it("a client connection's Simulator tab says the tab belongs to simulators", async () => {
    const { app } = setup();
    await app.start();
    await app.select("demo-1");
    const v = simulatorView(app, app.selected.value!);
    expect(v.el.textContent).toContain("This tab belongs to simulators");
    expect(v.el.textContent).not.toContain("not running");
    v.dispose();
  });
});
