// node-opcua's client polling a server's Int32 variables "ns=1;s=V0" ..., for the OPC UA
// benchmark to set beside ours.
//
//   node opcua_bench_client.js <endpoint url> <policy> <mode> <seconds> <nodes>...
//       <policy> None or a policy's short name, <mode> None, Sign or SignAndEncrypt. Prints one
//       JSON line {"connect_ms": median of 5 connects and session creations, after a warm-up},
//       then per node count {"nodes", "per_second", "p99_ms"} of back-to-back Reads of the
//       Value of V0 ... V<nodes - 1> for <seconds> each.
"use strict";

const os = require("os");
const path = require("path");
const fs = require("fs");
const { performance } = require("perf_hooks");
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, OPCUACertificateManager, AttributeIds,
} = require("node-opcua");

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
}

async function main(url, policyName, modeName, seconds, sizes) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "wb-opcua-cli-"));
  const clientCertificateManager = new OPCUACertificateManager({ rootFolder: path.join(root, "pki"),
    automaticallyAcceptUnknownCertificate: true });
  await clientCertificateManager.initialize();
  const client = OPCUAClient.create({
    securityPolicy: SecurityPolicy[policyName],
    securityMode: MessageSecurityMode[modeName],
    endpointMustExist: false,
    clientCertificateManager,
    certificateFile: path.join(root, "client_cert.pem"),
    privateKeyFile: path.join(root, "pki", "own", "private", "private_key.pem"),
    connectionStrategy: { maxRetry: 0 },
    keepSessionAlive: false,
  });
  const connect = async () => {
    await client.connect(url);
    return client.createSession();
  };
  const disconnect = async (session) => {
    await session.close();
    await client.disconnect();
  };
  await disconnect(await connect());  // warm-up: the client certificate is made here
  const connects = [];
  for (let i = 0; i < 5; ++i) {
    const start = performance.now();
    const session = await connect();
    connects.push(performance.now() - start);
    await disconnect(session);
  }
  connects.sort((a, b) => a - b);
  process.stdout.write(`${JSON.stringify({ connect_ms: connects[2] })}\n`);

  const session = await connect();
  for (const n of sizes) {
    const nodesToRead = [];
    for (let i = 0; i < n; ++i) nodesToRead.push({ nodeId: `ns=1;s=V${i}`, attributeId: AttributeIds.Value });
    const first = await session.read(nodesToRead);
    if (first.length !== n || !first[n - 1].statusCode.isGood()) throw new Error(`read of ${n} nodes failed`);
    const latencies = [];
    const start = performance.now();
    while (performance.now() - start < seconds * 1000) {
      const t = performance.now();
      await session.read(nodesToRead);
      latencies.push(performance.now() - t);
    }
    const elapsed = (performance.now() - start) / 1000;
    latencies.sort((a, b) => a - b);
    process.stdout.write(`${JSON.stringify({ nodes: n, per_second: latencies.length / elapsed,
      p99_ms: percentile(latencies, 0.99) })}\n`);
  }
  await disconnect(session);
  fs.rmSync(root, { recursive: true, force: true });
}

const [url, policy, mode, seconds, ...sizes] = process.argv.slice(2);
main(url, policy, mode, Number(seconds), sizes.map(Number)).then(() => process.exit(0), (e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
