// Recording and replay: record the live values, play a recording back into the device, and
// follow the player through its replay-state events. Only the controls that apply to what the
// player and the recorder are doing now are enabled, and the state says what that is.

import "./replay.css";
import type { App } from "../app";
import { nameOf } from "../checks";
import { Feedback, act, button, clear, confirmAction, download, field, fmtTime, h, pickTextFile } from "../dom";
import { errorText } from "../transport";
import type { Connection, ReplayHeader, ReplayState, SourceInfo } from "../types";

const DEFAULT_NAME_HINT = "blank: named by its date and time";
const STOPPED: ReplayState = { mode: "stopped", playingId: null, currentIndex: 0, totalItems: 0, speed: 1, cycle: false };

/** The player's state in words: what it does, and where it stands (items counted from 1). */
export function replayStateText(st: ReplayState): string {
  if (st.mode === "recording") return `recording: ${st.totalItems} item(s) recorded`;
  if ((st.mode === "playing" || st.mode === "paused") && st.totalItems > 0) return `${st.mode}: item ${st.currentIndex + 1} of ${st.totalItems}`;
  return st.mode;
}

/** What each control may do in a state; `running` is whether this connection's session runs. */
export function replayControls(st: ReplayState, running: boolean): {
  pause: boolean; resume: boolean; stop: boolean; seek: boolean; startRecording: boolean; stopRecording: boolean; play: boolean;
} {
  const playing = st.mode === "playing";
  const paused = st.mode === "paused";
  const recording = st.mode === "recording";
  return {
    pause: playing, resume: paused, stop: playing || paused, seek: playing || paused,
    startRecording: st.mode === "stopped" && running, stopRecording: recording, play: !recording,
  };
}

