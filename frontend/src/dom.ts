// A few DOM helpers: the page is plain TypeScript, built element by element.

import { formatValue } from "./format";
import { parseJson } from "./transport";

type Child = Node | string | number | null | undefined | false | Child[];
type Attrs = Record<string, unknown> & { class?: string; style?: string };

export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs?: Attrs | null, ...children: Child[]): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith("on") && typeof v === "function") {
        el.addEventListener(k.slice(2).toLowerCase(), v as EventListener);
      } else if (k === "style") {
        // The page runs under a style policy without inline attributes; CSSOM writes are allowed.
        el.style.cssText = String(v);
      } else if (k === "value" && "value" in el) {
        (el as HTMLInputElement).value = String(v);
      } else if (k === "checked" && "checked" in el) {
        (el as HTMLInputElement).checked = Boolean(v);
      } else if (v === true) {
        el.setAttribute(k, "");
      } else {
        el.setAttribute(k, String(v));
      }
    }
  }
  append(el, children);
  return el;
}

function append(el: Node, children: Child[]): void {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

export function clear(el: Element, ...children: Child[]): void {
  el.replaceChildren();
  append(el, children);
}

let uid = 0;
export function nextId(prefix: string): string {
  return `${prefix}-${++uid}`;
}

/** A labelled input row: every input carries a label. */
export function field(label: string, input: HTMLElement, hint?: string): HTMLElement {
  const id = input.id || nextId("f");
  input.id = id;
  return h("div", { class: "field" }, h("label", { for: id }, label), input, hint ? h("span", { class: "hint" }, hint) : null);
}

/** The place beside an action where its outcome is written. */
export class Feedback {
  readonly el = h("span", { class: "feedback", role: "status", "aria-live": "polite" });
  error(text: string): void {
    this.el.className = "feedback error";
    this.el.textContent = `⚠ ${text}`;
  }
  ok(text: string): void {
    this.el.className = "feedback ok";
    this.el.textContent = text ? `✓ ${text}` : "";
  }
  busy(text: string): void {
    this.el.className = "feedback busy";
    this.el.textContent = `… ${text}`;
  }
  clear(): void {
    this.el.className = "feedback";
    this.el.textContent = "";
  }
}

/**
 * Runs a command for a button: the button is busy while it runs, and the outcome is written into
 * the feedback beside it in the system's own words.
 */
export async function act<T>(fb: Feedback, busyText: string, fn: () => Promise<T>, okText?: string | ((v: T) => string)): Promise<T | undefined> {
  fb.busy(busyText);
  try {
    const v = await fn();
    fb.ok(typeof okText === "function" ? okText(v) : okText ?? "");
    return v;
  } catch (e) {
    fb.error(typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e));
    return undefined;
  }
}

export function button(text: string, onClick: (ev: MouseEvent) => void, attrs: Attrs = {}): HTMLButtonElement {
  return h("button", { type: "button", ...attrs, onclick: onClick }, text);
}

export function fmtTime(ms: number): string {
  if (!ms) return "—";
  const d = new Date(ms);
  const pad = (n: number, w = 2) => String(n).padStart(w, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

export function fmtClock(ms: number): string {
  if (!ms) return "—";
  const d = new Date(ms);
  const pad = (n: number, w = 2) => String(n).padStart(w, "0");
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

export function fmtValue(v: unknown, typeName = ""): string {
  return formatValue(v, typeName);
}

/** Reads what the user typed as a value to write: JSON where it parses, else the text itself. */
export function parseWriteValue(text: string): import("./types").Json {
  const t = text.trim();
  if (t === "") return "";
  try {
    return parseJson(t) as import("./types").Json;
  } catch {
    return text;
  }
}

/** Hands text to the user as a downloaded file. */
export function download(name: string, text: string, type = "application/json"): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = h("a", { href: url, download: name });
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/** Asks for a file and gives its text. */
export function pickTextFile(accept = ".json,application/json"): Promise<{ name: string; text: string } | null> {
  return new Promise((resolve) => {
    const input = h("input", { type: "file", accept, style: "display:none" });
    input.addEventListener("change", async () => {
      const f = input.files?.[0];
      input.remove();
      resolve(f ? { name: f.name, text: await f.text() } : null);
    });
    document.body.appendChild(input);
    input.click();
  });
}

/** Destructive actions ask once, naming what will change. */
export function confirmAction(text: string): boolean {
  return window.confirm(text);
}
