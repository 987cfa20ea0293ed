// The variables of a connection: an editable, virtualised table with the driver's own address
// columns, import from JSON files and the variable loaders, export.

import type { App } from "../app";
import { Feedback, act, button, clear, confirmAction, download, field, h, pickTextFile } from "../dom";
import { controlFor } from "../forms";
import { addressProblems, sizeProblem, wholeNumber } from "../checks";
import { browseAction } from "./browse";
import { reconnectNote } from "./online";
import type { Connection, FieldDescriptor, IoSystemInfo, LoaderInfo, LoadVariablesResult, NewVariableType, VarMachineDto, VariableDef } from "../types";
import { VirtualTable, type Column } from "../vtable";

/** The program's data types with their size in bits (0: variable length), offered while typing. */
export const TYPE_BITS: Record<string, number> = (() => {
  const t: Record<string, number> = { Bool: 1, Int8: 8, UInt8: 8, IP4: 32, "BCD 8": 8, "BCD 16": 16, "BCD 32": 32, MAC: 48, "BCD 64": 64, GUID: 128,
    "BCD 128": 128, "UTF-8": 0, "UTF-16 LittleEndian (Win)": 0, Bytes: 0, "Logix STRING": 0, VLQ: 0, "VLQ Siemens UInt64": 0, DEC: 0, HEX: 0, Decimal: 128 };
  const both: [string, number][] = [["Half", 16], ["Int16", 16], ["UInt16", 16], ["Single", 32], ["Int32", 32], ["UInt32", 32], ["Q15.16", 32],
    ["UNIX Timestamp", 32], ["Double", 64], ["Int64", 64], ["UInt64", 64], ["Int128", 128], ["UInt128", 128]];
  for (const [n, b] of both) { t[`${n} LittleEndian`] = b; t[`${n} BigEndian`] = b; }
  const aliases: [string, number][] = [["bool", 1], ["byte", 8], ["sbyte", 8], ["decimal", 128], ["string", 0], ["bytes", 0], ["char", 16], ["short", 16],
    ["ushort", 16], ["int", 32], ["uint", 32], ["long", 64], ["ulong", 64], ["float", 32], ["double", 64]];
  for (const [n, b] of aliases) t[n] = b;
  return t;
})();
const TYPES = Object.keys(TYPE_BITS);

/** The size of a data type in bits; 0 for a type of variable length, undefined for an unknown name. */
export function typeWidth(typed: string): number | undefined {
  const t = typed.trim();
  return TYPE_BITS[t] ?? TYPE_BITS[t.replace(/^(U?Int(?:16|32))(Little|Big)Endian$/, "$1 $2Endian")];
}

/**
 * Why a typed data type cannot be taken: a name the program has no data type for. The integer
 * names written without their space ("Int16LittleEndian") are the same types.
 */
export function typeProblem(typed: string): string | null {
  const t = typed.trim();
  if (!t) return "Type: choose the variable's data type";
  if (t in TYPE_BITS || t.replace(/^(U?Int(?:16|32))(Little|Big)Endian$/, "$1 $2Endian") in TYPE_BITS) return null;
  return `Type: ${t} is not a data type; choose one from the list, such as Int16 BigEndian or Single LittleEndian`;
}

/** What a new variable starts with where the program does not say (one older than the rules). */
const FALLBACK_NEW_TYPE: NewVariableType = { typeName: "Int16 BigEndian", sizeInBits: 16 };

/**
 * The type a new variable with these address fields starts with: the driver's rule for the value
 * of its deciding field (a Modbus area), else its rule for every other variable. It reads the
 * device's value as the protocol carries it into the memory image.
 */
export function newVariableType(io: Pick<IoSystemInfo, "newVariableTypes"> | undefined, params: Record<string, string>): NewVariableType {
  const rules = io?.newVariableTypes ?? [];
  const norm = (t: string | undefined) => (t ?? "").trim().toLowerCase();
  return rules.find((r) => r.field && norm(params[r.field]) === norm(r.value)) ?? rules.find((r) => !r.field) ?? FALLBACK_NEW_TYPE;
}

/** The line under Type: whose byte order the type names, and what reads the device's value as sent. */
export function typeHint(ioName: string, d: NewVariableType): string {
  return `LittleEndian and BigEndian are the byte order of the memory image (Memory tab), not of the wire; ${d.typeName} reads the value as ${ioName} sends it.`;
}

/**
 * The column of a driver address field: a list of names (an area such as "HoldingRegister") is
 * as wide as its longest name, so that no row shows it cut; numbers and free text start as wide
 * as their header.
 */
