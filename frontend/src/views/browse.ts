// Picking variables by browsing the server a connection talks to: the address space of an OPC UA
// server (folders, then variables with their data types) and the item ids of an OPC DA server.
// Both browse with the connection's stored settings over a link of their own, beside any running
// session, and say in place what went wrong: a server out of reach, a certificate that is not
// trusted, a refused login.

import "./browse.css";
import type { App } from "../app";
import { Feedback, button, clear, field, h } from "../dom";
import type { Connection, FieldDescriptor, JsonObject, VariableDef } from "../types";

/** One child of an OPC UA node, as `opc_ua_browse` lists it. */
export interface BrowseEntry {
  nodeId: string;
  displayName: string;
  browseName: string;
  nodeClass: number;
  isVariable: boolean;
  /** Variables: the built-in type, another type's node id, or "" when the server did not say. */
  dataType?: string;
  /** Variables: -1 a scalar, 1 or more an array of that many dimensions. */
  valueRank?: number;
}

const OBJECT = 1;
const VIEW = 128;

/** Size in bits of the OPC UA built-in types the driver reads and writes; 0: variable length. */
const UA_BITS: Record<string, number> = {
  Boolean: 1, SByte: 8, Byte: 8, Int16: 16, UInt16: 16, Int32: 32, UInt32: 32, Int64: 64, UInt64: 64,
  Float: 32, Double: 64, String: 0, DateTime: 64, Guid: 128, ByteString: 0, XmlElement: 0, NodeId: 0,
  ExpandedNodeId: 0, StatusCode: 32, QualifiedName: 0, LocalizedText: 0,
};

function isArray(e: Pick<BrowseEntry, "valueRank">): boolean {
  return (e.valueRank ?? -1) >= 0;
}

/** The type of a browsed variable in words: "Int32", "Double array", or what the server said. */
export function uaTypeText(e: Pick<BrowseEntry, "dataType" | "valueRank">): string {
  const t = e.dataType || "type not given";
  return isArray(e) ? `${t} array` : t;
}

/**
 * The variable a browsed OPC UA variable becomes: its display name (made unique against `taken`,
 * which it joins), its node id, and a type that matches the server's: the built-in type as the
 * variable's type and as its Data Type (when the driver offers it), "[]" after it for an array;
 * a type the driver does not know is read as the server sends it ("Variant").
 */
export function uaVariable(e: BrowseEntry, dataTypes: readonly string[], taken: Set<string>): VariableDef {
  const base = (e.displayName || e.browseName || e.nodeId).trim() || e.nodeId;
  let name = base;
  for (let n = 2; taken.has(name); n++) name = `${base} (${n})`;
  taken.add(name);
  const known = !!e.dataType && e.dataType in UA_BITS;
  const parameters: Record<string, string> = { NodeId: e.nodeId };
  if (known && dataTypes.includes(e.dataType!)) parameters.DataType = e.dataType!;
  const array = isArray(e);
  return {
    name,
    typeName: known ? `${e.dataType}${array ? "[]" : ""}` : "Variant",
    sizeInBits: known && !array ? UA_BITS[e.dataType!] : 0,
    write: false,
    comment: known ? "" : e.dataType ? `server data type ${e.dataType}` : "",
    parameters,
    customData: {},
  };
}

/** The variable an OPC DA item id becomes; the server tells its type when the item is added. */
export function daVariable(itemId: string): VariableDef {
  return { name: itemId, typeName: "Variant", sizeInBits: 0, write: false, comment: "", parameters: { OpcItemId: itemId }, customData: {} };
}

/** What to do about a failed browse, in the user's terms; null when the error says it all. */
export function browseHint(text: string): string | null {
  if (/fingerprint changed|not trusted|untrusted|BadCertificate|BadSecurityChecksFailed/i.test(text)) {
    return "The server's certificate is not trusted. If the server was given a new certificate, forget the old one under ⚙ Settings › Trust pins, then browse again.";
  }
  if (/password in clear text/i.test(text)) {
    return "Either switch on “Allow clear-text password” on the Settings tab, or choose a Security Policy so that the password travels encrypted.";
  }
  if (/BadIdentityToken|BadUserAccessDenied|BadUserSignatureInvalid|login|password/i.test(text)) {
    return "The server refused the login: check User and Password on the Settings tab and save them.";
  }
  if (/set either a CLSID or a ProgID/i.test(text)) return "Fill in the server's ProgID (or its CLSID) on the Settings tab and save it.";
  if (/connection failed|refused|timed out|timeout|no reply|unreachable|could not resolve|not known|io error/i.test(text)) {
    return "The server could not be reached: check its host and port on the Settings tab, and that it runs.";
  }
  return null;
}