export function replayView(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  const fb = new Feedback();
  const list = h("tbody");
  const state = h("div", { class: "replay-state", id: "replay-state", role: "status" });
  const progress = h("progress", { max: "1", value: "0", "aria-label": "Replay progress" });
  const speed = h("input", { type: "number", min: "0.01", step: "0.25", value: "1", id: "replay-speed" });
  const cycle = h("input", { type: "checkbox", id: "replay-cycle" });
  const seek = h("input", { type: "range", min: "0", max: "0", value: "0", "aria-label": "Seek", id: "replay-seek" });
  const recName = h("input", { type: "text", id: "rec-name", placeholder: DEFAULT_NAME_HINT });
  const recHint = h("span", { class: "muted", id: "rec-hint" });
  const logSrc = h("select", { "aria-label": "Log source" });
  const ro = app.writeBlocked;
  const rowButtons: { play: HTMLButtonElement }[] = [];
  // The name this page gave the recording it started; unknown for one started elsewhere (another
  // page, or this one before a reload), which the program stores under its own name anyway.
  let startedName: string | null = null;

  const cfb = new Feedback();
  const ctl = (cmd: string, args: Record<string, unknown> = {}) => act(cfb, cmd.replace("replay_", ""), () => app.invoke(cmd, args));
  const pauseBtn = button("Pause", () => ctl("replay_pause"), { id: "replay-pause" });
  const resumeBtn = button("Resume", () => ctl("replay_resume"), { id: "replay-resume" });
  const stopBtn = button("Stop", () => ctl("replay_stop"), { id: "replay-stop" });

  const recFb = new Feedback();
  const startBtn = button("Start recording", () => startRec(), { id: "rec-start" });
  const stopRecBtn = button("Stop and save", () => stopRec(), { id: "rec-stop" });

  let lastMode = (app.replayState.value ?? STOPPED).mode;
  const draw = () => {
    const st = app.replayState.value ?? STOPPED;
    if (lastMode === "recording" && st.mode !== "recording") {
      // Stopped, here or elsewhere: the name went with that recording, which the list now holds.
      if (startedName !== null) {
        startedName = null;
        recName.value = "";
      }
      lastMode = st.mode;
      void load();
    }
    lastMode = st.mode;
    const running = app.runningId() === c.id;
    const can = replayControls(st, running);
    state.textContent = replayStateText(st);
    state.className = `replay-state mode-${st.mode}`;
    const active = st.mode === "playing" || st.mode === "paused";
    progress.max = Math.max(1, st.totalItems);
    progress.value = active ? Math.min(st.totalItems, st.currentIndex + 1) : 0;
    seek.max = String(Math.max(0, st.totalItems - 1));
    if (document.activeElement !== seek || !active) seek.value = String(active ? st.currentIndex : 0);
    seek.title = active ? `item ${st.currentIndex + 1} of ${st.totalItems}` : "Seek while a recording plays";
    // Without a player the box is the user's choice for the next Play, not the player's state.
    if (active) cycle.checked = st.cycle;
    pauseBtn.disabled = !can.pause;
    resumeBtn.disabled = !can.resume;
    stopBtn.disabled = !can.stop;
    seek.disabled = !can.seek;
    startBtn.disabled = !can.startRecording;
    stopRecBtn.disabled = !can.stopRecording;
    recName.disabled = st.mode === "recording";
    if (st.mode === "recording") {
      recName.value = startedName ?? "";
      recName.placeholder = startedName ? "" : "named at its start";
      recHint.textContent = "";
    } else {
      recName.placeholder = DEFAULT_NAME_HINT;
      recHint.textContent = active ? "A recording cannot start while a replay plays: stop it first."
        : running ? "" : `Connect ${c.name} to record its values.`;
    }
    for (const b of rowButtons) {
      b.play.disabled = !can.play;
      b.play.title = can.play ? "" : "A recording is being made: stop it before playing one";
    }
  };
  const offState = app.replayState.on(draw);
  const offStatus = app.status.on(draw);

  const startRec = async () => {
    const name = recName.value.trim();
    const r = await act(recFb, "starting", () => app.invoke("replay_record_start", { name }), "recording");
    if (r !== undefined) {
      startedName = name;
      draw();
    }
  };
  const stopRec = async () => {
    // A recording holds the running session's values: it is stored under that connection.
    const connId = app.runningId() ?? c.id;
    const under = connId === c.id ? "" : ` under ${app.connections.value.find((x) => x.id === connId)?.name ?? connId}`;
    const hd = await act(recFb, "stopping", () => app.invoke<ReplayHeader | null>("replay_record_stop", { connId, name: startedName ?? "" }),
      (hd) => (hd ? `saved “${hd.name}” (${hd.itemCount} item(s))${under}` : "nothing was recorded, so nothing was saved"));
    if (hd === undefined) return;
    // The name belonged to the recording just stored; the next one gets its own.
    startedName = null;
    recName.value = "";
    draw();
    void load();
  };
  const fromLog = async () => {
    const id = Number(logSrc.value);
    const hd = await act(recFb, "building from the log", () => app.invoke<ReplayHeader | null>("replay_from_log", { connId: c.id, sourceId: id, name: recName.value.trim() }),
      (hd) => (hd ? `saved “${hd.name}” (${hd.itemCount} item(s))` : "the log held no values"));
    if (hd) {
      recName.value = "";
      void load();
    }
  };
  app.invoke<SourceInfo[]>("log_get_sources").then((s) => clear(logSrc, s.map((x) => h("option", { value: String(x.id) }, x.label))), () => {});

  /** The name cell of a recording: long names wrap and are cut after a few lines, whole in the tooltip. */
  const nameCell = (r: ReplayHeader, rfb: Feedback): { el: HTMLTableCellElement; rename(): void } => {
    const td = h("td", { class: "rec-name" });
    const show = () => clear(td, h("div", { class: "rec-name-text", title: r.name }, r.name));
    const rename = () => {
      const input = h("input", { type: "text", value: r.name, class: "rec-rename", "aria-label": `New name of ${r.name}` });
      const save = async () => {
        const n = nameOf("Name", input.value);
        if ("error" in n) {
          rfb.error(`${n.error}; the recording keeps its name`);
          input.focus();
          return;
        }
        if (n.name === r.name) return show();
        const done = await act(rfb, "renaming", () => app.invoke("replay_rename", { connId: c.id, id: r.id, name: n.name }), "renamed");
        if (done !== undefined) void load();
      };
      input.addEventListener("keydown", (e) => {
        if (e.key === "Enter") { e.preventDefault(); void save(); }
        if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); rfb.clear(); show(); }
      });
      clear(td, h("div", { class: "rec-rename-row" }, input, button("Save", () => void save(), { class: "primary" }),
        button("Cancel", () => { rfb.clear(); show(); })));
      input.focus();
      input.select();
    };
    show();
    return { el: td, rename };
  };

  const drawList = (hs: ReplayHeader[]) => {
    rowButtons.length = 0;
    clear(list, hs.length ? hs.map((r) => {
      const rfb = new Feedback();
      const name = nameCell(r, rfb);
      const play = button("Play", async () => {
        if (app.runningId() !== c.id) return rfb.error(`${c.name} is not running: connect it before playing a recording into it`);
        if (!confirmAction(`Play “${r.name}” (${r.itemCount} values) into the running device of ${c.name}? Variables whose Write is “no” are skipped.`)) return;
        await act(rfb, "starting", () => app.invoke("replay_play", { connId: c.id, id: r.id, speed: Number(speed.value) || 1, cycle: cycle.checked, startIndex: 0 }));
      }, { class: "primary" });
      if (!ro) rowButtons.push({ play });
      return h("tr", { "data-id": r.id }, name.el, h("td", { class: "mono" }, fmtTime(r.createdAtMs)),
        h("td", { class: "num mono" }, String(r.itemCount)), h("td", { class: "num mono" }, `${(r.durationMs / 1000).toFixed(1)} s`),
        h("td", { class: "rec-actions" },
          ro ? null : play,
          button("Export", async () => {
            const t = await act(rfb, "exporting", () => app.invoke<string>("replay_export_json", { connId: c.id, id: r.id }));
            if (t) download(`${r.name}.recording.json`, t);
          }),
          app.readOnly ? null : button("To snapshot", async () => {
            await act(rfb, "creating", () => app.invoke("replay_create_snapshot", { connId: c.id, replayId: r.id, upToIndex: Math.max(0, r.itemCount - 1) }), "snapshot stored");
          }),
          app.readOnly ? null : button("Rename", () => name.rename()),
          app.readOnly ? null : button("Delete", async () => {
            if (!confirmAction(`Delete the recording “${r.name}”?`)) return;
            if ((await act(rfb, "deleting", () => app.invoke("replay_delete", { connId: c.id, id: r.id }))) !== undefined) void load();
          }, { class: "danger" }), rfb.el));
    }) : h("tr", null, h("td", { colspan: "5", class: "muted" }, "No recordings yet")));
    draw();
  };
  // The list follows the store: a recording another page stored, renamed or deleted shows here
  // too; after a change made here it is read at once.
  const recordings = app.follow(() => app.invoke<ReplayHeader[]>("replay_list", { connId: c.id }), drawList);
  const load = () => recordings.refresh().catch((e) => fb.error(errorText(e)));

  speed.addEventListener("change", () => { const v = Number(speed.value); if (v > 0) void ctl("replay_set_speed", { speed: v }); else cfb.error("The speed must be greater than 0"); });
  cycle.addEventListener("change", () => void ctl("replay_set_cycle", { cycle: cycle.checked }));
  seek.addEventListener("change", () => void ctl("replay_seek", { index: Number(seek.value) }));

  const importFile = async () => {
    const f = await pickTextFile();
    if (!f) return;
    const n = await act(fb, `importing ${f.name}`, () => app.invoke<number>("replay_import_json", { connId: c.id, jsonStr: f.text }), (n) => `${n} recording(s) added`);
    if (n !== undefined) void load();
  };

  draw();
  void load();
  return {
    el: h("div", { class: "view replay" },
      h("div", { class: "card" }, h("h3", null, "Player"), state, progress,
        ro ? h("p", { class: "muted" }, ro) : h("div", { class: "actions" },
          pauseBtn, resumeBtn, stopBtn, field("Speed", speed), h("label", { for: "replay-cycle", class: "inline" }, cycle, " Loop"), seek, cfb.el)),
      app.readOnly ? null : h("div", { class: "card" }, h("h3", null, "Record"),
        h("div", { class: "actions" }, field("Name", recName), startBtn, stopRecBtn, logSrc, button("From log source", fromLog), recHint, recFb.el)),
      h("div", { class: "toolbar" }, app.readOnly ? null : button("Import…", importFile),
        app.readOnly || app.bridge.kind !== "window" ? null : button("Import from file…", async () => {
          const r = await act(fb, "waiting for the file dialog", () => app.invoke<unknown>("replay_import_json_file", { connId: c.id }),
            (r) => (r === null || r === false ? "cancelled" : typeof r === "number" ? `${r} recording(s) added` : "imported"));
          if (r !== undefined) void load();
        }), fb.el),
      h("table", { class: "grid", id: "replay-list" }, h("thead", null, h("tr", null, ["Name", "Created", "Items", "Duration", "Actions"].map((t) => h("th", { scope: "col" }, t)))), list)),
    dispose() { offState(); offStatus(); recordings.stop(); },
  };
}
