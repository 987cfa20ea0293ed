import { beforeAll, describe, expect, it } from "vitest";
import { VirtualTable } from "../../src/vtable";

beforeAll(() => {
  // jsdom has no layout: the table falls back to a 400 px viewport.
  (globalThis as unknown as { ResizeObserver: unknown }).ResizeObserver = class { observe() {} disconnect() {} };
});

type Row = { name: string; value: number };

function table(n: number) {
  const rows: Row[] = Array.from({ length: n }, (_, i) => ({ name: `v${i}`, value: n - i }));
  const t = new VirtualTable<Row>({
    label: "test", rowKey: (r) => r.name,
    columns: [
      { key: "name", label: "Name", width: "1fr", text: (r) => r.name, sort: (a, b) => a.name.localeCompare(b.name) },
      { key: "value", label: "Value", width: "1fr", text: (r) => String(r.value), sort: (a, b) => a.value - b.value },
    ],
  });
  document.body.replaceChildren(t.el);
  t.setRows(rows);
  return { t, rows };
}
const shown = (t: VirtualTable<Row>) => [...t.el.querySelectorAll(".vt-row")].map((r) => r.querySelector("[role=cell]")!.textContent);

describe("virtual table", () => {
  it("puts only a window of rows into the DOM however many there are", () => {
    const { t } = table(10000);
    const names = shown(t);
    expect(names.length).toBeGreaterThan(10);
    expect(names.length).toBeLessThan(60);
    expect(names[0]).toBe("v0");
    expect(t.el.getAttribute("aria-rowcount")).toBe("10000");
  });

  it("sorts by a column, both ways, and filters", () => {
    const { t } = table(50);
    (t.el.querySelector('[data-key="value"]') as HTMLElement).click();
    expect(shown(t)[0]).toBe("v49");
    (t.el.querySelector('[data-key="value"]') as HTMLElement).click();
    expect(shown(t)[0]).toBe("v0");
    expect(t.el.querySelector('[data-key="value"]')!.getAttribute("aria-sort")).toBe("descending");
    t.setFilter("v4");
    expect(shown(t).sort()).toEqual(["v4", "v40", "v41", "v42", "v43", "v44", "v45", "v46", "v47", "v48", "v49"].sort());
  });

  it("repaints the changed visible rows only and marks changed values", () => {
    const { t, rows } = table(100);
    rows[1].value = 12345;
    rows[99].value = 1;
    expect(t.refreshKeys(new Set(["v1", "v99"]), "value")).toBe(1);
    const cell = [...t.el.querySelectorAll(".vt-row")].find((r) => r.textContent?.startsWith("v1"))!.querySelectorAll("[role=cell]")[1];
    expect(cell.textContent).toBe("12345");
    expect(cell.classList.contains("flash")).toBe(true);
  });
});
