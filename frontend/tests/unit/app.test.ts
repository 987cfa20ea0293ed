import { describe, expect, it } from "vitest";
import { App } from "../../src/app";
import { LiveValues } from "../../src/live";
import { createMockBridge } from "../../src/mock";
import { writeOne } from "../../src/views/online";

function setup() {
  const bridge = createMockBridge({ variables: 4, manual: true });
  const queue: (() => void)[] = [];
  const live = new LiveValues((cb) => queue.push(cb));
  const app = new App(bridge, live);
  return { bridge, app, live, frame: () => queue.splice(0).forEach((f) => f()) };
}

describe("app state", () => {
  it("follows the session: status events, values of the running connection, the last write", async () => {
    const { bridge, app, live, frame } = setup();
    await app.start();
    await app.select("demo-1");
    await bridge.invoke("connect", { config: { id: "demo-1" } });
    expect(app.status.value).toMatchObject({ state: "Connected", connectionId: "demo-1" });
    bridge.tick();
    frame();
    expect(live.rows.get("Var00001")?.seen).toBe(true);
    bridge.emit("write-status", [{ name: "Var00001", error: "illegal data value", retrying: false }]);
    frame();
    expect(app.lastWrite.value).toEqual({ text: "Var00001: illegal data value", error: true, connectionId: "demo-1" });
    expect(live.rows.get("Var00001")?.write).toEqual({ state: "error", text: "illegal data value" });
  });

  it("puts a refused write's text on its row and in the status bar", async () => {
    const { bridge, app, live } = setup();
    await app.start();
    await app.select("demo-1");
    bridge.failNext("write", "invalid args `request` for command `write`: missing field `value`");
    await writeOne(app, { name: "Var00002", value: 1 });
    expect(live.rows.get("Var00002")?.write?.state).toBe("error");
    expect(app.lastWrite.value?.text).toContain("missing field `value`");
  });
});
