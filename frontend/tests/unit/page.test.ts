import { afterEach, describe, expect, it, vi } from "vitest";
import { App, sessionOf } from "../../src/app";
import { LiveValues } from "../../src/live";
import { createMockBridge, type MockBridge } from "../../src/mock";
import { BEAT_MS, Followers, LinkWatch, isLinkFailure } from "../../src/link";
import { railView, stateOf } from "../../src/views/rail";
import { statusBar } from "../../src/views/statusbar";
import { deleteQuestion, settingsView } from "../../src/views/settings";
import { snapshotsView } from "../../src/views/snapshots";
import { exportLabel, filterSummary, logView } from "../../src/views/log";
import type { Connection, ConnectionSummary } from "../../src/types";

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/**
 * The stand-in bridge behind a switch: "up" answers, "closed" refuses every call as the browser
 * shell's bridge does once its socket is gone, "silent" never answers (a link that hangs).
 */
function switchable(inner: MockBridge) {
  let mode: "up" | "closed" | "silent" = "up";
  const bridge: MockBridge = {
    ...inner,
    invoke(cmd, args) {
      if (mode === "closed") return Promise.reject("connection to WireBench lost");
      if (mode === "silent") return new Promise(() => {});
      return inner.invoke(cmd, args);
    },
  };
  return { bridge, set: (m: typeof mode) => { mode = m; } };
}

function setup() {
  const inner = createMockBridge({ variables: 4, manual: true });
  const { bridge, set } = switchable(inner);
  const queue: (() => void)[] = [];
  const app = new App(bridge, new LiveValues((cb) => queue.push(cb)));
  return { inner, app, set };
}

describe("the link to the program", () => {
  it("is lost at once when a call meets a closed link, and only for that kind of failure", () => {
    expect(isLinkFailure("connection to WireBench lost")).toBe(true);
    expect(isLinkFailure("connection to the shared WireBench lost")).toBe(true);
    expect(isLinkFailure("The connection to WireBench was closed")).toBe(true);
    expect(isLinkFailure("connection c1 not found")).toBe(false);
    expect(isLinkFailure(new Error("connection to WireBench lost"))).toBe(true);
  });

  it("is lost when a question stays unanswered, asks one at a time, and comes back with the next answer", async () => {
    let now = 0;
    const answers: ((v: unknown) => void)[] = [];
    const lost = vi.fn();
    const back = vi.fn();
    const w = new LinkWatch({ probe: () => new Promise((r) => answers.push(r)), lost, back, answerWithinMs: 6000, now: () => now });
    w.tick();
    now = 5000;
    w.tick();
    expect(answers).toHaveLength(1);
    expect(lost).not.toHaveBeenCalled();
    now = 6001;
    w.tick();
    w.tick();
    expect(lost).toHaveBeenCalledTimes(1);
    expect(lost).toHaveBeenCalledWith("no answer within 6 s");
    expect(w.lost).toBe(true);
    answers[0]({ state: "Disconnected" });
    await flush();
    expect(back).toHaveBeenCalledWith({ state: "Disconnected" });
    expect(w.lost).toBe(false);
    w.tick();
    expect(answers).toHaveLength(2);
  });

  it("makes the app's own status say so: nothing reads as live, every screen says why", async () => {
    const { app, set, inner } = setup();
    const root = document.createElement("div");
    document.body.replaceChildren(root);
    const { mountShell } = await import("../../src/shell");
    mountShell(root, app);
    await app.start();
    await inner.invoke("connect", { config: { id: "demo-1" } });
    expect(app.runningId()).toBe("demo-1");
    set("closed");
    await app.invoke("mcp_status").catch(() => {});
    expect(app.linkLost.value).toContain("No link to WireBench (connection to WireBench lost)");
    expect(app.status.value).toMatchObject({ state: "Undefined", connectionId: null });
    expect(sessionOf(app.status.value)).toBeNull();
    expect(app.runningId()).toBeNull();
    expect(app.stats.value).toBeNull();
    const c = app.connections.value[0];
    expect(stateOf(app, c)).toBe("Unknown");
    expect(root.querySelector("#sb-state")?.textContent).toMatch(/^⚠ No link to WireBench/);
    expect(root.querySelector(".rail-item .dot")?.textContent).toBe("?");
    expect((root.querySelector("#link-lost") as HTMLElement).hidden).toBe(false);
    expect(root.querySelector(".rail-lost")?.textContent).toContain("not live");

    // The program answers again: the page shows what it says now.
    set("up");
    (app as unknown as { beat(): void }).beat();
    await flush();
    await flush();
    expect(app.linkLost.value).toBeNull();
    expect(app.status.value).toMatchObject({ state: "Connected", connectionId: "demo-1" });
    expect((root.querySelector("#link-lost") as HTMLElement).hidden).toBe(true);
    expect(root.querySelector("#sb-state")?.textContent).toBe("Connected");
  });
});

