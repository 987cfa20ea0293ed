// Settings of one stored connection: name, poll period, transport and protocol forms.

import type { App } from "../app";
import { Feedback, act, button, clear, confirmAction, download, field, h } from "../dom";
import { descriptorForm, isSecretKey, portForTls, protocolFields, transportDefaults, transportFields } from "../forms";
import { nameOf, wholeNumber } from "../checks";
import type { Connection, ConnectionSummary, Json, JsonObject } from "../types";
import { reconnectNote } from "./online";

/** Secret members of a settings object with their paths, for the note on what an export leaves out. */
export function withoutSecrets(obj: Json, path: string, left: string[]): Json {
  if (Array.isArray(obj)) return obj.map((x, i) => withoutSecrets(x, `${path}[${i}]`, left));
  if (!obj || typeof obj !== "object") return obj;
  const out: JsonObject = {};
  for (const [k, v] of Object.entries(obj)) {
    if (isSecretKey(k) && typeof v === "string" && v !== "") {
      left.push(`${path}.${k}`);
      out[k] = "";
    } else out[k] = withoutSecrets(v, `${path}.${k}`, left);
  }
  return out;
}

/** A connection as an exported file holds it: every password and key emptied, and which ones were. */
export function exportable(c: Connection): { conn: Connection; leftOut: string[] } {
  const leftOut: string[] = [];
  const conn = { ...c, connection: withoutSecrets(c.connection, "connection", leftOut) as JsonObject, settings: withoutSecrets(c.settings, "settings", leftOut) as JsonObject };
  return { conn, leftOut };
}

/** The outcome of "Save to file" in words: where it went and which secrets stayed out. */
export function savedToFileText(r: unknown): string {
  if (r === false || r === null || r === undefined) return "cancelled";
  if (r === true) return "saved to file";
  const o = r as { path?: string; secretsLeftOut?: string[] };
  const left = o.secretsLeftOut ?? [];
  return `saved to ${o.path ?? "file"}${left.length ? `; left out (not saved): ${left.join(", ")}` : "; no secrets to leave out"}`;
}

/** What Delete asks: the connection, its variables, and that a running session is stopped first. */
export function deleteQuestion(c: Pick<Connection, "name" | "variables">, runningState: string | null): string {
  const what = `the connection “${c.name}” with its ${c.variables.length} variables`;
  if (!runningState) return `Delete ${what}? This cannot be undone.`;
  return `“${c.name}” is running (${runningState}). Disconnect it and delete ${what}? This cannot be undone.`;
}

