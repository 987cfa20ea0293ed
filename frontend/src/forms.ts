// Forms drawn from field descriptors, and the transport forms drawn from the settings object
// itself (the registry describes transports only by kind).

import { field, h } from "./dom";
import type { FieldDescriptor, IoSystemInfo, Json, JsonObject, TransportDefaults } from "./types";

/** Keys whose values are secrets: typed into password fields, never shown in the clear. */
const SECRET = /pass(word)?|secret|token|private_?key|^key$|pin$/i;

export function isSecretKey(key: string): boolean {
  return SECRET.test(key);
}

export interface FormControl {
  el: HTMLElement;
  /** The edited object; fields left empty are removed when the descriptor is not a string. */
  read(): { value: JsonObject; errors: string[] };
}

export function controlFor(fd: FieldDescriptor, value: Json | undefined): { input: HTMLInputElement | HTMLSelectElement; get: () => { v?: Json; err?: string } } {
  const ft = fd.fieldType;
  if (ft.kind === "bool") {
    const input = h("input", { type: "checkbox", checked: value === true || value === "true", name: fd.name });
    return { input, get: () => ({ v: input.checked }) };
  }
  if (ft.kind === "dropdown") {
    const opts = ft.options.slice();
    const cur = value === undefined || value === null ? "" : String(value);
    if (cur && !opts.includes(cur)) opts.unshift(cur);
    const input = h("select", { name: fd.name }, h("option", { value: "" }, "—"), opts.map((o) => h("option", { value: o }, o)));
    input.value = cur;
    return { input, get: () => (input.value === "" ? {} : { v: input.value }) };
  }
  if (ft.kind === "integer") {
    const input = h("input", { type: "number", step: "1", min: String(ft.min), max: String(ft.max), name: fd.name, value: value === undefined || value === null ? "" : String(value) });
    const check = (): { v?: Json; err?: string } => {
      const t = input.value.trim();
      // A number field holding letters reads as empty; it must not be taken as "no value".
      if (input.validity?.badInput) return { err: `${fd.label}: what was typed is not a number` };
      if (t === "") return fd.required ? { err: `${fd.label}: give a whole number from ${ft.min} to ${ft.max}` } : {};
      const n = Number(t);
      if (!Number.isInteger(n)) return { err: `${fd.label}: ${t} is not a whole number` };
      if (n < ft.min || n > ft.max) return { err: `${fd.label}: ${n} is outside ${ft.min}..${ft.max}` };
      return { v: n };
    };
    // The field itself shows that it is wrong as soon as it is left, with its message as a tip.
    const mark = () => {
      const r = check();
      if (r.err) { input.setAttribute("aria-invalid", "true"); input.title = r.err; }
      else { input.removeAttribute("aria-invalid"); input.removeAttribute("title"); }
      return r;
    };
    input.addEventListener("change", mark);
    input.addEventListener("blur", mark);
    return { input, get: mark };
  }
  const secret = isSecretKey(fd.name);
  const input = h("input", { type: secret ? "password" : "text", autocomplete: secret ? "new-password" : "off", name: fd.name, value: value === undefined || value === null ? "" : String(value) });
  return { input, get: () => ({ v: input.value }) };
}

/** A form for a settings object whose fields the descriptors give; unknown keys are kept. */
export function descriptorForm(fields: FieldDescriptor[], obj: JsonObject): FormControl {
  const ctrls = fields.map((fd) => ({ fd, c: controlFor(fd, obj[fd.name]) }));
  const el = h("div", { class: "form-grid" }, ctrls.map(({ fd, c }) => field(fd.label, c.input)));
  return {
    el,
    read() {
      const value: JsonObject = { ...obj };
      const errors: string[] = [];
      for (const { fd, c } of ctrls) {
        const r = c.get();
        if (r.err) errors.push(r.err);
        else if (r.v === undefined) delete value[fd.name];
        else value[fd.name] = r.v;
      }
      return { value, errors };
    },
  };
}

