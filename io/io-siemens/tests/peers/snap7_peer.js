// An S7 peer built on node-snap7 for the interoperability tests.
//
//   node snap7_peer.js server PORT   an S7Server on 127.0.0.1:PORT with DB1, MK, PE, PA, TM and
//                                    CT filled with known bytes; prints "ready", then answers
//                                    each "dump" line on standard input with the areas in hex.
//   node snap7_peer.js client PORT   an S7Client against 127.0.0.1:PORT that reads and writes
//                                    every kind of variable; prints one JSON line of results.
'use strict';
const path = require('path');
const snap7 = require(path.join(process.env.WB_NODE_MODULES || '', 'node-snap7'));

const [mode, portText] = process.argv.slice(2);
const port = Number(portText);

function hex(buf) {
  return Buffer.from(buf).toString('hex');
}

if (mode === 'server') {
  const server = new snap7.S7Server();
  const areas = {
    db1: [server.srvAreaDB, 1, Buffer.alloc(256)],
    mk: [server.srvAreaMK, 0, Buffer.alloc(64)],
    pe: [server.srvAreaPE, 0, Buffer.alloc(64)],
    pa: [server.srvAreaPA, 0, Buffer.alloc(64)],
    tm: [server.srvAreaTM, 0, Buffer.alloc(64)],
    ct: [server.srvAreaCT, 0, Buffer.alloc(64)],
  };
  areas.db1[2].writeInt16BE(-300, 2);
  areas.mk[2][10] = 0x10;
  areas.pe[2].writeUInt16BE(42, 4);
  // S7Server keeps timer and counter elements below 8 all at byte 0, so only element 0 is
  // addressed the same way by every peer.
  areas.tm[2].writeUInt16BE(0x1234, 0);
  areas.ct[2].writeUInt16BE(7, 0);
  // Only data blocks take an index.
  for (const [code, index, buf] of Object.values(areas)) {
    if (code === server.srvAreaDB) server.RegisterArea(code, index, buf);
    else server.RegisterArea(code, buf);
  }
  server.SetParam(server.LocalPort, port);
  server.StartTo('127.0.0.1', (err) => {
    if (err) {
      console.log('error ' + server.ErrorText(err));
      process.exit(1);
    }
    console.log('ready');
  });
  let pending = '';
  process.stdin.on('data', (chunk) => {
    pending += chunk.toString();
    let at;
    while ((at = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, at).trim();
      pending = pending.slice(at + 1);
      if (line !== 'dump') continue;
      const out = {};
      for (const [name, [code, index]] of Object.entries(areas)) {
        const area = code === server.srvAreaDB ? server.GetArea(code, index) : server.GetArea(code);
        out[name] = hex(area.subarray(0, 16));
      }
      console.log(JSON.stringify(out));
    }
  });
  process.stdin.on('end', () => server.Stop(() => process.exit(0)));
} else if (mode === 'client') {
  const client = new snap7.S7Client();
  client.SetParam(client.RemotePort, port);
  const out = {};
  const must = (name, value) => {
    if (value === false) {
      out.error = name + ': ' + client.ErrorText(client.LastError());
      console.log(JSON.stringify(out));
      process.exit(1);
    }
    return value;
  };
  must('connect', client.ConnectTo('127.0.0.1', 0, 1));
  out.pdu = client.PDULength();
  must('dbwrite', client.DBWrite(1, 2, 2, Buffer.from([0xFE, 0xD4])));
  out.db = hex(must('dbread', client.DBRead(1, 0, 6)));
  must('tmwrite', client.TMWrite(5, 1, Buffer.from([0x12, 0x34])));
  out.tm = hex(must('tmread', client.TMRead(4, 3)));
  must('ctwrite', client.CTWrite(2, 1, Buffer.from([0x00, 0x07])));
  out.ct = hex(must('ctread', client.CTRead(2, 1)));
  must('mbwrite', client.MBWrite(10, 1, Buffer.from([0x10])));
  const multi = must('readmulti', client.ReadMultiVars([
    {Area: client.S7AreaDB, WordLen: client.S7WLByte, DBNumber: 1, Start: 2, Amount: 3},
    {Area: client.S7AreaMK, WordLen: client.S7WLByte, Start: 10, Amount: 1},
    {Area: client.S7AreaTM, WordLen: client.S7WLTimer, Start: 5, Amount: 1},
    {Area: client.S7AreaCT, WordLen: client.S7WLCounter, Start: 2, Amount: 1},
  ]));
  out.multi = multi.map((r) => (r.Result === 0 ? hex(r.Data) : 'error ' + r.Result));
  const written = must('writemulti', client.WriteMultiVars([
    {Area: client.S7AreaPA, WordLen: client.S7WLByte, Start: 0, Amount: 2, Data: Buffer.from([0xAA, 0xBB])},
    {Area: client.S7AreaDB, WordLen: client.S7WLByte, DBNumber: 3, Start: 1, Amount: 1, Data: Buffer.from([0x5A])},
  ]));
  out.writemulti = written.map((r) => r.Result);
  out.pa = hex(must('abread', client.ABRead(0, 2)));
  out.db3 = hex(must('db3', client.DBRead(3, 0, 2)));
  // A read larger than one PDU is split by the client into several jobs.
  out.big = must('bigread', client.DBRead(7, 0, 1000)).length;
  const szl = must('szl', client.ReadSZL(0x0424, 0));
  out.szl = szl.length;
  client.Disconnect();
  console.log(JSON.stringify(out));
  process.exit(0);
} else {
  console.error('usage: snap7_peer.js server|client PORT');
  process.exit(2);
}
