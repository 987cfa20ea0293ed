// Decodes binary XML files with the npm wcf2xml package and prints one JSON line per file:
// {"file": ..., "xml": ...} or {"file": ..., "error": ...}. With --dict it prints the package's
// static dictionary as {"id": string} instead.
'use strict';
const fs = require('fs');
const args = process.argv.slice(2);
if (args[0] === '--dict') {
  const dict = require('wcf2xml/dict.js').dict;
  const out = {};
  dict.forEach((s, id) => { if (s !== undefined) out[id] = s; });
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
}
const w2x = require('wcf2xml');
for (const file of args) {
  try {
    process.stdout.write(JSON.stringify({file, xml: w2x.decode(fs.readFileSync(file))}) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({file, error: String(e && e.message || e)}) + '\n');
  }
}
