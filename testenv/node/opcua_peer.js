// The npm node-opcua side of the OPC UA tests and benchmark.
//
//   node opcua_peer.js cases            JSON array of encoded values with what they must decode to
//   node opcua_peer.js decode <file>    per line "<kind> <hex>" of the file: what node-opcua decodes
//   node opcua_peer.js status           JSON array of [code, name] of node-opcua's status codes
//   node opcua_peer.js server <port> <chunk>
//                                       a server with one None endpoint whose chunks to us are at
//                                       most <chunk> bytes; prints "ready" and runs until stdin closes
//   node opcua_peer.js secure-server <port> <policy> <mode> [cert.pem key.pem | -] [trusted.der]
//                                       a server with one secured endpoint (<policy> by its short
//                                       name, <mode> Sign or SignAndEncrypt), with the given
//                                       certificate and key or one of its own; with trusted.der it
//                                       refuses every client certificate but that one; prints
//                                       "ready <url> <server certificate DER hex>"
//   node opcua_peer.js derive <client nonce hex> <server nonce hex> <encryption key length>
//                                       node-opcua-crypto's derived keys of both sides as JSON
//   node opcua_peer.js read-response <count> <file>
//                                       writes the body of a Read response with <count> mixed
//                                       DataValues (type NodeId first) and prints how fast
//                                       node-opcua decodes it: "<values per second>"
//
// Values are described in the JSON form the client shows them in: 64-bit integers exact, a GUID
// as upper-case text, a NodeId as its text form, a DateTime as nanoseconds since 1970.
"use strict";

const { BinaryStream } = require("node-opcua-binary-stream");
const { Variant, DataType, VariantArrayType, decodeVariant } = require("node-opcua-variant");
const { DataValue, decodeDataValue } = require("node-opcua-data-value");
const { encodeNodeId, decodeNodeId, encodeExpandedNodeId } = require("node-opcua-basic-types");
const { NodeId, NodeIdType, makeNodeId, ExpandedNodeId } = require("node-opcua-nodeid");
const { StatusCodes, StatusCode } = require("node-opcua-status-code");
const { DiagnosticInfo, encodeDiagnosticInfo, LocalizedText, QualifiedName } = require("node-opcua-data-model");
const { encodeExtensionObject } = require("node-opcua-extension-object");

const EPOCH_TICKS = 116444736000000000n;

function hex(buf) {
  return Buffer.from(buf).toString("hex");
}

function encodeWith(fn, value) {
  const size = 1 << 20;
  const stream = new BinaryStream(Buffer.alloc(size));
  fn(value, stream);
  return stream.buffer.subarray(0, stream.length);
}

function guidText(g) {
  return g.toUpperCase();
}

function nodeIdText(n) {
  const ns = n.namespace ? `ns=${n.namespace};` : "";
  switch (n.identifierType) {
    case NodeIdType.NUMERIC: return `${ns}i=${n.value}`;
    case NodeIdType.STRING: return `${ns}s=${n.value}`;
    case NodeIdType.GUID: return `${ns}g=${guidText(n.value)}`;
    default: return `${ns}b=${Buffer.from(n.value).toString("base64")}`;
  }
}

// JSON text with exact big integers: values are prepared as {big: "123"} markers.
function toJsonText(v) {
  return JSON.stringify(v, (k, x) => (typeof x === "bigint" ? `@@${x.toString()}@@` : x)).replace(/"@@(-?\d+)@@"/g, "$1");
}

function int64Of(x) {
  // node-opcua keeps 64-bit integers as [high, low] words
  if (Array.isArray(x)) return (BigInt(x[0]) << 32n) + BigInt(x[1] >>> 0);
  return BigInt(x);
}

function dateNs(d) {
  if (!d || d.getTime() === 0) return null;
  return BigInt(d.getTime()) * 1000000n;
}

