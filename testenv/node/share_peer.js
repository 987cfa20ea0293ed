// LAN-share peers driven line by line: `node share_peer.js <ws url>`. Each line on standard input
// is one JSON command; each line on standard output one thing a peer saw.
//   {"op":"open","peer":"a","origin":"http://..."}   -> {"peer":"a","open":true} | {"peer":"a","refused":403}
//   (over wss:// the share's self-signed certificate is taken, and "open" carries its "fingerprint")
//   {"op":"send","peer":"a","text":"..."}            text frame
//   {"op":"binary","peer":"a"}                       binary frame
//   {"op":"ping","peer":"a","data":"xyz"}            -> {"peer":"a","pong":"xyz"}
//   {"op":"pause","peer":"a"}                        stop reading the socket
//   {"op":"close","peer":"a"}
//   {"op":"exit"}
// Frames received: {"peer":"a","msg":<the frame's JSON>}; closed: {"peer":"a","closed":<code>}.
"use strict";
const readline = require("readline");
const WebSocket = require("ws");

const url = process.argv[2];
const peers = new Map();
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");

function open(name, origin) {
  const options = { maxPayload: 64 * 1024 * 1024, rejectUnauthorized: false };
  if (origin) options.origin = origin;
  const ws = new WebSocket(url, options);
  peers.set(name, ws);
  ws.on("open", () => {
    const cert = typeof ws._socket.getPeerCertificate === "function" ? ws._socket.getPeerCertificate() : null;
    out(cert && cert.fingerprint256 ? { peer: name, open: true, fingerprint: cert.fingerprint256.toLowerCase() } : { peer: name, open: true });
  });
  ws.on("unexpected-response", (req, res) => {
    out({ peer: name, refused: res.statusCode });
    req.destroy();
  });
  ws.on("message", (data, isBinary) => {
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch {
      msg = { raw: data.toString(), binary: isBinary };
    }
    out({ peer: name, msg });
  });
  ws.on("pong", (data) => out({ peer: name, pong: data.toString() }));
  ws.on("close", (code) => out({ peer: name, closed: code }));
  ws.on("error", () => {});
}

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  const cmd = JSON.parse(line);
  const ws = peers.get(cmd.peer);
  switch (cmd.op) {
    case "open":
      open(cmd.peer, cmd.origin);
      break;
    case "send":
      ws.send(cmd.text);
      break;
    case "binary":
      ws.send(Buffer.from([1, 2, 3]), { binary: true });
      break;
    case "ping":
      ws.ping(cmd.data);
      break;
    case "pause":
      ws._socket.pause();
      break;
    case "close":
      ws.close();
      break;
    case "exit":
      for (const p of peers.values()) p.terminate();
      process.exit(0);
  }
});
rl.on("close", () => process.exit(0));