function paramWidth(f: FieldDescriptor): string {
  const names = f.fieldType.kind === "dropdown" ? f.fieldType.options : [];
  // About 8 px a character of the monospaced cells, 9 of the bold header.
  const px = Math.max(f.label.length * 9, ...names.map((o) => o.length * 8));
  return `minmax(${Math.min(240, px + 14)}px,1fr)`;
}

/** Reads variables from a file: a connection file, or a bare array of variable records. */
export function variablesFromText(text: string): VariableDef[] {
  const j = JSON.parse(text);
  const arr = Array.isArray(j) ? j : Array.isArray(j?.variables) ? j.variables : null;
  if (!arr) throw new Error("The file holds neither a list of variables nor a connection");
  return arr.map((v: Partial<VariableDef>, i: number) => {
    if (typeof v?.name !== "string" || typeof v.typeName !== "string" || typeof v.sizeInBits !== "number")
      throw new Error(`variable ${i + 1}: name, typeName and sizeInBits are required`);
    return {
      name: v.name, typeName: v.typeName, sizeInBits: v.sizeInBits, write: !!v.write, comment: v.comment ?? "",
      parameters: { ...(v.parameters ?? {}) }, customData: { ...(v.customData ?? {}) },
    };
  });
}

export function variablesView(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  const io = app.ioSystem(c.ioName);
  const vf: FieldDescriptor[] = io?.variableFields ?? [];
  let vars: VariableDef[] = c.variables.map((v) => ({ ...v, parameters: { ...v.parameters }, customData: { ...v.customData } }));
  let dirty = false;
  const ro = app.readOnly;
  const fb = new Feedback();
  const editorHost = h("div");
  const dirtyMark = h("span", { class: "muted" });

  const cols: Column<VariableDef>[] = [
    { key: "name", label: "Name", width: "minmax(100px,2fr)", text: (v) => v.name, sort: (a, b) => a.name.localeCompare(b.name) },
    // Wide enough for the longest type names ("UInt64 LittleEndian"), as on the Online tab.
    { key: "typeName", label: "Type", width: "minmax(165px,1fr)", mono: true, text: (v) => v.typeName, sort: (a, b) => a.typeName.localeCompare(b.typeName) },
    { key: "sizeInBits", label: "Bits", width: "60px", align: "right", mono: true, text: (v) => String(v.sizeInBits), sort: (a, b) => a.sizeInBits - b.sizeInBits },
    { key: "write", label: "Write", width: "56px", align: "center", text: (v) => (v.write ? "✓ yes" : "no") },
    ...vf.map((f): Column<VariableDef> => ({
      key: `p:${f.name}`, label: f.label, width: paramWidth(f), mono: true,
      align: f.fieldType.kind === "integer" ? "right" : undefined,
      text: (v) => v.parameters[f.name] ?? "",
      sort: (a, b) => (a.parameters[f.name] ?? "").localeCompare(b.parameters[f.name] ?? "", undefined, { numeric: true }),
    })),
    { key: "comment", label: "Comment", width: "minmax(100px,2fr)", text: (v) => v.comment },
  ];

  const table = new VirtualTable<VariableDef>({
    label: "Variables", columns: cols, rowKey: (v) => v.name, empty: "No variables: add one or import a list.",
    onActivate: (v) => edit(v),
  });
  const filter = h("input", { type: "search", placeholder: "Filter", "aria-label": "Filter variables" });
  filter.addEventListener("input", () => table.setFilter(filter.value));

  const changed = () => {
    dirty = true;
    // "✓ saved" no longer holds once something changed after it.
    fb.clear();
    clear(dirtyMark, "unsaved changes");
    table.setRows(vars);
  };

  const edit = (v: VariableDef | null) => {
    if (ro) return;
    const isNew = v === null;
    const start = newVariableType(io, {});
    const cur: VariableDef = v ?? { name: "", typeName: start.typeName, sizeInBits: start.sizeInBits, write: false, comment: "", parameters: {}, customData: {} };
    const name = h("input", { type: "text", value: cur.name, required: true });
    const type = h("input", { type: "text", value: cur.typeName, list: "wb-types", required: true, id: "var-type" });
    const bits = h("input", { type: "number", min: "0", step: "1", value: String(cur.sizeInBits), id: "var-bits" });
    const write = h("input", { type: "checkbox", checked: cur.write });
    // A known type sets its size; a variable-length one leaves the size to the user.
    type.addEventListener("change", () => {
      const b = TYPE_BITS[type.value.trim()];
      if (b) bits.value = String(b);
    });
    // A new variable follows its area's type until the user types one; a stored one keeps its own.
    let typeChosen = !isNew;
    type.addEventListener("input", () => { typeChosen = true; });
    const comment = h("input", { type: "text", value: cur.comment });
    const pctl = vf.map((f) => ({ f, c: controlFor(f, cur.parameters[f.name]) }));
    const typeField = field("Type", type, typeHint(c.ioName, newVariableType(io, cur.parameters)));
    const hintEl = typeField.querySelector<HTMLElement>(".hint")!;
    hintEl.id = "var-type-hint";
    // The fields that decide a new variable's type (Modbus: the area), as chosen now.
    const deciding = new Set((io?.newVariableTypes ?? []).map((r) => r.field).filter((f): f is string => !!f));
    const decided = () => Object.fromEntries(pctl.filter(({ f }) => deciding.has(f.name)).map(({ f, c: ctl }) => [f.name, ctl.input.value]));
    for (const { f, c: ctl } of pctl) {
      if (!deciding.has(f.name)) continue;
      ctl.input.addEventListener("change", () => {
        const d = newVariableType(io, decided());
        hintEl.textContent = typeHint(c.ioName, d);
        if (typeChosen) return;
        type.value = d.typeName;
        bits.value = String(d.sizeInBits);
      });
    }
    const efb = new Feedback();
    const form = h("form", { class: "card", novalidate: true, "aria-label": isNew ? "New variable" : `Edit ${cur.name}` },
      h("h3", null, isNew ? "New variable" : `Edit ${cur.name}`),
      h("datalist", { id: "wb-types" }, TYPES.map((t) => h("option", { value: t }))),
      h("div", { class: "form-grid" }, field("Name", name), typeField, field("Size in bits", bits), field("Writable", write),
        pctl.map(({ f, c }) => field(f.label, c.input)), field("Comment", comment)),
      h("div", { class: "actions" }, h("button", { type: "submit", class: "primary" }, isNew ? "Add" : "Apply"),
        button("Cancel", () => clear(editorHost), { "data-closes": true }), efb.el));
    form.addEventListener("input", () => { form.dataset.edited = "1"; });
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const n = name.value.trim();
      if (!n) return efb.error("A variable needs a name");
      if (vars.some((x) => x.name === n && x !== v)) return efb.error(`A variable named ${n} exists already`);
      const size = wholeNumber("Size in bits", bits, 0, 2 ** 31 - 1);
      if (typeof size === "string") return efb.error(size);
      // A variable keeps a type it already had (a loader's own name); a new or changed one must
      // be a data type the program knows.
      const keptType = !isNew && type.value.trim() === cur.typeName;
      const badType = keptType ? null : typeProblem(type.value);
      if (badType) return efb.error(badType);
      // What a connect would refuse is refused here (a stored size that is already so is kept).
      const params = { ...cur.parameters };
      for (const { f, c } of pctl) {
        const r = c.get();
        if (r.err) return efb.error(r.err);
        if (r.v === undefined || r.v === "") delete params[f.name];
        else params[f.name] = String(r.v).trim();
      }
      const bad = addressProblems(c.ioName, vf, { parameters: params });
      if (bad.length) return efb.error(`${n}: ${bad.join("; ")}`);
      // What a connect would refuse is refused here (a stored size that is already so is kept).
      const badSize = keptType && size === cur.sizeInBits ? null : sizeProblem(c.ioName, type.value.trim(), typeWidth(type.value), size, params);
      if (badSize) return efb.error(badSize);
      const next: VariableDef = { ...cur, name: n, typeName: type.value.trim(), sizeInBits: size, write: write.checked, comment: comment.value, parameters: params };
      if (isNew) vars.push(next);
      else vars = vars.map((x) => (x === v ? next : x));
      clear(editorHost);
      changed();
    });
    clear(editorHost, form);
    name.focus();
  };

  const removeSelected = () => {
    const sel = table.selection;
    if (!sel.size) return fb.error("Select the variables to remove first");
    if (!confirmAction(`Remove ${sel.size} variable(s) from ${c.name}? They are gone once you save.`)) return;
    vars = vars.filter((v) => !sel.has(v.name));
    table.clearSelection();
    changed();
  };

  const save = async () => {
    // Rows from before these checks existed are looked at too: nothing invalid is saved.
    const bad = vars.flatMap((v) => {
      const p = addressProblems(c.ioName, vf, v);
      return p.length ? [`${v.name}: ${p.join(", ")}`] : [];
    });
    if (bad.length) return fb.error(`Not saved: ${bad.slice(0, 5).join("; ")}${bad.length > 5 ? "; …" : ""}`);
    const r = await act(fb, "saving", () => app.saveConnection({ ...c, variables: vars }), "saved");
    if (r !== undefined) {
      dirty = false;
      clear(editorHost);
      // A running session keeps the variables it started with: said here, with a way to apply them.
      clear(dirtyMark, app.runningId() === c.id ? reconnectNote(app, c, `Saved: the variables apply at the next connect; “${c.name}” runs with the ones it started with.`) : "");
    }
  };

  const merge = (incoming: VariableDef[], what: string) => {
    // Addresses the driver could not use are refused here, row by row, not at connect.
    const bad = incoming.flatMap((v) => {
      const p = addressProblems(c.ioName, vf, v);
      return p.length ? [`${v.name}: ${p.join(", ")}`] : [];
    });
    if (bad.length) {
      const shown = bad.slice(0, 5).join("; ");
      return fb.error(`${what}: nothing added, ${bad.length} variable(s) have addresses ${c.ioName} cannot use: ${shown}${bad.length > 5 ? "; …" : ""}`);
    }
    const blank = incoming.filter((v) => !v.name.trim()).length;
    if (blank) return fb.error(`${what}: nothing added, ${blank} variable(s) have a blank name`);
    const byName = new Map(vars.map((v) => [v.name, v] as const));
    let added = 0;
    let replaced = 0;
    for (const v of incoming) {
      if (byName.has(v.name)) replaced++;
      else added++;
      byName.set(v.name, v);
    }
    vars = [...byName.values()];
    changed();
    fb.ok(`${what}: ${added} added, ${replaced} replaced; save to keep them`);
  };

  const importJson = async () => {
    const f = await pickTextFile(".json,application/json");
    if (!f) return;
    try {
      merge(variablesFromText(f.text), f.name);
    } catch (e) {
      fb.error(`${f.name}: ${e instanceof Error ? e.message : String(e)}`);
    }
  };

  const exportJson = () => download(`${c.name}-variables.json`, JSON.stringify(vars, null, 2));

  const loaderHost = h("div");
  const loaders = async () => {
    const lfb = new Feedback();
    clear(loaderHost, h("div", { class: "card" }, h("h3", null, "Load variables"), lfb.el));
    const list = await act(lfb, "listing loaders", () => app.invoke<LoaderInfo[]>("list_loaders", { ioSystem: c.ioName }));
    if (!list) return;
    if (!list.length) return lfb.error(`No loader reads variable lists for ${c.ioName}`);
    loaderWizard(app, list, loaderHost, (vs, what) => merge(vs, what));
  };

  app.discovered.on((d) => {
    if (d && app.status.value.connectionId === c.id) fb.ok(`The device reported ${d.length} variables; use “Take discovered” to add them`);
  });
  const takeDiscovered = () => {
    const d = app.discovered.value;
    if (!d?.length) return fb.error("No variables were discovered on this connection");
    merge(d, "discovered");
  };

  const browseHost = h("div");
  const browse = ro ? null : browseAction(app, c, browseHost, (vs, what) => merge(vs, what));

  table.setRows(vars);
  const toolbar = h("div", { class: "toolbar" },
    filter,
    ro ? h("span", { class: "muted" }, ro) : [
      button("+ Add", () => edit(null), { id: "add-variable" }),
      button("Edit", () => { const k = [...table.selection][0]; const v = vars.find((x) => x.name === k); if (v) edit(v); else fb.error("Select a variable to edit"); }),
      button("Remove", removeSelected),
      button("Import JSON…", importJson),
      button("Loaders…", loaders),
      browse,
      button("Take discovered", takeDiscovered),
      button("Save", save, { class: "primary", id: "save-variables" }),
    ],
    button("Export JSON", exportJson),
    dirtyMark, fb.el);
  // Unsaved rows, and a variable form with typing in it, are not left behind without asking.
  const unguard = app.addGuard(() => {
    const open = editorHost.querySelector<HTMLFormElement>("form[data-edited]");
    if (dirty) return `The variables of “${c.name}” have unsaved changes`;
    if (open) return `The variable form of “${c.name}” has typing that was not applied`;
    return null;
  });
  // The note that saved variables wait for the next connect goes once a session starts or stops.
  const offStatus = app.status.on((st) => {
    if (st.state !== "Connected" && st.state !== "Idle" && dirtyMark.querySelector(".reconnect-note")) clear(dirtyMark);
  });
  return {
    el: h("div", { class: "view fill" }, toolbar, editorHost, loaderHost, browseHost, table.el),
    dispose() { unguard(); offStatus(); },
  };
}

