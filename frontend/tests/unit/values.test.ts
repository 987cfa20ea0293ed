// What the page shows is what the device holds: the type a new variable starts with, sizes and
// node ids refused where they are typed, raw writes that send nothing unless every field reads,
// rows that say when they are not live, and saves that say when they apply.

import { describe, expect, it, vi } from "vitest";
import { App } from "../../src/app";
import { LiveValues } from "../../src/live";
import { createMockBridge, MOCK_REGISTRY } from "../../src/mock";
import { addressProblems, opcuaNodeIdProblem, sizeProblem } from "../../src/checks";
import { memoryOffset, memoryWriteBytes } from "../../src/views/memory";
import { liveness, qualityText, savedSinceStart, staleText, startSession } from "../../src/views/online";
import { newVariableType, typeWidth, variablesView } from "../../src/views/variables";
import { settingsView } from "../../src/views/settings";
import { Feedback } from "../../src/dom";
import type { FieldDescriptor } from "../../src/types";

function setup() {
  const bridge = createMockBridge({ variables: 4, manual: true });
  const queue: (() => void)[] = [];
  const app = new App(bridge, new LiveValues((cb) => queue.push(cb)));
  return { bridge, app };
}

const modbus = MOCK_REGISTRY.io_systems.find((s) => s.name === "Modbus")!;

describe("the type a new variable starts with", () => {
  it.each([
    [{ ModbusArea: "HoldingRegister" }, "Int16 LittleEndian", 16],
    [{ ModbusArea: "InputRegister" }, "Int16 LittleEndian", 16],
    [{ ModbusArea: " coil " }, "Bool", 1],
    [{ ModbusArea: "DiscreteInput" }, "Bool", 1],
    [{}, "Int16 LittleEndian", 16],
  ])("reads a Modbus %o as the protocol carries it", (params, typeName, sizeInBits) => {
    expect(newVariableType(modbus, params)).toEqual(expect.objectContaining({ typeName, sizeInBits }));
  });

  it("keeps the old default for a program that names none", () => {
    expect(newVariableType(undefined, {})).toEqual({ typeName: "Int16 BigEndian", sizeInBits: 16 });
  });

  it("follows the area in the form until a type is typed, and says whose byte order the type names", async () => {
    const { app } = setup();
    await app.start();
    await app.select("demo-1");
    const v = variablesView(app, app.selected.value!);
    document.body.append(v.el);
    v.el.querySelector<HTMLButtonElement>("#add-variable")!.click();
    const type = v.el.querySelector<HTMLInputElement>("#var-type")!;
    const bits = v.el.querySelector<HTMLInputElement>("#var-bits")!;
    const area = v.el.querySelector<HTMLSelectElement>('select[name="ModbusArea"]')!;
    expect([type.value, bits.value]).toEqual(["Int16 LittleEndian", "16"]);
    expect(v.el.querySelector("#var-type-hint")!.textContent).toContain("byte order of the memory image");
    area.value = "Coil";
    area.dispatchEvent(new Event("change"));
    expect([type.value, bits.value]).toEqual(["Bool", "1"]);
    // A type the user typed stays, whatever area is chosen afterwards.
    type.value = "Single LittleEndian";
    type.dispatchEvent(new Event("input", { bubbles: true }));
    area.value = "HoldingRegister";
    area.dispatchEvent(new Event("change"));
    expect(type.value).toBe("Single LittleEndian");
    v.dispose();
    v.el.remove();
  });

  it("leaves a stored variable's type alone when its area changes", async () => {
    const { app } = setup();
    await app.start();
    await app.select("demo-1");
    const v = variablesView(app, app.selected.value!);
    document.body.append(v.el);
    const row = [...v.el.querySelectorAll<HTMLElement>(".vt-row")].find((r) => r.textContent?.includes("Var00001"))!;
    row.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    const type = v.el.querySelector<HTMLInputElement>("#var-type")!;
    const area = v.el.querySelector<HTMLSelectElement>('select[name="ModbusArea"]')!;
    expect(type.value).toBe("Int16 BigEndian");
    area.value = "Coil";
    area.dispatchEvent(new Event("change"));
    expect(type.value).toBe("Int16 BigEndian");
    v.dispose();
    v.el.remove();
  });
});

