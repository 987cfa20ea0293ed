// Crowds at the running program's doors: how soon a real client is answered beside a flood of
// connections that never send a byte, beside slowloris peers, and past places held by clients
// that were answered and stay connected. Every figure is the time from the real client's connect
// to its whole answer, through the program's own servers (the page, MCP on loopback, the LAN
// share, a Modbus simulator started by the page's connect command).

import net from "node:net";
import { WebSocket, freePort, ratio, sleep, startSimulator } from "./program.mjs";

const now = () => performance.now();

// Opens `n` connections that never send a byte; resolves once they are connected (or `waitMs`
// passed: with the listen backlog full the system holds further handshakes back).
async function silentFlood(port, n, waitMs = 20000) {
  const sockets = [];
  let connected = 0;
  let closed = 0;
  const all = new Promise((resolve) => {
    if (n === 0) resolve();
    for (let i = 0; i < n; i++) {
      const s = net.connect(port, "127.0.0.1");
      s.on("connect", () => { if (++connected === n) resolve(); });
      s.on("close", () => { closed++; });
      s.on("error", () => {});
      s.on("data", () => {});
      sockets.push(s);
    }
  });
  await Promise.race([all, sleep(waitMs)]);
  return {
    connected: () => connected,
    closed: () => closed,
    end: async () => {
      for (const s of sockets) s.destroy();
      await sleep(500);
    },
  };
}

// Connects, sends `request`, and resolves with the milliseconds to an answer `done` accepts, or
// null when the connection ended first or `limitMs` passed. With `keep`, the socket stays open
// after the answer and is returned beside the time.
function timedExchange(port, request, done, limitMs, keep = false) {
  return new Promise((resolve) => {
    const started = now();
    const s = net.connect(port, "127.0.0.1");
    s.setNoDelay(true);
    let got = Buffer.alloc(0);
    let over = false;
    const finish = (ms) => {
      if (over) return;
      over = true;
      clearTimeout(timer);
      if (!keep || ms === null) s.destroy();
      resolve(keep ? { ms, socket: s } : ms);
    };
    const timer = setTimeout(() => finish(null), limitMs);
    s.on("connect", () => s.write(request));
    s.on("data", (d) => { got = Buffer.concat([got, d]); if (done(got)) finish(now() - started); });
    s.on("error", () => finish(null));
    s.on("close", () => finish(null));
  });
}

const httpAnswered = (status) => (got) => {
  const text = got.toString("latin1");
  const head = text.indexOf("\r\n\r\n");
  if (head < 0 || !text.startsWith(`HTTP/1.1 ${status}`)) return false;
  const m = text.slice(0, head).match(/content-length:\s*(\d+)/i);
  return !m || got.length >= head + 4 + Number(m[1]);
};

const pageGet = (url, close = true) =>
  `GET ${url.pathname}${url.search} HTTP/1.1\r\nHost: ${url.host}\r\n${close ? "Connection: close\r\n" : ""}\r\n`;