describe("the session's controls without a link", () => {
  it("start and stop nothing and say why, until the program answers again", async () => {
    const { app, set, inner } = setup();
    await app.start();
    await inner.invoke("connect", { config: { id: "demo-1" } });
    const c = (await inner.invoke("get_connection", { id: "demo-1" })) as Connection;
    const { connectControls } = await import("../../src/views/online");
    const controls = connectControls(app, c);
    const connect = controls.el.querySelector("#connect") as HTMLButtonElement;
    const disconnect = controls.el.querySelector("#disconnect") as HTMLButtonElement;
    set("closed");
    await app.invoke("mcp_status").catch(() => {});
    expect(controls.el.querySelector("#online-state")?.textContent).toBe("No link to WireBench");
    expect(connect.disabled).toBe(true);
    expect(disconnect.disabled).toBe(true);
    set("up");
    (app as unknown as { beat(): void }).beat();
    await flush();
    await flush();
    expect(controls.el.querySelector("#online-state")?.textContent).not.toBe("No link to WireBench");
    expect(disconnect.disabled).toBe(c.id !== app.runningId());
    controls.dispose();
  });
});

describe("lists that follow the program's stores", () => {
  it("draw the first answer and each change, never an answer older than one drawn", async () => {
    const f = new Followers();
    const pending: ((v: unknown) => void)[] = [];
    const drawn: unknown[] = [];
    const following = f.add(() => new Promise((r) => pending.push(r)), (v) => drawn.push(v));
    pending[0]([1]);
    await flush();
    f.tick();
    pending[1]([1]);
    await flush();
    expect(drawn).toEqual([[1]]);
    // A beat's read and a refresh after a change of this page overlap; the later answer wins.
    f.tick();
    const refreshed = following.refresh();
    pending[3]([1, 2]);
    await refreshed;
    pending[2]([1]);
    await flush();
    expect(drawn).toEqual([[1], [1, 2]]);
    following.stop();
    f.tick();
    expect(pending).toHaveLength(4);
  });

  it("show a connection another tab adds, and let go of one another tab deletes, on their own", async () => {
    // Only the page's beat moves: nobody focuses or touches this page.
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { app, inner } = setup();
    const list = railView(app, () => {});
    await app.start();
    await app.select("demo-1");
    const made = (await inner.invoke("create_connection", { input: { name: "Made elsewhere", ioName: "Modbus" } })) as Connection;
    vi.advanceTimersByTime(BEAT_MS);
    await flush();
    await flush();
    expect(app.connections.value.map((c: ConnectionSummary) => c.name)).toEqual(["Demo PLC", "Made elsewhere"]);
    expect(list.el.querySelector(`.rail-item[data-id="${made.id}"]`)).not.toBeNull();
    await inner.invoke("delete_connection", { id: "demo-1" });
    vi.advanceTimersByTime(BEAT_MS);
    await flush();
    await flush();
    expect(app.selectedId.value).toBeNull();
    expect(list.el.querySelector('.rail-item[data-id="demo-1"]')).toBeNull();
  });
});

describe("deleting a connection", () => {
  it("asks, naming a running session, and stops it before the record goes", async () => {
    const { app, inner } = setup();
    await app.start();
    await app.select("demo-1");
    await inner.invoke("connect", { config: { id: "demo-1" } });
    const asked: string[] = [];
    vi.spyOn(window, "confirm").mockImplementation((t) => { asked.push(String(t)); return true; });
    const view = settingsView(app, app.selected.value!);
    (view.el.querySelector("#delete-connection") as HTMLButtonElement).click();
    for (let i = 0; i < 5; i++) await flush();
    expect(asked).toEqual(["“Demo PLC” is running (Connected). Disconnect it and delete the connection “Demo PLC” with its 4 variables? This cannot be undone."]);
    const order = inner.calls.map((c) => c.cmd).filter((c) => c === "disconnect" || c === "delete_connection");
    expect(order).toEqual(["disconnect", "delete_connection"]);
    expect(app.selectedId.value).toBeNull();
  });

  it("asks plainly when nothing runs, and a No changes nothing", () => {
    expect(deleteQuestion({ name: "A", variables: [] }, null)).toBe("Delete the connection “A” with its 0 variables? This cannot be undone.");
    expect(deleteQuestion({ name: "A", variables: [] }, "Error")).toContain("“A” is running (Error). Disconnect it and delete");
  });
});

