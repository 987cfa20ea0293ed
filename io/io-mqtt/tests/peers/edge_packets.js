// Edge packets written by mqtt-packet (testenv/node) to the broker, one line per outcome:
//   node edge_packets.js <node dir> <port>
// "qos2 once": a QoS 2 PUBLISH, its DUP resend (PUBREC both times) and the PUBREL/PUBCOMP;
// "retained qos 1": a SUBSCRIBE at QoS 1 gets that retained message at QoS 1;
// "wildcard closed", "qos3 closed": a PUBLISH to "e/+" and one with QoS 3 end the session.
'use strict';
const net = require('net');
const mqtt = require(process.argv[2] + '/node_modules/mqtt-packet');
const port = Number(process.argv[3]);

function client() {
  const sock = net.connect(port, '127.0.0.1');
  const parser = mqtt.parser({ protocolVersion: 4 });
  const queue = [];
  const waiters = [];
  let closed = false;
  parser.on('packet', (p) => (waiters.length ? waiters.shift()(p) : queue.push(p)));
  sock.on('data', (d) => parser.parse(d));
  sock.on('error', () => {});
  const closedPromise = new Promise((resolve) => sock.on('close', () => { closed = true; resolve(); }));
  return {
    send: (p) => sock.write(mqtt.generate(p, { protocolVersion: 4 })),
    raw: (bytes) => sock.write(Buffer.from(bytes)),
    next: () => new Promise((resolve, reject) => {
      if (queue.length) return resolve(queue.shift());
      // Only a guard against a broker that never answers: a busy machine can take seconds.
      const t = setTimeout(() => reject(new Error('no packet within 60 s')), 60000);
      waiters.push((p) => { clearTimeout(t); resolve(p); });
    }),
    closed: () => Promise.race([closedPromise.then(() => true), new Promise((r) => setTimeout(() => r(closed), 60000).unref())]),
    end: () => sock.end(),
  };
}

async function connect(id) {
  const c = client();
  c.send({ cmd: 'connect', protocolId: 'MQTT', protocolVersion: 4, clientId: id, clean: true, keepalive: 30 });
  const ack = await c.next();
  if (ack.cmd !== 'connack' || ack.returnCode !== 0) throw new Error('no CONNACK');
  return c;
}

async function main() {
  const a = await connect('edge-a');
  const publish = { cmd: 'publish', topic: 'e/q2', payload: Buffer.from('x'), qos: 2, messageId: 7, retain: true, dup: false };
  a.send(publish);
  const rec1 = await a.next();
  a.send({ ...publish, dup: true });
  const rec2 = await a.next();
  a.send({ cmd: 'pubrel', messageId: 7 });
  const comp = await a.next();
  if (rec1.cmd === 'pubrec' && rec2.cmd === 'pubrec' && rec2.messageId === 7 && comp.cmd === 'pubcomp') console.log('qos2 once');

  a.send({ cmd: 'subscribe', messageId: 8, subscriptions: [{ topic: 'e/#', qos: 1 }] });
  const suback = await a.next();
  const got = await a.next();
  if (suback.cmd === 'suback' && got.cmd === 'publish' && got.topic === 'e/q2' && got.qos === 1 && got.retain) {
    console.log('retained qos 1');
  }

  // A topic with a wildcard is no topic to publish to.
  a.send({ cmd: 'publish', topic: 'e/+', payload: Buffer.from('y'), qos: 0, retain: false, dup: false });
  if (await a.closed()) console.log('wildcard closed');

  const b = await connect('edge-b');
  // QoS 3 (both QoS bits set) has no encoding in mqtt-packet: written by hand.
  b.raw([0x36, 0x07, 0x00, 0x03, 0x65, 0x2f, 0x33, 0x00, 0x01]);
  if (await b.closed()) console.log('qos3 closed');
}

main().then(() => process.exit(0), (e) => { console.log('error ' + e.message); process.exit(1); });
