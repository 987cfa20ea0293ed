// The page's one way to the native side. Whichever server serves the page installs
// window.__WIREBENCH__ through its own /__wirebench/bridge.js; the page never cares which.
// The message-based bridge below is what the window and the browser shell speak; it is kept
// here so that both transports share one tested implementation of ids, answers and events.

export type BridgeKind = "window" | "browser" | "share";

export interface WireBenchBridge {
  kind: BridgeKind;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): () => void;
  ready: Promise<void>;
  /** LAN share only: the session's role and the owner's write switch. */
  role?: "viewer" | "operator";
  allowWrites?: boolean;
}

declare global {
  interface Window {
    __WIREBENCH__?: WireBenchBridge;
    __wirebench_deliver?: (text: string) => void;
    __wirebench_json?: { parse(text: string): unknown; stringify(value: unknown): string };
  }
}

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

// ---- exact numbers -------------------------------------------------------------------------------
// The host writes 64-bit integers as plain JSON numbers, and JSON.parse rounds every integer beyond
// 2^53 to the nearest double (9007199254740993 arrives as 9007199254740992). An engineer who reads
// a counter or writes a UInt64 set-point must see and send every digit, so such integers become
// BigInt here and go back out as bare digits. Neither engine we ship on can be relied upon for
// JSON.parse's source-text reviver or JSON.rawJSON, hence the small parser and writer below.

/** How deep a message may nest before it is refused, so a hostile peer cannot exhaust the stack. */
const MAX_JSON_DEPTH = 512;
// Every integer beyond Number.MAX_SAFE_INTEGER has at least 16 digits: without such a run of
// digits anywhere in the text, the engine's own parser is exact and much faster.
const LONG_DIGITS = /\d{16}/;
const WS = /[ \t\n\r]*/y;
const NUMBER = /-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;

/**
 * JSON.parse, except that integers a JavaScript number cannot hold exactly come back as BigInt.
 * Throws SyntaxError on text that is not JSON, as JSON.parse does.
 */
export function parseJson(text: string): unknown {
  if (!LONG_DIGITS.test(text)) return JSON.parse(text);
  let pos = 0;
  const fail = (what: string): never => {
    throw new SyntaxError(`${what} in JSON at position ${pos}`);
  };
  const ws = () => {
    WS.lastIndex = pos;
    WS.test(text);
    pos = WS.lastIndex;
  };
  const take = (re: RegExp): RegExpExecArray | null => {
    re.lastIndex = pos;
    const m = re.exec(text);
    if (m) pos = re.lastIndex;
    return m;
  };
  const string = (): string => {
    let end = pos + 1;
    while (end < text.length && text[end] !== "\"") end += text[end] === "\\" ? 2 : 1;
    if (end >= text.length) fail("Unterminated string");
    // The engine decodes the literal's escapes, and refuses a bad escape or a raw control character.
    const s = JSON.parse(text.slice(pos, end + 1)) as string;
    pos = end + 1;
    return s;
  };
  const value = (depth: number): unknown => {
    if (depth > MAX_JSON_DEPTH) fail("Too deeply nested value");
    ws();
    const c = text[pos];
    if (c === "{") {
      pos++;
      const obj: Record<string, unknown> = {};
      ws();
      if (text[pos] === "}") {
        pos++;
        return obj;
      }
      for (;;) {
        ws();
        if (text[pos] !== "\"") fail("Expected a key");
        const key = string();
        ws();
        if (text[pos++] !== ":") fail("Expected ':'");
        const v = value(depth + 1);
        // An own "__proto__" member, as JSON.parse makes it, not a new prototype.
        if (key === "__proto__") Object.defineProperty(obj, key, { value: v, writable: true, enumerable: true, configurable: true });
        else obj[key] = v;
        ws();
        const sep = text[pos++];
        if (sep === "}") return obj;
        if (sep !== ",") fail("Expected ',' or '}'");
      }
    }
    if (c === "[") {
      pos++;
      const arr: unknown[] = [];
      ws();
      if (text[pos] === "]") {
        pos++;
        return arr;
      }
      for (;;) {
        arr.push(value(depth + 1));
        ws();
        const sep = text[pos++];
        if (sep === "]") return arr;
        if (sep !== ",") fail("Expected ',' or ']'");
      }
    }
    if (c === "\"") return string();
    if (c === "-" || (c >= "0" && c <= "9")) {
      const m = take(NUMBER);
      if (!m) return fail("Bad number");
      const n = Number(m[0]);
      // Only integer literals are kept whole: a fraction or exponent says the value is a double.
      if (m[1] === undefined && m[2] === undefined && !Number.isSafeInteger(n)) return BigInt(m[0]);
      return n;
    }
    for (const [word, v] of [["true", true], ["false", false], ["null", null]] as const) {
      if (text.startsWith(word, pos)) {
        pos += word.length;
        return v;
      }
    }
    return fail(c === undefined ? "Unexpected end" : `Unexpected token ${c}`);
  };
  const result = value(0);
  ws();
  if (pos < text.length) fail(`Unexpected token ${text[pos]}`);
  return result;
}

