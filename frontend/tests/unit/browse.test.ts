import { describe, expect, it } from "vitest";
import { App } from "../../src/app";
import { createMockBridge, MOCK_REGISTRY } from "../../src/mock";
import type { Connection, VariableDef } from "../../src/types";
import { browseAction, browseHint, uaVariable, type BrowseEntry } from "../../src/views/browse";

const UA_TYPES = ["", "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float", "Double", "String", "DateTime"];

const variable = (nodeId: string, displayName: string, dataType?: string, valueRank = -1): BrowseEntry =>
  ({ nodeId, displayName, browseName: displayName, nodeClass: 2, isVariable: true, dataType, valueRank });

describe("variables picked from an OPC UA server", () => {
  it("get the server's data type, their node id and a name of their own", () => {
    const rows: [BrowseEntry, Partial<VariableDef>][] = [
      [variable("ns=1;s=Int32", "Int32", "Int32"), { name: "Int32", typeName: "Int32", sizeInBits: 32, parameters: { NodeId: "ns=1;s=Int32", DataType: "Int32" } }],
      [variable("ns=1;s=Flag", "Flag", "Boolean"), { typeName: "Boolean", sizeInBits: 1, parameters: { NodeId: "ns=1;s=Flag", DataType: "Boolean" } }],
      [variable("ns=1;s=A", "A", "Double", 1), { typeName: "Double[]", sizeInBits: 0, parameters: { NodeId: "ns=1;s=A", DataType: "Double" } }],
      // Types the driver's Data Type list lacks are still named, and read as the server sends them.
      [variable("ns=1;s=B", "B", "ByteString"), { typeName: "ByteString", sizeInBits: 0, parameters: { NodeId: "ns=1;s=B" } }],
      [variable("ns=2;i=7", "Mode", "ns=2;i=3001"), { typeName: "Variant", comment: "server data type ns=2;i=3001", parameters: { NodeId: "ns=2;i=7" } }],
      [variable("ns=2;i=8", "", undefined), { name: "ns=2;i=8", typeName: "Variant", parameters: { NodeId: "ns=2;i=8" } }],
    ];
    for (const [entry, want] of rows) expect(uaVariable(entry, UA_TYPES, new Set()), entry.nodeId).toMatchObject(want);
    const taken = new Set(["Speed"]);
    expect(uaVariable(variable("ns=1;s=a.Speed", "Speed", "Float"), UA_TYPES, taken).name).toBe("Speed (2)");
    expect(uaVariable(variable("ns=1;s=b.Speed", "Speed", "Float"), UA_TYPES, taken).name).toBe("Speed (3)");
  });

  it("say what to do about a server out of reach, a certificate not trusted and a refused login", () => {
    expect(browseHint("connection failed: Connection refused")).toContain("could not be reached");
    expect(browseHint("certificate fingerprint changed for 127.0.0.1:4840: pinned AA, presented BB")).toContain("Trust pins");
    expect(browseHint("service fault: BadIdentityTokenRejected (0x80210000)")).toContain("User and Password");
    expect(browseHint("the server asks for the password in clear text; it is only sent that way on an unsecured connection with allowPlainPassword set"))
      .toContain("Allow clear-text password");
    expect(browseHint("OPC DA connect: io error: Connection refused")).toContain("could not be reached");
    expect(browseHint("OPC DA config: set either a CLSID or a ProgID in the connection settings")).toContain("ProgID (or its CLSID)");
    expect(browseHint("invalid NodeId: unknown id kind q")).toBeNull();
  });

  it("are browsed folder by folder and added with their types", async () => {
    const bridge = createMockBridge({ manual: true });
    const tree: Record<string, BrowseEntry[]> = {
      "": [{ nodeId: "ns=1;s=Plant", displayName: "Plant", browseName: "Plant", nodeClass: 1, isVariable: false },
        { nodeId: "i=2253", displayName: "Server", browseName: "Server", nodeClass: 1, isVariable: false },
        { nodeId: "ns=1;s=Reset", displayName: "Reset", browseName: "Reset", nodeClass: 4, isVariable: false }],
      "ns=1;s=Plant": [variable("ns=1;s=Int32", "Int32", "Int32"), variable("ns=1;s=Double", "Double", "Double")],
    };
    const asked: unknown[] = [];
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = (cmd, args = {}) => {
      if (cmd === "get_registry") {
        return Promise.resolve({ ...MOCK_REGISTRY, io_systems: [...MOCK_REGISTRY.io_systems, { name: "OPC UA", ioType: "Plc", settingsViewId: "io.opcua.settings",
          variableFields: [{ name: "NodeId", label: "Node Id", fieldType: { kind: "string" } }, { name: "DataType", label: "Data Type", fieldType: { kind: "dropdown", options: UA_TYPES } }],
          settingsFields: [], supportedCommTypes: ["TcpClient"], isPolling: true, supportsMemory: false, supportsMemoryWrite: false }] });
      }
      if (cmd === "opc_ua_browse") {
        asked.push(args);
        if (args.nodeId === "i=2253") return Promise.reject("connection failed: Connection refused");
        return Promise.resolve(tree[(args.nodeId as string | null) ?? ""] ?? []);
      }
      return invoke(cmd, args);
    };
    const app = new App(bridge);
    await app.start();
    const conn: Connection = { id: "ua", name: "UA", ioName: "OPC UA", commType: "TcpClient", connection: { hostname: "127.0.0.1", port: 4840 },
      pollPeriodMs: 500, settings: { securityPolicy: "None" }, variables: [], signalGen: null, stModel: null, createdAt: 0, updatedAt: 0 };
    const host = document.createElement("div");
    document.body.replaceChildren(host);
    const added: [VariableDef[], string][] = [];
    const action = browseAction(app, conn, host, (v, what) => added.push([v, what]))!;
    expect(action.textContent).toBe("Browse server…");
    expect(browseAction(app, { ...conn, ioName: "Modbus" }, host, () => {})).toBeNull();
    const settle = () => new Promise((r) => setTimeout(r, 0));

    action.click();
    await settle();
    expect(asked[0]).toEqual({ connection: conn.connection, settings: conn.settings, commType: "TcpClient", nodeId: null });
    // Methods cannot be picked and are not listed.
    expect([...host.querySelectorAll(".browse-folder")].map((b) => b.textContent)).toEqual(["▸ Plant", "▸ Server"]);

    host.querySelector<HTMLButtonElement>('.browse-folder[data-node-id="i=2253"]')!.click();
    await settle();
    expect(host.querySelector(".browse-node:nth-child(2) .browse-problem")!.textContent).toContain("connection failed: Connection refused");
    expect(host.querySelector(".browse-node:nth-child(2) .browse-problem")!.textContent).toContain("could not be reached");

    host.querySelector<HTMLButtonElement>('.browse-folder[data-node-id="ns=1;s=Plant"]')!.click();
    await settle();
    expect([...host.querySelectorAll(".browse-var .browse-type")].map((t) => t.textContent)).toEqual(["Int32", "Double"]);
    host.querySelector<HTMLButtonElement>("#browse-add")!.click();
    expect(host.querySelector(".browse > .actions .feedback")!.textContent).toBe("⚠ Tick the variables to add first");
    for (const cb of host.querySelectorAll<HTMLInputElement>(".browse-var input")) cb.click();
    expect(host.querySelector("#browse-add")!.textContent).toBe("Add 2 selected");
    host.querySelector<HTMLButtonElement>("#browse-add")!.click();
    expect(added).toHaveLength(1);
    expect(added[0][0].map((v) => [v.name, v.typeName, v.parameters.NodeId, v.parameters.DataType]))
      .toEqual([["Int32", "Int32", "ns=1;s=Int32", "Int32"], ["Double", "Double", "ns=1;s=Double", "Double"]]);
  });
});
