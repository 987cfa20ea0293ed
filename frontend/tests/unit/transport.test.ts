import { describe, expect, it } from "vitest";
import { createMessageBridge, shareRefusal, shareSessionNote } from "../../src/transport";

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

describe("share permissions on the page", () => {
  it("says why a shared session may not use a command", () => {
    const viewer = { kind: "share" as const, role: "viewer" as const, allowWrites: false };
    const operator = { kind: "share" as const, role: "operator" as const, allowWrites: false };
    const writer = { kind: "share" as const, role: "operator" as const, allowWrites: true };
    const cases: [typeof viewer | typeof operator, string, string | null][] = [
      [viewer, "connection_status", null],
      [viewer, "write", "This shared session is view-only."],
      [viewer, "lan_share_status", "Only the machine that shares this session can do this."],
      [operator, "write_many", "The owner of this shared session has switched writes off."],
      [operator, "replay_stop", null],
      [operator, "log_add_file", "Only the machine that shares this session can do this."],
      [writer, "write_many", null],
      [writer, "connect", "Only the machine that shares this session can do this."],
    ];
    for (const [bridge, cmd, want] of cases) expect(shareRefusal(bridge, cmd), `${bridge.role} ${cmd}`).toBe(want);
    expect(shareRefusal({ kind: "window" }, "lan_share_status")).toBeNull();
    expect(shareSessionNote(viewer)).toBe("Shared session as viewer, view only.");
    expect(shareSessionNote(operator)).toBe("Shared session as operator, writes switched off.");
  });
});