describe("what a connect would refuse is refused where it is typed", () => {
  it.each([
    ["Modbus", "Int16 BigEndian", 99_999_999, {}, "Size in bits: needs 12500000 bytes, more than the 250 bytes one request can carry"],
    ["Modbus", "Int16 BigEndian", 32, {}, "Size in bits: Int16 BigEndian holds 16 bits, not 32; give 1 to 16"],
    ["Siemens S7", "Int16 BigEndian", 99_999_999, {}, "Size in bits: Int16 BigEndian holds 16 bits, not 99999999; give 1 to 16"],
    ["Modbus", "Int16 LittleEndian", 16, { ModbusArea: "HoldingRegister" }, null],
    ["Modbus", "Bool", 1, { ModbusArea: "Coil", ModbusAddress: "7" }, null],
    ["Modbus", "UTF-8", 0, {}, "Size in bits: no size: the variable is 0 bits wide, so there is nothing to read; set its size"],
    ["Modbus", "UTF-8", 2000, { ModbusArea: "HoldingRegister" }, null],
    ["Modbus", "UTF-8", 2001, { ModbusArea: "HoldingRegister" }, "Size in bits: needs 252 bytes, more than the 250 bytes one request can carry"],
    ["Modbus", "Bytes", 2000, { ModbusArea: "Coil", ModbusAddress: "3" }, "Size in bits: needs 251 bytes, more than the 250 bytes one request can carry"],
    ["OPC UA", "UTF-8", 0, {}, null],
    ["OPC UA", "Bool", 8, {}, "Size in bits: Bool holds 1 bit, not 8; give 1 to 1"],
  ])("%s %s of %i bits", (io, type, size, params, expected) => {
    expect(sizeProblem(io, type, typeWidth(type), size, params)).toBe(expected);
  });

  it.each([
    ["ns=2;s=Tank.Level", null],
    ["i=2258", null],
    ["ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", null],
    ["b=AAEC", null],
    ["", "empty NodeId"],
    ["ns=2 s=x", `NodeId "ns=2 s=x": ns= without ';'`],
    ["ns=70000;i=1", `NodeId "ns=70000;i=1": invalid namespace "70000"`],
    ["Tank.Level", `NodeId "Tank.Level": missing identifier (expected i=/s=/g=/b=)`],
    ["i=-4", `NodeId "i=-4": invalid numeric id "-4"`],
    ["g=1234", `NodeId "g=1234": invalid GUID "1234"`],
    ["b=%%", `NodeId "b=%%": invalid base64 "%%"`],
    ["x=1", `NodeId "x=1": unknown id kind "x="`],
  ])("an OPC UA node id %j", (text, expected) => {
    expect(opcuaNodeIdProblem(text)).toBe(expected);
  });

  it("refuses an OPC UA variable whose node id does not parse, in the driver's words", () => {
    const fields: FieldDescriptor[] = [{ name: "NodeId", label: "Node Id", fieldType: { kind: "string" } }];
    expect(addressProblems("OPC UA", fields, { parameters: { NodeId: "Tank.Level" } }))
      .toEqual([`NodeId "Tank.Level": missing identifier (expected i=/s=/g=/b=)`]);
    expect(addressProblems("OPC UA", fields, { parameters: { NodeId: "ns=2;s=Tank.Level" } })).toEqual([]);
  });
});

