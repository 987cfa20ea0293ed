// A WebSocket-to-TCP relay in front of an OPC UA server that has no WebSocket listener: every
// binary message from a client goes to the server as it is, every chunk from the server goes back
// as one binary message. The subprotocol "opcua+uacp" is echoed when a client offers it.
// Usage: node opcua_ws_relay.js <ws port> <server port>
// Prints "ready" once listening and "connected" for every WebSocket client it relays.
'use strict';
const net = require('net');
const { WebSocketServer } = require('ws');

const [wsPort, serverPort] = process.argv.slice(2).map(Number);
const relay = new WebSocketServer({
  host: '127.0.0.1',
  port: wsPort,
  handleProtocols: (protocols) => (protocols.has('opcua+uacp') ? 'opcua+uacp' : false),
});
relay.on('connection', (ws) => {
  console.log('connected');
  const tcp = net.connect(serverPort, '127.0.0.1');
  const pending = [];
  tcp.on('connect', () => pending.splice(0).forEach((b) => tcp.write(b)));
  ws.on('message', (data) => (tcp.readyState === 'open' ? tcp.write(data) : pending.push(data)));
  tcp.on('data', (chunk) => ws.send(chunk, { binary: true }));
  tcp.on('close', () => ws.close());
  tcp.on('error', () => ws.terminate());
  ws.on('close', () => tcp.end());
});
relay.on('listening', () => console.log('ready'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
