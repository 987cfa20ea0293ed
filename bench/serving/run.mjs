// What the running program keeps under a crowd of clients, measured through the program itself:
// the program is started with --browser on a data folder of its own, and its simulators and
// servers are started through the page's own command channel (the WebSocket the page talks to).
//
//   node bench/serving/run.mjs [--program PATH] [--sections mqtt,gets,modbus,crowd]
//                              [--mqtt 200] [--gets 10000] [--modbus 200x100]
//                              [--quiet-seconds 310] [--rtt-runs 1]
//                              [--flood 3000] [--big-flood 10000] [--slowloris 500] [--limit 60]
//
// mqtt:
// 1. MQTT broker simulator: --mqtt clients connect at once (keep-alive 60 s, one id each); how
//    many get a CONNACK that accepts them. Beside it, mosquitto on loopback with the same crowd.
// 1b. The QoS 1 round trip through that broker simulator, by a client with Nagle off and by an
//    unmodified one, 2,000 each, beside mosquitto in the same run (wb_bench_mqtt_broker of the
//    program's build, pointed at the running program; --rtt-runs runs of it).
// 2. A keep-alive-0 subscriber that stays quiet for --quiet-seconds (default: past the five
//    minutes a simulator's client used to be given) and then must still receive a publication.
//    It runs beside the other measurements.
// gets:
// 3. --gets parallel page GETs carrying the token, each on a connection of its own, all started
//    at once; how many are answered 200.
// modbus:
// 4. Modbus simulator: --modbus clients x requests (read holding register 0), all clients
//    connected at once and each asking in turn; how many clients got every answer.
// crowd (crowd.mjs), each time from a real client's connect to its whole answer, at most
// --limit seconds:
// 5. beside --flood connections that never send a byte: a page GET with the token, an MCP
//    initialize on loopback, a LAN-share peer's welcome, a Modbus simulator's read; a page GET
//    beside --big-flood such connections held open; --gets page GETs behind --flood of them;
// 6. the grace and idle times as a newcomer meets them: the page's places just taken by silent
//    connections, then by answered keep-alive clients (the page and MCP);
// 7. slowloris: --slowloris connections sending a byte a second to the page: when each is cut,
//    and how soon ordinary page GETs are answered meanwhile.
// PATH defaults to build-release/hosts/desktop/wirebench, else build/hosts/desktop/wirebench.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { measureCrowds } from "./crowd.mjs";
import { freePort, pageChannel, ratio, root, sleep, startProgram, startSimulator } from "./program.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const program = arg("--program", [path.join(root, "build-release/hosts/desktop/wirebench"),
  path.join(root, "build/hosts/desktop/wirebench")].find(existsSync));
const sections = new Set(arg("--sections", "mqtt,gets,modbus,crowd").split(","));
const mqttClients = Number(arg("--mqtt", 200));
const gets = Number(arg("--gets", 10000));
const [modbusClients, modbusRequests] = arg("--modbus", "200x100").split("x").map(Number);
const quietSeconds = Number(arg("--quiet-seconds", 310));
const rttRuns = Number(arg("--rtt-runs", 1));
const flood = Number(arg("--flood", 3000));
const bigFlood = Number(arg("--big-flood", 10000));
const slow = Number(arg("--slowloris", 500));
const limitMs = Number(arg("--limit", 60)) * 1000;
const brokerBench = path.join(path.dirname(program), "..", "..", "bench", "wb_bench_mqtt_broker");

// ---- MQTT ------------------------------------------------------------------------------------

function mqttConnect(id, keepAlive) {
  const idBytes = Buffer.from(id);
  const body = Buffer.concat([Buffer.from([0, 4, 0x4d, 0x51, 0x54, 0x54, 4, 0x02, keepAlive >> 8, keepAlive & 0xff,
    idBytes.length >> 8, idBytes.length & 0xff]), idBytes]);
  return Buffer.concat([Buffer.from([0x10, body.length]), body]);
}

