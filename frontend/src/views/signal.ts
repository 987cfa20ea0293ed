// The signal generator's program: channels of waveform segments that the running session
// writes to its variables. Kept with the connection, and handed to a running session.

import type { App } from "../app";
import { Feedback, act, button, clear, field, h } from "../dom";
import { errorText } from "../transport";
import type { Connection, Json, JsonObject } from "../types";

export const WAVES = ["sine", "square", "triangle", "sawtooth", "pulse", "constant", "noise", "gaussian", "step", "arbitrary"];

export interface Segment {
  start: number; length: number; wave: string; period: number; amplitude: number; offset: number; phase: number; duty: number; seed: number; points: [number, number][];
}
export interface Channel {
  variable: string; output: { type: "float" | "integer" | "bool"; threshold?: number }; enabled: boolean; segments: Segment[];
}
export interface SignalProgram {
  enabled: boolean; startDelay: number; length: number; loop: boolean; channels: Channel[];
}

export function newSegment(start = 0): Segment {
  return { start, length: 1, wave: "sine", period: 1, amplitude: 1, offset: 0, phase: 0, duty: 0.5, seed: 0, points: [] };
}

/** Reads a stored program, filling every member the record leaves out with its default. */
export function readProgram(j: Json | undefined): SignalProgram {
  const o = (j && typeof j === "object" && !Array.isArray(j) ? j : {}) as JsonObject;
  const num = (v: Json | undefined, d: number) => (typeof v === "number" ? v : d);
  const chans = Array.isArray(o.channels) ? o.channels : [];
  return {
    enabled: o.enabled !== false, startDelay: num(o.startDelay, 0), length: num(o.length, 0), loop: o.loop === true,
    channels: chans.map((c) => {
      const co = (c ?? {}) as JsonObject;
      const out = (co.output ?? {}) as JsonObject;
      const type = out.type === "integer" || out.type === "bool" ? out.type : "float";
      return {
        variable: typeof co.variable === "string" ? co.variable : "",
        output: type === "bool" ? { type, threshold: num(out.threshold, 0) } : { type },
        enabled: co.enabled !== false,
        segments: (Array.isArray(co.segments) ? co.segments : []).map((s) => {
          const so = (s ?? {}) as JsonObject;
          const d = newSegment();
          return {
            start: num(so.start, d.start), length: num(so.length, d.length), wave: typeof so.wave === "string" ? so.wave : d.wave,
            period: num(so.period, d.period), amplitude: num(so.amplitude, d.amplitude), offset: num(so.offset, d.offset),
            phase: num(so.phase, d.phase), duty: num(so.duty, d.duty), seed: num(so.seed, 0),
            points: Array.isArray(so.points) ? (so.points as [number, number][]) : [],
          };
        }),
      };
    }),
  };
}

function numIn(label: string, value: number, set: (v: number) => void, step = "any"): HTMLElement {
  const i = h("input", { type: "number", step, value: String(value), class: "num-in" });
  i.addEventListener("change", () => { const v = Number(i.value); if (Number.isFinite(v)) set(v); else i.value = String(value); });
  return field(label, i);
}

/** Why a program handed to a session was not applied, and what the user can do about it. */
export function notAppliedText(app: App, c: Pick<Connection, "id" | "name">): string {
  const running = app.runningId();
  if (running && running !== c.id) return `Nothing was applied: another connection is running, not “${c.name}”. Connect “${c.name}” to run its program.`;
  if (!running) return `Nothing was applied: “${c.name}” is not running. Save the program with the connection (Enabled, with a channel and a segment) and connect.`;
  return `Nothing was applied: the session of “${c.name}” was started without an active signal program, so it has none to replace. Save the program with the connection (Enabled, with a channel and a segment), then disconnect and connect again.`;
}

/** What the page says when the host found the connection no longer running as the program arrived. */
export function stoppedText(c: Pick<Connection, "name">): string {
  return `Nothing was applied: “${c.name}” is no longer running (another connection may have been started meanwhile). Connect “${c.name}” to run its program.`;
}

