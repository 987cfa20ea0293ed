import { describe, expect, it } from "vitest";
import { createMessageBridge } from "../../src/transport";

describe("message bridge", () => {
  it("matches answers to calls by id, whatever order they come back in", async () => {
    const sent: { id: number; cmd: string; args: unknown }[] = [];
    const { bridge, deliver } = createMessageBridge("browser", (t) => sent.push(JSON.parse(t)));
    const a = bridge.invoke("get_connection", { id: "x" });
    const b = bridge.invoke("list_connections");
    expect(sent.map((s) => s.cmd)).toEqual(["get_connection", "list_connections"]);
    expect(sent[1].args).toEqual({});
    deliver(JSON.stringify({ id: sent[1].id, ok: true, value: [1] }));
    deliver(JSON.stringify({ id: sent[0].id, ok: false, error: "connection x not found" }));
    await expect(b).resolves.toEqual([1]);
    await expect(a).rejects.toBe("connection x not found");
  });

  it("gives events to their listeners until they stop listening", () => {
    const { bridge, deliver } = createMessageBridge("window", () => {});
    const got: unknown[] = [];
    const stop = bridge.listen("values", (p) => got.push(p));
    bridge.listen("connection-state", () => got.push("wrong"));
    deliver(JSON.stringify({ event: "values", payload: [{ name: "a" }] }));
    stop();
    deliver(JSON.stringify({ event: "values", payload: [] }));
    deliver("not json");
    expect(got).toEqual([[{ name: "a" }]]);
  });

  it("fails waiting and later calls once the channel is gone", async () => {
    const { bridge, fail } = createMessageBridge("browser", () => {});
    const p = bridge.invoke("connect", {});
    fail("The connection to WireBench was closed");
    await expect(p).rejects.toBe("The connection to WireBench was closed");
    await expect(bridge.invoke("disconnect")).rejects.toBe("The connection to WireBench was closed");
  });

  it("answers null for an ok answer without a value", async () => {
    const sent: { id: number }[] = [];
    const { bridge, deliver } = createMessageBridge("browser", (t) => sent.push(JSON.parse(t)));
    const p = bridge.invoke("write", { request: { name: "a", value: 1 } });
    deliver(JSON.stringify({ id: sent[0].id, ok: true }));
    await expect(p).resolves.toBeNull();
  });
});
