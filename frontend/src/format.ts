// Numbers and dates as the page shows them: a locale every Intl formatter accepts, values with
// every digit they carry, and Single values as short as they read back.

import { stringifyJson } from "./transport";

const FALLBACK_LOCALE = "en-US";

/**
 * A locale tag that Intl accepts, made from what the browser reports. WebKit reports the POSIX
 * locale's name, "C", under LANG=C.UTF-8, and `new Intl.NumberFormat("C")` throws; a name in
 * POSIX form ("de_DE.UTF-8", "sr_RS@latin") is read as the tag it stands for.
 */
export function validLocale(tag: unknown, fallback = FALLBACK_LOCALE): string {
  if (typeof tag !== "string") return fallback;
  const t = tag.trim().replace(/[.@].*$/, "").replace(/_/g, "-");
  if (t === "" || /^(c|posix)$/i.test(t)) return fallback;
  try {
    const [canonical] = Intl.getCanonicalLocales(t);
    if (!canonical) return fallback;
    // A well-formed tag can still be one this engine's formatters refuse.
    new Intl.NumberFormat(canonical);
    new Intl.DateTimeFormat(canonical);
    return canonical;
  } catch {
    return fallback;
  }
}

let cachedLocale: string | null = null;

/** The locale the page formats numbers and dates with. */
export function pageLocale(): string {
  if (cachedLocale === null) cachedLocale = validLocale(typeof navigator === "undefined" ? undefined : navigator.language);
  return cachedLocale;
}

/**
 * Makes navigator.language a valid tag when the browser's is not. The chart library builds its
 * number formatter from navigator.language while its module loads; with "C" that throws and the
 * whole page stays blank. Returns the tag now in force.
 */
export function installPageLocale(nav: Navigator | undefined = typeof navigator === "undefined" ? undefined : navigator): string {
  const tag = validLocale(nav?.language);
  cachedLocale = tag;
  if (nav && nav.language !== tag) {
    try {
      Object.defineProperty(nav, "language", { value: tag, configurable: true });
    } catch {
      /* a frozen navigator keeps its own; our formatters use pageLocale() anyway */
    }
  }
  return tag;
}

// Before any module that reads navigator.language while it loads (import this module first).
installPageLocale();

/** Whether values of a variable type are 32-bit floats. */
export function isSingleType(typeName: string): boolean {
  return /^(single\b|float$|real$|f32$)/i.test(typeName.trim());
}

/**
 * The shortest decimal text that reads back as the same 32-bit float: 25.246736 rather than the
 * double's 25.246736526489258. A number that is no float (a scaled value) keeps its full text.
 */
export function float32Text(x: number): string {
  if (!Number.isFinite(x) || Math.fround(x) !== x) return String(x);
  for (let digits = 1; digits <= 9; digits++) {
    const t = x.toPrecision(digits);
    // Number() then String() gives the plain form ("100" for "1.0e+2") of the same digits.
    if (Math.fround(Number(t)) === x) return String(Number(t));
  }
  return String(x);
}

/** A value as the tables show it; `typeName` picks the Single form. */
export function formatValue(v: unknown, typeName = ""): string {
  // A value not read yet (or read as nothing) shows as an empty cell, never as the word "null".
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v;
  if (typeof v === "number") return isSingleType(typeName) ? float32Text(v) : String(v);
  if (typeof v === "bigint" || typeof v === "boolean") return String(v);
  return stringifyJson(v);
}

/** An axis label: grouped digits in the page's locale, the minus sign always an ASCII hyphen. */
export function axisNumber(v: number): string {
  return axisFormat().format(v).replace(/\u2212/g, "-");
}

let cachedAxisFormat: Intl.NumberFormat | null = null;
function axisFormat(): Intl.NumberFormat {
  if (!cachedAxisFormat) cachedAxisFormat = new Intl.NumberFormat(pageLocale(), { maximumFractionDigits: 6 });
  return cachedAxisFormat;
}

/**
 * The width in CSS pixels a value axis needs for its labels: the widest label plus the ticks and
 * the gap. The chart's fixed default cuts long labels at the canvas edge, and the minus sign of a
 * negative value is the first thing lost.
 */
export function axisWidth(labels: readonly (string | null | undefined)[], measure: (text: string) => number, ticksAndGap: number): number {
  let widest = 0;
  for (const l of labels) if (l) widest = Math.max(widest, measure(l));
  return Math.ceil(widest + ticksAndGap + 2);
}