/** JSON.stringify for the page's values: a BigInt is written as its bare digits. */
export function stringifyJson(value: unknown): string {
  try {
    return JSON.stringify(value);
  } catch (e) {
    if (!(e instanceof TypeError)) throw e;
  }
  const write = (v: unknown, depth: number): string | undefined => {
    if (depth > MAX_JSON_DEPTH) throw new TypeError("value nested too deeply to write as JSON");
    if (typeof v === "bigint") return v.toString();
    if (v !== null && typeof v === "object" && typeof (v as { toJSON?: unknown }).toJSON === "function") {
      v = (v as { toJSON(): unknown }).toJSON();
      if (typeof v === "bigint") return v.toString();
    }
    if (v === null || typeof v !== "object" || v instanceof Number || v instanceof String || v instanceof Boolean) {
      return JSON.stringify(v);
    }
    if (Array.isArray(v)) return `[${v.map((x) => write(x, depth + 1) ?? "null").join(",")}]`;
    const parts: string[] = [];
    for (const [k, x] of Object.entries(v)) {
      const s = write(x, depth + 1);
      if (s !== undefined) parts.push(`${JSON.stringify(k)}:${s}`);
    }
    return `{${parts.join(",")}}`;
  };
  return write(value, 0) ?? "null";
}

/**
 * Hands the exact parser and writer to the bridge script the serving program installed: its
 * messages are read and written through window.__wirebench_json when the page has set it.
 */
export function installExactJson(target: Window = window): void {
  target.__wirebench_json = { parse: parseJson, stringify: stringifyJson };
}

/**
 * A bridge over any text channel: `send` carries one JSON message to the native side, and the
 * returned `deliver` takes every message that comes back.
 */
export function createMessageBridge(
  kind: BridgeKind,
  send: (text: string) => void,
  ready: Promise<void> = Promise.resolve(),
): { bridge: WireBenchBridge; deliver: (text: string) => void; fail: (why: string) => void } {
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  let broken: string | null = null;

  const deliver = (text: string) => {
    let msg: { id?: number; ok?: boolean; value?: unknown; error?: unknown; event?: string; payload?: unknown };
    try {
      msg = parseJson(text) as typeof msg;
    } catch {
      return;
    }
    if (typeof msg.event === "string") {
      const set = listeners.get(msg.event);
      if (set) for (const cb of [...set]) cb(msg.payload);
      return;
    }
    if (typeof msg.id !== "number") return;
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.value ?? null);
    else p.reject(typeof msg.error === "string" ? msg.error : stringifyJson(msg.error));
  };

  const fail = (why: string) => {
    broken = why;
    for (const p of pending.values()) p.reject(why);
    pending.clear();
  };

  const bridge: WireBenchBridge = {
    kind,
    ready,
    invoke(cmd, args = {}) {
      if (broken) return Promise.reject(broken);
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          send(stringifyJson({ id, cmd, args }));
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen(event, cb) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(cb);
      return () => {
        set!.delete(cb);
      };
    },
  };
  return { bridge, deliver, fail };
}

/** The browser shell's bridge: one WebSocket to the serving port, the token from the page URL. */
export function createWebSocketBridge(loc: Location = location): WireBenchBridge {
  const token = new URLSearchParams(loc.search).get("token") ?? "";
  const url = `${loc.protocol === "https:" ? "wss" : "ws"}://${loc.host}/__wirebench/ws?token=${encodeURIComponent(token)}`;
  const ws = new WebSocket(url);
  const queue: string[] = [];
  let open = false;
  let readyResolve!: () => void;
  const ready = new Promise<void>((r) => (readyResolve = r));
  const mb = createMessageBridge(
    "browser",
    (text) => (open ? ws.send(text) : queue.push(text)),
    ready,
  );
  ws.onopen = () => {
    open = true;
    for (const t of queue.splice(0)) ws.send(t);
    readyResolve();
  };
  ws.onmessage = (ev) => mb.deliver(String(ev.data));
  ws.onclose = () => mb.fail("The connection to WireBench was closed");
  return mb.bridge;
}

