// node-ads reads the symbol table of the ADS peer on PORT and prints it as one JSON line.
// Usage: node node_symbols.js PORT
'use strict'
const ads = require('node-ads')

const options = {
  host: '127.0.0.1',
  port: parseInt(process.argv[2], 10),
  amsNetIdTarget: '5.12.34.56.1.1',
  amsNetIdSource: '10.0.0.2.1.1',
  amsPortTarget: 851,
  timeout: 2000
}

const client = ads.connect(options, function () {
  this.getSymbols((err, symbols) => {
    process.stdout.write(JSON.stringify({ error: err ? String(err.message || err) : null, symbols: symbols || [] }) + '\n')
    this.end(() => process.exit(0))
  }, true)
})
client.on('error', (err) => {
  process.stdout.write(JSON.stringify({ error: String(err.message || err), symbols: [] }) + '\n')
  process.exit(1)
})
