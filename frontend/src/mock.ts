// A stand-in for the native side, for unit tests and for working on the page without the
// program. It answers a useful subset of the commands with records of the real shapes and
// publishes value events while "connected". It is never part of the built page.

import type { WireBenchBridge } from "./transport";
import type { Connection, ConnectionStatus, ConnectionSummary, Json, RegistrySnapshot, SnapshotHeader, SnapshotValue, ValueUpdate, VariableDef } from "./types";

export interface MockOptions {
  variables?: number;
  periodMs?: number;
  /** Use a manual clock: values are produced only by tick(). */
  manual?: boolean;
}

export interface MockBridge extends WireBenchBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
  tick(): void;
  failNext(cmd: string, text: string): void;
}

export const MOCK_REGISTRY: RegistrySnapshot = {
  comm_types: [
    { comm_type: "TcpClient", view_id: "comm.tcp.client", is_server: false },
    { comm_type: "TcpServer", view_id: "comm.tcp.server", is_server: true },
    { comm_type: "Udp", view_id: "comm.udp", is_server: false },
    { comm_type: "Serial", view_id: "comm.serial", is_server: false },
  ],
  io_systems: [
    {
      name: "Modbus", ioType: "Plc", settingsViewId: "io.modbus.settings",
      variableFields: [
        { name: "ModbusSlaveId", label: "Slave", fieldType: { kind: "integer", min: 0, max: 255 } },
        { name: "ModbusArea", label: "Area", fieldType: { kind: "dropdown", options: ["Coil", "DiscreteInput", "HoldingRegister", "InputRegister"] } },
        { name: "ModbusAddress", label: "Address", fieldType: { kind: "integer", min: 0, max: 65535 } },
        { name: "ModbusBit", label: "Bit", fieldType: { kind: "integer", min: 0, max: 15 } },
      ],
      newVariableTypes: [
        { field: "ModbusArea", value: "Coil", typeName: "Bool", sizeInBits: 1 },
        { field: "ModbusArea", value: "DiscreteInput", typeName: "Bool", sizeInBits: 1 },
        { typeName: "Int16 LittleEndian", sizeInBits: 16 },
      ],
      settingsFields: [
        { name: "optimizeGaps", label: "Optimize gaps", fieldType: { kind: "bool" } },
        { name: "ignoreSlaveId", label: "Ignore slave id", fieldType: { kind: "bool" } },
        { name: "concurrentRequests", label: "Concurrent requests", fieldType: { kind: "integer", min: 1, max: 256 } },
        { name: "timeoutMs", label: "Timeout (ms)", fieldType: { kind: "integer", min: 0, max: 600000 } },
      ],
      supportedCommTypes: ["TcpClient", "TcpServer", "Udp", "Serial", "WebSerial", "WebSocket"],
      isPolling: true, supportsMemory: true, supportsMemoryWrite: true,
    },
    {
      name: "Virtual", ioType: "Virtual", settingsViewId: "io.virtual.settings",
      variableFields: [{ name: "InitialValue", label: "Initial value", fieldType: { kind: "string" } }],
      newVariableTypes: [{ typeName: "Double LittleEndian", sizeInBits: 64 }],
      settingsFields: [], supportedCommTypes: ["None"], isPolling: true, supportsMemory: false, supportsMemoryWrite: false,
    },
  ],
};

function uuid(): string {
  return "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx".replace(/x/g, () => Math.floor(Math.random() * 16).toString(16));
}

