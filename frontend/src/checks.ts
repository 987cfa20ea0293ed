// Checks of what the user types, made where it is typed: each answers with the field's own
// message, or null when the input is good. Nothing a check refuses is ever saved or sent.

import type { FieldDescriptor, Json, VariableDef } from "./types";

/** A number typed into an input: its text, and whether the browser could read it as a number. */
export interface NumberInput {
  value: string;
  validity?: { badInput?: boolean };
}

/** A whole number in min..max from an input, or the message that says why not. */
export function wholeNumber(label: string, input: NumberInput, min: number, max: number): number | string {
  const t = input.value.trim();
  if (input.validity?.badInput) return `${label}: what was typed is not a number`;
  if (t === "") return `${label}: give a whole number from ${min} to ${max}`;
  const n = Number(t);
  if (!Number.isInteger(n)) return `${label}: ${t} is not a whole number`;
  if (n < min || n > max) return `${label}: ${n} is outside ${min}..${max}`;
  return n;
}

/** A name with its surrounding blanks taken off, or the message for a blank one. */
export function nameOf(label: string, text: string): { name: string } | { error: string } {
  const name = text.trim();
  return name ? { name } : { error: `${label}: a name cannot be blank` };
}

/**
 * The address fields without which a driver cannot reach a variable. Drivers that can address a
 * variable by its name alone (CLX tags, ADS symbols, OPC DA items) are not listed.
 */
const ADDRESS_NEEDS: Record<string, (p: Record<string, string>) => string[]> = {
  Modbus: () => ["ModbusArea", "ModbusAddress"],
  "Siemens S7": (p) => ["SiemensDataType", "SiemensAddress", ...(p.SiemensDataType === "DataBlock" ? ["SiemensDb"] : [])],
  ABx: () => ["AbxAddress"],
  "OPC UA": () => ["NodeId"],
};

/** An unsigned decimal as the drivers read address numbers: digits (an optional "+"), at most `max`. */
function unsignedDecimal(text: string, max: bigint): boolean {
  const t = text.startsWith("+") ? text.slice(1) : text;
  return /^\d+$/.test(t) && BigInt(t) <= max;
}

/**
 * Why an OPC UA node id cannot be read, in the words the driver refuses it with at connect
 * ("ns=2;s=Tank.Level", "i=2258", "g=…", "b=…"); null when it reads.
 */
export function opcuaNodeIdProblem(input: string): string | null {
  const trimmed = input.trim();
  if (!trimmed) return "empty NodeId";
  const fail = (detail: string) => `NodeId "${trimmed}": ${detail}`;
  let rest = trimmed;
  if (rest.startsWith("ns=")) {
    rest = rest.slice(3);
    const semi = rest.indexOf(";");
    if (semi < 0) return fail("ns= without ';'");
    const ns = rest.slice(0, semi);
    if (!unsignedDecimal(ns, 65535n)) return fail(`invalid namespace "${ns}"`);
    rest = rest.slice(semi + 1);
  }
  const eq = rest.indexOf("=");
  if (eq < 0) return fail("missing identifier (expected i=/s=/g=/b=)");
  const kind = rest.slice(0, eq);
  const value = rest.slice(eq + 1);
  if (kind === "i") return unsignedDecimal(value, 4294967295n) ? null : fail(`invalid numeric id "${value}"`);
  if (kind === "s") return null;
  if (kind === "g") return /^[0-9a-fA-F]{32}$/.test(value.replace(/-/g, "")) ? null : fail(`invalid GUID "${value}"`);
  if (kind === "b") return /^[A-Za-z0-9+/= \t\n\f\r]*$/.test(value) ? null : fail(`invalid base64 "${value}"`);
  return fail(`unknown id kind "${kind}="`);
}

/** Address fields a driver reads as more than a number or a name, each with its reader's refusal. */
const FIELD_READERS: Record<string, Record<string, (raw: string) => string | null>> = {
  "OPC UA": { NodeId: opcuaNodeIdProblem },
};

/** The most bytes one Modbus read request carries (125 registers). */
const MODBUS_MAX_READ_BYTES = 250;

/**
 * Why a variable of this type cannot have this size in bits, in the words a connect refuses it
 * with where the driver has them; null when it can. `width` is the type's size (0 or undefined
 * for a type of variable length). A fixed-size type is never given more bits than it holds.
 */
export function sizeProblem(ioName: string, typeName: string, width: number | undefined, size: number, params: Record<string, string> = {}): string | null {
  const label = "Size in bits";
  if (ioName === "Modbus") {
    if (size === 0) return `${label}: no size: the variable is 0 bits wide, so there is nothing to read; set its size`;
    // The bytes its reads span: from its first bit to its last, whole registers in a register area.
    const area = (params.ModbusArea ?? "").trim().toLowerCase();
    const bitArea = area === "coil" || area === "discreteinput";
    const address = Number((params.ModbusAddress ?? "0").trim()) || 0;
    const first = bitArea ? address % 8 : Number((params.ModbusBit ?? "0").trim()) || 0;
    let bytes = Math.ceil((first + size) / 8);
    if (!bitArea) bytes += bytes % 2;
    if (bytes > MODBUS_MAX_READ_BYTES) return `${label}: needs ${bytes} bytes, more than the ${MODBUS_MAX_READ_BYTES} bytes one request can carry`;
  }
  if (width && size > width) return `${label}: ${typeName} holds ${width} bit${width === 1 ? "" : "s"}, not ${size}; give 1 to ${width}`;
  return null;
}

