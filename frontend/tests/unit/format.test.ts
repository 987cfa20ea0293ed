import { describe, expect, it } from "vitest";
import { axisNumber, axisWidth, float32Text, formatValue, installPageLocale, isSingleType, validLocale } from "../../src/format";
import { LiveValues } from "../../src/live";

const { pickerMatches } = await import("../../src/views/trend");

describe("page locale", () => {
  it.each([
    ["C", "en-US"],
    ["c", "en-US"],
    ["POSIX", "en-US"],
    ["C.UTF-8", "en-US"],
    ["", "en-US"],
    [undefined, "en-US"],
    ["not a tag!", "en-US"],
    ["en-US", "en-US"],
    ["en-us", "en-US"],
    ["de_DE.UTF-8", "de-DE"],
    ["sr_RS@latin", "sr-RS"],
    ["fr-CH", "fr-CH"],
  ])("reads %j as %j", (tag, want) => {
    expect(validLocale(tag)).toBe(want);
    expect(() => new Intl.NumberFormat(validLocale(tag)).format(-1234.5)).not.toThrow();
  });

  it("puts a valid tag in navigator.language before anything formats with it", () => {
    // What WebKit reports under LANG=C.UTF-8; the chart library passes it straight to Intl.
    const nav = { language: "C" } as Navigator;
    expect(() => new Intl.NumberFormat(nav.language)).toThrow(RangeError);
    expect(installPageLocale(nav)).toBe("en-US");
    expect(nav.language).toBe("en-US");
    expect(new Intl.NumberFormat(nav.language).format(-1234.5)).toBe("-1,234.5");
    const german = { language: "de-DE" } as Navigator;
    expect(installPageLocale(german)).toBe("de-DE");
    expect(german.language).toBe("de-DE");
    installPageLocale({ language: "en-US" } as Navigator);
  });
});

describe("Single values", () => {
  it.each([
    // 25.246736 reads back as this float too; the nearer of the two eight-digit texts is shown.
    [Math.fround(25.246736), "25.246737"],
    [Math.fround(0.1), "0.1"],
    [Math.fround(-1.1), "-1.1"],
    [1, "1"],
    [100, "100"],
    [16777216, "16777216"],
    [16777217 + 1, "16777218"],
    [Math.fround(3.4028235e38), "3.4028235e+38"],
    [Math.fround(1.17549435e-38), "1.1754944e-38"],
    [Math.fround(1.4e-45), "1e-45"],
    [Math.fround(123456.789), "123456.79"],
    [-0, "0"],
    [Infinity, "Infinity"],
    // No float at all (a scaled value): its full text stays.
    [0.1, "0.1"],
    [25.246736526489, "25.246736526489"],
  ])("shows %s as %s", (x, want) => {
    expect(float32Text(x)).toBe(want);
  });

  it("gives the shortest text that reads back as the same float, for floats across the range", () => {
    const bits = new Uint32Array(1);
    const f = new Float32Array(bits.buffer);
    let seed = 12345;
    for (let i = 0; i < 5000; i++) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      bits[0] = seed;
      const x = f[0];
      if (!Number.isFinite(x)) continue;
      const t = float32Text(x);
      expect(Math.fround(Number(t))).toBe(x);
      const digits = t.replace(/^-/, "").replace(/e.*$/, "").replace(".", "").replace(/^0+|0+$/g, "").length;
      // One digit fewer never reads back.
      if (digits > 1) expect(Math.fround(Number(x.toPrecision(digits - 1)))).not.toBe(x);
    }
  });

  it.each([
    ["Single LittleEndian", true], ["Single BigEndian", true], ["float", true], ["Float", true], ["real", true],
    ["Double BigEndian", false], ["double", false], ["Int32 BigEndian", false], ["Half BigEndian", false], ["UTF-8", false],
  ])("takes %j as Single: %s", (typeName, want) => {
    expect(isSingleType(typeName)).toBe(want);
  });

  it("shows a Single variable's value short and a Double's in full", () => {
    const x = 25.246736526489258;
    expect(formatValue(x, "Single BigEndian")).toBe("25.246737");
    expect(formatValue(x, "Double BigEndian")).toBe("25.246736526489258");
    const live = new LiveValues((cb) => cb());
    live.reset([{ name: "T", typeName: "Single LittleEndian", write: true }]);
    live.push([{ name: "T", value: x, ok: true, error: "" }]);
    expect(live.rows.get("T")!.text).toBe("25.246737");
    expect(live.rows.get("T")!.value).toBe(x);
  });
});

describe("trend", () => {
  it.each([
    [-12345.5, "-12,345.5"],
    [-0.25, "-0.25"],
    [1500, "1,500"],
  ])("labels %s as %j", (v, want) => {
    expect(axisNumber(v)).toBe(want);
  });

  it("gives the value axis room for its widest label, sign included", () => {
    const measure = (t: string) => t.length * 7;
    const labels = ["-1,250,000", "-1,000,000", "", null, "0"];
    const width = axisWidth(labels, measure, 15);
    expect(width).toBeGreaterThanOrEqual(measure("-1,250,000") + 15);
    expect(axisWidth(["5"], measure, 15)).toBeLessThan(width);
  });

  it("filters the picker by name and keeps chosen variables in it", () => {
    const names = Array.from({ length: 60 }, (_, i) => `Tank${i}.Level`);
    expect(pickerMatches(names, ["Tank3.Level"], "tank5")).toEqual(["Tank3.Level", "Tank5.Level", ...names.slice(50, 60)]);
    expect(pickerMatches(names, [], "  ")).toEqual(names);
    expect(pickerMatches(names, [], "pump")).toEqual([]);
  });
});