function loaderWizard(app: App, list: LoaderInfo[], host: HTMLElement, done: (v: VariableDef[], what: string) => void): void {
  const fb = new Feedback();
  const sel = h("select", null, list.map((l) => h("option", { value: l.id }, `${l.group} · ${l.name}`)));
  const paths = h("input", { type: "text", placeholder: "file path on the WireBench machine" });
  const hostIn = h("input", { type: "text" });
  const machine = h("select");
  const points = h("select", { multiple: true, size: 6 });
  let machines: VarMachineDto[] = [];
  const cur = () => list.find((l) => l.id === sel.value)!;
  const refresh = () => {
    const l = cur();
    paths.parentElement!.style.display = l.needsFile ? "" : "none";
    hostIn.parentElement!.style.display = l.needsHost ? "" : "none";
    hostIn.placeholder = l.hostPrompt?.placeholder ?? "";
  };
  const pick = async () => {
    const l = cur();
    // A page in a browser has no dialog that tells WireBench where a file lies.
    if (app.bridge.kind !== "window") {
      paths.focus();
      return fb.error("A browser cannot tell WireBench where a file lies: type the file's full path on the WireBench machine into “Files”");
    }
    const r = await act(fb, "waiting for the file dialog", () => app.invoke<unknown>(l.supportsMultiFile ? "pick_import_files" : "pick_import_file"));
    if (typeof r === "string") paths.value = r;
    else if (Array.isArray(r)) paths.value = r.join(";");
    else if (r && typeof r === "object" && "path" in r) paths.value = String((r as { path: unknown }).path);
  };
  const getMachines = async () => {
    const l = cur();
    if (l.needsFile) {
      const ps = paths.value.split(";").map((p) => p.trim()).filter(Boolean);
      if (!ps.length) return fb.error("Give the file to read");
      const ok = await act(fb, "setting the file", () => l.supportsMultiFile
        ? app.invoke("loader_set_files", { loaderId: l.id, paths: ps })
        : app.invoke("loader_set_file", { loaderId: l.id, path: ps[0] }));
      if (ok === undefined) return;
    }
    if (l.needsHost) {
      const ok = await act(fb, "setting the host", () => app.invoke("loader_set_settings", { loaderId: l.id, settings: { host: hostIn.value } }));
      if (ok === undefined) return;
    }
    const m = await act(fb, "reading machines (this can take a while)", () => app.invoke<VarMachineDto[]>("loader_get_machines", { loaderId: l.id }), (m) => `${m.length} machine(s)`);
    if (!m) return;
    machines = m;
    clear(machine, m.map((x, i) => h("option", { value: String(i) }, `${x.name}${x.hostname ? ` (${x.hostname})` : ""}`)));
  };
  const getPoints = async () => {
    const m = machines[Number(machine.value)];
    if (!m) return fb.error("Read the machines first");
    const p = await act(fb, "reading points", () => app.invoke<string[]>("loader_get_points", { loaderId: cur().id, machine: m }), (p) => `${p.length} point(s)`);
    if (p) clear(points, p.map((x) => h("option", { value: x, selected: true }, x)));
  };
  const getVars = async () => {
    const m = machines[Number(machine.value)];
    if (!m) return fb.error("Read the machines first");
    const pts = [...points.selectedOptions].map((o) => o.value);
    const r = await act(fb, "loading variables", () => app.invoke<LoadVariablesResult>("loader_get_variables", { loaderId: cur().id, machine: m, points: pts }));
    if (r) done(r.variables, cur().name);
  };
  sel.addEventListener("change", refresh);
  clear(host, h("div", { class: "card loader" }, h("h3", null, "Load variables"),
    h("div", { class: "form-grid" }, field("Loader", sel),
      field("Files (separate with ;)", paths), field("Host", hostIn)),
    h("div", { class: "actions" }, button("Browse…", pick), button("1. Machines", getMachines)),
    field("Machine", machine), h("div", { class: "actions" }, button("2. Points", getPoints)),
    field("Points", points), h("div", { class: "actions" }, button("3. Load variables", getVars, { class: "primary" }), button("Close", () => clear(host), { "data-closes": true })),
    fb.el));
  refresh();
}