function scalarJson(dataType, x) {
  switch (dataType) {
    case DataType.Null: return null;
    case DataType.Boolean: return !!x;
    case DataType.Int64: {
      const v = int64Of(x);
      return BigInt.asIntN(64, v);
    }
    case DataType.UInt64: return BigInt.asUintN(64, int64Of(x));
    case DataType.Float: return Number.isFinite(x) ? Math.fround(x) : null;
    case DataType.Double: return Number.isFinite(x) ? x : null;
    case DataType.String: return x === null || x === undefined ? null : x;
    case DataType.DateTime: return dateNs(x);
    case DataType.Guid: return guidText(x);
    case DataType.ByteString: return x === null || x === undefined ? null : [...x];
    case DataType.NodeId: return nodeIdText(x);
    case DataType.StatusCode: return x.value >>> 0;
    case DataType.QualifiedName: return x.name || "";
    case DataType.LocalizedText: return x.text || "";
    case DataType.XmlElement:
    case DataType.ExpandedNodeId:
    case DataType.ExtensionObject:
    case DataType.DataValue:
    case DataType.DiagnosticInfo: return null;
    default: return x;
  }
}

// {type, array, value}: the built-in type id, whether it is an array and the shown value.
function describeVariant(v) {
  if (v.dataType === DataType.Null) return { type: 0, array: false, value: null };
  if (v.arrayType === VariantArrayType.Scalar) {
    if (v.dataType === DataType.Variant) return describeVariant(v.value);
    return { type: v.dataType, array: false, value: scalarJson(v.dataType, v.value) };
  }
  const items = [...v.value].map((x) =>
    v.dataType === DataType.Variant ? describeVariant(x).value : scalarJson(v.dataType, x));
  return { type: v.dataType, array: true, value: items };
}

function ticksOf(d) {
  return d ? BigInt(d.getTime()) * 10000n + EPOCH_TICKS : 0n;
}

function describeDataValue(dv) {
  return {
    value: describeVariant(dv.value),
    status: dv.statusCode.value >>> 0,
    source: ticksOf(dv.sourceTimestamp),
    server: ticksOf(dv.serverTimestamp),
  };
}

const guid = "72962b91-fa75-4ae6-8d28-b404dc7daf63";
const when = new Date(Date.UTC(2024, 4, 17, 8, 30, 15, 250));

function sampleVariants() {
  const V = (o) => new Variant(o);
  return [
    V({ dataType: DataType.Null }),
    V({ dataType: DataType.Boolean, value: true }),
    V({ dataType: DataType.SByte, value: -128 }),
    V({ dataType: DataType.Byte, value: 255 }),
    V({ dataType: DataType.Int16, value: -32768 }),
    V({ dataType: DataType.UInt16, value: 65535 }),
    V({ dataType: DataType.Int32, value: -2147483648 }),
    V({ dataType: DataType.UInt32, value: 4294967295 }),
    V({ dataType: DataType.Int64, arrayType: VariantArrayType.Scalar, value: [0x80000000, 0] }),
    V({ dataType: DataType.UInt64, arrayType: VariantArrayType.Scalar, value: [0xffffffff, 0xffffffff] }),
    V({ dataType: DataType.Float, value: 0.1 }),
    V({ dataType: DataType.Double, value: -1234.5678e100 }),
    V({ dataType: DataType.String, value: "grüße" }),
    V({ dataType: DataType.String, value: null }),
    V({ dataType: DataType.DateTime, value: when }),
    V({ dataType: DataType.Guid, value: guid }),
    V({ dataType: DataType.ByteString, value: Buffer.from([0, 1, 254, 255]) }),
    V({ dataType: DataType.ByteString, value: null }),
    V({ dataType: DataType.XmlElement, value: "<a/>" }),
    V({ dataType: DataType.NodeId, value: makeNodeId(85) }),
    V({ dataType: DataType.NodeId, value: makeNodeId(70000, 1) }),
    V({ dataType: DataType.NodeId, value: makeNodeId("Line1.Speed", 2) }),
    V({ dataType: DataType.NodeId, value: new NodeId(NodeIdType.GUID, guid, 3) }),
    V({ dataType: DataType.NodeId, value: new NodeId(NodeIdType.BYTESTRING, Buffer.from([1, 2, 3]), 4) }),
    V({ dataType: DataType.ExpandedNodeId, value: new ExpandedNodeId(NodeIdType.NUMERIC, 42, 0, "urn:x", 5) }),
    V({ dataType: DataType.StatusCode, value: StatusCodes.BadNodeIdUnknown }),
    V({ dataType: DataType.QualifiedName, value: new QualifiedName({ namespaceIndex: 2, name: "Speed" }) }),
    V({ dataType: DataType.LocalizedText, value: new LocalizedText({ locale: "en-US", text: "Hello" }) }),
    V({ dataType: DataType.LocalizedText, value: new LocalizedText({ text: "only text" }) }),
    V({
      dataType: DataType.ExtensionObject,
      value: new (require("node-opcua-types").ReadValueId)({ nodeId: makeNodeId(2258), attributeId: 13 }),
    }),
    V({
      dataType: DataType.DataValue,
      value: new DataValue({ value: { dataType: DataType.Int32, value: 7 }, statusCode: StatusCodes.Good }),
    }),
    V({
      dataType: DataType.DiagnosticInfo,
      value: new DiagnosticInfo({ symbolicId: 1, additionalInfo: "why", innerStatusCode: StatusCodes.BadNodeIdUnknown,
        innerDiagnosticInfo: new DiagnosticInfo({ localizedText: 3 }) }),
    }),
    V({ dataType: DataType.Int32, arrayType: VariantArrayType.Array, value: new Int32Array([1, -2, 3]) }),
    V({ dataType: DataType.Double, arrayType: VariantArrayType.Array, value: new Float64Array([]) }),
    V({ dataType: DataType.String, arrayType: VariantArrayType.Array, value: ["a", null, "c"] }),
    V({
      dataType: DataType.UInt16, arrayType: VariantArrayType.Matrix, dimensions: [2, 3],
      value: new Uint16Array([1, 2, 3, 4, 5, 6]),
    }),
    V({
      dataType: DataType.Variant, arrayType: VariantArrayType.Array,
      value: [V({ dataType: DataType.Boolean, value: false }), V({ dataType: DataType.String, value: "x" })],
    }),
    V({ dataType: DataType.Byte, arrayType: VariantArrayType.Array, value: new Uint8Array([9, 8]) }),
  ];
}

