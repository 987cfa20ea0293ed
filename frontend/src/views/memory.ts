// Memory: the poll blocks and the memory image as a hex view, with value search, byte decode
// and raw writes.

import type { App } from "../app";
import { Feedback, act, button, clear, field, h } from "../dom";
import type { Connection, DecodeRow, MemoryArea, MemoryHit, PollRequestBlock } from "../types";
import { VirtualTable } from "../vtable";

export interface HexLine {
  area: number;
  key: string;
  offset: number;
  bytes: number[];
}

/** Cuts an area's blocks into lines of 16 bytes, each line within one block. */
export function hexLines(areas: MemoryArea[]): HexLine[] {
  const out: HexLine[] = [];
  areas.forEach((a, ai) => {
    for (const b of a.blocks) {
      for (let i = 0; i < b.bytes.length; i += 16) out.push({ area: ai, key: a.key, offset: b.offset + i, bytes: b.bytes.slice(i, i + 16) });
    }
  });
  return out;
}

export function hex2(n: number): string {
  return n.toString(16).toUpperCase().padStart(2, "0");
}

export function parseHexBytes(text: string): number[] | string {
  const parts = text.trim().split(/[\s,]+/).filter(Boolean);
  const out: number[] = [];
  for (const p of parts) {
    if (!/^(0x)?[0-9a-fA-F]{1,2}$/.test(p)) return `${p} is not a byte in hexadecimal`;
    out.push(parseInt(p.replace(/^0x/, ""), 16));
  }
  return out;
}

/**
 * The byte offset typed for a raw write, or why it cannot be taken. Only digits are a count of
 * bytes: a sign, a fraction or an exponent ("1e400") would otherwise become some other offset.
 */
export function memoryOffset(text: string, badInput = false): number | string {
  const t = text.trim();
  if (badInput) return "Offset: what was typed is not a number";
  if (t === "") return "Offset: give the byte offset within the area, a whole number from 0";
  if (/^-\d/.test(t)) return `Offset: ${t} is negative; offsets count bytes from 0`;
  if (!/^\d+$/.test(t)) return `Offset: ${t} is not a whole number of bytes (digits only)`;
  const n = Number(t);
  if (!Number.isSafeInteger(n)) return `Offset: ${t} is larger than any area`;
  return n;
}

/** The bytes typed for a raw write, or why they cannot be written. */
export function memoryWriteBytes(text: string): number[] | string {
  const b = parseHexBytes(text);
  if (typeof b === "string") return `Write bytes: ${b}`;
  if (!b.length) return "Write bytes: type the bytes to write in hexadecimal, e.g. 01 FF";
  return b;
}

