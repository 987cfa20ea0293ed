// A signal program sent to a running session names its connection, and the host's refusal (that
// connection is no longer the one running) reads as what happened, not as a bare error.

import { describe, expect, it } from "vitest";
import { App } from "../../src/app";
import { LiveValues } from "../../src/live";
import { createMockBridge } from "../../src/mock";
import { signalEditor } from "../../src/views/signal";

const flush = () => new Promise((r) => setTimeout(r, 0));

async function runningEditor() {
  const bridge = createMockBridge({ variables: 4, manual: true });
  const app = new App(bridge, new LiveValues(() => {}));
  await app.start();
  await app.select("demo-1");
  await bridge.invoke("connect_to_connection", { id: "demo-1" });
  const ed = signalEditor(app, app.selected.value!);
  const send = () => [...ed.el.querySelectorAll("button")].find((b) => b.textContent === "Send to running session")!.click();
  return { bridge, ed, send };
}

describe("sending a signal program", () => {
  it("names the connection whose session is to run it", async () => {
    const { bridge, ed, send } = await runningEditor();
    send();
    await flush();
    const call = bridge.calls.find((c) => c.cmd === "set_signal_program");
    expect(call?.args.connId).toBe("demo-1");
    expect(call?.args.program).toBeTypeOf("object");
    ed.dispose();
  });

  it("says the connection stopped running when the host finds another one running", async () => {
    const { bridge, ed, send } = await runningEditor();
    bridge.failNext("set_signal_program", "connection demo-1 is not running");
    send();
    await flush();
    const fb = ed.el.querySelector(".feedback")!;
    expect(fb.className).toContain("error");
    expect(fb.textContent).not.toContain("✓");
    expect(fb.textContent).toContain("Nothing was applied: “Demo PLC” is no longer running");
    expect(fb.textContent).toContain("Connect “Demo PLC” to run its program");
    ed.dispose();
  });

  it("shows any other refusal as the host wrote it", async () => {
    const { bridge, ed, send } = await runningEditor();
    bridge.failNext("set_signal_program", "Writing to the device is switched off for this shared session.");
    send();
    await flush();
    expect(ed.el.querySelector(".feedback")!.textContent).toContain("Writing to the device is switched off for this shared session.");
    ed.dispose();
  });
});