// Connects, sends `first`, and resolves with the socket once `want` bytes came (or null).
function mqttClient(port, first, want, timeoutMs) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    let got = Buffer.alloc(0);
    const done = (ok) => { clearTimeout(timer); socket.removeAllListeners("data"); resolve(ok ? { socket, got } : (socket.destroy(), null)); };
    const timer = setTimeout(() => done(false), timeoutMs);
    socket.on("connect", () => socket.write(first));
    socket.on("data", (d) => { got = Buffer.concat([got, d]); if (got.length >= want) done(true); });
    socket.on("error", () => done(false));
    socket.on("close", () => done(false));
  });
}

// How many of `n` clients connecting at once get an accepting CONNACK.
async function mqttCrowd(port, n) {
  const clients = await Promise.all(Array.from({ length: n }, (_, i) => mqttClient(port, mqttConnect(`crowd-${i}`, 60), 4, 15000)));
  const accepted = clients.filter((c) => c && c.got[0] === 0x20 && c.got[3] === 0).length;
  for (const c of clients) c?.socket.destroy();
  return accepted;
}

async function startQuietSubscriber(port) {
  const c = await mqttClient(port, mqttConnect("quiet", 0), 4, 5000);
  if (!c) return null;
  c.socket.write(Buffer.from([0x82, 6, 0, 1, 0, 1, 0x74, 0]));
  let got = Buffer.alloc(0);
  let closed = false;
  c.socket.on("data", (d) => { got = Buffer.concat([got, d]); });
  c.socket.on("close", () => { closed = true; });
  c.socket.on("error", () => {});
  return { socket: c.socket, received: () => got, closed: () => closed };
}

async function startMosquitto(port) {
  const child = spawn("mosquitto", ["-p", String(port)], { stdio: "ignore" });
  for (let i = 0; i < 50; i++) {
    const ok = await new Promise((r) => { const s = net.connect(port, "127.0.0.1", () => { s.destroy(); r(true); }); s.on("error", () => r(false)); });
    if (ok) return child;
    await sleep(100);
  }
  child.kill();
  return null;
}

// The broker bench's round trips against the program's broker (pid, port) beside mosquitto; its
// lines are printed as they are, its ratios under this bench's name.
async function mqttRoundTrips(port, pid) {
  if (!existsSync(brokerBench)) {
    console.log(`MQTT round trip: not measured (${brokerBench} is not built)`);
    return;
  }
  const child = spawn(brokerBench, ["--ours-at", String(port), String(pid), "0", "rtt-qos1", "rtt-nagle"],
    { stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  await new Promise((r) => child.once("exit", r));
  for (const line of out.split("\n")) {
    if (/^(ours|mosquitto)\s+rtt/.test(line)) console.log(`MQTT round trip: ${line}`);
    const m = line.match(/^RATIO mqtt_broker\/(rtt-\S+)(.*)$/);
    if (m) console.log(`RATIO serving/mqtt-${m[1]}${m[2]}`);
  }
}

// ---- page GETs -------------------------------------------------------------------------------

async function pageGets(url, n) {
  const target = `${url.pathname}${url.search}`;
  const one = () => new Promise((resolve) => {
    const req = http.get({ host: "127.0.0.1", port: url.port, path: target, agent: false }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
      res.on("error", () => resolve(0));
    });
    req.on("error", () => resolve(0));
    req.setTimeout(120000, () => { req.destroy(); resolve(0); });
  });
  const statuses = await Promise.all(Array.from({ length: n }, one));
  return statuses.filter((s) => s === 200).length;
}

// ---- Modbus ----------------------------------------------------------------------------------

// A client that asks `requests` times for holding register 0, one request at a time; true when
// every answer came.
function modbusClient(port, requests) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.setNoDelay(true);
    let sent = 0;
    let got = Buffer.alloc(0);
    const ask = () => socket.write(Buffer.from([sent >> 8, sent & 0xff, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1]));
    const end = (ok) => { socket.destroy(); resolve(ok); };
    socket.on("connect", () => { ask(); });
    socket.on("data", (d) => {
      got = Buffer.concat([got, d]);
      while (got.length >= 6) {
        const size = 6 + got.readUInt16BE(4);
        if (got.length < size) return;
        got = got.subarray(size);
        if (++sent === requests) return end(true);
        ask();
      }
    });
    socket.on("error", () => end(false));
    socket.on("close", () => end(sent === requests));
  });
}

