#!/usr/bin/env node
// A Firmata client built on firmata.js (its transport-free core, firmata-io) that drives a board
// for the end-to-end tests and tells them what it sees.
//
//   node firmata_peer.js tcp <host> <port> [late]
//   node firmata_peer.js pty <device> [late]
//
// With "late" it ignores what the board sends before the client first writes, as a client that
// missed the board's greeting, and asks for the version and firmware after 300 ms instead.
//
// Every event goes to stdout as one JSON line: "open" (pty opened), "ready" (handshake done, with
// the firmware, versions, pin count, analog pins and resolutions), "firmware" (the answer to a
// firmware query), "listening" (reads set up), "digital", "analog", "i2c" (reports as they
// arrive), "pin-state" and "written". Lines on stdin steer it: "write" sends the writes and then
// asks for a pin state, so "written" means the board has handled all of them; "quit" ends the
// program. Any failure is an "error" line and exit 1.

"use strict";

const fs = require("fs");
const net = require("net");
const readline = require("readline");
const tty = require("tty");
const { EventEmitter } = require("events");
const { Firmata } = require("firmata-io");

function say(event, fields = {}) {
  process.stdout.write(JSON.stringify({ event, ...fields }) + "\n");
}

function die(error) {
  say("error", { message: String(error && error.stack || error) });
  process.exit(1);
}

// A serial-port-like transport over a pseudo-terminal, made of two tty streams on the device
// (event-driven: nothing is left blocked in a worker thread when the program ends). socat has
// already put the terminal in raw mode.
class PtyTransport extends EventEmitter {
  constructor(path) {
    super();
    const open = () => fs.openSync(path, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
    this.isOpen = true;
    this.input = new tty.ReadStream(open());
    this.output = new tty.WriteStream(open());
    this.input.on("data", (chunk) => this.emit("data", chunk));
    this.input.on("error", (e) => this.emit("error", e));
    this.input.on("end", () => this.emit("close"));
    this.output.on("error", (e) => this.emit("error", e));
  }

  write(buffer, callback) {
    this.output.write(buffer, callback);
  }
}

// Hides what arrives before the first write.
class LateTransport extends EventEmitter {
  constructor(inner) {
    super();
    this.inner = inner;
    this.spoke = false;
    inner.on("data", (chunk) => {
      if (this.spoke) this.emit("data", chunk);
    });
    for (const name of ["open", "close", "error"]) inner.on(name, (x) => this.emit(name, x));
  }

  write(buffer, callback) {
    this.spoke = true;
    return this.inner.write(buffer, callback);
  }
}

function drive(board) {
  board.on("error", die);
  board.once("ready", () => {
    say("ready", {
      firmware: board.firmware,
      version: board.version,
      pins: board.pins.length,
      analogPins: board.analogPins,
      adc: board.RESOLUTION.ADC,
      pwm: board.RESOLUTION.PWM,
    });

    board.queryFirmware(() => {
      say("firmware", { firmware: board.firmware });
      board.pinMode(10, board.MODES.INPUT);
      board.digitalRead(10, (value) => say("digital", { pin: 10, value }));
      board.pinMode(3, board.MODES.ANALOG);
      board.analogRead(3, (value) => say("analog", { channel: 3, value }));
      board.i2cConfig();
      board.i2cRead(0x48, 2, 1, (bytes) => say("i2c", { address: 0x48, register: 2, bytes }));
      board.pinMode(13, board.MODES.OUTPUT);
      board.pinMode(5, board.MODES.PWM);
      say("listening");
    });
  });

  const commands = readline.createInterface({ input: process.stdin });
  commands.on("line", (line) => {
    if (line === "quit") process.exit(0);
    if (line !== "write") return;
    board.digitalWrite(13, board.HIGH);
    board.pwmWrite(5, 300);
    board.i2cWriteReg(0x48, 7, 99);
    board.queryPinState(13, () => {
      say("pin-state", { pin: 13, mode: board.pins[13].mode, state: board.pins[13].state });
      say("written");
    });
  });
  commands.on("close", () => process.exit(0));
}

function main() {
  const [kind, ...rest] = process.argv.slice(2);
  const late = rest.includes("late");
  const options = { reportVersionTimeout: late ? 300 : 60000 };
  const wrap = (transport) => (late ? new LateTransport(transport) : transport);
  if (kind === "tcp") {
    const socket = net.connect({ host: rest[0], port: Number(rest[1]) }, () => {
      drive(new Firmata(wrap(socket), options));
    });
    socket.on("error", die);
  } else if (kind === "pty") {
    const board = new Firmata(wrap(new PtyTransport(rest[0])), options);
    say("open");
    drive(board);
  } else {
    die(`unknown transport ${kind}`);
  }
}

try {
  main();
} catch (e) {
  die(e);
}
