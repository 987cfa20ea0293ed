// node-snap7 as the reference peer of the S7 benchmark.
//   node snap7_bench.js server PORT                 S7Server with DB1..DB100; prints "ready PID"
//   node snap7_bench.js client PORT SPANS CYCLES    reads DB1..DB<SPANS> (4 bytes each) per cycle;
//                                                   prints the cycle times' p50 and p99 in ms
'use strict';
const path = require('path');
const snap7 = require(path.join(process.env.WB_NODE_MODULES || '', 'node-snap7'));
const [mode, portText, spansText, cyclesText] = process.argv.slice(2);
const port = Number(portText);

if (mode === 'server') {
  const server = new snap7.S7Server();
  const buffers = [];
  for (let db = 1; db <= 100; ++db) {
    const buf = Buffer.alloc(16);
    buf.writeInt32BE(db, 0);
    buffers.push(buf);
    server.RegisterArea(server.srvAreaDB, db, buf);
  }
  server.SetParam(server.LocalPort, port);
  server.StartTo('127.0.0.1', (err) => {
    console.log(err ? 'error ' + server.ErrorText(err) : 'ready ' + process.pid);
  });
  // Runs until the benchmark ends it.
  setInterval(() => {}, 1 << 30);
} else {
  const spans = Number(spansText);
  const cycles = Number(cyclesText);
  const client = new snap7.S7Client();
  client.SetParam(client.RemotePort, port);
  if (!client.ConnectTo('127.0.0.1', 0, 1)) {
    console.log('error ' + client.ErrorText(client.LastError()));
    process.exit(1);
  }
  const times = [];
  for (let c = 0; c < cycles + 20; ++c) {
    const start = process.hrtime.bigint();
    for (let db = 1; db <= spans; ++db) {
      if (client.DBRead(db, 0, 4) === false) {
        console.log('error ' + client.ErrorText(client.LastError()));
        process.exit(1);
      }
    }
    if (c >= 20) times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(at(0.5).toFixed(3) + ' ' + at(0.99).toFixed(3));
  client.Disconnect();
}