/** Known transport keys by kind, with the labels the user sees; other keys are shown as found. */
const TRANSPORT_FIELDS: Record<string, FieldDescriptor[]> = (() => {
  const s = (name: string, label: string): FieldDescriptor => ({ name, label, fieldType: { kind: "string" } });
  const i = (name: string, label: string, min = 0, max = 65535): FieldDescriptor => ({ name, label, fieldType: { kind: "integer", min, max } });
  const b = (name: string, label: string): FieldDescriptor => ({ name, label, fieldType: { kind: "bool" } });
  const d = (name: string, label: string, options: string[]): FieldDescriptor => ({ name, label, fieldType: { kind: "dropdown", options } });
  const host = s("hostname", "Host");
  // Without its port number a network transport cannot start: the program refuses to store it.
  const port: FieldDescriptor = { ...i("port", "Port"), required: true };
  return {
    TcpClient: [host, port, i("connectTimeoutMs", "Connect timeout (ms)", 0, 2 ** 31)],
    TcpServer: [host, port],
    Udp: [host, port],
    WebSocket: [s("endpoint", "Endpoint URL"), s("subprotocol", "Subprotocol")],
    WsServer: [host, port, b("tls", "TLS")],
    Serial: [s("port", "Port"), i("baudRate", "Baud rate", 1, 10_000_000), i("dataBits", "Data bits", 5, 8),
      d("parity", "Parity", ["None", "Odd", "Even"]), d("stopBits", "Stop bits", ["One", "Two"]), b("serverMode", "Serve as device")],
    Ssh: [host, port, s("username", "User"), d("auth_type", "Authentication", ["password", "key"]), s("password", "Password"),
      s("private_key", "Private key file"), s("command", "Command")],
    RawEther: [s("network_device", "Network device"), s("mac", "Device MAC"), s("local_mac", "Local MAC"), s("ether_type", "EtherType")],
  };
})();

export function transportFields(commType: string, obj: JsonObject): FieldDescriptor[] {
  const known = TRANSPORT_FIELDS[commType] ?? [];
  const names = new Set(known.map((f) => f.name));
  const extra: FieldDescriptor[] = Object.entries(obj)
    .filter(([k, v]) => !names.has(k) && (typeof v !== "object" || v === null))
    .map(([k, v]) => ({
      name: k,
      label: k,
      fieldType: typeof v === "boolean" ? { kind: "bool" } : typeof v === "number" ? { kind: "integer", min: -(2 ** 53), max: 2 ** 53 } : { kind: "string" },
    }));
  // Port of a serial link is a device path, not a number: the object's own type wins.
  return [...known.map((f) => (f.name === "port" && typeof obj.port === "string" ? { ...f, fieldType: { kind: "string" } as const } : f)), ...extra];
}

/** What a new connection of `io` starts with on `commType`, when the program says. */
export function transportDefaults(io: IoSystemInfo | undefined, commType: string): TransportDefaults | undefined {
  return io?.transports?.find((t) => t.commType === commType);
}

/** The protocol settings a connection of `io` reads on `commType`. */
export function protocolFields(io: IoSystemInfo | undefined, commType: string): FieldDescriptor[] {
  return transportDefaults(io, commType)?.settingsFields ?? io?.settingsFields ?? [];
}

/**
 * The port that goes with a TLS switch: the driver's TLS port when TLS is switched on over its
 * plain default, the plain default when switched off over the TLS port; null when the user
 * typed a port of their own (it is kept) or the driver has no TLS port.
 */
export function portForTls(d: TransportDefaults | undefined, port: number | null, tls: boolean): number | null {
  const plain = typeof d?.connection.port === "number" ? d.connection.port : null;
  if (!d || d.tlsPort === undefined || plain === null) return null;
  if (tls && port === plain) return d.tlsPort;
  if (!tls && port === d.tlsPort) return plain;
  return null;
}
