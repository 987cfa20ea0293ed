// A virtualised table: only the rows on screen are in the DOM. Rows are fixed height, cells
// are drawn by the columns' functions, and live updates repaint only the visible rows.

import { h } from "./dom";

export interface Column<R> {
  key: string;
  label: string;
  width: string;
  align?: "right" | "center";
  mono?: boolean;
  text: (r: R) => string;
  title?: (r: R) => string;
  cls?: (r: R) => string;
  sort?: (a: R, b: R) => number;
  /** A cell drawn by hand (buttons, checkboxes); called each time the row is drawn. */
  render?: (r: R, cell: HTMLElement) => void;
}

export interface TableOptions<R> {
  columns: Column<R>[];
  rowKey: (r: R) => string;
  rowHeight?: number;
  label: string;
  filterText?: (r: R) => string;
  onActivate?: (r: R, cell: HTMLElement, col: Column<R>) => void;
  onSelect?: (keys: Set<string>) => void;
  rowClass?: (r: R) => string;
  empty?: string;
  /** The text Ctrl+C copies for a row; by default every column's text, separated by tabs. */
  copyText?: (r: R) => string;
}

interface RowEl {
  el: HTMLElement;
  cells: HTMLElement[];
  key: string | null;
  texts: string[];
  flashUntil: number;
  idx: number;
  sel: boolean;
  cur: boolean;
}

export class VirtualTable<R> {
  readonly el: HTMLElement;
  readonly selection = new Set<string>();
  private readonly viewport: HTMLElement;
  private readonly spacer: HTMLElement;
  private readonly header: HTMLElement;
  private readonly emptyEl: HTMLElement;
  private readonly rowHeight: number;
  private all: R[] = [];
  private view: R[] = [];
  private pool: RowEl[] = [];
  private filter = "";
  private sortKey: string | null = null;
  private sortDir = 1;
  private cursor = 0;
  private first = -1;
  private editing = false;
  private editCell: HTMLElement | null = null;
  private readonly template: string;

