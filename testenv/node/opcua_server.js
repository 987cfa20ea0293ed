// A node-opcua server with variables to read, write and browse, for the OPC UA client tests.
//
//   node opcua_server.js <port> <policy> <mode> [limits] [sessions=<n>] [tokenPolicy=<policy>] [nodes=<n>]
//       <policy> None or a policy's short name, <mode> None, Sign or SignAndEncrypt. Anonymous
//       and user-name login ("user" / "secret"). Variables in namespace 1 named by their data
//       type ("ns=1;s=Int32", ... , "ns=1;s=DoubleArray"), all writable, under the folder
//       "ns=1;s=Plant" in Objects, and "ns=1;s=Uncertain", whose status is UncertainInitialValue.
//       With "limits": MaxNodesPerRead and MaxNodesPerWrite 100 and 1,000 more Int32 variables
//       "ns=1;s=V0" ... "ns=1;s=V999" holding their number. With "sessions=<n>" at most n
//       sessions at a time. With "tokenPolicy=<policy>" the server also knows that secured policy,
//       so its unsecured endpoint offers a user-name token encrypted under it (and no clear one).
//       With "nodes=<n>" n Int32 variables "ns=1;s=V0" ... holding their number, without limits.
//       With "policies=<p>,<p>,..." one endpoint per named secured policy (in that order) instead
//       of <policy>'s alone. With "folders=<n>,<n>,..." a folder "ns=1;s=Big<n>" in Objects per
//       count, holding n Int32 variables "ns=1;s=Big<n>.<i>". With "refsPerCall=<n>" a Browse
//       hands out at most n references per node and call (the rest by BrowseNext), and every
//       BrowseNext prints "browse next release <true|false>". With "tokenLifetime=<ms>" security
//       tokens live that long, and a channel whose token outlived it without a renewal is cut
//       ("token expired"); every renewal prints "token renewed". With "cert=<pem>" and
//       "key=<pem>" the server uses that certificate and key.
//       Prints "ready <url> <server certificate DER hex>", then "session closed <deleteSubscriptions>"
//       for every session a client closes, and runs until stdin closes.
//       Subscriptions: "publish acks <id>:<seq>,..." ("-" for none) for every Publish received,
//       "publish answer <id>:<seq> <notification kinds or keepalive>" for every answer,
//       "subscription expired" when one outlives its lifetime; the stdin line
//       "delete subscriptions" deletes every session's subscriptions and prints "subscriptions deleted".
"use strict";

const os = require("os");
const path = require("path");
const fs = require("fs");
const {
  OPCUAServer, MessageSecurityMode, SecurityPolicy, OPCUACertificateManager, DataType, Variant,
  VariantArrayType, StatusCodes,
} = require("node-opcua");

// Subscriptions, for the subscription tests: see the usage above. With "limits" the server also
// takes at most 100 monitored items per CreateMonitoredItems.
function watchSubscriptions(s) {
  if (process.argv.includes("limits")) s.engine.serverCapabilities.operationLimits.maxMonitoredItemsPerCall = 100;
  s.on("request", (request) => {
    if (request.schema.name !== "PublishRequest") return;
    const acks = (request.subscriptionAcknowledgements || []).map((a) => `${a.subscriptionId}:${a.sequenceNumber}`);
    process.stdout.write(`publish acks ${acks.join(",") || "-"}\n`);
  });
  s.on("response", (response) => {
    if (response.schema.name !== "PublishResponse") return;
    const m = response.notificationMessage;
    const kinds = (m.notificationData || []).map((d) => d.schema.name);
    process.stdout.write(`publish answer ${response.subscriptionId}:${m.sequenceNumber} ${kinds.join(",") || "keepalive"}\n`);
  });
  s.on("create_session", (session) => session.on("new_subscription", (subscription) =>
    subscription.on("expired", () => process.stdout.write("subscription expired\n"))));
  let pending = "";
  process.stdin.on("data", (chunk) => {
    pending += chunk.toString();
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, nl).trim();
      pending = pending.slice(nl + 1);
      if (line !== "delete subscriptions") continue;
      for (const session of Object.values(s.engine._sessions)) {
        for (const subscription of session.publishEngine ? session.publishEngine.subscriptions : []) {
          session.deleteSubscription(subscription.id);
        }
      }
      process.stdout.write("subscriptions deleted\n");
    }
  });
}

const SCALARS = [
  ["Boolean", DataType.Boolean, true],
  ["SByte", DataType.SByte, -5],
  ["Byte", DataType.Byte, 200],
  ["Int16", DataType.Int16, -300],
  ["UInt16", DataType.UInt16, 60000],
  ["Int32", DataType.Int32, -70000],
  ["UInt32", DataType.UInt32, 4000000000],
  ["Int64", DataType.Int64, [0xFFFFFFFF, 0xFFFFFFFE]],  // -2
  ["UInt64", DataType.UInt64, [1, 0]],                   // 4294967296
  ["Float", DataType.Float, 1.5],
  ["Double", DataType.Double, 2.25],
  ["String", DataType.String, "hello"],
  ["DateTime", DataType.DateTime, new Date(Date.UTC(2024, 0, 2, 3, 4, 5))],
  ["ByteString", DataType.ByteString, Buffer.from([1, 2, 3])],
];