/** Where the connection's server is, as its settings say. */
function endpointText(conn: Connection): string {
  const url = conn.settings.endpointUrl;
  if (typeof url === "string" && url.trim()) return url.trim();
  const c = conn.connection as JsonObject;
  if (typeof c.endpoint === "string" && c.endpoint) return c.endpoint;
  return `${c.hostname || "127.0.0.1"}:${c.port ?? ""}`;
}

function problem(el: HTMLElement, text: string): void {
  const hint = browseHint(text);
  clear(el, h("span", { class: "feedback error" }, `⚠ ${text}`), hint ? h("span", { class: "browse-hint" }, hint) : null);
  el.hidden = false;
}

function errorText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e);
}

/** The Data Type choices the driver offers for a variable. */
function dataTypeOptions(app: App, conn: Connection): string[] {
  const f: FieldDescriptor | undefined = app.ioSystem(conn.ioName)?.variableFields.find((x) => x.name === "DataType");
  return f?.fieldType.kind === "dropdown" ? f.fieldType.options.filter((o) => o) : [];
}

function uaBrowser(app: App, conn: Connection, host: HTMLElement, add: (vars: VariableDef[], what: string) => void): void {
  const picked = new Map<string, BrowseEntry>();
  const fb = new Feedback();
  const top = h("div", { class: "browse-problem", role: "alert", hidden: true });
  const tree = h("ul", { class: "browse-tree", role: "tree", "aria-label": "Address space of the server" });
  const addBtn = button("Add selected", () => {
    if (!picked.size) return fb.error("Tick the variables to add first");
    const taken = new Set(conn.variables.filter((v) => !picked.has(v.parameters.NodeId ?? "")).map((v) => v.name));
    const types = dataTypeOptions(app, conn);
    add([...picked.values()].map((e) => uaVariable(e, types, taken)), "server browse");
  }, { class: "primary", id: "browse-add" });
  const count = () => {
    addBtn.textContent = picked.size ? `Add ${picked.size} selected` : "Add selected";
  };

  /** Lists the children of `nodeId` (null: the Objects folder) into `into`; false when it failed. */
  const browse = async (nodeId: string | null, into: HTMLElement, problemEl: HTMLElement): Promise<boolean> => {
    problemEl.hidden = true;
    clear(into, h("li", { class: "muted", role: "none" }, "… browsing"));
    try {
      const entries = await app.invoke<BrowseEntry[]>("opc_ua_browse", { connection: conn.connection, settings: conn.settings, commType: conn.commType, nodeId });
      const shown = entries.filter((e) => e.isVariable || e.nodeClass === OBJECT || e.nodeClass === VIEW);
      clear(into, shown.length ? shown.map(row) : h("li", { class: "muted", role: "none" }, "Nothing to pick here"));
      return true;
    } catch (e) {
      clear(into);
      problem(problemEl, errorText(e));
      return false;
    }
  };

  const row = (e: BrowseEntry): HTMLElement => {
    const label = e.displayName || e.browseName || e.nodeId;
    if (e.isVariable) {
      const id = `browse-${e.nodeId}`;
      const cb = h("input", { type: "checkbox", id, "data-node-id": e.nodeId, checked: picked.has(e.nodeId), onchange: () => {
        if (cb.checked) picked.set(e.nodeId, e);
        else picked.delete(e.nodeId);
        count();
      } });
      return h("li", { role: "treeitem", class: "browse-var", "data-node-id": e.nodeId },
        cb, h("label", { for: id }, label), h("span", { class: "mono browse-type" }, uaTypeText(e)),
        h("span", { class: "mono muted browse-id", title: e.nodeId }, e.nodeId));
    }
    const children = h("ul", { role: "group", hidden: true });
    const childProblem = h("div", { class: "browse-problem", hidden: true });
    let loaded = false;
    const toggle = button(`▸ ${label}`, async () => {
      const open = toggle.getAttribute("aria-expanded") === "true";
      toggle.setAttribute("aria-expanded", String(!open));
      toggle.textContent = `${open ? "▸" : "▾"} ${label}`;
      children.hidden = open;
      if (!open && !loaded) loaded = await browse(e.nodeId, children, childProblem);
    }, { class: "browse-folder", "aria-expanded": "false", "data-node-id": e.nodeId });
    return h("li", { role: "treeitem", class: "browse-node" }, toggle,
      h("span", { class: "mono muted browse-id", title: e.nodeId }, e.nodeId), childProblem, children);
  };

  const again = button("Browse again", () => void browse(null, tree, top));
  clear(host, h("div", { class: "card browse", "aria-label": "Browse the OPC UA server" },
    h("h3", null, `Browse the server at ${endpointText(conn)}`),
    h("p", { class: "muted" }, "With the settings as saved. Open folders with ▸, tick variables, then add them: each gets the server's data type."),
    top, tree,
    h("div", { class: "actions" }, addBtn, again, button("Close", () => clear(host), { "data-closes": true }), fb.el)));
  void browse(null, tree, top);
}