function mcpInitialize(port) {
  const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "bench", version: "1" } } });
  return `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}

// A share peer: WebSocket, hello with the key, the welcome; milliseconds or null.
function shareWelcome(port, key, limitMs) {
  return new Promise((resolve) => {
    const started = now();
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    let over = false;
    const finish = (ms) => {
      if (over) return;
      over = true;
      clearTimeout(timer);
      ws.terminate();
      resolve(ms);
    };
    const timer = setTimeout(() => finish(null), limitMs);
    ws.on("open", () => ws.send(JSON.stringify({ key })));
    ws.on("message", (data) => { if (JSON.parse(String(data)).hello === 1) finish(now() - started); });
    ws.on("error", () => finish(null));
    ws.on("close", () => finish(null));
  });
}

const modbusRead = Buffer.from([0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1]);
const modbusAnswered = (got) => got.length >= 11 && got[7] === 3;

const show = (ms, limitMs) => (ms === null ? `no answer within ${limitMs / 1000} s` : `${ms.toFixed(1)} ms`);

// A real client beside a flood: the flood connects first, then the client; the time to its answer.
async function besideFlood(what, port, floodSize, client, limitMs, name) {
  const flood = await silentFlood(port, floodSize);
  const ms = await client();
  console.log(`crowd: ${what} beside ${floodSize} silent connections (${flood.connected()} connected, ` +
    `${flood.closed()} closed by the program meanwhile): ${show(ms, limitMs)}`);
  ratio(name, ms === null ? `>${limitMs}` : ms.toFixed(1), null, null, "ms");
  await flood.end();
  return ms;
}

// `n` connections that sent the start of a request and fell silent, then a newcomer: how long it
// waits for a place (the silent grace, counted from their last bytes).
async function pastStalledRequests(what, port, n, start, request, done, limitMs, name) {
  const stalled = Array.from({ length: n }, () => {
    const s = net.connect(port, "127.0.0.1");
    s.on("connect", () => s.write(start));
    s.on("error", () => {});
    s.on("data", () => {});
    return s;
  });
  await sleep(50);
  const ms = await timedExchange(port, request, done, limitMs);
  console.log(`crowd: ${what}: ${n} connections that sent the start of a request and fell silent, then a newcomer: ${show(ms, limitMs)}`);
  ratio(name, ms === null ? `>${limitMs}` : ms.toFixed(1), null, null, "ms");
  for (const s of stalled) s.destroy();
  await sleep(500);
}

// `n` clients answered and kept open, then a newcomer: how long it waits for a place.
async function pastIdleClients(what, port, n, request, done, limitMs, name) {
  const kept = await Promise.all(Array.from({ length: n }, () => timedExchange(port, request, done, limitMs, true)));
  const answered = kept.filter((k) => k.ms !== null).length;
  const ms = await timedExchange(port, request, done, limitMs);
  console.log(`crowd: ${what}: ${answered} of ${n} clients answered and kept alive, then a newcomer: ${show(ms, limitMs)}`);
  ratio(name, ms === null ? `>${limitMs}` : ms.toFixed(1), null, null, "ms");
  for (const k of kept) k.socket?.destroy();
  await sleep(500);
}

// Slowloris: `n` connections each sending one byte of an endless request head a second. When
// each was cut by the program, and how soon ordinary page requests were answered meanwhile.
async function slowloris(url, n, limitMs) {
  const port = Number(url.port);
  const head = `GET ${url.pathname}${url.search} HTTP/1.1\r\nHost: ${url.host}\r\nX-Pad: `;
  const cutAfter = [];
  const started = now();
  const sockets = Array.from({ length: n }, () => {
    const s = net.connect(port, "127.0.0.1");
    let sent = 0;
    const tick = setInterval(() => { if (!s.destroyed) s.write(sent < head.length ? head[sent++] : "a"); }, 1000);
    s.on("connect", () => s.write(head[sent++]));
    s.on("close", () => { clearInterval(tick); cutAfter.push(now() - started); });
    s.on("error", () => {});
    s.on("data", () => {});
    return { s, tick };
  });
  const normal = [];
  for (const at of [2000, 10000, 30000]) {
    await sleep(Math.max(0, at - (now() - started)));
    normal.push(await timedExchange(port, pageGet(url), httpAnswered(200), limitMs));
  }
  while (cutAfter.length < n && now() - started < 75000) await sleep(250);
  for (const { s, tick } of sockets) { clearInterval(tick); s.destroy(); }
  const sorted = [...cutAfter].sort((a, b) => a - b);
  const pct = (p) => (sorted.length ? (sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] / 1000).toFixed(1) : "-");
  console.log(`crowd: slowloris, ${n} connections sending a byte a second to the page: ${sorted.length} cut within ` +
    `${((now() - started) / 1000).toFixed(0)} s (median ${pct(0.5)} s, p90 ${pct(0.9)} s, last ${pct(1)} s after the start); ` +
    `a normal GET meanwhile (at 2, 10, 30 s): ${normal.map((ms) => show(ms, limitMs)).join(", ")}`);
  ratio("slowloris-last-cut", pct(1), null, null, "s");
  ratio("slowloris-normal-get-worst", normal.some((ms) => ms === null) ? `>${limitMs}` :
    Math.max(...normal).toFixed(1), null, null, "ms");
  await sleep(1000);
}

// A burst of `n` page GETs (each on a connection of its own) behind a flood; how many answered.
async function burstBehindFlood(url, floodSize, n, limitMs) {
  const flood = await silentFlood(Number(url.port), floodSize);
  const started = now();
  const answers = await Promise.all(Array.from({ length: n },
    () => timedExchange(Number(url.port), pageGet(url), httpAnswered(200), limitMs * 2)));
  const answered = answers.filter((ms) => ms !== null).length;
  console.log(`crowd: ${n} parallel page GETs behind ${floodSize} silent connections: ${answered} answered 200 ` +
    `in ${((now() - started) / 1000).toFixed(1)} s`);
  ratio("page-gets-behind-flood", answered, null, null, "answers");
  await flood.end();
}

export async function measureCrowds({ url, call, flood, bigFlood, slow, gets, limitMs }) {
  const pagePort = Number(url.port);
  const pageClient = () => timedExchange(pagePort, pageGet(url), httpAnswered(200), limitMs);

  await besideFlood("page GET with the token", pagePort, flood, pageClient, limitMs, "page-beside-flood");
  await besideFlood("page GET with the token", pagePort, bigFlood, pageClient, limitMs, "page-beside-big-flood");
  await burstBehindFlood(url, flood, gets, limitMs);

  // The grace and idle times as a newcomer meets them: every place of the page taken (the page's
  // own channel holds one) by requests that stalled, then by answered keep-alive clients.
  await pastStalledRequests("page", pagePort, 127, `GET / HTTP/1.1\r\nHost: ${url.host}\r\n`, pageGet(url),
    httpAnswered(200), Math.min(limitMs, 15000), "page-silent-grace");
  await pastIdleClients("page", pagePort, 127, pageGet(url, false), httpAnswered(200), Math.min(limitMs, 15000),
    "page-idle-grace");

  const mcpPort = await freePort();
  await call("mcp_set_config", { config: { enabled: true, port: mcpPort, bindAll: false } });
  await besideFlood("MCP initialize", mcpPort, flood,
    () => timedExchange(mcpPort, mcpInitialize(mcpPort), httpAnswered(200), limitMs), limitMs, "mcp-beside-flood");
  await pastIdleClients("MCP", mcpPort, 64, mcpInitialize(mcpPort), httpAnswered(200), Math.min(limitMs, 15000),
    "mcp-idle-grace");
  await call("mcp_set_config", { config: { enabled: false, port: mcpPort, bindAll: false } });

  const sharePort = await freePort();
  const share = { enabled: true, port: sharePort, key: "bench-key", pin: "", role: "viewer", allowWrites: false,
    serveUi: true, tls: false };
  await call("lan_share_set_config", { config: share });
  await besideFlood("share peer's welcome", sharePort, flood, () => shareWelcome(sharePort, "bench-key", limitMs),
    limitMs, "share-beside-flood");
  await call("lan_share_set_config", { config: { ...share, enabled: false } });

  const modbusPort = await freePort();
  await startSimulator(call, "Modbus", modbusPort,
    [{ name: "r0", typeName: "short", sizeInBits: 16, parameters: { ModbusArea: "HoldingRegister", ModbusAddress: "0" } }]);
  await besideFlood("Modbus read", modbusPort, flood,
    () => timedExchange(modbusPort, modbusRead, modbusAnswered, limitMs), limitMs, "modbus-beside-flood");
  await call("disconnect");

  await slowloris(url, slow, limitMs);
}
