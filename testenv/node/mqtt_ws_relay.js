// A WebSocket-to-TCP relay in front of an MQTT broker that has no WebSocket listener: every
// binary message from a client goes to the broker as it is, every chunk from the broker goes
// back as one binary message. Usage: node mqtt_ws_relay.js <ws port> <broker port>
'use strict';
const net = require('net');
const { WebSocketServer } = require('ws');

const [wsPort, brokerPort] = process.argv.slice(2).map(Number);
const server = new WebSocketServer({
  host: '127.0.0.1',
  port: wsPort,
  handleProtocols: (protocols) => (protocols.has('mqtt') ? 'mqtt' : false),
});
server.on('connection', (ws) => {
  const tcp = net.connect(brokerPort, '127.0.0.1');
  const pending = [];
  tcp.on('connect', () => pending.splice(0).forEach((b) => tcp.write(b)));
  ws.on('message', (data) => (tcp.readyState === 'open' ? tcp.write(data) : pending.push(data)));
  tcp.on('data', (chunk) => ws.send(chunk, { binary: true }));
  tcp.on('close', () => ws.close());
  tcp.on('error', () => ws.terminate());
  ws.on('close', () => tcp.end());
});
server.on('listening', () => console.log('ready'));