describe("snapshot names", () => {
  it("are renamed in the row; a blank name is refused there and nothing is sent", async () => {
    const { app, inner } = setup();
    await app.start();
    await app.select("demo-1");
    const c = app.selected.value!;
    await inner.invoke("snapshot_take", { connId: c.id, values: [], name: "first" });
    const view = snapshotsView(app, c);
    await flush();
    await flush();
    const row = () => view.el.querySelector("tbody tr") as HTMLElement;
    (([...row().querySelectorAll("button")].find((b) => b.textContent === "Rename")) as HTMLButtonElement).click();
    const input = row().querySelector("input.snap-rename") as HTMLInputElement;
    expect(input.value).toBe("first");
    input.value = "   ";
    (row().querySelector("form") as HTMLFormElement).requestSubmit();
    await flush();
    expect(row().querySelector(".feedback.error")?.textContent).toBe("⚠ Snapshot name: a name cannot be blank");
    expect(inner.calls.some((x) => x.cmd === "snapshot_rename")).toBe(false);
    input.value = "  second ";
    (row().querySelector("form") as HTMLFormElement).requestSubmit();
    await flush();
    expect(inner.calls.find((x) => x.cmd === "snapshot_rename")?.args).toMatchObject({ name: "second" });
    // Escape's button puts the old name back without sending anything.
    (([...row().querySelectorAll("button")].find((b) => b.textContent === "Rename")) as HTMLButtonElement)?.click();
    (row().querySelector("button[data-closes]") as HTMLButtonElement)?.click();
    expect(row().querySelector("form")).toBeNull();
  });
});

describe("the log's export", () => {
  it("says on its button that it writes every entry while a filter is set", () => {
    const none = { from: "", to: "", variable: " ", text: "", types: 5, marksOnly: false, showIgnored: false };
    expect(filterSummary(none)).toBeNull();
    expect(exportLabel(null).text).toBe("Export");
    const some = filterSummary({ ...none, text: "motor", types: 2, marksOnly: true });
    expect(some).toBe("a text, entry types, marked only");
    expect(exportLabel(some)).toEqual({
      text: "Export all (filter not applied)",
      title: "The filter (a text, entry types, marked only) is not applied: Export writes every entry of the source, oldest first, without dates; entries of hidden variables stay out.",
    });
  });

  it("changes the button's words as the filter is typed", async () => {
    const { app } = setup();
    await app.start();
    const view = logView(app);
    const btn = view.el.querySelector("#log-export") as HTMLButtonElement;
    expect(btn.textContent).toBe("Export");
    const text = view.el.querySelector("#log-text") as HTMLInputElement;
    text.value = "pump";
    text.dispatchEvent(new Event("input"));
    expect(btn.textContent).toBe("Export all (filter not applied)");
    text.value = "";
    text.dispatchEvent(new Event("input"));
    expect(btn.textContent).toBe("Export");
    view.dispose();
  });
});

describe("the log's own refresh", () => {
  it("never replaces what the user's last action answered", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { app, inner } = setup();
    await app.start();
    const view = logView(app);
    const settle = async () => { for (let i = 0; i < 20; i++) await Promise.resolve(); };
    await settle();
    ([...view.el.querySelectorAll("button")].find((b) => b.textContent === "Load path") as HTMLButtonElement).click();
    const fb = () => view.el.querySelector(".feedback.error")?.textContent;
    expect(fb()).toBe("⚠ Give the path of a log file to load");
    // New entries of the live log arrive; the table is read again a second later.
    app.logEntries.set([]);
    vi.advanceTimersByTime(1000);
    await settle();
    expect(inner.calls.filter((c) => c.cmd === "log_query").length).toBeGreaterThan(1);
    expect(fb()).toBe("⚠ Give the path of a log file to load");
    view.dispose();
  });
});

describe("the status bar", () => {
  it("keeps the state's whole text in its tooltip", async () => {
    const { app, inner } = setup();
    const bar = statusBar(app);
    await app.start();
    await inner.invoke("connect", { config: { id: "demo-1" } });
    const st = bar.el.querySelector("#sb-state") as HTMLElement;
    expect(st.title).toBe(st.textContent);
  });
});