export function createMockBridge(opts: MockOptions = {}): MockBridge {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const conns = new Map<string, Connection>();
  const snapshots = new Map<string, { header: SnapshotHeader; values: SnapshotValue[] }[]>();
  const failures = new Map<string, string>();
  const replays = new Map<string, { id: string; name: string; createdAtMs: number; itemCount: number; durationMs: number }[]>();
  let status: ConnectionStatus = { state: "Disconnected", detail: "Disconnected", connectionId: null };
  let running: Connection | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;
  let n = 0;
  const memory = new Map<string, Json>();

  const nv = opts.variables ?? 20;
  const vars: VariableDef[] = Array.from({ length: nv }, (_, i) => ({
    name: `Var${String(i).padStart(5, "0")}`, typeName: i % 5 === 0 ? "Bool" : "Int16 BigEndian", sizeInBits: i % 5 === 0 ? 1 : 16, write: i % 2 === 0, comment: "",
    parameters: { ModbusArea: "HoldingRegister", ModbusAddress: String(i) }, customData: {},
  }));
  const demo: Connection = {
    id: "demo-1", name: "Demo PLC", ioName: "Modbus", commType: "TcpClient", connection: { hostname: "127.0.0.1", port: 502 },
    pollPeriodMs: opts.periodMs ?? 100, settings: { optimizeGaps: true, concurrentRequests: 8, ignoreSlaveId: false, timeoutMs: 1000 },
    variables: vars, signalGen: null, stModel: null, createdAt: Date.now(), updatedAt: Date.now(),
  };
  conns.set(demo.id, demo);

  const emit = (event: string, payload: unknown) => {
    for (const cb of listeners.get(event) ?? []) cb(payload);
  };
  const summary = (c: Connection): ConnectionSummary => ({
    id: c.id, name: c.name, ioName: c.ioName, commType: c.commType, address: String(c.connection.hostname ?? ""), isServer: c.commType.endsWith("Server"),
    target: `${c.connection.hostname ?? ""}:${c.connection.port ?? ""}`, variableCount: c.variables.length, writeCount: c.variables.filter((v) => v.write).length, updatedAt: c.updatedAt,
  });
  const tick = () => {
    if (!running) return;
    n++;
    const ups: ValueUpdate[] = running.variables.map((v, i) => ({
      name: v.name,
      value: memory.has(v.name) ? memory.get(v.name)! : v.typeName === "Bool" ? (n + i) % 2 === 0 : Math.round(1000 * Math.sin((n + i) / 10)),
      ok: true, error: "",
    }));
    emit("values", ups);
  };
  const setStatus = (s: ConnectionStatus) => {
    status = s;
    emit("connection-state", s);
  };
  const kpi = { count: 10, current: 2.5, min: 1.1, max: 4.2, avg: 2.4, stdDev: 0.3 };

  const handlers: Record<string, (a: Record<string, any>) => unknown> = {
    get_registry: () => MOCK_REGISTRY,
    list_connections: () => [...conns.values()].map(summary),
    get_connection: (a) => {
      const c = conns.get(a.id);
      if (!c) throw `connection ${a.id} not found`;
      return structuredClone(c);
    },
    create_connection: (a) => {
      const io = MOCK_REGISTRY.io_systems.find((s) => s.name === a.input.ioName);
      if (!io) throw `unknown I/O system: ${a.input.ioName}`;
      const c: Connection = { id: uuid(), name: a.input.name, ioName: io.name, commType: a.input.commType ?? io.supportedCommTypes[0],
        connection: { hostname: "127.0.0.1", port: 502 }, pollPeriodMs: 500, settings: {}, variables: [], signalGen: null, stModel: null, createdAt: Date.now(), updatedAt: Date.now() };
      conns.set(c.id, c);
      return c;
    },
    save_connection: (a) => {
      const old = conns.get(a.conn.id);
      if (!old) throw `connection ${a.conn.id} not found`;
      if (old.ioName !== a.conn.ioName) throw `cannot change I/O type after creation (was ${old.ioName}, attempted ${a.conn.ioName})`;
      conns.set(a.conn.id, { ...a.conn, updatedAt: Date.now() });
      return null;
    },
    delete_connection: (a) => { conns.delete(a.id); return null; },
    rename_connection: (a) => {
      const c = conns.get(a.id);
      if (!c) throw `connection ${a.id} not found`;
      c.name = a.name;
      return summary(c);
    },
    parse_connection_preview: (a) => {
      try { return { ...JSON.parse(a.json), id: uuid() }; } catch { throw "File is not a valid WireBench connection or package"; }
    },
    log_sink_info: () => ({ persistent: false, path: null, bytes: 120, capacityBytes: 262144 }),
    log_scan_paths: () => [],
    import_connection_from_json: (a) => {
      let c: Connection;
      try { c = JSON.parse(a.json); } catch { throw "File is not a valid WireBench connection or package"; }
      c = { ...c, id: uuid(), name: a.name?.trim() || c.name };
      conns.set(c.id, c);
      return c;
    },
    connect: (a) => {
      const c = conns.get(a.config.id) ?? { ...demo, ...a.config };
      running = c;
      setStatus({ state: "Connected", detail: "Connected", connectionId: c.id });
      emit("active-connection", c.id);
      if (!opts.manual) timer = setInterval(tick, opts.periodMs ?? 100);
      return status;
    },
    connect_to_connection: (a) => handlers.connect({ config: { id: a.id } }),
    // The stand-in's sessions start without a signal generator, so none takes a program.
    set_signal_program: (a) => { if (!running || running.id !== a.connId) throw `connection ${a.connId} is not running`; return false; },
    disconnect: () => {
      running = null;
      if (timer) clearInterval(timer);
      timer = null;
      setStatus({ state: "Disconnected", detail: "Disconnected", connectionId: null });
      return status;
    },
    connection_status: () => status,
    connection_stats: () => ({ readTime: kpi, writeTime: kpi, readQuality: { good: n, bad: 0, quality: 1 }, writeQuality: { good: 0, bad: 0, quality: 1 },
      missedCount: 0, lostCount: 0, lossRate: 0, readUsage: 0.025, pollPeriodMs: 100, connectedSinceMs: Date.now() - 5000, delivery: "Poll",
      event: { messages: 0, burstAvg: 0, keepalives: 0, cappedBursts: 0, subscriptions: 0 }, lastMessageMs: 0 }),
    connection_stats_reset: () => null,
    connection_values: (a) => {
      if (!running || running.id !== a.connId) throw `connection ${a.connId} is not running`;
      return running.variables.filter((v) => memory.has(v.name)).map((v) => ({ key: v.name, typeName: v.typeName, value: memory.get(v.name)! }));
    },
    write: (a) => {
      if (typeof a.request?.name !== "string") throw "invalid args `request` for command `write`: command write missing required key request";
      memory.set(a.request.name, a.request.value);
      setTimeout(() => emit("write-status", [{ name: a.request.name, error: null, retrying: false }]), 10);
      return null;
    },
    write_many: (a) => {
      for (const r of a.requests) memory.set(r.name, r.value);
      setTimeout(() => emit("write-status", a.requests.map((r: { name: string }) => ({ name: r.name, error: null, retrying: false }))), 10);
      return null;
    },
    connection_poll_blocks: () => running ? [{ key: "HoldingRegister:1", offset: 0, length: running.variables.length, ok: true, error: "", vars: running.variables.slice(0, 5).map((v, i) => ({ name: v.name, relOffset: i, bit: 0 })) }] : [],
    connection_memory: () => running ? [{ key: "HoldingRegister:1", blocks: [{ offset: 0, bytes: Array.from({ length: 64 }, (_, i) => (i * 7 + n) & 255) }], vars: [], ok: true }] : [],
    connection_memory_search: (a) => (a.query.trim() ? [{ key: "HoldingRegister:1", offset: 4, decoderId: "Int16 BigEndian", length: 2 }] : []),
    connection_memory_decode: (a) => (a.bytes.length >= 2 ? [{ name: "Int16 BigEndian", value: String((a.bytes[0] << 8) | a.bytes[1]) }] : []),
    connection_memory_write: (a) => {
      if (!Array.isArray(a.bytes) || !a.bytes.length) throw "memory write: no bytes given";
      return null;
    },
    snapshot_list: (a) => (snapshots.get(a.connId) ?? []).map((s) => s.header),
    snapshot_take: (a) => {
      const header: SnapshotHeader = { id: uuid(), name: a.name, takenAtMs: Date.now(), valueCount: a.values.length };
      snapshots.set(a.connId, [{ header, values: a.values }, ...(snapshots.get(a.connId) ?? [])]);
      return header;
    },
    snapshot_diff: (a) => {
      const list = snapshots.get(a.connId) ?? [];
      const A = list.find((s) => s.header.id === a.idA);
      const B = list.find((s) => s.header.id === a.idB);
      if (!A) throw `snapshot ${a.idA} not found`;
      if (!B) throw `snapshot ${a.idB} not found`;
      const bm = new Map(B.values.map((v) => [v.key, v]));
      return A.values.filter((v) => JSON.stringify(v.value) !== JSON.stringify(bm.get(v.key)?.value)).map((v) => ({ key: v.key, typeName: v.typeName, valA: v.value, valB: bm.get(v.key)?.value ?? null }));
    },
    snapshot_export_json: (a) => JSON.stringify((snapshots.get(a.connId) ?? []).filter((s) => !a.id || s.header.id === a.id), null, 2),
    snapshot_import_json: () => 0,
    snapshot_delete: (a) => { snapshots.set(a.connId, (snapshots.get(a.connId) ?? []).filter((s) => s.header.id !== a.id)); return null; },
    snapshot_rename: () => null,
    snapshot_apply: () => null,
    replay_list: (a) => replays.get(a.connId) ?? [],
    replay_state: () => ({ mode: "stopped", playingId: null, currentIndex: 0, totalItems: 0, speed: 1, cycle: false }),
    replay_record_start: () => { emit("replay-state", { mode: "recording", playingId: null, currentIndex: 0, totalItems: 0, speed: 1, cycle: false }); return null; },
    replay_record_stop: (a) => {
      const hd = { id: uuid(), name: a.name, createdAtMs: Date.now(), itemCount: 3, durationMs: 200 };
      replays.set(a.connId, [hd, ...(replays.get(a.connId) ?? [])]);
      emit("replay-state", { mode: "stopped", playingId: null, currentIndex: 0, totalItems: 0, speed: 1, cycle: false });
      return hd;
    },
    log_get_sources: () => [{ id: 1, label: "App Log", kind: "app", entryCount: 2 }],
    log_query: () => [
      { id: 2, timestampMs: Date.now(), rawText: "IO-> Var00001 = 5", entryType: "ioRead", variable: "Var00001", beforeValue: "4", afterValue: "5", mark: null, sourceId: 1, sourceLine: null },
      { id: 1, timestampMs: Date.now() - 1000, rawText: "Connected", entryType: "stateChange", variable: null, beforeValue: null, afterValue: null, mark: "info", sourceId: 1, sourceLine: null },
    ],
    log_variable_names: () => ["Var00001"],
    log_get_ignored_variables: () => [],
    log_set_variable_ignored: () => null,
    log_set_mark: () => null,
    log_export: () => "entries",
    log_table: (a) => ({ headers: a.requests.map((r: { header: string }) => r.header), rows: [] }),
    server_stats: () => null,
    server_request_log: () => ({ columns: [], rows: [] }),
    server_set_replies_enabled: () => null,
    mcp_get_config: () => ({ enabled: false, port: 3900, bindAll: false }),
    mcp_status: () => ({ running: false, port: 3900, address: "http://127.0.0.1:3900/mcp", clients: 0 }),
    mcp_set_config: () => null,
    lan_share_get_config: () => ({ enabled: false, port: 8322, key: "", pin: "", role: "viewer", allowWrites: false, serveUi: true }),
    lan_share_status: () => ({ running: false, port: 8322, viewers: 0, locked: false, addresses: [] }),
    lan_share_set_config: () => null,
    rpc: (a) => (a.method === "trust_pins" ? [] : null),
    capture_available: () => false,
    list_loaders: () => [],
  };

  const bridge: MockBridge = {
    kind: "browser",
    ready: Promise.resolve(),
    calls: [],
    invoke(cmd, args = {}) {
      bridge.calls.push({ cmd, args });
      const f = failures.get(cmd);
      if (f !== undefined) {
        failures.delete(cmd);
        return Promise.reject(f);
      }
      const h = handlers[cmd];
      if (!h) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(h(args as Record<string, any>));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, cb) {
      let s = listeners.get(event);
      if (!s) listeners.set(event, (s = new Set()));
      s.add(cb);
      return () => s!.delete(cb);
    },
    emit,
    tick,
    failNext(cmd, text) {
      failures.set(cmd, text);
    },
  };
  return bridge;
}