function sampleDataValues() {
  return [
    new DataValue({}),
    new DataValue({ value: { dataType: DataType.Double, value: 3.25 }, statusCode: StatusCodes.Good, sourceTimestamp: when }),
    new DataValue({
      value: { dataType: DataType.Int16, value: -5 }, statusCode: StatusCodes.UncertainLastUsableValue,
      sourceTimestamp: when, sourcePicoseconds: 300, serverTimestamp: new Date(when.getTime() + 5), serverPicoseconds: 700,
    }),
    new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown }),
    new DataValue({ value: { dataType: DataType.String, arrayType: VariantArrayType.Array, value: ["p", "q"] },
      serverTimestamp: when }),
  ];
}

function cases() {
  const out = [];
  for (const v of sampleVariants()) {
    out.push({ kind: "variant", name: `${DataType[v.dataType]} ${VariantArrayType[v.arrayType]}`,
      hex: hex(encodeWith((x, s) => x.encode(s), v)), expect: describeVariant(v) });
  }
  for (const dv of sampleDataValues()) {
    out.push({ kind: "datavalue", name: "DataValue", hex: hex(encodeWith((x, s) => x.encode(s), dv)),
      expect: describeDataValue(dv) });
  }
  const ids = [
    makeNodeId(0), makeNodeId(255), makeNodeId(256), makeNodeId(65535, 255), makeNodeId(65536, 1), makeNodeId(1, 256),
    makeNodeId("", 0), makeNodeId("a=b;c", 7), new NodeId(NodeIdType.GUID, guid, 0),
    new NodeId(NodeIdType.BYTESTRING, Buffer.from([0xfb, 0xff]), 65535),
  ];
  for (const id of ids) {
    out.push({ kind: "nodeid", name: id.toString(), hex: hex(encodeWith(encodeNodeId, id)), expect: nodeIdText(id) });
  }
  const expanded = new ExpandedNodeId(NodeIdType.STRING, "s", 2, "urn:ns", 3);
  out.push({ kind: "expanded", name: "ExpandedNodeId", hex: hex(encodeWith(encodeExpandedNodeId, expanded)),
    expect: "ns=2;s=s" });
  const { ReadValueId } = require("node-opcua-types");
  const obj = new ReadValueId({ nodeId: makeNodeId("x", 1), attributeId: 13 });
  const body = encodeWith((x, s) => x.encode(s), obj);
  out.push({ kind: "extension", name: "ExtensionObject", hex: hex(encodeWith(encodeExtensionObject, obj)),
    expect: { type: nodeIdText(obj.schema.encodingDefaultBinary), body: hex(body) } });
  out.push({ kind: "extension", name: "null ExtensionObject", hex: hex(encodeWith(encodeExtensionObject, null)),
    expect: { type: "i=0", body: null } });
  const diag = new DiagnosticInfo({
    namespaceURI: 1, symbolicId: 2, locale: 3, localizedText: 4, additionalInfo: "info",
    innerStatusCode: StatusCodes.BadTimeout,
    innerDiagnosticInfo: new DiagnosticInfo({ additionalInfo: "inner", innerDiagnosticInfo: new DiagnosticInfo({ symbolicId: 9 }) }),
  });
  out.push({ kind: "diagnostic", name: "DiagnosticInfo", hex: hex(encodeWith(encodeDiagnosticInfo, diag)), expect: null });
  process.stdout.write(toJsonText(out) + "\n");
}