  constructor(private readonly opts: TableOptions<R>) {
    this.rowHeight = opts.rowHeight ?? 22;
    this.template = opts.columns.map((c) => c.width).join(" ");
    this.header = h(
      "div",
      { class: "vt-head", role: "row", style: `grid-template-columns:${this.template}` },
      opts.columns.map((c) =>
        h(
          "div",
          {
            role: "columnheader",
            class: `vt-th ${c.align ?? ""}`,
            tabindex: c.sort ? "0" : undefined,
            "aria-sort": "none",
            "data-key": c.key,
            onclick: () => c.sort && this.sortBy(c.key),
            onkeydown: (e: KeyboardEvent) => {
              if ((e.key === "Enter" || e.key === " ") && c.sort) {
                e.preventDefault();
                this.sortBy(c.key);
              }
            },
          },
          c.label,
        ),
      ),
    );
    this.spacer = h("div", { class: "vt-spacer", role: "rowgroup" });
    this.emptyEl = h("div", { class: "vt-empty" }, opts.empty ?? "No rows");
    this.viewport = h("div", { class: "vt-viewport", tabindex: "0", "aria-label": opts.label }, this.spacer, this.emptyEl);
    this.el = h("div", { class: "vt", role: "table", "aria-label": opts.label, "aria-rowcount": "0" }, this.header, this.viewport);
    this.viewport.addEventListener("scroll", () => this.draw(false), { passive: true });
    this.viewport.addEventListener("keydown", (e) => this.onKey(e));
    // Ctrl+C with the table focused copies the selected rows, one per line. The copy event of a
    // focused table with no text selected goes to the body, so the table runs the copy itself.
    this.viewport.addEventListener("keydown", (e) => {
      if (this.editing || e.target !== this.viewport || !(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== "c") return;
      const text = this.copySelection();
      if (!text) return;
      e.preventDefault();
      const put = (ev: ClipboardEvent) => {
        ev.clipboardData?.setData("text/plain", text);
        ev.preventDefault();
      };
      document.addEventListener("copy", put, { once: true, capture: true });
      const done = typeof document.execCommand === "function" && document.execCommand("copy");
      document.removeEventListener("copy", put, { capture: true });
      if (!done) void navigator.clipboard?.writeText(text).catch(() => {});
    });
    new ResizeObserver(() => {
      this.measureColumns();
      this.draw(true);
    }).observe(this.el);
  }

  /**
   * The header lays the columns out as a grid; the rows copy its column positions onto
   * absolutely placed cells of fixed size, so that a changed value relays out its own cell only.
   */
  private colX: number[] = [];
  private colW: number[] = [];
  private measureColumns(): void {
    const ths = [...this.header.children] as HTMLElement[];
    const left = this.header.getBoundingClientRect().left;
    const x = ths.map((t) => Math.round(t.getBoundingClientRect().left - left));
    const w = ths.map((t) => Math.round(t.getBoundingClientRect().width));
    if (x.join() === this.colX.join() && w.join() === this.colW.join()) return;
    this.colX = x;
    this.colW = w;
    for (const r of this.pool) this.placeCells(r.cells);
  }

  private placeCells(cells: HTMLElement[]): void {
    cells.forEach((c, i) => {
      c.style.left = `${this.colX[i] ?? 0}px`;
      c.style.width = `${this.colW[i] ?? 0}px`;
    });
  }

  /** The text shown while the table has no rows. */
  setEmpty(text: string): void {
    this.emptyEl.textContent = text;
  }

  setRows(rows: R[]): void {
    this.all = rows;
    this.rebuild();
  }

  rows(): R[] {
    return this.view;
  }

  setFilter(text: string): void {
    this.filter = text.trim().toLowerCase();
    this.rebuild();
  }

  /** Repaints every visible row, writing only cells whose text changed. */
  refresh(): void {
    this.draw(true);
  }

  /**
   * Repaints the visible rows whose key is in `keys`; returns how many were touched. Cells of
   * `flashCol` that changed are highlighted for a moment: a class set now and taken off by a later
   * pass, so the browser repaints at the change only, not in every frame of an animation.
   */
  refreshKeys(keys: Set<string>, flashCol?: string): number {
    let n = 0;
    const fi = flashCol ? this.opts.columns.findIndex((c) => c.key === flashCol) : -1;
    const now = performance.now();
    for (const r of this.pool) {
      if (fi >= 0 && r.flashUntil && r.flashUntil <= now) {
        r.cells[fi].classList.remove("flash");
        r.flashUntil = 0;
      }
      if (r.key !== null && keys.has(r.key)) {
        const idx = Number(r.el.dataset.index);
        const row = this.view[idx];
        if (row !== undefined) {
          const before = fi >= 0 ? r.texts[fi] : "";
          this.paint(r, row, idx, false);
          if (fi >= 0 && r.texts[fi] !== before) {
            if (!r.flashUntil) r.cells[fi].classList.add("flash");
            r.flashUntil = now + 500;
          }
          n++;
        }
      }
    }
    if (fi >= 0) this.scheduleUnflash(fi);
    return n;
  }

  private unflashTimer: ReturnType<typeof setTimeout> | null = null;
  private scheduleUnflash(fi: number): void {
    if (this.unflashTimer) return;
    if (!this.pool.some((r) => r.flashUntil)) return;
    this.unflashTimer = setTimeout(() => {
      this.unflashTimer = null;
      this.refreshKeys(new Set(), this.opts.columns[fi].key);
    }, 550);
  }

  setEditing(on: boolean, cell: HTMLElement | null = null): void {
    this.editing = on;
    this.editCell = on ? cell : null;
    if (!on) {
      this.viewport.focus();
      this.draw(true);
    }
  }

  clearSelection(): void {
    this.selection.clear();
    this.draw(true);
    this.opts.onSelect?.(this.selection);
  }

  private rebuild(): void {
    const f = this.filter;
    const ft = this.opts.filterText ?? ((r: R) => this.opts.columns.map((c) => c.text(r)).join(" "));
    let v = f ? this.all.filter((r) => ft(r).toLowerCase().includes(f)) : this.all.slice();
    if (this.sortKey) {
      const col = this.opts.columns.find((c) => c.key === this.sortKey);
      if (col?.sort) {
        const dir = this.sortDir;
        v = v.sort((a, b) => dir * col.sort!(a, b));
      }
    }
    this.view = v;
    this.el.setAttribute("aria-rowcount", String(v.length));
    this.spacer.style.height = `${v.length * this.rowHeight}px`;
    this.emptyEl.style.display = v.length ? "none" : "";
    if (this.cursor >= v.length) this.cursor = Math.max(0, v.length - 1);
    this.draw(true);
  }

  private sortBy(key: string): void {
    if (this.sortKey === key) this.sortDir = -this.sortDir;
    else {
      this.sortKey = key;
      this.sortDir = 1;
    }
    for (const th of this.header.children) {
      const k = (th as HTMLElement).dataset.key;
      th.setAttribute("aria-sort", k === key ? (this.sortDir > 0 ? "ascending" : "descending") : "none");
    }
    this.rebuild();
  }

  private draw(force: boolean): void {
    if (this.editing && !force) return;
    const height = this.viewport.clientHeight || 400;
    const top = this.viewport.scrollTop;
    const first = Math.max(0, Math.floor(top / this.rowHeight) - 4);
    const count = Math.min(this.view.length - first, Math.ceil(height / this.rowHeight) + 8);
    if (!force && first === this.first && this.pool.length >= count) return;
    this.first = first;
    while (this.pool.length < count) this.pool.push(this.makeRow());
    for (let i = 0; i < this.pool.length; i++) {
      const r = this.pool[i];
      if (i < count) {
        const idx = first + i;
        this.paint(r, this.view[idx], idx, force);
        if (!r.el.parentNode) this.spacer.appendChild(r.el);
      } else if (r.el.parentNode) {
        r.el.remove();
        r.key = null;
      }
    }
  }

  private makeRow(): RowEl {
    const cells: HTMLElement[] = this.opts.columns.map((c) =>
      h("div", { role: "cell", class: `vt-td ${c.align ?? ""} ${c.mono ? "mono" : ""}` }),
    );
    const el = h("div", { class: "vt-row", role: "row", style: `height:${this.rowHeight}px` }, cells);
    this.placeCells(cells);
    const row: RowEl = { el, cells, key: null, texts: cells.map(() => ""), flashUntil: 0, idx: -1, sel: false, cur: false };
    el.addEventListener("click", (e) => {
      const idx = Number(el.dataset.index);
      this.cursor = idx;
      this.select(idx, e.ctrlKey || e.metaKey, e.shiftKey);
    });
    el.addEventListener("dblclick", (e) => {
      const idx = Number(el.dataset.index);
      const ci = cells.indexOf((e.target as HTMLElement).closest(".vt-td") as HTMLElement);
      this.activate(idx, ci >= 0 ? ci : undefined);
    });
    return row;
  }

  private paint(r: RowEl, row: R, idx: number, force: boolean): boolean {
    const key = this.opts.rowKey(row);
    const keyChanged = r.key !== key;
    if (keyChanged) r.flashUntil = 0;
    r.key = key;
    // Only what changed is written: an unchanged write still costs a style pass per row.
    if (r.idx !== idx) {
      r.idx = idx;
      r.el.dataset.index = String(idx);
      r.el.style.transform = `translateY(${idx * this.rowHeight}px)`;
      r.el.setAttribute("aria-rowindex", String(idx + 2));
    }
    const sel = this.selection.has(key);
    const cur = idx === this.cursor;
    if (r.sel !== sel || r.cur !== cur) {
      r.sel = sel;
      r.cur = cur;
      r.el.classList.toggle("selected", sel);
      r.el.setAttribute("aria-selected", String(sel));
      r.el.classList.toggle("cursor", cur);
    }
    if (this.opts.rowClass) {
      const st = this.opts.rowClass(row);
      if (r.el.dataset.state !== st) r.el.dataset.state = st;
    }
    const cols = this.opts.columns;
    for (let i = 0; i < cols.length; i++) {
      const c = cols[i];
      const cell = r.cells[i];
      if (cell === this.editCell) continue;
      if (c.render) {
        if (force || keyChanged) c.render(row, cell);
        continue;
      }
      const t = c.text(row);
      if (t !== r.texts[i] || keyChanged) {
        // Rewriting the text node in place spares a node per change.
        const tn = cell.firstChild;
        if (tn && tn.nodeType === 3 && !tn.nextSibling) (tn as Text).data = t;
        else cell.textContent = t;
        r.texts[i] = t;
        if (c.title) cell.title = c.title(row);
      }
      if (c.cls) {
        const k = c.cls(row);
        if (cell.dataset.k !== k) {
          cell.dataset.k = k;
          cell.className = `vt-td ${c.align ?? ""} ${c.mono ? "mono" : ""} ${k}`;
        }
      }
      if (keyChanged) cell.classList.remove("flash");
    }
    return keyChanged;
  }

  private select(idx: number, toggle: boolean, range: boolean): void {
    const row = this.view[idx];
    if (!row) return;
    const key = this.opts.rowKey(row);
    if (range && this.selection.size) {
      const keys = this.view.map(this.opts.rowKey);
      const last = keys.findIndex((k) => this.selection.has(k));
      const [a, b] = last < idx ? [last, idx] : [idx, last];
      for (let i = a; i <= b; i++) this.selection.add(keys[i]);
    } else if (toggle) {
      if (this.selection.has(key)) this.selection.delete(key);
      else this.selection.add(key);
    } else {
      this.selection.clear();
      this.selection.add(key);
    }
    this.draw(true);
    this.opts.onSelect?.(this.selection);
  }

  private activate(idx: number, colIndex?: number): void {
    const row = this.view[idx];
    if (!row || !this.opts.onActivate) return;
    const poolRow = this.pool.find((p) => Number(p.el.dataset.index) === idx && p.el.parentNode);
    if (!poolRow) return;
    const cols = this.opts.columns;
    const ci = colIndex ?? cols.findIndex((c) => c.key === "value");
    const i = ci >= 0 ? ci : 0;
    this.opts.onActivate(row, poolRow.cells[i], cols[i]);
  }

  private onKey(e: KeyboardEvent): void {
    if (this.editing || e.target !== this.viewport) return;
    const n = this.view.length;
    if (!n) return;
    const page = Math.max(1, Math.floor(this.viewport.clientHeight / this.rowHeight) - 1);
    let c = this.cursor;
    switch (e.key) {
      case "ArrowDown": c = Math.min(n - 1, c + 1); break;
      case "ArrowUp": c = Math.max(0, c - 1); break;
      case "PageDown": c = Math.min(n - 1, c + page); break;
      case "PageUp": c = Math.max(0, c - page); break;
      case "Home": c = 0; break;
      case "End": c = n - 1; break;
      case " ":
        e.preventDefault();
        this.select(c, true, false);
        return;
      case "Enter":
        e.preventDefault();
        this.activate(c);
        return;
      default:
        return;
    }
    e.preventDefault();
    this.cursor = c;
    const top = c * this.rowHeight;
    if (top < this.viewport.scrollTop) this.viewport.scrollTop = top;
    else if (top + this.rowHeight > this.viewport.scrollTop + this.viewport.clientHeight)
      this.viewport.scrollTop = top + this.rowHeight - this.viewport.clientHeight;
    if (e.shiftKey) this.select(c, false, true);
    this.draw(true);
  }

  /** The selected rows in their on-screen order as copied text; the cursor's row when none is selected. */
  copySelection(): string {
    const rows = this.view.filter((r) => this.selection.has(this.opts.rowKey(r)));
    if (!rows.length && this.view[this.cursor]) rows.push(this.view[this.cursor]);
    const one = this.opts.copyText ?? ((r: R) => this.opts.columns.filter((c) => !c.render).map((c) => c.text(r)).join("\t"));
    return rows.map(one).join("\n");
  }

  /** Scrolls so that the row with this key is visible. */
  reveal(key: string): void {
    const idx = this.view.findIndex((r) => this.opts.rowKey(r) === key);
    if (idx < 0) return;
    this.cursor = idx;
    this.viewport.scrollTop = Math.max(0, idx * this.rowHeight - this.viewport.clientHeight / 2);
    this.draw(true);
  }
}