// ---- the run ---------------------------------------------------------------------------------

// The keep-alive-0 subscriber's spell ends, then something is published to it.
async function finishQuietSubscriber(brokerPort, quiet, quietSince) {
  const left = quietSeconds * 1000 - (Date.now() - quietSince);
  if (left > 0) {
    console.log(`waiting ${Math.round(left / 1000)} s more for the quiet subscriber's spell`);
    await sleep(left);
  }
  const publisher = await mqttClient(brokerPort, mqttConnect("publisher", 0), 4, 5000);
  publisher?.socket.write(Buffer.from([0x30, 5, 0, 1, 0x74, 0x68, 0x69]));
  await sleep(1000);
  const delivered = quiet !== null && quiet.received().includes(Buffer.from([0x30, 5, 0, 1, 0x74, 0x68, 0x69]));
  const quietFor = Math.round((Date.now() - quietSince) / 1000);
  console.log(`MQTT: a keep-alive-0 subscriber quiet for ${quietFor} s: ${delivered ? "still connected and received the publication" : quiet?.closed() ? "was dropped" : "received nothing"}`);
  publisher?.socket.destroy();
  quiet?.socket.destroy();
}

const dataDir = mkdtempSync(path.join(tmpdir(), "wb-bench-serving-"));
const { child, url } = await startProgram(program, dataDir);
let mosquitto = null;
try {
  console.log(`program: ${program}, page at ${url.origin}`);
  const { ws, call } = await pageChannel(url);

  if (sections.has("mqtt")) {
    const brokerPort = await freePort();
    await startSimulator(call, "MQTT", brokerPort);
    const quiet = await startQuietSubscriber(brokerPort);
    const quietSince = Date.now();

    const ours = await mqttCrowd(brokerPort, mqttClients);
    const peerPort = await freePort();
    mosquitto = await startMosquitto(peerPort);
    const theirs = mosquitto ? await mqttCrowd(peerPort, mqttClients) : null;
    console.log(`MQTT: ${mqttClients} clients connecting at once: ${ours} CONNACKs (mosquitto: ${theirs ?? "not run"})`);
    ratio("mqtt-connacks", ours, mosquitto ? "mosquitto" : null, theirs, "clients");

    for (let i = 0; i < rttRuns; i++) await mqttRoundTrips(brokerPort, child.pid);
    if (sections.has("gets")) await measureGets();
    await finishQuietSubscriber(brokerPort, quiet, quietSince);
    await call("disconnect");
  } else if (sections.has("gets")) {
    await measureGets();
  }

  if (sections.has("modbus")) {
    const modbusPort = await freePort();
    await startSimulator(call, "Modbus", modbusPort,
      [{ name: "r0", typeName: "short", sizeInBits: 16, parameters: { ModbusArea: "HoldingRegister", ModbusAddress: "0" } }]);
    const started = Date.now();
    const served = (await Promise.all(Array.from({ length: modbusClients }, () => modbusClient(modbusPort, modbusRequests)))).filter(Boolean).length;
    const seconds = (Date.now() - started) / 1000;
    console.log(`Modbus: ${modbusClients} clients x ${modbusRequests} requests at once: ${served} clients got every answer (${seconds.toFixed(1)} s)`);
    ratio("modbus-clients-served", served, null, null, "clients");
    await call("disconnect");
  }

  if (sections.has("crowd")) await measureCrowds({ url, call, flood, bigFlood, slow, gets, limitMs });
  ws.close();
} finally {
  mosquitto?.kill();
  child.kill();
  await new Promise((r) => child.once("exit", r));
  rmSync(dataDir, { recursive: true, force: true });
}

async function measureGets() {
  const answered = await pageGets(url, gets);
  console.log(`page: ${gets} parallel GETs with the token: ${answered} answered 200`);
  ratio("page-gets-answered", answered, null, null, "answers");
}
