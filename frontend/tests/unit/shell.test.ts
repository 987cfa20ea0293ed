import { beforeAll, describe, expect, it, vi } from "vitest";
import { App } from "../../src/app";
import { LiveValues } from "../../src/live";
import { createMockBridge } from "../../src/mock";

let mountShell: typeof import("../../src/shell").mountShell;
// Loaded in a hook with a long limit: loading the views takes a while on a busy machine.
beforeAll(async () => {
  ({ mountShell } = await import("../../src/shell"));
}, 60_000);

async function mounted() {
  const root = document.createElement("div");
  document.body.replaceChildren(root);
  const app = new App(createMockBridge({ variables: 2, manual: true }), new LiveValues((cb) => cb()));
  mountShell(root, app);
  await app.start();
  return { app, root };
}

const press = (el: Element, key: string) => el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));

describe("the shell", () => {
  it("Escape closes the open form; in a filter box it closes nothing", async () => {
    const { root } = await mounted();
    root.querySelector<HTMLButtonElement>("#new-connection")!.click();
    const filter = root.querySelector<HTMLInputElement>('input[aria-label="Filter connections"]')!;
    press(filter, "Escape");
    expect(root.querySelector('form[aria-label="New connection"]')).not.toBeNull();
    press(root.querySelector('form[aria-label="New connection"] input')!, "Escape");
    expect(root.querySelector('form[aria-label="New connection"]')).toBeNull();
  });

  it("keeps the tab and the typing when the user keeps unsaved edits, and carries the place in the address", async () => {
    const { app, root } = await mounted();
    await app.select("demo-1");
    expect(location.hash).toBe("#/c/demo-1/settings");
    const name = root.querySelector<HTMLInputElement>("#conn-name")!;
    name.value = "Renamed";
    name.dispatchEvent(new Event("input", { bubbles: true }));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    root.querySelector<HTMLButtonElement>("#tab-online")!.click();
    expect(confirm).toHaveBeenCalledWith("The settings of “Demo PLC” have unsaved changes. Leave without saving?");
    expect(root.querySelector("#tab-settings")!.getAttribute("aria-selected")).toBe("true");
    expect(root.querySelector<HTMLInputElement>("#conn-name")!.value).toBe("Renamed");
    confirm.mockReturnValue(true);
    root.querySelector<HTMLButtonElement>("#tab-online")!.click();
    expect(root.querySelector("#tab-online")!.getAttribute("aria-selected")).toBe("true");
    expect(location.hash).toBe("#/c/demo-1/online");
    confirm.mockRestore();
  });
});
