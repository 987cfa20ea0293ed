// The running program as the serving benches drive it: started with --browser on a data folder
// of its own, steered through the page's own command channel (the WebSocket the page talks to).

import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "..", "..");
const require = createRequire(path.join(root, "frontend", "package.json"));
export const WebSocket = require("ws");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function ratio(name, ours, peer, theirs, unit) {
  if (peer === null) {
    console.log(`RATIO serving/${name}: ours ${ours} ${unit}, no peer, ratio -`);
  } else {
    const r = theirs > 0 ? (ours / theirs).toFixed(2) : "-";
    console.log(`RATIO serving/${name}: ours ${ours} ${unit}, ${peer} ${theirs} ${unit}, ratio ${r}`);
  }
}

export async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function startProgram(program, dataDir) {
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

export async function pageChannel(url) {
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
export async function startSimulator(call, ioName, port, variables = []) {
  const config = { id: `bench-${ioName}`, ioName, commType: "TcpServer", connection: { port }, pollPeriodMs: 100, variables };
  await call("connect", { config });
  for (let i = 0; i < 100; i++) {
    const status = await call("connection_status");
    if (String(status?.detail ?? "").startsWith("Listening on")) return;
    await sleep(100);
  }
  throw new Error(`${ioName} simulator did not start listening`);
}
