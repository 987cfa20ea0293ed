import { describe, expect, it } from "vitest";
import { createMessageBridge, parseJson, stringifyJson } from "../../src/transport";
import { LiveValues, plotNumber } from "../../src/live";
import { parseWriteValue } from "../../src/dom";

describe("exact JSON", () => {
  it.each([
    ["9007199254740993", 9007199254740993n],
    ["-9007199254740993", -9007199254740993n],
    ["18446744073709551615", 18446744073709551615n],
    ["-9223372036854775808", -9223372036854775808n],
    // Exactly 2^53 is a double too, but 2^53 + 1 would arrive as the same double: both stay whole.
    ["9007199254740992", 9007199254740992n],
    ["9007199254740991", 9007199254740991],
    ["-9007199254740991", -9007199254740991],
    // A fraction or an exponent marks a double, which the engine reads as it always did.
    ["12345678901234567.5", 12345678901234567.5],
    ["1.2345678901234568e+17", 1.2345678901234568e17],
    ["90071992547409930e0", 90071992547409930],
    ["-0", -0],
  ])("reads %s", (text, want) => {
    expect(parseJson(text)).toBe(want);
    expect(parseJson(`{"v":[${text}]}`)).toEqual({ v: [want] });
  });

  it("reads a values event with 64-bit values exactly and everything else as JSON.parse does", () => {
    const text = `{"event":"values","payload":[{"name":"Count","value":9007199254740993,"ok":true,"error":""},` +
      `{"name":"Max","value":18446744073709551615,"ok":true,"error":""},{"name":"T","value":25.246736526489258,"ok":true,"error":""},` +
      `{"name":"S","value":"id 12345678901234567890 \\"q\\" \\u00fc\\n","ok":false,"error":"x"},{"name":"B","value":[1,2,null,true,false,{}],"ok":true,"error":""}],` +
      ` "__proto__": {"polluted": 1} }`;
    const exact = parseJson(text) as { payload: { value: unknown }[] };
    const plain = JSON.parse(text) as { payload: { value: unknown }[] };
    expect(exact.payload.map((u) => u.value)).toEqual([
      9007199254740993n, 18446744073709551615n, 25.246736526489258, 'id 12345678901234567890 "q" ü\n', [1, 2, null, true, false, {}],
    ]);
    expect(exact.payload.slice(2)).toEqual(plain.payload.slice(2));
    // "__proto__" is an ordinary member, as JSON.parse makes it; no prototype is replaced.
    expect(Object.getPrototypeOf(exact)).toBe(Object.prototype);
    expect(Object.keys(exact)).toEqual(Object.keys(plain));
    expect(({} as { polluted?: number }).polluted).toBeUndefined();
  });

  it.each([
    "", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[9007199254740993", "9007199254740993 x", "[01234567890123456]",
    "\"9007199254740993", "[\"a\u0001\"]", "[\"\\x\"] 9007199254740993", "{9007199254740993:1}", "[tru] 9007199254740993",
  ])("refuses %j like JSON.parse", (text) => {
    expect(() => JSON.parse(text)).toThrow(SyntaxError);
    expect(() => parseJson(text)).toThrow(SyntaxError);
  });

  it("refuses nesting deeper than its cap instead of exhausting the stack", () => {
    const deep = `${"[".repeat(100000)}9007199254740993${"]".repeat(100000)}`;
    expect(() => parseJson(deep)).toThrow(SyntaxError);
    const fine = `${"[".repeat(100)}9007199254740993${"]".repeat(100)}`;
    let v: unknown = parseJson(fine);
    for (let i = 0; i < 100; i++) v = (v as unknown[])[0];
    expect(v).toBe(9007199254740993n);
  });

  it("writes BigInt as bare digits and everything else as JSON.stringify does", () => {
    const value = { id: 3, cmd: "write", args: { request: { name: "Q", value: 9007199254740993n }, list: [-18446744073709551615n, undefined, 1.5], skip: undefined, at: new Date(0) } };
    expect(stringifyJson(value)).toBe(
      '{"id":3,"cmd":"write","args":{"request":{"name":"Q","value":9007199254740993},"list":[-18446744073709551615,null,1.5],"at":"1970-01-01T00:00:00.000Z"}}',
    );
    const plain = { a: [1, "b", null, { c: true }], d: undefined, e: "\u2028" };
    expect(stringifyJson(plain)).toBe(JSON.stringify(plain));
    expect(parseJson(stringifyJson(value.args.request))).toEqual(value.args.request);
  });

  it("carries 64-bit values through the message bridge both ways", async () => {
    const sent: string[] = [];
    const { bridge, deliver } = createMessageBridge("browser", (t) => sent.push(t));
    const got: unknown[] = [];
    bridge.listen("values", (p) => got.push(p));
    deliver('{"event":"values","payload":[{"name":"Q","value":9007199254740993,"ok":true,"error":""}]}');
    expect(got).toEqual([[{ name: "Q", value: 9007199254740993n, ok: true, error: "" }]]);
    const answer = bridge.invoke("write", { request: { name: "Q", value: parseWriteValue("9007199254740995") } });
    expect(sent[0]).toBe('{"id":1,"cmd":"write","args":{"request":{"name":"Q","value":9007199254740995}}}');
    deliver('{"id":1,"ok":true,"value":{"n":18446744073709551615}}');
    await expect(answer).resolves.toEqual({ n: 18446744073709551615n });
  });

  it("shows 64-bit values with every digit in the live table and plots them", () => {
    const live = new LiveValues((cb) => cb());
    live.reset([{ name: "Q", typeName: "UInt64 BigEndian", write: true }, { name: "A", typeName: "Int64 BigEndian", write: true }]);
    live.push([
      { name: "Q", value: parseJson("18446744073709551615") as bigint, ok: true, error: "" },
      { name: "A", value: [9007199254740993n, -1n], ok: true, error: "" },
    ]);
    expect(live.rows.get("Q")!.text).toBe("18446744073709551615");
    expect(live.rows.get("A")!.text).toBe("[9007199254740993,-1]");
    expect(plotNumber(9007199254740993n)).toBe(9007199254740992);
  });

  it.each([
    ["9007199254740993", 9007199254740993n],
    [" -9223372036854775808 ", -9223372036854775808n],
    ["42", 42],
    ["[1, 9007199254740993]", [1, 9007199254740993n]],
    ["hello 9007199254740993", "hello 9007199254740993"],
  ])("reads the typed write value %j exactly", (typed, want) => {
    expect(parseWriteValue(typed)).toEqual(want);
  });
});