export function settingsView(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  const io = app.ioSystem(c.ioName);
  const reg = app.registry.value;
  const have = new Set(reg?.comm_types.map((t) => t.comm_type) ?? []);
  const ro = app.readOnly;

  const name = h("input", { type: "text", value: c.name, id: "conn-name" });
  const period = h("input", { type: "number", min: "0", step: "1", value: String(c.pollPeriodMs), id: "conn-period" });
  const comm = h("select", { id: "conn-comm" },
    [...new Set([c.commType, ...(io?.supportedCommTypes ?? []).filter((t) => have.has(t))])].map((t) => h("option", { value: t }, t)));
  comm.value = c.commType;

  const transportHost = h("div");
  let transport = descriptorForm(transportFields(c.commType, c.connection), c.connection);
  transportHost.append(transport.el);
  // The protocol settings follow the transport: a simulator reads fewer of them than a client.
  const protoHost = h("div");
  let protoList = protocolFields(io, c.commType);
  let proto = descriptorForm(protoList, c.settings);
  const drawProto = () => protoHost.replaceChildren(protoList.length ? proto.el : h("p", { class: "muted" }, "This driver has no protocol settings."));
  drawProto();
  comm.addEventListener("change", () => {
    // Another transport starts from what a new connection gets there: the driver's own port.
    const obj = comm.value === c.commType ? c.connection : structuredClone(transportDefaults(io, comm.value)?.connection ?? {});
    transport = descriptorForm(transportFields(comm.value, obj), obj);
    transportHost.replaceChildren(transport.el);
    const kept = proto.read().value;
    protoList = protocolFields(io, comm.value);
    proto = descriptorForm(protoList, kept);
    drawProto();
  });
  // Switching TLS on or off moves the port between the driver's plain and TLS ports, unless
  // the user typed a port of their own.
  const tlsSwitched = (e: Event) => {
    const t = e.target;
    const d = transportDefaults(io, comm.value);
    if (!(t instanceof HTMLInputElement) || t.type !== "checkbox" || t.name !== (d?.tlsSetting ?? "tls")) return;
    const port = transportHost.querySelector<HTMLInputElement>('input[name="port"]');
    if (!port) return;
    const next = portForTls(d, port.value.trim() === "" ? null : Number(port.value), t.checked);
    if (next !== null) port.value = String(next);
  };

  const saveFb = new Feedback();
  const savedPending = h("span", { id: "settings-saved-pending" });
  const renFb = new Feedback();
  const save = async () => {
    renFb.clear();
    const t = transport.read();
    const p = proto.read();
    const errs = [...t.errors, ...p.errors];
    const pp = wholeNumber("Poll period (ms)", period, 0, 2 ** 31 - 1);
    if (typeof pp === "string") errs.push(pp);
    const n = nameOf("Name", name.value);
    if ("error" in n) errs.push(n.error);
    const flag = (el: HTMLElement, bad: boolean) => (bad ? el.setAttribute("aria-invalid", "true") : el.removeAttribute("aria-invalid"));
    flag(period, typeof pp === "string");
    flag(name, "error" in n);
    if (errs.length || typeof pp === "string" || "error" in n) {
      saveFb.error(errs.join("; "));
      return;
    }
    const next: Connection = { ...c, name: n.name, commType: comm.value, connection: t.value, settings: p.value, pollPeriodMs: pp };
    const okSaved = await act(saveFb, "saving", () => app.saveConnection(next), "saved");
    if (okSaved === undefined) return;
    edited = false;
    // The running session keeps the settings it started with: said here, where they were saved.
    clear(savedPending, app.runningId() === c.id ? reconnectNote(app, next, "Saved: the settings apply at the next connect.") : null);
  };

  const rename = async () => {
    saveFb.clear();
    const n = nameOf("Name", name.value);
    if ("error" in n) return renFb.error(n.error);
    const s = await act(renFb, "renaming", () => app.invoke<ConnectionSummary>("rename_connection", { id: c.id, name: n.name }), (s) => `renamed to ${s.name}`);
    if (s) await app.refreshConnections();
  };

  const delFb = new Feedback();
  const del = async () => {
    // A running connection is stopped before it goes: no session may outlive its connection.
    const running = app.runningId() === c.id;
    if (!confirmAction(deleteQuestion(c, running ? app.status.value.state : null))) return;
    if (running && app.runningId() === c.id) {
      const st = await act(delFb, `disconnecting ${c.name}`, () => app.invoke("disconnect"));
      if (st === undefined) return;
    }
    const r = await act(delFb, "deleting", () => app.invoke("delete_connection", { id: c.id }));
    if (r !== undefined) {
      await app.refreshConnections();
      await app.select(null);
    }
  };

  const expFb = new Feedback();
  const exportFile = async () => {
    const cur = await act(expFb, "exporting", () => app.invoke<Connection>("get_connection", { id: c.id }));
    if (!cur) return;
    // An exported file travels: passwords and keys never go into it in clear.
    const { conn, leftOut } = exportable(cur);
    download(`${cur.name}.wirebench.json`, JSON.stringify(conn, null, 2));
    expFb.ok(`exported${leftOut.length ? `; left out (not exported): ${leftOut.join(", ")}` : ""}`);
  };
  const saveToFile = () => act(expFb, "waiting for the file dialog", () => app.invoke<unknown>("save_connection_to_file", { id: c.id }), savedToFileText);

  const form = h("form", { class: "settings", "aria-label": "Connection settings", novalidate: true },
    h("fieldset", { disabled: !!ro },
      h("legend", null, "Connection"),
      h("div", { class: "form-grid" },
        field("Name", name), field("Poll period (ms)", period), field("Driver", h("input", { type: "text", value: c.ioName, readonly: true })), field("Transport", comm))),
    h("fieldset", { disabled: !!ro, class: "transport" }, h("legend", null, "Transport settings"), transportHost),
    h("fieldset", { disabled: !!ro, class: "protocol" }, h("legend", null, `${c.ioName} settings`), protoHost),
    ro ? h("p", { class: "muted" }, ro) : h("div", { class: "actions" },
      h("button", { type: "submit", class: "primary", id: "save-connection" }, "Save"), saveFb.el, savedPending),
  );
  form.addEventListener("submit", (e) => { e.preventDefault(); void save(); });
  // Typing in the form marks it edited until it is saved; leaving it then asks first.
  // An outcome written beside Save or Rename belongs to what was there then: typing replaces it.
  let edited = false;
  const typed = () => { edited = true; saveFb.clear(); renFb.clear(); clear(savedPending); };
  form.addEventListener("input", typed);
  form.addEventListener("change", (e) => { typed(); tlsSwitched(e); });
  const unguard = app.addGuard(() => (edited ? `The settings of “${c.name}” have unsaved changes` : null));

  const more = h("div", { class: "actions wrap" },
    ro ? null : [button("Rename", rename), renFb.el],
    button("Export…", exportFile, { title: "Download the connection as a .wirebench.json file" }),
    app.bridge.kind === "window" ? button("Save to file…", saveToFile) : null, expFb.el,
    ro ? null : [button("Delete", del, { class: "danger", id: "delete-connection" }), delFb.el]);

  return { el: h("div", { class: "view page-view" }, form, more), dispose: unguard };
}
