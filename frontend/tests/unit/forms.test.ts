import { describe, expect, it } from "vitest";
import { descriptorForm, isSecretKey, transportFields } from "../../src/forms";
import type { FieldDescriptor } from "../../src/types";

const fields: FieldDescriptor[] = [
  { name: "optimizeGaps", label: "Optimize gaps", fieldType: { kind: "bool" } },
  { name: "concurrentRequests", label: "Concurrent requests", fieldType: { kind: "integer", min: 1, max: 256 } },
  { name: "format", label: "Format", fieldType: { kind: "dropdown", options: ["RawText", "Csv"] } },
  { name: "password", label: "Password", fieldType: { kind: "string" } },
];

describe("descriptor forms", () => {
  it("draws one labelled input per descriptor, secrets as password fields", () => {
    const f = descriptorForm(fields, { optimizeGaps: true, concurrentRequests: 8, format: "Csv", password: "s3cret" });
    const inputs = f.el.querySelectorAll("input, select");
    expect(inputs).toHaveLength(4);
    for (const i of inputs) expect(f.el.querySelector(`label[for="${i.id}"]`)).not.toBeNull();
    expect((f.el.querySelector('input[name="password"]') as HTMLInputElement).type).toBe("password");
    expect((f.el.querySelector('select[name="format"]') as HTMLSelectElement).value).toBe("Csv");
  });

  it("reads typed values back, keeps keys it has no field for, and drops emptied ones", () => {
    const f = descriptorForm(fields, { optimizeGaps: true, concurrentRequests: 8, commType: "TcpClient" });
    (f.el.querySelector('input[name="optimizeGaps"]') as HTMLInputElement).checked = false;
    (f.el.querySelector('input[name="concurrentRequests"]') as HTMLInputElement).value = "";
    (f.el.querySelector('select[name="format"]') as HTMLSelectElement).value = "RawText";
    const r = f.read();
    expect(r.errors).toEqual([]);
    expect(r.value).toEqual({ optimizeGaps: false, commType: "TcpClient", format: "RawText", password: "" });
  });

  it.each([["0", "outside 1..256"], ["300", "outside 1..256"], ["2.5", "not a whole number"]])("refuses %s for an integer field", (v, why) => {
    const f = descriptorForm(fields, {});
    (f.el.querySelector('input[name="concurrentRequests"]') as HTMLInputElement).value = v;
    expect(f.read().errors[0]).toContain(why);
  });

  it("knows the secret keys of transports and the share", () => {
    expect(["password", "private_key", "key", "pin", "token"].every(isSecretKey)).toBe(true);
    expect(["hostname", "port", "keepAlive", "keyMapping"].some(isSecretKey)).toBe(false);
  });

  it("draws a serial port as text and shows keys of a transport it does not know", () => {
    const f = transportFields("Serial", { port: "/dev/ttyUSB0", baudRate: 9600, custom: true });
    expect(f.find((x) => x.name === "port")!.fieldType.kind).toBe("string");
    expect(f.find((x) => x.name === "custom")!.fieldType.kind).toBe("bool");
    expect(transportFields("TcpClient", {}).find((x) => x.name === "port")!.fieldType.kind).toBe("integer");
  });
});
