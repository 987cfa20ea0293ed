import { describe, expect, it } from "vitest";
import { variablesFromText } from "../../src/views/variables";
import { buildQuery, sinkText } from "../../src/views/log";
import { hexLines, parseHexBytes } from "../../src/views/memory";
import { plotNumber } from "../../src/live";
import { parseWriteValue } from "../../src/dom";
import { App } from "../../src/app";
import { createMockBridge } from "../../src/mock";

describe("helpers of the views", () => {
  it("reads variables from a connection file or a bare list, and says what is wrong", () => {
    const v = { name: "a", typeName: "Int16", sizeInBits: 16 };
    expect(variablesFromText(JSON.stringify({ variables: [v] }))[0]).toEqual({ ...v, write: false, comment: "", parameters: {}, customData: {} });
    expect(variablesFromText(JSON.stringify([v]))).toHaveLength(1);
    expect(() => variablesFromText(JSON.stringify([{ name: "b" }]))).toThrow("variable 1: name, typeName and sizeInBits are required");
    expect(() => variablesFromText("{}")).toThrow("neither a list of variables nor a connection");
  });

  it("builds a log query: blanks and all types mean no filter, pages advance the offset", () => {
    const all = new Set(["ioRead", "ioWrite", "stateChange", "event", "system"] as const);
    expect(buildQuery({ from: null, to: 5, variable: " ", text: "", types: new Set(all), marksOnly: false, showIgnored: true, page: 2 }))
      .toEqual({ fromMs: null, toMs: 5, variable: null, textContains: null, types: null, marksOnly: false, showIgnored: true, limit: 500, offset: 1000 });
    expect(buildQuery({ from: null, to: null, variable: "x", text: "err", types: new Set(["ioWrite"] as const), marksOnly: true, showIgnored: false, page: 0 }))
      .toMatchObject({ variable: "x", textContains: "err", types: ["ioWrite"], marksOnly: true, offset: 0 });
  });

  it("says where the live log goes: a file, or the memory ring and its limit", () => {
    expect(sinkText({ persistent: true, path: "/run/wirebench-1-0.log", bytes: 16, capacityBytes: null })).toBe("live log: file /run/wirebench-1-0.log, 16 bytes written");
    expect(sinkText({ persistent: false, path: null, bytes: 40, capacityBytes: 262144 })).toBe("live log: memory only, 40 of 262144 bytes");
  });

  it("cuts memory into 16-byte lines that never cross a block", () => {
    const lines = hexLines([{ key: "HR", ok: true, vars: [], blocks: [{ offset: 100, bytes: Array(20).fill(1) }, { offset: 200, bytes: [1, 2] }] }]);
    expect(lines.map((l) => [l.offset, l.bytes.length])).toEqual([[100, 16], [116, 4], [200, 2]]);
    expect(parseHexBytes("01 ff 0x10")).toEqual([1, 255, 16]);
    expect(parseHexBytes("01 1FF")).toBe("1FF is not a byte in hexadecimal");
  });

  it("reads typed values for writes and numbers for plots", () => {
    expect(parseWriteValue("12")).toBe(12);
    expect(parseWriteValue("true")).toBe(true);
    expect(parseWriteValue("hello")).toBe("hello");
    expect(parseWriteValue('"12"')).toBe("12");
    expect([plotNumber(3), plotNumber(true), plotNumber("2.5"), plotNumber("x"), plotNumber(null)]).toEqual([3, 1, 2.5, null, null]);
  });

  it("offers writes over a share only to operators whose owner allows them", () => {
    const mk = (role?: "viewer" | "operator", allowWrites?: boolean) => new App({ ...createMockBridge(), kind: "share", role, allowWrites });
    expect(mk("viewer", true).writeBlocked).toContain("Viewers");
    expect(mk("operator", false).writeBlocked).toContain("switched writes off");
    expect(mk("operator", true).writeBlocked).toBeNull();
    expect(new App(createMockBridge()).writeBlocked).toBeNull();
  });
});

import { readProgram } from "../../src/views/signal";
describe("signal program", () => {
  it("fills every member a stored program leaves out with its default", () => {
    const p = readProgram({ channels: [{ variable: "R0", output: { type: "bool" }, segments: [{ wave: "square" }] }] });
    expect(p).toMatchObject({ enabled: true, startDelay: 0, length: 0, loop: false });
    expect(p.channels[0]).toMatchObject({ variable: "R0", enabled: true, output: { type: "bool", threshold: 0 } });
    expect(p.channels[0].segments[0]).toMatchObject({ start: 0, length: 1, wave: "square", period: 1, amplitude: 1, duty: 0.5 });
    expect(readProgram(null)).toEqual({ enabled: true, startDelay: 0, length: 0, loop: false, channels: [] });
  });
});
