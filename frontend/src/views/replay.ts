// Recording and replay: record the live values, play a recording back into the device, and
// follow the player through its replay-state events.

import type { App } from "../app";
import { Feedback, act, button, clear, confirmAction, download, field, fmtTime, h, pickTextFile } from "../dom";
import type { Connection, ReplayHeader, ReplayState, SourceInfo } from "../types";

export function replayView(app: App, c: Connection): { el: HTMLElement; dispose(): void } {
  const fb = new Feedback();
  const list = h("tbody");
  const state = h("div", { class: "replay-state", id: "replay-state", role: "status" });
  const progress = h("progress", { max: "1", value: "0", "aria-label": "Replay progress" });
  const speed = h("input", { type: "number", min: "0.01", step: "0.25", value: "1", id: "replay-speed" });
  const cycle = h("input", { type: "checkbox", id: "replay-cycle" });
  const seek = h("input", { type: "range", min: "0", max: "0", value: "0", "aria-label": "Seek" });
  const recName = h("input", { type: "text", id: "rec-name", value: `Recording ${new Date().toLocaleString()}` });
  const logSrc = h("select", { "aria-label": "Log source" });
  const ro = app.writeBlocked;

  const drawState = (s: ReplayState | null) => {
    const st = s ?? { mode: "stopped", playingId: null, currentIndex: 0, totalItems: 0, speed: 1, cycle: false };
    state.textContent = `${st.mode}${st.mode === "recording" ? `: ${st.totalItems} item(s) recorded` : st.playingId ? `: item ${st.currentIndex} of ${st.totalItems}` : ""}`;
    state.className = `replay-state mode-${st.mode}`;
    progress.max = Math.max(1, st.totalItems);
    progress.value = st.currentIndex;
    seek.max = String(Math.max(0, st.totalItems - 1));
    if (document.activeElement !== seek) seek.value = String(st.currentIndex);
    // Without a player the box is the user's choice for the next Play, not the player's state.
    if (st.mode === "playing" || st.mode === "paused") cycle.checked = st.cycle;
  };
  const off = app.replayState.on(drawState);
  drawState(app.replayState.value);

  const load = async () => {
    const hs = await act(fb, "loading", () => app.invoke<ReplayHeader[]>("replay_list", { connId: c.id }));
    if (!hs) return;
    clear(list, hs.length ? hs.map((r) => {
      const rfb = new Feedback();
      return h("tr", { "data-id": r.id }, h("td", null, r.name), h("td", { class: "mono" }, fmtTime(r.createdAtMs)),
        h("td", { class: "num mono" }, String(r.itemCount)), h("td", { class: "num mono" }, `${(r.durationMs / 1000).toFixed(1)} s`),
        h("td", null,
          ro ? null : button("Play", async () => {
            if (app.runningId() !== c.id) return rfb.error(`${c.name} is not running: connect it before playing a recording into it`);
            if (!confirmAction(`Play “${r.name}” (${r.itemCount} values) into the running device of ${c.name}? Variables whose Write is “no” are skipped.`)) return;
            await act(rfb, "starting", () => app.invoke("replay_play", { connId: c.id, id: r.id, speed: Number(speed.value) || 1, cycle: cycle.checked, startIndex: 0 }));
          }, { class: "primary" }),
          button("Export", async () => {
            const t = await act(rfb, "exporting", () => app.invoke<string>("replay_export_json", { connId: c.id, id: r.id }));
            if (t) download(`${r.name}.recording.json`, t);
          }),
          app.readOnly ? null : button("To snapshot", async () => {
            await act(rfb, "creating", () => app.invoke("replay_create_snapshot", { connId: c.id, replayId: r.id, upToIndex: Math.max(0, r.itemCount - 1) }), "snapshot stored");
          }),
          app.readOnly ? null : button("Rename", async () => {
            const n = window.prompt("New name", r.name);
            if (n !== null) { await act(rfb, "renaming", () => app.invoke("replay_rename", { connId: c.id, id: r.id, name: n })); void load(); }
          }),
          app.readOnly ? null : button("Delete", async () => {
            if (!confirmAction(`Delete the recording “${r.name}”?`)) return;
            if ((await act(rfb, "deleting", () => app.invoke("replay_delete", { connId: c.id, id: r.id }))) !== undefined) void load();
          }, { class: "danger" }), rfb.el));
    }) : h("tr", null, h("td", { colspan: "5", class: "muted" }, "No recordings yet")));
  };

  const cfb = new Feedback();
  const ctl = (cmd: string, args: Record<string, unknown> = {}) => act(cfb, cmd.replace("replay_", ""), () => app.invoke(cmd, args));
  speed.addEventListener("change", () => { const v = Number(speed.value); if (v > 0) void ctl("replay_set_speed", { speed: v }); else cfb.error("The speed must be greater than 0"); });
  cycle.addEventListener("change", () => void ctl("replay_set_cycle", { cycle: cycle.checked }));
  seek.addEventListener("change", () => void ctl("replay_seek", { index: Number(seek.value) }));

  const recFb = new Feedback();
  const startRec = () => act(recFb, "starting", () => app.invoke("replay_record_start"), "recording");
  const stopRec = async () => {
    const hd = await act(recFb, "stopping", () => app.invoke<ReplayHeader | null>("replay_record_stop", { connId: c.id, name: recName.value }),
      (hd) => (hd ? `saved ${hd.name} (${hd.itemCount} items)` : "nothing was recorded"));
    if (hd !== undefined) void load();
  };
  const fromLog = async () => {
    const id = Number(logSrc.value);
    const hd = await act(recFb, "building from the log", () => app.invoke<ReplayHeader | null>("replay_from_log", { connId: c.id, sourceId: id, name: recName.value }),
      (hd) => (hd ? `saved ${hd.name} (${hd.itemCount} items)` : "the log held no values"));
    if (hd) void load();
  };
  app.invoke<SourceInfo[]>("log_get_sources").then((s) => clear(logSrc, s.map((x) => h("option", { value: String(x.id) }, x.label))), () => {});

  const importFile = async () => {
    const f = await pickTextFile();
    if (!f) return;
    const n = await act(fb, `importing ${f.name}`, () => app.invoke<number>("replay_import_json", { connId: c.id, jsonStr: f.text }), (n) => `${n} recording(s) added`);
    if (n !== undefined) void load();
  };

  void load();
  return {
    el: h("div", { class: "view" },
      h("div", { class: "card" }, h("h3", null, "Player"), state, progress,
        ro ? h("p", { class: "muted" }, ro) : h("div", { class: "actions" },
          button("Pause", () => ctl("replay_pause")), button("Resume", () => ctl("replay_resume")),
          button("Stop", () => ctl("replay_stop"), { id: "replay-stop" }), field("Speed", speed), h("label", { for: "replay-cycle", class: "inline" }, cycle, " Loop"), seek, cfb.el)),
      app.readOnly ? null : h("div", { class: "card" }, h("h3", null, "Record"),
        h("div", { class: "actions" }, field("Name", recName), button("Start recording", startRec, { id: "rec-start" }),
          button("Stop and save", stopRec, { id: "rec-stop" }), logSrc, button("From log source", fromLog), recFb.el)),
      h("div", { class: "toolbar" }, app.readOnly ? null : button("Import…", importFile),
        app.readOnly || app.bridge.kind !== "window" ? null : button("Import from file…", async () => {
          const r = await act(fb, "waiting for the file dialog", () => app.invoke<unknown>("replay_import_json_file", { connId: c.id }),
            (r) => (r === null || r === false ? "cancelled" : typeof r === "number" ? `${r} recording(s) added` : "imported"));
          if (r !== undefined) void load();
        }), fb.el),
      h("table", { class: "grid", id: "replay-list" }, h("thead", null, h("tr", null, ["Name", "Created", "Items", "Duration", "Actions"].map((t) => h("th", { scope: "col" }, t)))), list)),
    dispose() { off(); },
  };
}