async function main(port, policyName, modeName, options) {
  const limits = options.includes("limits");
  const option = (name) => options.find((o) => o.startsWith(`${name}=`))?.slice(name.length + 1);
  const serverCapabilities = {};
  if (limits) serverCapabilities.operationLimits = { maxNodesPerRead: 100, maxNodesPerWrite: 100 };
  if (option("sessions")) serverCapabilities.maxSessions = Number(option("sessions"));
  const securityPolicies = option("policies")
    ? option("policies").split(",").map((p) => SecurityPolicy[p])
    : [SecurityPolicy[policyName]];
  if (option("tokenPolicy")) securityPolicies.push(SecurityPolicy[option("tokenPolicy")]);
  const tokenLifetime = option("tokenLifetime") ? Number(option("tokenLifetime")) : undefined;
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "wb-opcua-srv-"));
  const serverCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(root, "pki"),
    automaticallyAcceptUnknownCertificate: true });
  await serverCertificateManager.initialize();
  const userCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(root, "user-pki"),
    automaticallyAcceptUnknownCertificate: true });
  const s = new OPCUAServer({
    port,
    hostname: "127.0.0.1",
    securityPolicies,
    securityModes: [MessageSecurityMode[modeName]],
    allowAnonymous: true,
    serverCertificateManager,
    userCertificateManager,
    certificateFile: option("cert") || path.join(root, "server_cert.pem"),
    privateKeyFile: option("key") || path.join(root, "pki", "own", "private", "private_key.pem"),
    defaultSecureTokenLifetime: tokenLifetime,
    serverCapabilities,
    userManager: { isValidUser: (user, password) => user === "user" && password === "secret" },
  });
  await s.initialize();
  const addressSpace = s.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const plant = ns.addFolder(addressSpace.rootFolder.objects, { nodeId: "s=Plant", browseName: "Plant" });
  const add = (name, dataType, value, arrayType = VariantArrayType.Scalar) => ns.addVariable({
    componentOf: plant, nodeId: `s=${name}`, browseName: name, dataType,
    accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite",
    value: new Variant({ dataType, arrayType, value }),
  });
  for (const [name, type, value] of SCALARS) add(name, type, value);
  add("Int32Array", DataType.Int32, new Int32Array([1, -2, 3]), VariantArrayType.Array);
  add("DoubleArray", DataType.Double, new Float64Array([0.5, 1.5]), VariantArrayType.Array);
  const count = limits ? 1000 : Number(option("nodes") || 0);
  for (let i = 0; i < count; ++i) add(`V${i}`, DataType.Int32, i);
  for (const n of (option("folders") || "").split(",").filter((x) => x).map(Number)) {
    const big = ns.addFolder(addressSpace.rootFolder.objects, { nodeId: `s=Big${n}`, browseName: `Big${n}` });
    for (let i = 0; i < n; ++i) {
      ns.addVariable({ componentOf: big, nodeId: `s=Big${n}.${i}`, browseName: `Big${n}.${i}`, dataType: DataType.Int32,
        value: new Variant({ dataType: DataType.Int32, value: i }) });
    }
  }
  const uncertain = add("Uncertain", DataType.Int32, 7);
  uncertain.setValueFromSource(new Variant({ dataType: DataType.Int32, value: 7 }), StatusCodes.UncertainInitialValue);
  // The tests wait for this line to see a client end its session in order.
  s.on("session_closed", (session, deleteSubscriptions) => process.stdout.write(`session closed ${deleteSubscriptions}\n`));
  watchSubscriptions(s);
  if (option("refsPerCall")) {
    const most = Number(option("refsPerCall"));
    s.on("request", (request) => {
      if (request.schema.name === "BrowseRequest") {
        const asked = request.requestedMaxReferencesPerNode;
        request.requestedMaxReferencesPerNode = asked && asked < most ? asked : most;
      } else if (request.schema.name === "BrowseNextRequest") {
        process.stdout.write(`browse next release ${!!request.releaseContinuationPoints}\n`);
      }
    });
  }
  if (tokenLifetime) {
    // The OPC UA services' rule, kept strictly: a token that was not renewed within its lifetime ends the channel.
    const watches = new Map();
    s.on("newChannel", (channel) => {
      let seen = channel.securityTokenCount;
      let since = Date.now();
      watches.set(channel, setInterval(() => {
        if (channel.securityTokenCount !== seen) {
          if (seen > 0) process.stdout.write("token renewed\n");
          seen = channel.securityTokenCount;
          since = Date.now();
        } else if (seen > 0 && Date.now() - since > tokenLifetime) {
          clearInterval(watches.get(channel));
          watches.delete(channel);
          process.stdout.write("token expired\n");
          channel.abruptlyInterrupt();
        }
      }, 50));
    });
    s.on("closeChannel", (channel) => {
      clearInterval(watches.get(channel));
      watches.delete(channel);
    });
  }
  await s.start();
  process.stdout.write(`ready ${s.getEndpointUrl()} ${Buffer.from(s.getCertificate()).toString("hex")}\n`);
  const stop = async () => {
    await s.shutdown(0);
    fs.rmSync(root, { recursive: true, force: true });
    process.exit(0);
  };
  process.stdin.on("end", stop);
  process.stdin.resume();
  process.on("SIGTERM", stop);
}

main(Number(process.argv[2]), process.argv[3] || "None", process.argv[4] || "None", process.argv.slice(5));