export function memoryView(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  const io = app.ioSystem(c.ioName);
  const fb = new Feedback();
  let areas: MemoryArea[] = [];
  let hits: MemoryHit[] = [];
  let selection: { area: number; offset: number; len: number } | null = null;

  const hitSet = () => new Set(hits.map((x) => `${x.key}:${x.offset}`));
  let hitKeys = new Set<string>();
  const table = new VirtualTable<HexLine>({
    label: "Memory image", rowKey: (l) => `${l.key}:${l.offset}`, rowHeight: 22, empty: "No memory image yet: connect and keep this view open.",
    onSelect: (keys) => {
      const k = [...keys][0];
      const l = lines.find((x) => `${x.key}:${x.offset}` === k);
      if (l) { selection = { area: l.area, offset: l.offset, len: Math.min(8, l.bytes.length) }; showSel(); }
    },
    columns: [
      { key: "area", label: "Area", width: "minmax(170px,1fr)", mono: true, text: (l) => l.key, title: (l) => l.key },
      // Decimal, as the selection, the poll blocks and the search hits give offsets.
      { key: "offset", label: "Offset", width: "80px", align: "right", mono: true, text: (l) => String(l.offset) },
      { key: "hex", label: "Bytes", width: "minmax(380px,4fr)", mono: true, text: (l) => l.bytes.map(hex2).join(" "),
        cls: (l) => (hitKeys.size && l.bytes.some((_, i) => hitKeys.has(`${l.key}:${l.offset + i}`)) ? "hit" : "") },
      { key: "ascii", label: "Text", width: "150px", mono: true, text: (l) => l.bytes.map((b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : ".")).join("") },
    ],
  });
  let lines: HexLine[] = [];

  const blocks = new VirtualTable<PollRequestBlock>({
    label: "Poll blocks", rowKey: (b) => `${b.key}:${b.offset}`, empty: "No poll blocks yet",
    columns: [
      { key: "key", label: "Area", width: "minmax(170px,1fr)", mono: true, text: (b) => b.key, title: (b) => b.key },
      { key: "offset", label: "Offset", width: "70px", align: "right", mono: true, text: (b) => String(b.offset) },
      { key: "length", label: "Length", width: "70px", align: "right", mono: true, text: (b) => String(b.length) },
      { key: "ok", label: "Outcome", width: "1.5fr", text: (b) => (b.ok === null ? "—" : b.ok ? "✓ ok" : `✖ ${b.error}`), cls: (b) => (b.ok === false ? "bad" : "") },
      { key: "vars", label: "Variables", width: "2fr", text: (b) => b.vars.map((v) => v.name).join(", ") },
    ],
  });

  // The memory image is the running session's: another connection's bytes never show here.
  const notMine = () => (app.runningId() !== c.id ? `${c.name} is not running: connect it to see its memory` : null);
  const refresh = async () => {
    const why = notMine();
    if (why) {
      areas = [];
      lines = [];
      table.setRows([]);
      blocks.setRows([]);
      fb.clear();
      fb.el.textContent = why;
      return;
    }
    try {
      const [a, b] = await Promise.all([
        app.invoke<MemoryArea[]>("connection_memory"),
        app.invoke<PollRequestBlock[]>("connection_poll_blocks"),
      ]);
      areas = a;
      lines = hexLines(a);
      table.setRows(lines);
      blocks.setRows(b);
    } catch (e) {
      fb.error(String(e));
    }
  };
  const timer = setInterval(refresh, 1000);
  void refresh();

  const q = h("input", { type: "search", placeholder: "value to find, e.g. 1234 or 3.5", id: "mem-search" });
  const hitList = h("ul", { class: "hits" });
  const sfb = new Feedback();
  const search = async () => {
    const why = notMine();
    if (why) return sfb.error(why);
    if (!q.value.trim()) return sfb.error("Type a value to find, e.g. 1234, 3.5 or true");
    const r = await act(sfb, "searching", () => app.invoke<MemoryHit[]>("connection_memory_search", { query: q.value }), (r) => `${r.length} hit(s)`);
    if (!r) return;
    hits = r;
    hitKeys = hitSet();
    for (const x of r) for (let i = 0; i < x.length; i++) hitKeys.add(`${x.key}:${x.offset + i}`);
    table.refresh();
    clear(hitList, r.slice(0, 200).map((x) => h("li", null, button(`${x.key} @ ${x.offset}: ${x.decoderId} (${x.length} B)`, () => {
      const l = lines.find((l) => l.key === x.key && x.offset >= l.offset && x.offset < l.offset + 16);
      if (l) table.reveal(`${l.key}:${l.offset}`);
      selection = { area: areas.findIndex((a) => a.key === x.key), offset: x.offset, len: x.length };
      showSel();
    }))));
  };

  // A text field: what was typed is read (and refused) as typed, never turned into another number.
  const selOff = h("input", { type: "text", inputmode: "numeric", autocomplete: "off", id: "mem-offset" });
  const selLen = h("input", { type: "number", min: "1", max: "64", step: "1", value: "4" });
  const selArea = h("span", { class: "mono" });
  const decodeOut = h("table", { class: "decode" });
  const dfb = new Feedback();
  const bytesAt = (): number[] => {
    if (!selection) return [];
    const a = areas[selection.area];
    const off = memoryOffset(selOff.value);
    if (typeof off === "string") return [];
    const len = Number(selLen.value);
    const out: number[] = [];
    for (let p = off; p < off + len; p++) {
      const b = a?.blocks.find((b) => p >= b.offset && p < b.offset + b.bytes.length);
      if (!b) break;
      out.push(b.bytes[p - b.offset]);
    }
    return out;
  };
  const showSel = () => {
    if (!selection) return;
    selArea.textContent = areas[selection.area]?.key ?? "";
    selOff.value = String(selection.offset);
    selLen.value = String(selection.len);
    void decode();
  };
  const decode = async () => {
    const bytes = bytesAt();
    const rows = await act(dfb, "decoding", () => app.invoke<DecodeRow[]>("connection_memory_decode", { bytes }), () => `${bytes.map(hex2).join(" ")}`);
    if (rows) clear(decodeOut, h("thead", null, h("tr", null, h("th", { scope: "col" }, "Type"), h("th", { scope: "col" }, "Value"))),
      h("tbody", null, rows.map((r) => h("tr", null, h("td", null, r.name), h("td", { class: "mono" }, r.value)))));
  };
  const wbytes = h("input", { type: "text", placeholder: "01 FF 00", id: "mem-write-bytes" });
  const wfb = new Feedback();
  const writeMem = async () => {
    // Nothing is sent unless every field reads as typed.
    if (!selection || !areas[selection.area]) return wfb.error("Choose a line or a search hit first");
    const offset = memoryOffset(selOff.value);
    if (typeof offset === "string") return wfb.error(offset);
    const b = memoryWriteBytes(wbytes.value);
    if (typeof b === "string") return wfb.error(b);
    const area = selection.area;
    await act(wfb, "queueing", () => app.invoke("connection_memory_write", { areaIndex: area, offset, bytes: b }),
      `${b.length} byte(s) queued for offset ${offset} of ${areas[area].key}; the next cycle writes them`);
  };

  return {
    el: h("div", { class: "view memory" },
      io && !io.supportsMemory ? h("p", { class: "muted" }, `${c.ioName} keeps no memory image; the poll blocks are still shown.`) : null,
      h("div", { class: "toolbar" }, q, button("Search", search, { id: "mem-search-btn" }), sfb.el, fb.el),
      h("div", { class: "mem-body" },
        h("div", { class: "fill" }, table.el),
        h("div", { class: "side" },
          h("div", { class: "card" }, h("h3", null, "Selection"),
            h("div", { class: "form-grid" }, field("Area", selArea), field("Offset", selOff), field("Length", selLen)),
            h("div", { class: "actions" }, button("Decode", decode), dfb.el), decodeOut,
            io?.supportsMemoryWrite && !app.writeBlocked
              ? h("div", null, field("Write bytes (hex)", wbytes), h("div", { class: "actions" }, button("Write", writeMem), wfb.el))
              : h("p", { class: "muted" }, app.writeBlocked ?? `${c.ioName} cannot write raw memory`)),
          h("div", { class: "card" }, h("h3", null, "Search hits"), hitList))),
      h("h3", null, "Poll blocks"), h("div", { class: "blocks" }, blocks.el)),
    dispose() { clearInterval(timer); },
  };
}
