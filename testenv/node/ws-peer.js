#!/usr/bin/env node
// A WebSocket peer for the end-to-end tests of the WebSocket transports, on loopback only.
//
//   node ws-peer.js server <answer> [<cert.pem> <key.pem>]
//     Listens on 127.0.0.1 (TLS when a certificate and key are given) and prints "PORT <n>".
//     <answer> is the subprotocol answer: "first" (the first offered one), "none" (no header),
//     "other" (a protocol nobody asked for) or "forced" (a protocol although none was asked for).
//     Each message a client sends is a command:
//       "text:<s>"  answer with the text message <s>
//       "big:<n>"   answer with a binary message of n bytes, byte i being i % 251
//       "ping:<s>"  send a ping, then the binary message <s>
//       "empty"     send an empty binary message, then the binary message "after-empty"
//       "close"     send a close message (1000)
//       "drop"      end the TCP connection without a close message
//       otherwise   echo the bytes back as one binary message
//
//   node ws-peer.js client <url> <protocols or -> 
//     Connects (accepting any certificate) and prints "OPEN <protocol or ->", then "MSG <kind>
//     <hex>" for every message, "CLOSE <code>" and "ERROR <text>". Reads commands from standard
//     input, one per line: "bin <hex>", "text <s>", "ping", "close", "drop".
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { WebSocket, WebSocketServer } = require('ws');

const say = (line) => process.stdout.write(line + '\n');
const [mode, ...args] = process.argv.slice(2);

function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = i % 251;
  return b;
}

function serve(ws) {
  ws.on('message', (data) => {
    const text = data.toString('latin1');
    if (text.startsWith('text:')) ws.send(text.slice(5), { binary: false });
    else if (text.startsWith('big:')) ws.send(pattern(Number(text.slice(4))), { binary: true });
    else if (text.startsWith('ping:')) {
      ws.ping();
      ws.send(Buffer.from(text.slice(5), 'latin1'), { binary: true });
    } else if (text === 'empty') {
      ws.send(Buffer.alloc(0), { binary: true });
      ws.send(Buffer.from('after-empty'), { binary: true });
    } else if (text === 'close') ws.close(1000);
    else if (text === 'drop') ws.terminate();
    else ws.send(data, { binary: true });
  });
  ws.on('error', () => {});
}

// Answers the opening handshake by hand, with a subprotocol whatever the client asked for.
function forcedUpgrade(req, socket) {
  const accept = crypto.createHash('sha1')
    .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n`);
  socket.on('error', () => {});
}

function runServer(answer, certFile, keyFile) {
  const server = certFile
    ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
    : http.createServer();
  if (answer === 'forced') {
    server.on('upgrade', forcedUpgrade);
  } else {
    const handleProtocols = (protocols) => {
      if (answer === 'first') return protocols.values().next().value;
      if (answer === 'other') return 'other';
      return false;
    };
    const wss = new WebSocketServer({ server, handleProtocols });
    wss.on('connection', serve);
  }
  server.listen(0, '127.0.0.1', () => say(`PORT ${server.address().port}`));
}

function runClient(url, protocols) {
  const list = protocols && protocols !== '-' ? protocols.split(',') : [];
  const ws = new WebSocket(url, list, { rejectUnauthorized: false });
  ws.on('open', () => {
    say(`OPEN ${ws.protocol || '-'}`);
    readCommands(ws);
  });
  ws.on('message', (data, isBinary) => say(`MSG ${isBinary ? 'binary' : 'text'} ${Buffer.from(data).toString('hex')}`));
  ws.on('close', (code) => {
    say(`CLOSE ${code}`);
    process.exit(0);
  });
  ws.on('error', (e) => say(`ERROR ${e.message}`));
}

function readCommands(ws) {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    const [cmd, ...rest] = line.split(' ');
    const arg = rest.join(' ');
    if (cmd === 'bin') ws.send(Buffer.from(arg, 'hex'), { binary: true });
    else if (cmd === 'text') ws.send(arg, { binary: false });
    else if (cmd === 'ping') ws.ping();
    else if (cmd === 'close') ws.close(1000);
    else if (cmd === 'drop') ws.terminate();
  });
}

if (mode === 'server') runServer(args[0], args[1], args[2]);
else if (mode === 'client') runClient(args[0], args[1]);
else {
  process.stderr.write('usage: ws-peer.js server <answer> [cert key] | client <url> <protocols>\n');
  process.exit(2);
}
