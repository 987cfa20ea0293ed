// The page bridge a browser gets from the LAN share: it asks for the share's key or PIN, greets
// the share with it, then maps invoke(cmd, args) onto request frames and host events onto
// listeners. The key stays in this script's memory only, so a reconnect after a lost socket greets
// again without asking.

#include "wirebench/host/share/server.hpp"

namespace wb::host::share {

// Returns the script http_answer serves under the bridge path. In the page, askForKey shows a form
// whose submit keeps the key and calls connect, which opens a socket to the page's own host and
// sends the key as its first frame. Until the welcome, deliver understands only a hello or an
// error; afterwards a frame with a string event goes to emit and others settle the pending call
// with their id. invoke queues its text until the welcome, so calls made while the form is open go
// out in order once the hello arrives.
std::string_view share_bridge_script() {
    static constexpr std::string_view text = R"wbjs((function () {
"use strict";
if (window.__WIREBENCH__) return;
const pending = new Map();
const listeners = new Map();
const queue = [];
let nextId = 1;
let socket = null;
let welcomed = false;
let key = null;
let role = null;
let allowWrites = false;
let markReady;
const ready = new Promise(function (resolve) { markReady = resolve; });

function failAll(reason) {
  const calls = Array.from(pending.values());
  pending.clear();
  for (const call of calls) call.reject(reason);
}

function emit(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const cb of Array.from(set)) {
    try { cb(payload); } catch (e) { console.error("[wirebench] listener of " + name + " failed", e); }
  }
}

// The key form: plain DOM, styled through the style object (the page's policy forbids inline styles).
let form = null;
function askForKey(message) {
  if (!form) {
    form = document.createElement("form");
    form.id = "wb-share-login";
    Object.assign(form.style, { position: "fixed", inset: "0", display: "flex", flexDirection: "column",
      alignItems: "center", justifyContent: "center", gap: "8px", background: "rgba(20,24,28,0.92)",
      color: "#eee", font: "14px sans-serif", zIndex: "2147483647" });
    const title = document.createElement("div");
    title.textContent = "This WireBench session is shared. Enter its key or PIN.";
    const note = document.createElement("div");
    note.id = "wb-share-note";
    const input = document.createElement("input");
    input.id = "wb-share-key";
    input.type = "password";
    input.autocomplete = "off";
    const button = document.createElement("button");
    button.id = "wb-share-submit";
    button.type = "submit";
    button.textContent = "Connect";
    form.append(title, note, input, button);
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      key = input.value;
      input.value = "";
      form.remove();
      connect();
    });
  }
  form.querySelector("#wb-share-note").textContent = message || "";
  const attach = function () { document.body.appendChild(form); form.querySelector("#wb-share-key").focus(); };
  if (document.body) attach(); else document.addEventListener("DOMContentLoaded", attach, { once: true });
}

function deliver(text) {
  let msg;
  try { msg = (window.__wirebench_json || JSON).parse(text); } catch (e) { return; }
  if (msg === null || typeof msg !== "object") return;
  if (!welcomed) {
    if (msg.hello === 1) {
      welcomed = true;
      role = msg.role;
      allowWrites = msg.allowWrites === true;
      markReady();
      while (queue.length) socket.send(queue.shift());
      return;
    }
    if (typeof msg.error === "string") {
      key = null;
      socket.onclose = null;
      socket.close();
      askForKey(msg.error === "bad key" ? "The key or PIN was not accepted." : msg.error);
    }
    return;
  }
  if (typeof msg.event === "string") return emit(msg.event, msg.payload);
  const call = pending.get(msg.id);
  if (!call) return;
  pending.delete(msg.id);
  if (Object.prototype.hasOwnProperty.call(msg, "error")) call.reject(msg.error);
  else call.resolve(msg.result === undefined ? null : msg.result);
}

function connect() {
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/";
  welcomed = false;
  socket = new WebSocket(url);
  socket.onopen = function () { socket.send(JSON.stringify({ key: key })); };
  socket.onmessage = function (ev) { deliver(ev.data); };
  socket.onclose = function () {
    const was = welcomed;
    welcomed = false;
    failAll("connection to the shared WireBench lost");
    if (key !== null) setTimeout(connect, was ? 200 : 1000);
    else askForKey("The connection to the share was closed.");
  };
}

function invoke(cmd, args) {
  return new Promise(function (resolve, reject) {
    const id = nextId++;
    pending.set(id, { resolve: resolve, reject: reject });
    const text = (window.__wirebench_json || JSON).stringify({ id: id, method: String(cmd), params: args === undefined ? {} : args });
    if (welcomed) socket.send(text); else queue.push(text);
  });
}

function listen(event, cb) {
  const name = String(event);
  let set = listeners.get(name);
  if (!set) { set = new Set(); listeners.set(name, set); }
  const entry = function (payload) { cb(payload); };
  set.add(entry);
  return function () { set.delete(entry); };
}

const bridge = { kind: "share", invoke: invoke, listen: listen, ready: ready };
Object.defineProperty(bridge, "role", { get: function () { return role; }, enumerable: true });
Object.defineProperty(bridge, "allowWrites", { get: function () { return allowWrites; }, enumerable: true });
Object.defineProperty(window, "__WIREBENCH__", { value: Object.freeze(bridge), writable: false, configurable: false });
askForKey("");
})();
)wbjs";
    // The view refers to a string literal, so it stays valid for the whole run. In the script, a
    // refusal clears onclose before closing the socket; otherwise that handler would fail the
    // waiting calls and replace the refusal's message on the form. With a key still held, a lost
    // socket is retried after 200 ms if it had been welcomed and after 1000 ms if not. The bridge
    // object is frozen, yet role and allowWrites stay current because they are getters over the
    // script's variables. The property on window cannot be redefined, so the early return on an
    // existing bridge must stay first.
    return text;
}

}  // namespace wb::host::share
