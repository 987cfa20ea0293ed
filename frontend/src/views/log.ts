// The value log: sources, a filtered and paged query, marks, ignored variables, value tables
// across sources, loading log files and exporting.

import type { App } from "../app";
import { Feedback, act, button, clear, download, field, fmtTime, h, pickTextFile } from "../dom";
import type { LogEntry, LogEntryType, LogMark, LogQuery, LogTable, SinkInfo, SourceInfo } from "../types";
import { VirtualTable } from "../vtable";
import "./page.css";

const TYPES: LogEntryType[] = ["ioRead", "ioWrite", "stateChange", "event", "system"];
const PAGE = 500;

function msOf(input: HTMLInputElement): number | null {
  if (!input.value) return null;
  const t = new Date(input.value).getTime();
  return Number.isFinite(t) ? t : null;
}

/** Why a From/To pair cannot be queried: a date that does not read, or From after To. */
export function rangeProblem(from: { value: string }, to: { value: string }): string | null {
  const f = from.value ? new Date(from.value).getTime() : null;
  const t = to.value ? new Date(to.value).getTime() : null;
  if (f !== null && !Number.isFinite(f)) return `From: ${from.value} is not a date and time`;
  if (t !== null && !Number.isFinite(t)) return `To: ${to.value} is not a date and time`;
  if (f !== null && t !== null && f > t) return `From (${from.value.replace("T", " ")}) is after To (${to.value.replace("T", " ")}): nothing can match`;
  return null;
}

export function buildQuery(f: { from: number | null; to: number | null; variable: string; text: string; types: Set<LogEntryType>; marksOnly: boolean; showIgnored: boolean; page: number }): LogQuery {
  return {
    fromMs: f.from, toMs: f.to,
    variable: f.variable.trim() || null,
    textContains: f.text.trim() || null,
    types: f.types.size === TYPES.length ? null : [...f.types],
    marksOnly: f.marksOnly, showIgnored: f.showIgnored,
    limit: PAGE, offset: f.page * PAGE,
  };
}

/** What the filter keeps out, in words, or null when it shows every entry. */
export function filterSummary(f: { from: string; to: string; variable: string; text: string; types: number; marksOnly: boolean; showIgnored: boolean }): string | null {
  const parts: string[] = [];
  if (f.from || f.to) parts.push("a time range");
  if (f.variable.trim()) parts.push("a variable");
  if (f.text.trim()) parts.push("a text");
  if (f.types !== TYPES.length) parts.push("entry types");
  if (f.marksOnly) parts.push("marked only");
  if (f.showIgnored) parts.push("hidden variables shown");
  return parts.length ? parts.join(", ") : null;
}

/** The Export button's label and tooltip: it writes the whole source, whatever the filter shows. */
export function exportLabel(filter: string | null): { text: string; title: string } {
  const whole = "Export writes every entry of the source, oldest first, without dates; entries of hidden variables stay out.";
  if (!filter) return { text: "Export", title: whole };
  return { text: "Export all (filter not applied)", title: `The filter (${filter}) is not applied: ${whole}` };
}

export function sinkText(si: SinkInfo): string {
  if (si.persistent) return `live log: file ${si.path ?? "?"}, ${si.bytes} bytes written`;
  return `live log: memory only, ${si.bytes} of ${si.capacityBytes ?? "?"} bytes`;
}

const loadedText = (id: number) => `loaded as source ${id}`;