/** The most item ids listed at once; a filter narrows a larger server. */
const MAX_ITEMS_SHOWN = 500;

function daBrowser(app: App, conn: Connection, host: HTMLElement, add: (vars: VariableDef[], what: string) => void): void {
  const picked = new Set<string>();
  const fb = new Feedback();
  const top = h("div", { class: "browse-problem", role: "alert", hidden: true });
  const filter = h("input", { type: "text", id: "browse-da-filter", placeholder: "the server's own filter, such as *Temp*" });
  const items = h("ul", { class: "browse-tree", "aria-label": "Item ids of the server" });
  const more = h("p", { class: "muted" });
  const addBtn = button("Add selected", () => {
    if (!picked.size) return fb.error("Tick the items to add first");
    add([...picked].map(daVariable), "server browse");
  }, { class: "primary", id: "browse-add" });
  const list = async () => {
    top.hidden = true;
    fb.busy("listing the server's items");
    let ids: string[];
    try {
      ids = await app.invoke<string[]>("opc_da_browse", { connection: conn.connection, settings: conn.settings, filter: filter.value.trim() || null });
    } catch (e) {
      fb.clear();
      clear(items);
      problem(top, errorText(e));
      return;
    }
    fb.ok(`${ids.length} item(s)`);
    more.textContent = ids.length > MAX_ITEMS_SHOWN ? `${ids.length - MAX_ITEMS_SHOWN} more: narrow the filter` : "";
    clear(items, ids.length ? ids.slice(0, MAX_ITEMS_SHOWN).map((id) => {
      const key = `browse-da-${id}`;
      const cb = h("input", { type: "checkbox", id: key, "data-item-id": id, checked: picked.has(id), onchange: () => {
        if (cb.checked) picked.add(id);
        else picked.delete(id);
        addBtn.textContent = picked.size ? `Add ${picked.size} selected` : "Add selected";
      } });
      return h("li", { class: "browse-var" }, cb, h("label", { for: key, class: "mono" }, id));
    }) : h("li", { class: "muted" }, "The server lists no items for this filter"));
  };
  filter.addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); void list(); } });
  clear(host, h("div", { class: "card browse", "aria-label": "Browse the OPC DA server" },
    h("h3", null, "Browse the server's items"),
    h("p", { class: "muted" }, "With the settings as saved: the server lists every item id its filter matches (blank: all)."),
    h("div", { class: "actions" }, field("Filter", filter), button("List items", () => void list(), { id: "browse-da-list" })),
    top, items, more,
    h("div", { class: "actions" }, addBtn, button("Close", () => clear(host), { "data-closes": true }), fb.el)));
}

/**
 * What the Variables tab shows for browsing the connection's server, mounted into `host`;
 * `add` merges the picked variables into the editor's list. Null for a driver whose server
 * cannot be browsed.
 */
export function browseAction(
  app: App,
  conn: Connection,
  host: HTMLElement,
  add: (vars: VariableDef[], what: string) => void,
): HTMLElement | null {
  if (conn.ioName === "OPC UA") return button("Browse server…", () => uaBrowser(app, conn, host, add), { id: "browse-server" });
  if (conn.ioName === "OPC DA") return button("Browse server…", () => daBrowser(app, conn, host, add), { id: "browse-server" });
  return null;
}
