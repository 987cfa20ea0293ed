// Snapshots: take one from the live values, compare two, apply, import and export.

import type { App } from "../app";
import { Feedback, act, button, clear, confirmAction, download, fmtTime, fmtValue, h, pickTextFile } from "../dom";
import type { Connection, DiffRow, SnapshotHeader, SnapshotValue } from "../types";
import { nameOf } from "../checks";
import { errorText } from "../transport";
import "./page.css";

export function snapshotValues(app: App, c: Connection): SnapshotValue[] {
  const types = new Map(c.variables.map((v) => [v.name, v.typeName] as const));
  const out: SnapshotValue[] = [];
  for (const r of app.live.list) if (r.seen && r.ok) out.push({ key: r.name, typeName: types.get(r.name) ?? r.typeName, value: r.value });
  return out;
}

export function snapshotsView(app: App, c: Connection): { el: HTMLElement } {
  const fb = new Feedback();
  const list = h("tbody");
  const diffHost = h("div");
  // Left blank, a snapshot is named after the time it is taken, not the time this screen opened.
  const name = h("input", { type: "text", placeholder: "name (optional)", title: "Left blank, the snapshot is named after the time it is taken", id: "snap-name", "aria-label": "Snapshot name" });
  const picked = new Set<string>();
  let headers: SnapshotHeader[] = [];

  const load = async () => {
    // Listing again after an action keeps that action's outcome on screen; only a failure shows.
    const hs = await app.invoke<SnapshotHeader[]>("snapshot_list", { connId: c.id }).catch((e) => { fb.error(errorText(e)); return null; });
    if (!hs) return;
    headers = hs;
    clear(list, hs.length ? hs.map((s) => {
      const cb = h("input", { type: "checkbox", "aria-label": `Choose ${s.name} for comparing`, checked: picked.has(s.id), onchange: () => {
        if (cb.checked) picked.add(s.id); else picked.delete(s.id);
      } });
      const rfb = new Feedback();
      const nameText = () => h("span", { class: "clamp", title: s.name }, s.name);
      const nameCell = h("td", { class: "snap-name" }, nameText());
      return h("tr", { "data-id": s.id }, h("td", null, cb), nameCell, h("td", { class: "mono" }, fmtTime(s.takenAtMs)),
        h("td", { class: "num mono" }, String(s.valueCount)),
        h("td", null, h("div", { class: "actions" },
          app.writeBlocked ? null : button("Apply", async () => {
            if (!confirmAction(`Write the ${s.valueCount} values of “${s.name}” to the running device of ${c.name}?`)) return;
            await act(rfb, "applying", () => app.invoke("snapshot_apply", { connId: c.id, id: s.id }), "applied");
          }),
          button("Export", async () => {
            const t = await act(rfb, "exporting", () => app.invoke<string>("snapshot_export_json", { connId: c.id, id: s.id }));
            if (t) download(`${s.name}.snapshot.json`, t);
          }),
          app.readOnly ? null : button("Rename", () => renameIn(nameCell, s, rfb, nameText)),
          app.readOnly ? null : button("Delete", async () => {
            if (!confirmAction(`Delete the snapshot “${s.name}”?`)) return;
            const r = await act(rfb, "deleting", () => app.invoke("snapshot_delete", { connId: c.id, id: s.id }));
            if (r !== undefined) { picked.delete(s.id); void load(); }
          }, { class: "danger" }), rfb.el)));
    }) : h("tr", null, h("td", { colspan: "5", class: "muted" }, "No snapshots yet")));
  };

  // Renaming happens in the row: the name becomes a field, Enter or Save keeps it, Escape or
  // Cancel puts the old one back. A blank name is refused there, before anything is sent.
  const renameIn = (cell: HTMLElement, s: SnapshotHeader, rfb: Feedback, shown: () => HTMLElement) => {
    if (cell.querySelector("form")) return;
    const input = h("input", { type: "text", value: s.name, "aria-label": `New name of ${s.name}`, class: "snap-rename" });
    const restore = () => { clear(cell, shown()); rfb.clear(); };
    const form = h("form", { class: "actions", "aria-label": `Rename ${s.name}` }, input,
      h("button", { type: "submit", class: "primary" }, "Save"), button("Cancel", restore, { "data-closes": true }));
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const n = nameOf("Snapshot name", input.value);
      if ("error" in n) {
        input.setAttribute("aria-invalid", "true");
        input.focus();
        return rfb.error(n.error);
      }
      if (n.name === s.name) return restore();
      const r = await act(rfb, "renaming", () => app.invoke("snapshot_rename", { connId: c.id, id: s.id, name: n.name }));
      if (r === undefined) return;
      // The row is drawn again from the store; the outcome stays above the table.
      await load();
      fb.ok(`renamed to ${n.name}`);
    });
    clear(cell, form);
    input.focus();
    input.select();
  };

  const take = async () => {
    if (app.status.value.connectionId !== c.id) return fb.error(`${c.name} is not online: connect it to take a snapshot of its values`);
    const values = snapshotValues(app, c);
    if (!values.length) return fb.error("No live values to keep yet");
    const n = nameOf("Snapshot name", name.value);
    const taken = "error" in n ? `Snapshot ${new Date().toLocaleString()}` : n.name;
    const hd = await act(fb, "taking", () => app.invoke<SnapshotHeader>("snapshot_take", { connId: c.id, values, name: taken }), (s) => `took ${s.name} (${s.valueCount} values)`);
    if (hd) {
      name.value = "";
      void load();
    }
  };

  const compare = async () => {
    const ids = [...picked];
    if (ids.length !== 2) return fb.error("Choose exactly two snapshots to compare");
    const rows = await act(fb, "comparing", () => app.invoke<DiffRow[]>("snapshot_diff", { connId: c.id, idA: ids[0], idB: ids[1] }), (r) => `${r.length} difference(s)`);
    if (!rows) return;
    // The value columns carry the snapshots' names (and times), so nobody has to guess A and B.
    const label = (id: string) => {
      const hd = headers.find((x) => x.id === id);
      return hd ? `${hd.name} (${fmtTime(hd.takenAtMs)})` : id;
    };
    clear(diffHost, h("table", { class: "grid", id: "snap-diff" },
      h("thead", null, h("tr", null, ["Variable", "Type", label(ids[0]), label(ids[1])].map((t) => h("th", { scope: "col" }, t)))),
      h("tbody", null, rows.length ? rows.map((r) => h("tr", null, h("td", null, r.key), h("td", { class: "mono" }, r.typeName),
        h("td", { class: "mono num" }, fmtValue(r.valA, r.typeName)), h("td", { class: "mono num" }, fmtValue(r.valB, r.typeName))))
        : h("tr", null, h("td", { colspan: "4" }, "The two snapshots hold the same values")))));
  };

  const importFile = async () => {
    const f = await pickTextFile();
    if (!f) return;
    const n = await act(fb, `importing ${f.name}`, () => app.invoke<number>("snapshot_import_json", { connId: c.id, jsonStr: f.text }), (n) => `${n} snapshot(s) added`);
    if (n !== undefined) void load();
  };
  const exportAll = async () => {
    const t = await act(fb, "exporting", () => app.invoke<string>("snapshot_export_json", { connId: c.id, id: null }), "exported");
    if (t) download(`${c.name}.snapshots.json`, t);
  };

  void load();
  return {
    el: h("div", { class: "view page-view" },
      h("div", { class: "toolbar" }, app.readOnly ? null : [name, button("Take snapshot", take, { class: "primary", id: "snap-take" })],
        button("Compare chosen", compare, { id: "snap-compare" }), app.readOnly ? null : button("Import…", importFile),
        app.readOnly || app.bridge.kind !== "window" ? null : button("Import from file…", async () => {
          const r = await act(fb, "waiting for the file dialog", () => app.invoke<unknown>("snapshot_import_json_file", { connId: c.id }),
            (r) => (r === null || r === false ? "cancelled" : typeof r === "number" ? `${r} snapshot(s) added` : "imported"));
          if (r !== undefined) void load();
        }), button("Export all", exportAll), fb.el),
      h("table", { class: "grid snapshots" }, h("thead", null, h("tr", null,
        [["", "snap-pick"], ["Name", "snap-name"], ["Taken", "snap-taken"], ["Values", "snap-count"], ["Actions", "snap-actions"]]
          .map(([t, cls]) => h("th", { scope: "col", class: cls }, t)))), list),
      diffHost),
  };
}
