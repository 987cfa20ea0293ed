// A Secure ADS controller for the tests: TLS 1.2 with DHE suites over Node's own tls module
// (OpenSSL), a client certificate requested but not verified. It reports what the client sent
// (the cipher suites and server name of its ClientHello, its certificate's CN, the TlsConnectInfo
// request), answers with the TlsConnectInfo the mode asks for and, when it accepted, relays raw
// AMS between the tunnel and an ADS simulator that speaks AMS/TCP.
//
// node secure_ads_peer.js CERT KEY MODE SIM_PORT
//   MODE: ok | split (a 69-byte answer with credentials, over two records) | error:N | flags:N
//         | extra:N (N more bytes after the answer) | version:N | short:N (N announced, 64 sent)
// Prints "port N", then per connection "hello suites=.. sni=..", "cn ..", "request HEX",
// "ams-target NETID" (first relayed request) on stdout.
'use strict';
const fs = require('fs');
const net = require('net');
const tls = require('tls');

const [certPath, keyPath, mode, simPort] = process.argv.slice(2);
const context = tls.createSecureContext({
  cert: fs.readFileSync(certPath),
  key: fs.readFileSync(keyPath),
  ciphers: 'DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA256',
  dhparam: 'auto',
  minVersion: 'TLSv1.2',
  maxVersion: 'TLSv1.2',
});

const say = (line) => process.stdout.write(line + '\n');

function parseHello(record) {
  let at = 5 + 4 + 2 + 32;
  at += 1 + record[at];
  const suitesLen = record.readUInt16BE(at);
  const suites = [];
  for (let i = 0; i < suitesLen; i += 2) suites.push(record.readUInt16BE(at + 2 + i).toString(16).padStart(4, '0'));
  at += 2 + suitesLen;
  at += 1 + record[at];
  let sni = 'none';
  if (at + 2 <= record.length) {
    const end = at + 2 + record.readUInt16BE(at);
    at += 2;
    while (at + 4 <= end) {
      const type = record.readUInt16BE(at);
      const len = record.readUInt16BE(at + 2);
      if (type === 0) sni = record.subarray(at + 9, at + 4 + len).toString('latin1');
      at += 4 + len;
    }
  }
  // Signalling values (the renegotiation SCSV) are not suites.
  return { suites: suites.filter((s) => s !== '00ff'), sni };
}

function answer(request) {
  const [kind, arg] = mode.split(':');
  const n = Number(arg || 0);
  let user = Buffer.alloc(0);
  let password = Buffer.alloc(0);
  if (kind === 'split') {
    user = Buffer.from('usr');
    password = Buffer.from('pw');
  }
  const out = Buffer.alloc(64 + user.length + password.length);
  out.writeUInt16LE(out.length, 0);
  out.writeUInt16LE(kind === 'flags' ? n : 0x0002 | 0x0010, 2);
  out[4] = kind === 'version' ? n : 1;
  out[5] = kind === 'error' ? n : 0;
  Buffer.from([7, 7, 7, 7, 1, 1]).copy(out, 6);
  out[12] = user.length;
  out[13] = password.length;
  Buffer.from('PLC-7').copy(out, 32);
  user.copy(out, 64);
  password.copy(out, 64 + user.length);
  if (kind === 'short') out.writeUInt16LE(n, 0);
  if (kind === 'extra') return [Buffer.concat([out, Buffer.alloc(n, 0xee)])];
  if (kind === 'split') return [out.subarray(0, 40), out.subarray(40)];
  return [out];
}

function relay(secure, first) {
  const sim = net.connect(Number(simPort), '127.0.0.1');
  let up = first;
  let down = Buffer.alloc(0);
  let reported = false;
  const pump = () => {
    while (up.length >= 32 && up.length >= 32 + up.readUInt32LE(20)) {
      const len = 32 + up.readUInt32LE(20);
      if (!reported) {
        say('ams-target ' + Array.from(up.subarray(0, 6)).join('.'));
        reported = true;
      }
      const prefix = Buffer.alloc(6);
      prefix.writeUInt32LE(len, 2);
      sim.write(Buffer.concat([prefix, up.subarray(0, len)]));
      up = up.subarray(len);
    }
  };
  secure.on('data', (d) => {
    up = Buffer.concat([up, d]);
    pump();
  });
  sim.on('data', (d) => {
    down = Buffer.concat([down, d]);
    while (down.length >= 6 && down.length >= 6 + down.readUInt32LE(2)) {
      const len = down.readUInt32LE(2);
      secure.write(down.subarray(6, 6 + len));
      down = down.subarray(6 + len);
    }
  });
  const end = () => {
    sim.destroy();
    secure.destroy();
  };
  sim.on('error', end);
  sim.on('close', end);
  secure.on('error', end);
  secure.on('close', end);
  pump();
}

function serveSecure(secure) {
  secure.on('secure', () => {
    const cert = secure.getPeerCertificate();
    say('cn ' + (cert && cert.subject ? cert.subject.CN : ''));
  });
  let got = Buffer.alloc(0);
  const onData = (d) => {
    got = Buffer.concat([got, d]);
    if (got.length < 64 || got.length < got.readUInt16LE(0)) return;
    secure.removeListener('data', onData);
    const total = got.readUInt16LE(0);
    say('request ' + got.subarray(0, total).toString('hex'));
    const parts = answer(got);
    const accepted = mode === 'ok' || mode === 'split';
    // What the client sends while the answer goes out is kept for the relay.
    let early = got.subarray(total);
    const keep = (d) => {
      early = Buffer.concat([early, d]);
    };
    secure.on('data', keep);
    let i = 0;
    const next = () => {
      if (i < parts.length) {
        secure.write(parts[i++]);
        setTimeout(next, 20);
      } else if (accepted) {
        secure.removeListener('data', keep);
        relay(secure, early);
      }
    };
    next();
  };
  secure.on('data', onData);
  secure.on('error', () => secure.destroy());
}

const server = net.createServer((raw) => {
  let hello = Buffer.alloc(0);
  const onData = (d) => {
    hello = Buffer.concat([hello, d]);
    if (hello.length < 5 || hello.length < 5 + hello.readUInt16BE(3)) return;
    raw.removeListener('data', onData);
    raw.pause();
    const h = parseHello(hello);
    say('hello suites=' + h.suites.join(',') + ' sni=' + h.sni);
    raw.unshift(hello);
    const secure = new tls.TLSSocket(raw, {
      isServer: true,
      secureContext: context,
      requestCert: true,
      rejectUnauthorized: false,
    });
    serveSecure(secure);
  };
  raw.on('data', onData);
  raw.on('error', () => raw.destroy());
});
server.listen(0, '127.0.0.1', () => say('port ' + server.address().port));
process.on('SIGTERM', () => process.exit(0));