function decodeLine(kind, bytes) {
  const stream = new BinaryStream(bytes);
  let described;
  if (kind === "variant") described = describeVariant(decodeVariant(stream));
  else if (kind === "datavalue") described = describeDataValue(decodeDataValue(stream));
  else if (kind === "nodeid") described = nodeIdText(decodeNodeId(stream));
  else throw new Error(`unknown kind ${kind}`);
  return { described, consumed: stream.length };
}

function decode(file) {
  const lines = require("fs").readFileSync(file, "utf8").split("\n").filter((l) => l.trim());
  const out = [];
  for (const line of lines) {
    const [kind, h] = line.trim().split(/\s+/);
    try {
      out.push(decodeLine(kind, Buffer.from(h || "", "hex")));
    } catch (e) {
      out.push({ error: String(e && e.message) });
    }
  }
  process.stdout.write(toJsonText(out) + "\n");
}

function status() {
  const rows = [];
  for (const [name, sc] of Object.entries(StatusCodes)) {
    if (sc && typeof sc.value === "number") rows.push([sc.value >>> 0, name]);
  }
  process.stdout.write(JSON.stringify(rows) + "\n");
}

async function server(port, chunk) {
  const { OPCUAServer, MessageSecurityMode, SecurityPolicy } = require("node-opcua");
  const os = require("os");
  const path = require("path");
  const fs = require("fs");
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "wb-opcua-"));
  const { OPCUACertificateManager } = require("node-opcua");
  const serverCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(root, "pki"),
    automaticallyAcceptUnknownCertificate: true });
  const userCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(root, "user-pki"),
    automaticallyAcceptUnknownCertificate: true });
  const s = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    securityPolicies: [SecurityPolicy.None],
    securityModes: [MessageSecurityMode.None],
    serverCertificateManager,
    userCertificateManager,
    certificateFile: path.join(root, "server_cert.pem"),
    privateKeyFile: path.join(root, "pki", "own", "private", "private_key.pem"),
    transportSettings: {
      // node-opcua takes any endpoint URL in HEL; this server refuses one with a path, which
      // node-opcua answers with ERR BadConnectionRejected.
      adjustTransportLimits: (hello) => {
        if (/^opc\.tcp:\/\/[^/]+\/./.test(hello.endpointUrl || "")) {
          throw new Error(`endpoint ${hello.endpointUrl} is not served here`);
        }
        return {
          ...hello,
          receiveBufferSize: 8192,
          sendBufferSize: chunk,
          maxMessageSize: 16 * 1024 * 1024,
          maxChunkCount: 5000,
        };
      },
    },
  });
  await s.start();
  process.stdout.write(`ready ${s.getEndpointUrl()}\n`);
  const stop = async () => {
    await s.shutdown(0);
    fs.rmSync(root, { recursive: true, force: true });
    process.exit(0);
  };
  process.stdin.on("end", stop);
  process.stdin.resume();
  process.on("SIGTERM", stop);
}

