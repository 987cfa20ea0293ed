import { describe, expect, it } from "vitest";
import { App } from "../../src/app";
import { LiveValues } from "../../src/live";
import { createMockBridge, type MockBridge } from "../../src/mock";
import type { Connection, ReplayState } from "../../src/types";
import { replayControls, replayStateText, replayView } from "../../src/views/replay";

const state = (mode: ReplayState["mode"], currentIndex = 0, totalItems = 0): ReplayState =>
  ({ mode, playingId: mode === "playing" || mode === "paused" ? "r1" : null, currentIndex, totalItems, speed: 1, cycle: false });

const settle = () => new Promise((r) => setTimeout(r, 0));

async function mounted(connect = true, before?: (b: MockBridge) => unknown) {
  const bridge = createMockBridge({ variables: 2, manual: true });
  const app = new App(bridge, new LiveValues((cb) => cb()));
  await app.start();
  if (connect) await bridge.invoke("connect", { config: { id: "demo-1" } });
  await before?.(bridge);
  const c = await app.invoke<Connection>("get_connection", { id: "demo-1" });
  const view = replayView(app, c);
  document.body.replaceChildren(view.el);
  await settle();
  const $ = <T extends Element = HTMLButtonElement>(sel: string) => view.el.querySelector<T>(sel)! as unknown as T;
  const calls = (cmd: string) => bridge.calls.filter((x) => x.cmd === cmd).map((x) => x.args);
  return { bridge, app, view, $, calls };
}

describe("the replay controls", () => {
  it("enable only what applies to the state", () => {
    const rows: [ReplayState["mode"], boolean, string][] = [
      // mode, this connection runs, the enabled controls
      ["stopped", true, "startRecording play"],
      ["stopped", false, "play"],
      ["recording", true, "stopRecording"],
      ["playing", true, "pause stop seek play"],
      ["paused", true, "resume stop seek play"],
    ];
    for (const [mode, running, on] of rows) {
      const can = replayControls(state(mode), running);
      expect(Object.entries(can).filter(([, v]) => v).map(([k]) => k).join(" "), `${mode} ${running}`).toBe(on);
    }
    expect(replayStateText(state("recording", 3, 3))).toBe("recording: 3 item(s) recorded");
    expect(replayStateText(state("paused", 2, 4))).toBe("paused: item 3 of 4");
    expect(replayStateText(state("stopped"))).toBe("stopped");
  });

  it("follow the state the program publishes, the recording count included", async () => {
    const { bridge, $ } = await mounted();
    const enabled = () => ["#replay-pause", "#replay-resume", "#replay-stop", "#rec-start", "#rec-stop"].filter((s) => !$(s).disabled);
    expect(enabled()).toEqual(["#rec-start"]);
    bridge.emit("replay-state", state("recording", 3, 3));
    expect($("#replay-state").textContent).toBe("recording: 3 item(s) recorded");
    expect(enabled()).toEqual(["#rec-stop"]);
    bridge.emit("replay-state", state("playing", 1, 4));
    expect(enabled()).toEqual(["#replay-pause", "#replay-stop"]);
    expect($<HTMLInputElement>("#replay-seek").value).toBe("1");
    bridge.emit("replay-state", state("paused", 3, 4));
    expect(enabled()).toEqual(["#replay-resume", "#replay-stop"]);
    expect($<HTMLInputElement>("#replay-seek").value).toBe("3");
  });

  it("cannot start a recording while its connection is not running, and says why", async () => {
    const { $ } = await mounted(false);
    expect($("#rec-start").disabled).toBe(true);
    expect($("#rec-hint").textContent).toBe("Connect Demo PLC to record its values.");
  });

  it("keep the typed name with the recording and give the next one its own", async () => {
    const { $, calls } = await mounted();
    $<HTMLInputElement>("#rec-name").value = "  line 4 start-up ";
    $("#rec-start").click();
    await settle();
    expect(calls("replay_record_start")).toEqual([{ name: "line 4 start-up" }]);
    expect($<HTMLInputElement>("#rec-name").disabled).toBe(true);
    $("#rec-stop").click();
    await settle();
    expect(calls("replay_record_stop")).toEqual([{ connId: "demo-1", name: "line 4 start-up" }]);
    expect($<HTMLInputElement>("#rec-name").value).toBe("");
    // Left blank, the program names it by its start.
    $("#rec-start").click();
    await settle();
    expect(calls("replay_record_start").at(-1)).toEqual({ name: "" });
  });

  it("stop a recording started elsewhere without a name of their own", async () => {
    const { bridge, $, calls } = await mounted();
    bridge.emit("replay-state", state("recording", 2, 2));
    expect($<HTMLInputElement>("#rec-name").placeholder).toBe("named at its start");
    $("#rec-stop").click();
    await settle();
    expect(calls("replay_record_stop")).toEqual([{ connId: "demo-1", name: "" }]);
  });

  it("read the list again when a recording made elsewhere is stored", async () => {
    const { bridge, calls } = await mounted();
    const lists = calls("replay_list").length;
    bridge.emit("replay-state", state("recording", 2, 2));
    expect(calls("replay_list")).toHaveLength(lists);
    bridge.emit("replay-state", state("stopped"));
    expect(calls("replay_list")).toHaveLength(lists + 1);
  });

  it("refuse a blank name at rename, and show a long name wrapped with its whole text at hand", async () => {
    const long = "x".repeat(500);
    const { $, calls } = await mounted(true, (b) => b.invoke("replay_record_stop", { connId: "demo-1", name: long }));
    const cell = $<HTMLElement>("#replay-list .rec-name-text");
    expect(cell.textContent).toBe(long);
    expect(cell.title).toBe(long);
    [...document.querySelectorAll<HTMLButtonElement>("#replay-list button")].find((b) => b.textContent === "Rename")!.click();
    const input = $<HTMLInputElement>("#replay-list .rec-rename");
    expect(input.value).toBe(long);
    for (const blank of ["", "   "]) {
      input.value = blank;
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      await settle();
      expect($("#replay-list .feedback").textContent).toBe("⚠ Name: a name cannot be blank; the recording keeps its name");
    }
    expect(calls("replay_rename")).toEqual([]);
    input.value = " short ";
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(calls("replay_rename")).toEqual([{ connId: "demo-1", id: expect.any(String), name: "short" }]);
  });
});
