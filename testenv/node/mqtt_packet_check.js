// Cross-check of the MQTT packet codec with mqtt-packet. The same named packets live here and in
// the C++ test (io/io-mqtt/tests/packet_test.cpp's peer table).
//   node mqtt_packet_check.js gen          one JSON line {name, version, hex} per packet as
//                                          mqtt-packet writes it, then "end"
//   node mqtt_packet_check.js parse FILE   reads lines {name, version, hex} (our encoding),
//                                          parses each with mqtt-packet and prints
//                                          "ok <name> <version>" or "mismatch <name> <version> <detail>"
'use strict';
const fs = require('fs');
const mqtt = require('mqtt-packet');

function cases(version) {
  const v5 = version === 5;
  const connect = {
    cmd: 'connect',
    protocolId: version === 3 ? 'MQIsdp' : 'MQTT',
    protocolVersion: version,
    clientId: 'cid',
    keepalive: 30,
    clean: true,
    username: 'user',
    password: Buffer.from('pass'),
    will: { topic: 'w/t', payload: Buffer.from('bye'), qos: 1, retain: true },
  };
  if (v5) connect.will.properties = {};
  const list = [
    ['connect', connect],
    ['connack', v5 ? { cmd: 'connack', sessionPresent: true, reasonCode: 0x87 } : { cmd: 'connack', sessionPresent: true, returnCode: 5 }],
    ['publish0', { cmd: 'publish', topic: 'a/b', payload: Buffer.from('hello'), qos: 0, dup: false, retain: false }],
    ['publish1', { cmd: 'publish', topic: 'a/b', payload: Buffer.from('{"x":1}'), qos: 1, messageId: 10, dup: false, retain: true }],
    ['publish2', { cmd: 'publish', topic: 's/t', payload: Buffer.from([0, 1, 2]), qos: 2, messageId: 11, dup: true, retain: false }],
    ['puback', v5 ? { cmd: 'puback', messageId: 10, reasonCode: 0x87 } : { cmd: 'puback', messageId: 10 }],
    ['pubrec', v5 ? { cmd: 'pubrec', messageId: 11, reasonCode: 0x10 } : { cmd: 'pubrec', messageId: 11 }],
    ['pubrel', { cmd: 'pubrel', messageId: 11 }],
    ['pubcomp', v5 ? { cmd: 'pubcomp', messageId: 11, reasonCode: 0x92 } : { cmd: 'pubcomp', messageId: 11 }],
    ['subscribe', { cmd: 'subscribe', messageId: 12, subscriptions: [{ topic: 'a/+', qos: 1 }, { topic: 'b/#', qos: 2 }] }],
    ['suback', { cmd: 'suback', messageId: 12, granted: [1, 2, 0x80] }],
    ['unsubscribe', { cmd: 'unsubscribe', messageId: 13, unsubscriptions: ['a/+', 'b/#'] }],
    ['unsuback', { cmd: 'unsuback', messageId: 13 }],
    ['pingreq', { cmd: 'pingreq' }],
    ['pingresp', { cmd: 'pingresp' }],
    ['disconnect', v5 ? { cmd: 'disconnect', reasonCode: 0x8e } : { cmd: 'disconnect' }],
  ];
  if (v5) {
    // mqtt-packet writes the one reason code of an UNSUBACK as a list.
    list[12][1] = { cmd: 'unsuback', messageId: 13, granted: [0] };
  }
  return list;
}

const versions = [3, 4, 5];

function same(want, got, path) {
  if (Buffer.isBuffer(want)) {
    const g = Buffer.isBuffer(got) ? got : Buffer.from(String(got));
    return want.equals(g) ? null : `${path}: ${g.toString('hex')} != ${want.toString('hex')}`;
  }
  if (want !== null && typeof want === 'object') {
    if (got === null || typeof got !== 'object') return `${path}: missing`;
    for (const k of Object.keys(want)) {
      if (k === 'properties') continue;
      const d = same(want[k], got[k], `${path}.${k}`);
      if (d) return d;
    }
    return null;
  }
  return want === got ? null : `${path}: ${JSON.stringify(got)} != ${JSON.stringify(want)}`;
}

if (process.argv[2] === 'gen') {
  for (const version of versions) {
    for (const [name, packet] of cases(version)) {
      const hex = mqtt.generate(packet, { protocolVersion: version }).toString('hex');
      console.log(JSON.stringify({ name, version, hex }));
    }
  }
  console.log('end');
} else if (process.argv[2] === 'parse') {
  const lines = fs.readFileSync(process.argv[3], 'utf8').split('\n').filter((l) => l.trim() !== '');
  for (const line of lines) {
    const { name, version, hex } = JSON.parse(line);
    const want = cases(version).find(([n]) => n === name);
    const parser = mqtt.parser({ protocolVersion: version });
    let got = null;
    let error = null;
    parser.on('packet', (p) => { got = got || p; });
    parser.on('error', (e) => { error = error || e.message; });
    parser.parse(Buffer.from(hex, 'hex'));
    const detail = error || (got ? same(want[1], got, name) : 'no packet');
    console.log(detail ? `mismatch ${name} ${version} ${detail}` : `ok ${name} ${version}`);
  }
  console.log('end');
}