/**
 * What is wrong with a variable's address for its driver: fields it needs but lacks, and values
 * the field cannot hold (a word in a number field, an option the driver does not offer, a node id
 * the driver cannot read).
 */
export function addressProblems(ioName: string, fields: FieldDescriptor[], v: Pick<VariableDef, "parameters">): string[] {
  const out: string[] = [];
  const label = (name: string) => fields.find((f) => f.name === name)?.label ?? name;
  for (const need of ADDRESS_NEEDS[ioName]?.(v.parameters) ?? []) {
    if (!(v.parameters[need] ?? "").trim()) out.push(`${label(need)} is missing`);
  }
  for (const f of fields) {
    const raw = v.parameters[f.name];
    if (raw === undefined || raw.trim() === "") continue;
    const read = FIELD_READERS[ioName]?.[f.name];
    const why = read?.(raw);
    if (why) out.push(why);
    const ft = f.fieldType;
    if (ft.kind === "integer") {
      // Decimal digits only: the drivers read their address numbers that way.
      const n = Number(raw.trim());
      if (!/^[+-]?\d+$/.test(raw.trim())) out.push(`${f.label}: ${raw} is not a whole number`);
      else if (n < ft.min || n > ft.max) out.push(`${f.label}: ${raw} is outside ${ft.min}..${ft.max}`);
    } else if (ft.kind === "dropdown" && !ft.options.some((o) => o.toLowerCase() === raw.trim().toLowerCase())) {
      out.push(`${f.label}: ${raw} is not one of ${ft.options.join(", ")}`);
    }
  }
  return out;
}

/** Whole-number types by their name's stem, with the range each holds. */
const INT_TYPES: Record<string, [bigint, bigint]> = (() => {
  const t: Record<string, [bigint, bigint]> = {};
  const signed = (bits: bigint): [bigint, bigint] => [-(1n << (bits - 1n)), (1n << (bits - 1n)) - 1n];
  const unsigned = (bits: bigint): [bigint, bigint] => [0n, (1n << bits) - 1n];
  for (const [n, b] of [["8", 8n], ["16", 16n], ["32", 32n], ["64", 64n], ["128", 128n]] as const) {
    t[`Int${n}`] = signed(b);
    t[`UInt${n}`] = unsigned(b);
  }
  for (const [n, r] of [["sbyte", signed(8n)], ["byte", unsigned(8n)], ["short", signed(16n)], ["ushort", unsigned(16n)], ["int", signed(32n)],
    ["uint", unsigned(32n)], ["long", signed(64n)], ["ulong", unsigned(64n)]] as const) t[n] = r;
  // BCD keeps two decimal digits per byte.
  for (const [n, digits] of [["8", 2], ["16", 4], ["32", 8], ["64", 16]] as const) t[`BCD ${n}`] = [0n, 10n ** BigInt(digits) - 1n];
  return t;
})();
/** Number types by their name's stem, with the largest magnitude each holds. */
const FLOAT_TYPES: Record<string, { lo: number; hi: number }> = (() => {
  const sym = (m: number) => ({ lo: -m, hi: m });
  const single = sym(3.4028234663852886e38);
  const double = sym(Number.MAX_VALUE);
  // Q15.16 counts 1/65536 in a signed 32-bit word.
  return { Half: sym(65504), Single: single, float: single, Double: double, double, "Q15.16": { lo: -32768, hi: 32767.9999847412109375 } };
})();

function stem(typeName: string): string {
  return typeName.replace(/ (Little|Big)Endian$/, "").trim();
}

/**
 * Why a value cannot be written to a variable of this type, saying what the type accepts; null
 * when the type holds it (or is one whose values the driver checks itself: texts, bytes).
 */
export function valueProblem(typeName: string, value: Json, typed: string = typeof value === "string" || typeof value === "bigint" ? String(value) : JSON.stringify(value)): string | null {
  const s = stem(typeName);
  if (s === "Bool" || s === "bool") {
    if (typeof value === "boolean" || value === 0 || value === 1) return null;
    return `${typeName} takes true or false (or 1 and 0), not ${typed}`;
  }
  const range = INT_TYPES[s];
  if (range) {
    const [lo, hi] = range;
    // Integers past 2^53 reach here as bigint (the page parses them without loss).
    const text = typeof value === "number" || typeof value === "bigint" ? String(value) : typeof value === "string" ? value.trim() : "";
    const ok = /^[+-]?\d+$/.test(text) && (typeof value !== "number" || Number.isInteger(value));
    if (ok) {
      const n = BigInt(text);
      if (n >= lo && n <= hi) return null;
    }
    return `${typeName} takes whole numbers from ${lo} to ${hi}, not ${typed}`;
  }
  const float = FLOAT_TYPES[s];
  if (float) {
    const x = typeof value === "number" ? value : typeof value === "bigint" ? Number(value)
      : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
    if (!Number.isFinite(x)) return `${typeName} takes a number such as 1.5, not ${typed}`;
    // A number past the type's largest would be stored as infinity (or cut off), not as typed.
    if (x < float.lo || x > float.hi) return `${typeName} takes numbers from ${float.lo} to ${float.hi}, not ${typed}`;
    return null;
  }
  return null;
}