export function signalEditor(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  const p = readProgram(c.signalGen);
  // The program as last saved, to tell edits from what the connection keeps.
  let saved = JSON.stringify(p);
  const fb = new Feedback();
  const body = h("div", { class: "signal" });
  const names = c.variables.filter((v) => v.write).map((v) => v.name);

  const draw = () => {
    const en = h("input", { type: "checkbox", checked: p.enabled, onchange: () => { p.enabled = en.checked; } });
    const loop = h("input", { type: "checkbox", checked: p.loop, onchange: () => { p.loop = loop.checked; } });
    clear(body,
      h("div", { class: "toolbar" }, field("Enabled", en), numIn("Start delay (s)", p.startDelay, (v) => (p.startDelay = v)),
        numIn("Length (s)", p.length, (v) => (p.length = v)), field("Loop", loop)),
      p.channels.map((ch, ci) => {
        const v = h("select", { onchange: () => { ch.variable = v.value; } }, h("option", { value: "" }, "—"),
          [...new Set([...names, ch.variable].filter(Boolean))].map((n) => h("option", { value: n }, n)));
        v.value = ch.variable;
        const out = h("select", { onchange: () => { ch.output = out.value === "bool" ? { type: "bool", threshold: 0 } : { type: out.value as "float" | "integer" }; draw(); } },
          ["float", "integer", "bool"].map((t) => h("option", { value: t }, t)));
        out.value = ch.output.type;
        const cen = h("input", { type: "checkbox", checked: ch.enabled, onchange: () => { ch.enabled = cen.checked; } });
        return h("fieldset", { class: "channel" }, h("legend", null, `Channel ${ci + 1}`),
          h("div", { class: "toolbar" }, field("Variable", v), field("Output", out),
            ch.output.type === "bool" ? numIn("Threshold", ch.output.threshold ?? 0, (x) => (ch.output.threshold = x)) : null,
            field("Enabled", cen), button("Remove channel", () => { p.channels.splice(ci, 1); draw(); }, { class: "danger" })),
          h("div", { class: "segs-wrap" }, h("table", { class: "grid segs" },
            h("thead", null, h("tr", null, ["Start", "Length", "Wave", "Period", "Amplitude", "Offset", "Phase", "Duty", ""].map((t) => h("th", { scope: "col" }, t)))),
            h("tbody", null, ch.segments.map((s, si) => {
              const wave = h("select", { "aria-label": "Wave", onchange: () => { s.wave = wave.value; } }, WAVES.map((w) => h("option", { value: w }, w)));
              wave.value = s.wave;
              const cell = (k: "start" | "length" | "period" | "amplitude" | "offset" | "phase" | "duty") => {
                // A text field without spin buttons shows every digit of a value such as 21.45700262.
                const i = h("input", { type: "text", inputmode: "decimal", value: String(s[k]), "aria-label": k, class: "num-in seg-in" });
                i.addEventListener("change", () => {
                  const x = Number(i.value.trim());
                  if (i.value.trim() !== "" && Number.isFinite(x)) s[k] = x;
                  else i.value = String(s[k]);
                });
                return h("td", null, i);
              };
              return h("tr", null, cell("start"), cell("length"), h("td", null, wave), cell("period"), cell("amplitude"), cell("offset"), cell("phase"), cell("duty"),
                h("td", null, button("✕", () => { ch.segments.splice(si, 1); draw(); }, { "aria-label": "Remove segment" })));
            })))),
          button("+ Segment", () => { const last = ch.segments[ch.segments.length - 1]; ch.segments.push(newSegment(last ? last.start + last.length : 0)); draw(); }));
      }),
      h("div", { class: "actions" },
        button("+ Channel", () => { p.channels.push({ variable: names[0] ?? "", output: { type: "float" }, enabled: true, segments: [newSegment()] }); draw(); }),
        app.readOnly ? null : button("Save with connection", save),
        app.writeBlocked ? h("span", { class: "muted" }, app.writeBlocked) : button("Send to running session", send, { class: "primary" }),
        fb.el));
  };
  const save = async () => {
    const cur = await act(fb, "saving", () => app.invoke<Connection>("get_connection", { id: c.id }));
    if (!cur) return;
    const kept = JSON.stringify(p);
    const running = app.runningId() === c.id;
    const r = await act(fb, "saving", () => app.saveConnection({ ...cur, signalGen: p as unknown as Json }),
      running ? "saved with the connection; it runs from the next connect" : "saved with the connection; it runs when the connection connects");
    if (r !== undefined) saved = kept;
  };
  const send = async () => {
    // A program belongs to its connection: it never goes into another connection's session. The
    // host makes the same check when it takes the program (another tab may connect meanwhile).
    if (app.runningId() !== c.id) return fb.error(notAppliedText(app, c));
    fb.busy("sending");
    try {
      const ok = await app.invoke<boolean>("set_signal_program", { connId: c.id, program: p });
      if (ok) fb.ok("the running session now runs this program (not saved with the connection)");
      else fb.error(notAppliedText(app, c));
    } catch (e) {
      const text = errorText(e);
      fb.error(text === `connection ${c.id} is not running` ? stoppedText(c) : text);
    }
  };
  draw();
  const el = h("details", { class: "card signal-card" }, h("summary", null, "Signal program"), body);
  // Every change is made through an input of the editor; edits that were not saved are asked
  // about before the screen is left, like any other form.
  const unguard = app.addGuard(() => (JSON.stringify(p) !== saved ? `The signal program of “${c.name}” has unsaved changes` : null));
  return { el, dispose: unguard };
}
