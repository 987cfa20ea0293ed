// node-ads against our ADS simulator: prints one JSON line per step and ends with "done".
// Usage: node node_ads_peer.js PORT [bench SECONDS]
'use strict'
const ads = require('node-ads')

const port = parseInt(process.argv[2], 10)
const bench = process.argv[3] === 'bench' ? parseFloat(process.argv[4] || '1') : 0
const options = {
  host: '127.0.0.1',
  port: port,
  amsNetIdTarget: '5.1.2.3.1.1',
  amsNetIdSource: '10.0.0.1.1.1',
  amsPortTarget: 851,
  timeout: 2000
}

function say (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }
function step (client, name, fn, arg) {
  return new Promise((resolve) => {
    const done = (err, result) => {
      say({ step: name, error: err ? String(err.message || err) : null, result: result === undefined ? null : result })
      resolve(result)
    }
    if (arg === undefined) fn.call(client, done)
    else fn.call(client, arg, done)
  })
}
function value (h) { return h ? { value: h.value } : null }
// The answer to a handle request with room for more than the handle, read field by field.
function handleInfo (r) {
  if (r.length < 14) return { handle: r.readUInt32LE(0), length: r.length }
  const nameLength = r.readUInt16LE(12)
  return {
    handle: r.readUInt32LE(0),
    size: r.readUInt32LE(4),
    decoration: r.readUInt32LE(8),
    type: r.toString('latin1', 14, 14 + nameLength),
    terminated: r.length >= 15 + nameLength && r[14 + nameLength] === 0,
    length: r.length
  }
}

const client = ads.connect(options, async function () {
  if (bench > 0) {
    const end = Date.now() + bench * 1000
    let reads = 0
    while (Date.now() < end) {
      await new Promise((resolve) => this.read({ indexGroup: 0x4020, indexOffset: 0, bytelength: ads.UINT }, () => resolve()))
      reads++
    }
    say({ reads: reads, seconds: bench })
    this.end(() => process.exit(0))
    return
  }
  await step(this, 'info', this.readDeviceInfo)
  await step(this, 'state', this.readState)
  value(await step(this, 'readGroup', (h, cb) => this.read(h, (e, r) => cb(e, value(r))),
    { indexGroup: 0x4020, indexOffset: 0, bytelength: ads.UINT }))
  await step(this, 'writeGroup', this.write, { indexGroup: 0x4020, indexOffset: 2, bytelength: ads.UINT, value: 515 })
  await step(this, 'readSymbol', (h, cb) => this.read(h, (e, r) => cb(e, value(r))),
    { symname: 'MAIN.counter', bytelength: ads.DINT })
  await step(this, 'writeSymbol', this.write, { symname: 'MAIN.counter', bytelength: ads.DINT, value: -77 })
  await step(this, 'readUnknown', (h, cb) => this.read(h, (e, r) => cb(e, value(r))),
    { symname: 'MAIN.nothing', bytelength: ads.DINT })
  // Names in another case, as controllers match them.
  await step(this, 'readOtherCase', (h, cb) => this.read(h, (e, r) => cb(e, value(r))),
    { symname: 'main.COUNTER', bytelength: ads.DINT })
  // The handle request other common clients send: read length 0xFFFFFFFF ("as long as it is"),
  // whose answer they read as a runtime gives it: handle, size, type decoration, the type name's
  // length and the name.
  const extended = await step(this, 'handleAnyLength', (h, cb) => this.writeRead(h, (e, r) => cb(e, r ? handleInfo(r) : null)),
    { indexGroup: 0xF003, indexOffset: 0, readLength: 0xFFFFFFFF, writeBuffer: Buffer.from('Main.Counter\0') })
  await step(this, 'readByHandle', (h, cb) => this.read(h, (e, r) => cb(e, value(r))),
    { indexGroup: 0xF005, indexOffset: (extended && extended.handle) || 0, bytelength: ads.DINT })
  await step(this, 'handleUnknownAnyLength', (h, cb) => this.writeRead(h, (e, r) => cb(e, r ? r.length : null)),
    { indexGroup: 0xF003, indexOffset: 0, readLength: 0xFFFFFFFF, writeBuffer: Buffer.from('MAIN.nothing\0') })
  // Refused Read and ReadWrite requests.
  await step(this, 'readUnknownHandle', (h, cb) => this.read(h, (e, r) => cb(e, value(r))),
    { indexGroup: 0xF005, indexOffset: 0x9990, bytelength: ads.DINT })
  await step(this, 'readWriteTooLong', (h, cb) => this.writeRead(h, (e, r) => cb(e, r ? r.length : null)),
    { indexGroup: 0x4020, indexOffset: 0, readLength: 0xFFFFFFFF, writeBuffer: Buffer.alloc(0) })
  // A group no variable lives in reads as zeros.
  await step(this, 'readEmptyGroup', (h, cb) => this.read(h, (e, r) => cb(e, value(r))),
    { indexGroup: 0x9999, indexOffset: 8, bytelength: ads.UDINT })
  await step(this, 'notify', this.notify, { indexGroup: 0x4020, indexOffset: 0, bytelength: ads.UINT })
  this.end(() => {
    say({ step: 'done' })
    process.exit(0)
  })
})
client.on('error', (e) => { say({ step: 'error', error: String(e) }); process.exit(1) })
