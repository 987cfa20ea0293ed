// What the running program keeps under a crowd of clients, measured through the program itself:
// the program is started with --browser on a data folder of its own, and its simulators are
// started through the page's own command channel (the WebSocket the page talks to).
//
//   node bench/serving/run.mjs [--program PATH] [--mqtt 200] [--gets 10000] [--modbus 200x100]
//                              [--quiet-seconds 310] [--rtt-runs 1]
//
// 1. MQTT broker simulator: --mqtt clients connect at once (keep-alive 60 s, one id each); how
//    many get a CONNACK that accepts them. Beside it, mosquitto on loopback with the same crowd.
// 1b. The QoS 1 round trip through that broker simulator, by a client with Nagle off and by an
//    unmodified one, 2,000 each, beside mosquitto in the same run (wb_bench_mqtt_broker of the
//    program's build, pointed at the running program; --rtt-runs runs of it).
// 2. A keep-alive-0 subscriber that stays quiet for --quiet-seconds (default: past the five
//    minutes a simulator's client used to be given) and then must still receive a publication.
//    It runs beside the other measurements.
// 3. --gets parallel page GETs carrying the token, each on a connection of its own, all started
//    at once; how many are answered 200.
// 4. Modbus simulator: --modbus clients x requests (read holding register 0), all clients
//    connected at once and each asking in turn; how many clients got every answer.
// PATH defaults to build-release/hosts/desktop/wirebench, else build/hosts/desktop/wirebench.

import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
const require = createRequire(path.join(root, "frontend", "package.json"));
const WebSocket = require("ws");

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const program = arg("--program", [path.join(root, "build-release/hosts/desktop/wirebench"),
  path.join(root, "build/hosts/desktop/wirebench")].find(existsSync));
const mqttClients = Number(arg("--mqtt", 200));
const gets = Number(arg("--gets", 10000));
const [modbusClients, modbusRequests] = arg("--modbus", "200x100").split("x").map(Number);
const quietSeconds = Number(arg("--quiet-seconds", 310));
const rttRuns = Number(arg("--rtt-runs", 1));
const brokerBench = path.join(path.dirname(program), "..", "..", "bench", "wb_bench_mqtt_broker");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function ratio(name, ours, peer, theirs, unit) {
  if (peer === null) {
    console.log(`RATIO serving/${name}: ours ${ours} ${unit}, no peer, ratio -`);
  } else {
    const r = theirs > 0 ? (ours / theirs).toFixed(2) : "-";
    console.log(`RATIO serving/${name}: ours ${ours} ${unit}, ${peer} ${theirs} ${unit}, ratio ${r}`);
  }
}

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// ---- the program and its page channel ----------------------------------------------------

async function startProgram(dataDir) {
  const child = spawn(program, ["--browser"], {
    env: { ...process.env, WIREBENCH_DATA_DIR: dataDir },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/serving at (http:\/\/\S+)/);
      if (m) resolve(new URL(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`the program ended (${code}) before it served`)));
  });
  return { child, url };
}

async function pageChannel(url) {
  const origin = `http://${url.host}`;
  const ws = new WebSocket(`ws://${url.host}/__wirebench/ws?token=${url.searchParams.get("token")}`, {
    headers: { Origin: origin },
  });
  await new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); });
  let next = 1;
  const waiting = new Map();
  ws.on("message", (data) => {
    const msg = JSON.parse(String(data));
    if (msg.id === undefined || !waiting.has(msg.id)) return;
    const { resolve, reject } = waiting.get(msg.id);
    waiting.delete(msg.id);
    if (msg.ok) resolve(msg.value); else reject(new Error(`${JSON.stringify(msg.error ?? msg)}`));
  });
  const call = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, cmd, args }));
  });
  return { ws, call };
}

// Starts a simulator on `port` through the page's commands and waits until it listens.
async function startSimulator(call, ioName, port, variables = []) {
  const config = { id: `bench-${ioName}`, ioName, commType: "TcpServer", connection: { port }, pollPeriodMs: 100, variables };
  await call("connect", { config });
  for (let i = 0; i < 100; i++) {
    const status = await call("connection_status");
    if (String(status?.detail ?? "").startsWith("Listening on")) return;
    await sleep(100);
  }
  throw new Error(`${ioName} simulator did not start listening`);
}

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

const dataDir = mkdtempSync(path.join(tmpdir(), "wb-bench-serving-"));
const { child, url } = await startProgram(dataDir);
let mosquitto = null;
try {
  console.log(`program: ${program}, page at ${url.origin}`);
  const { ws, call } = await pageChannel(url);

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

  const answered = await pageGets(url, gets);
  console.log(`page: ${gets} parallel GETs with the token: ${answered} answered 200`);
  ratio("page-gets-answered", answered, null, null, "answers");

  // The quiet subscriber's spell ends, then something is published to it.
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

  await call("disconnect");
  const modbusPort = await freePort();
  await startSimulator(call, "Modbus", modbusPort,
    [{ name: "r0", typeName: "short", sizeInBits: 16, parameters: { ModbusArea: "HoldingRegister", ModbusAddress: "0" } }]);
  const started = Date.now();
  const served = (await Promise.all(Array.from({ length: modbusClients }, () => modbusClient(modbusPort, modbusRequests)))).filter(Boolean).length;
  const seconds = (Date.now() - started) / 1000;
  console.log(`Modbus: ${modbusClients} clients x ${modbusRequests} requests at once: ${served} clients got every answer (${seconds.toFixed(1)} s)`);
  ratio("modbus-clients-served", served, null, null, "clients");
  await call("disconnect");
  ws.close();
} finally {
  mosquitto?.kill();
  child.kill();
  await new Promise((r) => child.once("exit", r));
  rmSync(dataDir, { recursive: true, force: true });
}
