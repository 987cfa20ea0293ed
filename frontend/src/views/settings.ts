// Settings of one stored connection: name, poll period, transport and protocol forms.

import type { App } from "../app";
import { Feedback, act, button, confirmAction, download, field, h } from "../dom";
import { descriptorForm, transportFields } from "../forms";
import type { Connection, ConnectionSummary } from "../types";

export function settingsView(app: App, c: Connection): { el: HTMLElement } {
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
  comm.addEventListener("change", () => {
    const obj = comm.value === c.commType ? c.connection : {};
    transport = descriptorForm(transportFields(comm.value, obj), obj);
    transportHost.replaceChildren(transport.el);
  });
  const proto = descriptorForm(io?.settingsFields ?? [], c.settings);

  const saveFb = new Feedback();
  const save = async () => {
    const t = transport.read();
    const p = proto.read();
    const errs = [...t.errors, ...p.errors];
    const pp = Number(period.value);
    if (!Number.isInteger(pp) || pp < 0) errs.push(`Poll period: ${period.value} is not a whole number of milliseconds`);
    if (errs.length) {
      saveFb.error(errs.join("; "));
      return;
    }
    const next: Connection = { ...c, name: name.value, commType: comm.value, connection: t.value, settings: p.value, pollPeriodMs: pp };
    const okSaved = await act(saveFb, "saving", () => app.invoke("save_connection", { conn: next }), "saved");
    if (okSaved !== undefined) {
      await app.refreshConnections();
      await app.reloadSelectedQuietly();
    }
  };

  const renFb = new Feedback();
  const rename = async () => {
    const s = await act(renFb, "renaming", () => app.invoke<ConnectionSummary>("rename_connection", { id: c.id, name: name.value }), (s) => `renamed to ${s.name}`);
    if (s) await app.refreshConnections();
  };

  const delFb = new Feedback();
  const del = async () => {
    if (!confirmAction(`Delete the connection “${c.name}” with its ${c.variables.length} variables? This cannot be undone.`)) return;
    const r = await act(delFb, "deleting", () => app.invoke("delete_connection", { id: c.id }));
    if (r !== undefined) {
      await app.refreshConnections();
      await app.select(null);
    }
  };

  const expFb = new Feedback();
  const exportFile = async () => {
    const cur = await act(expFb, "exporting", () => app.invoke<Connection>("get_connection", { id: c.id }), "exported");
    if (cur) download(`${cur.name}.wirebench.json`, JSON.stringify(cur, null, 2));
  };
  const saveToFile = () => act(expFb, "waiting for the file dialog", () => app.invoke<boolean>("save_connection_to_file", { id: c.id }), (ok) => (ok ? "saved to file" : "cancelled"));

  const form = h("form", { class: "settings", "aria-label": "Connection settings", novalidate: true },
    h("fieldset", { disabled: !!ro },
      h("legend", null, "Connection"),
      h("div", { class: "form-grid" },
        field("Name", name), field("Poll period (ms)", period), field("Driver", h("input", { type: "text", value: c.ioName, readonly: true })), field("Transport", comm))),
    h("fieldset", { disabled: !!ro, class: "transport" }, h("legend", null, "Transport settings"), transportHost),
    h("fieldset", { disabled: !!ro, class: "protocol" }, h("legend", null, `${c.ioName} settings`),
      io?.settingsFields.length ? proto.el : h("p", { class: "muted" }, "This driver has no protocol settings.")),
    ro ? h("p", { class: "muted" }, ro) : h("div", { class: "actions" },
      h("button", { type: "submit", class: "primary", id: "save-connection" }, "Save"), saveFb.el),
  );
  form.addEventListener("submit", (e) => { e.preventDefault(); void save(); });

  const more = h("div", { class: "actions wrap" },
    ro ? null : [button("Rename", rename), renFb.el],
    button("Export…", exportFile, { title: "Download the connection as a .wirebench.json file" }),
    app.bridge.kind === "window" ? button("Save to file…", saveToFile) : null, expFb.el,
    ro ? null : [button("Delete", del, { class: "danger", id: "delete-connection" }), delFb.el]);

  return { el: h("div", { class: "view" }, form, more) };
}