/** The desktop window's bridge: WebKit's message handler out, __wirebench_deliver back. */
export function createWindowBridge(): WireBenchBridge {
  const handler = (window as unknown as { webkit?: { messageHandlers?: { wirebench?: { postMessage(t: string): void } } } })
    .webkit?.messageHandlers?.wirebench;
  if (!handler) throw new Error("not running inside the WireBench window");
  const mb = createMessageBridge("window", (t) => handler.postMessage(t));
  window.__wirebench_deliver = mb.deliver;
  return mb.bridge;
}

/** The bridge the serving program installed, or one built from what the page can see. */
export function currentBridge(): WireBenchBridge | null {
  installExactJson();
  if (window.__WIREBENCH__) return window.__WIREBENCH__;
  try {
    return createWindowBridge();
  } catch {
    return null;
  }
}

// What a LAN-share session may call: the share answers the rest with a refusal, so the page leaves
// those controls out and says why. The lists follow the share's own permission rules.
const SHARE_DENIED = new Set([
  "save_connection_to_file", "open_connection_from_file", "pick_connection_file", "pick_import_file",
  "history_pick_files", "snapshot_import_json_file", "replay_import_json_file", "log_add_file",
  "log_scan_paths", "loader_set_file", "loader_set_files", "loader_stash_file",
  "tls_server_certificate", "mcp_set_config", "connect",
]);
const SHARE_VIEWER = new Set([
  "get_registry", "get_network_info", "connection_status", "connection_stats", "connection_poll_blocks",
  "connection_memory", "connection_memory_search", "connection_memory_decode", "list_connections",
  "get_connection", "parse_connection_preview", "runtime_get", "mcp_get_config", "mcp_status", "snapshot_list",
  "snapshot_get", "snapshot_diff", "snapshot_export_json", "replay_list", "replay_get", "replay_export_json",
  "replay_state", "server_stats", "server_request_log", "trust_pins", "log_get_sources", "log_table", "log_query",
  "log_value_at_time", "log_variable_names", "log_export", "log_dump", "log_sink_info",
  "log_get_ignored_variables", "list_loaders", "list_all_loaders",
]);
const SHARE_WRITE_SWITCH = new Set([
  "write", "write_many", "connection_memory_write", "snapshot_apply", "replay_play", "set_signal_program",
  "connect", "connect_to_connection", "save_connection",
]);
// Commands of this machine's own window that have no counterpart over a share.
const SHARE_LOCAL_ONLY = new Set([
  "lan_share_get_config", "lan_share_set_config", "lan_share_status", "rpc", "capture_available",
  "list_capture_devices", "start_capture", "stop_capture", "capture_status", "pick_capture_file",
]);

/** Why a command is not available in this session, or null when it is (always null outside a share). */
export function shareRefusal(bridge: Pick<WireBenchBridge, "kind" | "role" | "allowWrites">, cmd: string): string | null {
  if (bridge.kind !== "share") return null;
  if (SHARE_DENIED.has(cmd) || SHARE_LOCAL_ONLY.has(cmd)) return "Only the machine that shares this session can do this.";
  const role = bridge.role ?? "viewer";
  if (role !== "operator" && !SHARE_VIEWER.has(cmd)) return "This shared session is view-only.";
  if (!bridge.allowWrites && SHARE_WRITE_SWITCH.has(cmd)) return "The owner of this shared session has switched writes off.";
  return null;
}

/** One line about the session's rights for a shared page; null outside a share. */
export function shareSessionNote(bridge: Pick<WireBenchBridge, "kind" | "role" | "allowWrites">): string | null {
  if (bridge.kind !== "share") return null;
  const role = bridge.role === "operator" ? "operator" : "viewer";
  return `Shared session as ${role}${role === "operator" ? (bridge.allowWrites ? ", writes allowed" : ", writes switched off") : ", view only"}.`;
}

/** The error text of a failed command, as the system wrote it. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return stringifyJson(e);
  } catch {
    return String(e);
  }
}