describe("a raw memory write", () => {
  it.each([
    ["12", 12],
    [" 0 ", 0],
    ["1e400", "Offset: 1e400 is not a whole number of bytes (digits only)"],
    ["1e3", "Offset: 1e3 is not a whole number of bytes (digits only)"],
    ["-1", "Offset: -1 is negative; offsets count bytes from 0"],
    ["1.5", "Offset: 1.5 is not a whole number of bytes (digits only)"],
    ["", "Offset: give the byte offset within the area, a whole number from 0"],
    ["99999999999999999999", "Offset: 99999999999999999999 is larger than any area"],
  ])("reads the offset %j", (text, expected) => {
    expect(memoryOffset(text)).toBe(expected);
  });

  it("takes only bytes that were typed", () => {
    expect(memoryWriteBytes("01 ff")).toEqual([1, 255]);
    expect(memoryWriteBytes("  ")).toBe("Write bytes: type the bytes to write in hexadecimal, e.g. 01 FF");
    expect(memoryWriteBytes("01 1FF")).toBe("Write bytes: 1FF is not a byte in hexadecimal");
  });
});

describe("rows say when they are not live", () => {
  const row = { seen: true, ok: false, error: "modbus exception 0x02: ILLEGAL DATA ADDRESS" };
  it.each([
    [{ state: "Connected", detail: "", connectionId: "a" }, "✖ modbus exception 0x02: ILLEGAL DATA ADDRESS", null],
    [{ state: "Idle", detail: "", connectionId: "a" }, "✖ modbus exception 0x02: ILLEGAL DATA ADDRESS", null],
    [{ state: "Disconnected", detail: "Disconnected", connectionId: null }, "○ not live", "disconnected"],
    [{ state: "Error", detail: "connection refused", connectionId: "a" }, "○ not live", "the session is in error"],
    [{ state: "Connecting", detail: "", connectionId: "a" }, "○ not live", "connecting"],
    [{ state: "Connected", detail: "", connectionId: "b" }, "○ not live", "disconnected"],
    [{ state: "Undefined", detail: "The link to the program is lost", connectionId: "a" }, "○ not live", "The link to the program is lost"],
  ] as const)("%o", (status, text, why) => {
    const l = liveness(status, "a");
    expect(qualityText(row, l)).toBe(text);
    expect(staleText(l)).toBe(why === null ? null : `○ Not live (${why}): the values below are the last ones read, with the time each last changed.`);
  });

  it("shows no quality for a row never read, live or not", () => {
    expect(qualityText({ seen: false, ok: true, error: "" }, { live: true })).toBe("—");
  });
});

describe("a save to a running connection", () => {
  it("says that it applies at the next connect until the session is started again", async () => {
    const { app } = setup();
    await app.start();
    await app.select("demo-1");
    const c = app.selected.value!;
    await startSession(app, c, new Feedback());
    expect(await savedSinceStart(app, c.id)).toBe(false);
    await app.saveConnection({ ...c, variables: [...c.variables, { ...c.variables[0], name: "Added" }] });
    expect(await savedSinceStart(app, c.id)).toBe(true);
    await startSession(app, app.selected.value!, new Feedback());
    expect(await savedSinceStart(app, c.id)).toBe(false);
  });

  it("of its settings says so at the Save, with a Reconnect; a save while nothing runs says nothing more", async () => {
    const { app } = setup();
    await app.start();
    await app.select("demo-1");
    const note = async (running: boolean) => {
      if (running) await startSession(app, app.selected.value!, new Feedback());
      else await app.invoke("disconnect");
      const v = settingsView(app, app.selected.value!);
      document.body.append(v.el);
      v.el.querySelector<HTMLButtonElement>("#save-connection")!.click();
      await vi.waitFor(() => expect(v.el.textContent).toContain("saved"));
      const text = v.el.querySelector("#settings-saved-pending")!.textContent;
      const reconnect = v.el.querySelector("#settings-saved-pending button.reconnect");
      v.dispose();
      v.el.remove();
      return { text, reconnect: !!reconnect };
    };
    expect(await note(true)).toEqual({ text: "Saved: the settings apply at the next connect. Reconnect", reconnect: true });
    expect(await note(false)).toEqual({ text: "", reconnect: false });
  });
});