async function secureServer(port, policyName, modeName, certFile, keyFile, trustedDer) {
  const { OPCUAServer, MessageSecurityMode, SecurityPolicy, OPCUACertificateManager } = require("node-opcua");
  const os = require("os");
  const path = require("path");
  const fs = require("fs");
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "wb-opcua-sec-"));
  const serverCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(root, "pki"),
    automaticallyAcceptUnknownCertificate: !trustedDer });
  await serverCertificateManager.initialize();
  if (trustedDer) {
    fs.copyFileSync(trustedDer, path.join(root, "pki", "trusted", "certs", "client.der"));
  }
  const userCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(root, "user-pki"),
    automaticallyAcceptUnknownCertificate: true });
  const own = certFile && certFile !== "-";
  const s = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    securityPolicies: [SecurityPolicy[policyName]],
    securityModes: [MessageSecurityMode[modeName]],
    serverCertificateManager,
    userCertificateManager,
    certificateFile: own ? certFile : path.join(root, "server_cert.pem"),
    privateKeyFile: own ? keyFile : path.join(root, "pki", "own", "private", "private_key.pem"),
  });
  await s.start();
  process.stdout.write(`ready ${s.getEndpointUrl()} ${hex(s.getCertificate())}\n`);
  const stop = async () => {
    await s.shutdown(0);
    fs.rmSync(root, { recursive: true, force: true });
    process.exit(0);
  };
  process.stdin.on("end", stop);
  process.stdin.resume();
  process.on("SIGTERM", stop);
}

function derive(clientNonceHex, serverNonceHex, encryptionKeyLength) {
  const { computeDerivedKeys } = require("node-opcua-crypto");
  const clientNonce = Buffer.from(clientNonceHex, "hex");
  const serverNonce = Buffer.from(serverNonceHex, "hex");
  const options = { signatureLength: 32, signingKeyLength: 32, encryptingKeyLength: Number(encryptionKeyLength),
    encryptingBlockSize: 16, algorithm: "aes-256-cbc", sha1or256: "SHA256" };
  const side = (k) => ({ sign: hex(k.signingKey), enc: hex(k.encryptingKey), iv: hex(k.initializationVector) });
  // The client's keys come from the server nonce as secret, the server's from the client nonce.
  process.stdout.write(JSON.stringify({ client: side(computeDerivedKeys(serverNonce, clientNonce, options)),
    server: side(computeDerivedKeys(clientNonce, serverNonce, options)) }) + "\n");
}

function readResponse(count, file) {
  const { ReadResponse } = require("node-opcua-types");
  const results = [];
  for (let i = 0; i < count; i++) {
    let value;
    switch (i % 5) {
      case 0: value = { dataType: DataType.Double, value: i * 0.5 }; break;
      case 1: value = { dataType: DataType.Int32, value: i }; break;
      case 2: value = { dataType: DataType.Boolean, value: i % 2 === 0 }; break;
      case 3: value = { dataType: DataType.String, value: `value ${i}` }; break;
      default: value = { dataType: DataType.Float, arrayType: VariantArrayType.Array, value: new Float32Array([i, 1, 2]) };
    }
    results.push(new DataValue({ value, statusCode: StatusCodes.Good, sourceTimestamp: when, serverTimestamp: when }));
  }
  const response = new ReadResponse({ results });
  const stream = new BinaryStream(Buffer.alloc(response.binaryStoreSize() + 16));
  encodeNodeId(response.schema.encodingDefaultBinary, stream);
  response.encode(stream);
  const bytes = stream.buffer.subarray(0, stream.length);
  require("fs").writeFileSync(file, bytes);

  // node-opcua's own decoder on the same bytes (the type NodeId first, as the client reads it).
  const decodeOnce = () => {
    const s = new BinaryStream(bytes);
    decodeNodeId(s);
    const r = new ReadResponse();
    r.decode(s);
    return r.results.length;
  };
  for (let i = 0; i < 3; i++) decodeOnce();
  const rounds = 20;
  const start = process.hrtime.bigint();
  let total = 0;
  for (let i = 0; i < rounds; i++) total += decodeOnce();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(`${Math.round(total / seconds)}\n`);
}

const [cmd, ...args] = process.argv.slice(2);
if (cmd === "cases") cases();
else if (cmd === "decode") decode(args[0]);
else if (cmd === "status") status();
else if (cmd === "server") server(Number(args[0]), Number(args[1] || 8192));
else if (cmd === "secure-server") secureServer(Number(args[0]), args[1], args[2], args[3], args[4], args[5]);
else if (cmd === "derive") derive(args[0], args[1], args[2]);
else if (cmd === "read-response") readResponse(Number(args[0]), args[1]);
else {
  process.stderr.write("usage: opcua_peer.js cases|decode <file>|status|server <port> <chunk>|secure-server <port> <policy> <mode> [cert key] [trusted]|derive <nc> <ns> <len>|read-response <count> <file>\n");
  process.exit(2);
}