export function logView(app: App): { el: HTMLElement; dispose(): void } {
  const fb = new Feedback();
  const src = h("select", { id: "log-source", "aria-label": "Log source" });
  let sources: SourceInfo[] = [];
  let page = 0;
  const from = h("input", { type: "datetime-local", step: "1" });
  const to = h("input", { type: "datetime-local", step: "1" });
  const variable = h("input", { type: "text", list: "log-vars" });
  const varList = h("datalist", { id: "log-vars" });
  const text = h("input", { type: "search", id: "log-text" });
  const types = new Set<LogEntryType>(TYPES);
  const typeBoxes = TYPES.map((t) => {
    const cb = h("input", { type: "checkbox", checked: true, onchange: () => { if (cb.checked) types.add(t); else types.delete(t); } });
    return h("label", { class: "chip" }, cb, t);
  });
  const marksOnly = h("input", { type: "checkbox" });
  const showIgnored = h("input", { type: "checkbox" });
  const pageInfo = h("span", { class: "muted" });

  const setMark = async (e: LogEntry, m: LogMark | null) => {
    await act(fb, "marking", () => app.invoke("log_set_mark", { sourceId: e.sourceId, entryId: e.id, mark: m }), m ? `marked ${m}` : "mark cleared");
    e.mark = m;
    table.refresh();
  };
  const table = new VirtualTable<LogEntry>({
    label: "Log entries", rowKey: (e) => `${e.sourceId}:${e.id}`, empty: "No entries match",
    rowClass: (e) => e.mark ?? "",
    columns: [
      { key: "time", label: "Time", width: "205px", mono: true, text: (e) => fmtTime(e.timestampMs), sort: (a, b) => a.timestampMs - b.timestampMs },
      { key: "type", label: "Type", width: "95px", text: (e) => e.entryType },
      { key: "variable", label: "Variable", width: "minmax(100px,1fr)", text: (e) => e.variable ?? "" },
      { key: "before", label: "Before", width: "minmax(70px,1fr)", align: "right", mono: true, text: (e) => e.beforeValue ?? "" },
      { key: "after", label: "After", width: "minmax(70px,1fr)", align: "right", mono: true, text: (e) => e.afterValue ?? "" },
      { key: "text", label: "Text", width: "minmax(140px,3fr)", mono: true, text: (e) => e.rawText, title: (e) => e.rawText },
      { key: "mark", label: "Mark", width: "110px", text: () => "", render: (e, cell) => {
        const s = h("select", { "aria-label": "Mark", onchange: () => setMark(e, (s.value || null) as LogMark | null) },
          ["", "info", "warning", "error"].map((m) => h("option", { value: m }, m || "—")));
        s.value = e.mark ?? "";
        cell.replaceChildren(s);
      } },
    ],
  });

  const sourceId = () => Number(src.value || 1);
  const loadSources = async () => {
    const s = await act(fb, "loading sources", () => app.invoke<SourceInfo[]>("log_get_sources"));
    if (!s) return;
    sources = s;
    const cur = src.value;
    clear(src, s.map((x) => h("option", { value: String(x.id) }, `${x.label} (${x.entryCount})`)));
    if (cur && s.some((x) => String(x.id) === cur)) src.value = cur;
    drawTableSources();
  };
  let querying = false;
  // The live log's own refresh is quiet: it never replaces what the user's last action answered
  // (a refusal beside Query or Load path stays until the user acts again).
  const query = async (quiet = false) => {
    if (querying) return;
    querying = true;
    const range = rangeProblem(from, to);
    if (range) { querying = false; if (!quiet) fb.error(range); return; }
    const q = buildQuery({ from: msOf(from), to: msOf(to), variable: variable.value, text: text.value, types, marksOnly: marksOnly.checked, showIgnored: showIgnored.checked, page });
    const ask = () => app.invoke<LogEntry[]>("log_query", { sourceId: sourceId(), query: q });
    const rows = quiet ? await ask().catch(() => undefined)
      : await act(fb, "querying", ask, (r) => `${r.length} entr${r.length === 1 ? "y" : "ies"}`);
    querying = false;
    if (rows) {
      table.setRows(rows);
      pageInfo.textContent = `page ${page + 1}${rows.length < PAGE ? " (last)" : ""}`;
    }
    app.invoke<string[]>("log_variable_names", { sourceId: sourceId() }).then((n) => clear(varList, n.map((v) => h("option", { value: v }))), () => {});
    void loadIgnored();
  };

  const ignoredHost = h("div", { class: "chips" });
  const ifb = new Feedback();
  const loadIgnored = async () => {
    const names = await app.invoke<string[]>("log_get_ignored_variables", { sourceId: sourceId() }).catch((e) => { ifb.error(String(e)); return null; });
    if (!names) return;
    clear(ignoredHost, names.length ? names.map((n) => h("span", { class: "chip" }, n, button("✕", () => setIgnored(n, false), { "aria-label": `Show ${n} again` }))) : h("span", { class: "muted" }, "none"));
  };
  const setIgnored = async (name: string, ignored: boolean) => {
    if (!name) return ifb.error("Name the variable to hide");
    await act(ifb, ignored ? "hiding" : "showing", () => app.invoke("log_set_variable_ignored", { sourceId: sourceId(), variable: name, ignored }));
    void loadIgnored();
    void query();
  };

  // A load that read nothing says why; where it says to load the live log file, that file's path
  // is put in the path field, so that "Load path" loads it.
  const offerLiveFile = () => {
    if (!fb.el.textContent?.includes("load the live log file instead") || !livePath) return;
    pathIn.value = livePath;
    fb.el.textContent += ` (its path is in the field beside “Load path”)`;
  };
  // What a load read stays on screen after the new source's first page is shown.
  const loaded = async (id: number | undefined) => {
    if (id === undefined) return offerLiveFile();
    await loadSources();
    src.value = String(id);
    page = 0;
    await query();
    const s = sources.find((x) => x.id === id);
    if (s) fb.ok(`loaded ${s.label} as source ${id}: ${s.entryCount} entr${s.entryCount === 1 ? "y" : "ies"}`);
  };
  const addContent = async () => {
    const f = await pickTextFile(".txt,.log,.xml,text/plain");
    if (!f) return;
    await loaded(await act(fb, `loading ${f.name}`, () => app.invoke<number>("log_add_file_content", { name: f.name, content: f.text }), loadedText));
  };
  const pathIn = h("input", { type: "text", placeholder: "path of a log file on the WireBench machine", "aria-label": "Path of a log file", id: "log-path" });
  const addPath = async () => {
    if (!pathIn.value.trim()) { pathIn.focus(); return fb.error("Give the path of a log file to load"); }
    await loaded(await act(fb, `loading ${pathIn.value.trim()}`, () => app.invoke<number>("log_add_file", { path: pathIn.value.trim() }), loadedText));
  };
  const removeSrc = async () => {
    const s = sources.find((x) => x.id === sourceId());
    if (!s || s.kind === "app") return fb.error("The application log cannot be closed");
    if ((await act(fb, "closing", () => app.invoke("log_remove_file", { id: s.id }), `closed ${s.label}`)) !== undefined) { await loadSources(); void query(); }
  };
  const exportSrc = async () => {
    const filtered = currentFilter();
    const t = await act(fb, "exporting", () => app.invoke<string>("log_export", { sourceId: sourceId() }),
      filtered ? "exported every entry of the source: the filter was not applied" : "exported every entry of the source");
    if (t !== undefined) download(`log-${sourceId()}.txt`, t, "text/plain");
  };
  const exportBtn = button("Export", exportSrc, { id: "log-export" });
  const currentFilter = () => filterSummary({ from: from.value, to: to.value, variable: variable.value, text: text.value,
    types: types.size, marksOnly: marksOnly.checked, showIgnored: showIgnored.checked });
  const drawExport = () => {
    const l = exportLabel(currentFilter());
    exportBtn.textContent = l.text;
    exportBtn.title = l.title;
  };

  // Tables: one column per chosen source and variable.
  const tHost = h("div", { class: "logtable" });
  const tfb = new Feedback();
  const tSrc = h("select", { "aria-label": "Source of the column" });
  const tVar = h("input", { type: "text", placeholder: "variable (empty: all)", list: "log-vars", "aria-label": "Variable of the column" });
  const tCols: { sourceId: number; variable: string | null; header: string }[] = [];
  const tColsEl = h("span", { class: "chips" });
  const drawTableSources = () => clear(tSrc, sources.map((x) => h("option", { value: String(x.id) }, x.label)));
  const addCol = () => {
    const sid = Number(tSrc.value || 1);
    const v = tVar.value.trim() || null;
    tCols.push({ sourceId: sid, variable: v, header: `${sources.find((x) => x.id === sid)?.label ?? sid}: ${v ?? "all"}` });
    clear(tColsEl, tCols.map((c) => h("span", { class: "chip" }, c.header)));
  };
  const buildTable = async () => {
    if (!tCols.length) return tfb.error("Add at least one column");
    const t = await act(tfb, "building", () => app.invoke<LogTable>("log_table", { requests: tCols, limit: 1000 }), (t) => `${t.rows.length} row(s)`);
    if (!t) return;
    clear(tHost, h("table", { class: "grid" },
      h("thead", null, h("tr", null, h("th", { scope: "col" }, "Time"), t.headers.map((x) => h("th", { scope: "col" }, x)))),
      h("tbody", null, t.rows.map((r) => h("tr", null, h("td", { class: "mono" }, fmtTime(r.timestampMs)),
        r.cells.map((c) => h("td", { class: "mono num" }, c ? `${c.before ?? ""} → ${c.after ?? ""}` : "")))))));
  };

  // Where the live log goes, and folders scanned for log files.
  const sink = h("span", { class: "muted", id: "log-sink" });
  let livePath: string | null = null;
  app.invoke<SinkInfo>("log_sink_info").then((si) => {
    sink.textContent = sinkText(si);
    if (si.path) sink.title = si.path;
    livePath = si.persistent ? si.path ?? null : null;
  }, (e) => { sink.textContent = String(e); });
  const scanIn = h("input", { type: "text", placeholder: "folder or file on the WireBench machine", "aria-label": "Folder to scan" });
  const scanOut = h("ul", { class: "scan-tree" });
  const sfb = new Feedback();
  type LogNode = { name: string; path: string; kind: "dir" | "file"; children: LogNode[] };
  const drawNodes = (nodes: LogNode[]): HTMLElement[] => nodes.map((n) => h("li", null,
    n.kind === "file"
      ? button(n.name, async () => {
        const id = await act(sfb, `loading ${n.name}`, () => app.invoke<number>("log_add_file", { path: n.path }), loadedText);
        if (id !== undefined) await loaded(id);
        else if (sfb.el.textContent?.includes("load the live log file instead") && livePath) pathIn.value = livePath;
      }, { title: n.path })
      : h("span", null, `📁 ${n.name}`),
    n.children.length ? h("ul", null, drawNodes(n.children)) : null));
  const scan = async () => {
    if (!scanIn.value.trim()) { scanIn.focus(); return sfb.error("Give a folder or file to scan"); }
    const nodes = await act(sfb, "scanning (this can take a while)", () => app.invoke<LogNode[]>("log_scan_paths", { paths: [scanIn.value] }),
      (n) => (n.length ? "" : "no log files found"));
    if (nodes) clear(scanOut, drawNodes(nodes));
  };
  const dumpToFile = () => act(fb, "waiting for the file dialog", () => app.invoke<boolean>("log_dump_to_file"), (ok) => (ok ? "written" : "cancelled"));
  // Without native dialogs the live log comes to the browser as a download instead.
  const dumpDownload = async () => {
    const t = await act(fb, "reading the live log", () => app.invoke<string>("log_dump"), "downloaded");
    if (t !== undefined) download("wirebench-live-log.txt", t, "text/plain");
  };

  let liveTimer: ReturnType<typeof setTimeout> | null = null;
  const offLive = app.logEntries.on(() => {
    if (sourceId() !== 1 || page !== 0 || liveTimer) return;
    liveTimer = setTimeout(() => { liveTimer = null; void query(true); }, 1000);
  });

  src.addEventListener("change", () => { page = 0; void query(); });
  for (const el of [from, to, variable, text, marksOnly, showIgnored, ...typeBoxes]) {
    el.addEventListener("input", drawExport);
    el.addEventListener("change", drawExport);
  }
  drawExport();
  text.addEventListener("keydown", (e) => { if (e.key === "Enter") { page = 0; void query(); } });
  const ignoreIn = h("input", { type: "text", list: "log-vars", placeholder: "variable" });
  void loadSources().then(() => query());

  return {
    el: h("div", { class: "view fill page-view page-log" },
      h("div", { class: "toolbar" }, field("Source", src), button("Refresh", () => loadSources().then(() => query())),
        button("Load file…", addContent), pathIn, button("Load path", addPath), button("Close source", removeSrc), exportBtn,
        app.bridge.kind === "window" ? button("Dump live log to file…", dumpToFile) : button("Download live log", dumpDownload, { id: "log-dump" }), sink),
      h("details", { open: true }, h("summary", null, "Filter"),
        h("div", { class: "toolbar wrap" }, field("From", from), field("To", to), field("Variable", variable), varList, field("Text", text),
          typeBoxes, h("label", { class: "chip" }, marksOnly, "marked only"), h("label", { class: "chip" }, showIgnored, "show ignored"),
          button("Query", () => { page = 0; void query(); }, { class: "primary", id: "log-query" }),
          button("◀ Newer", () => { if (page > 0) { page--; void query(); } }), button("Older ▶", () => { page++; void query(); }), pageInfo, fb.el)),
      table.el,
      h("details", null, h("summary", null, "Ignored variables"),
        h("div", { class: "toolbar" }, ignoreIn, button("Hide", () => setIgnored(ignoreIn.value.trim(), true)), ignoredHost, ifb.el)),
      h("details", null, h("summary", null, "Find log files"),
        h("div", { class: "toolbar" }, scanIn, button("Scan", scan), sfb.el), scanOut),
      h("details", null, h("summary", null, "Table across sources"),
        h("div", { class: "toolbar" }, tSrc, tVar, button("Add column", addCol), tColsEl, button("Build table", buildTable), tfb.el), tHost)),
    dispose() { offLive(); if (liveTimer) clearTimeout(liveTimer); },
  };
}
