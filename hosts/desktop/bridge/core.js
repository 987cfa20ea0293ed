// The page side of the bridge, shared by every shell. The shell's own part (window.js,
// browser.js) follows this file inside one function scope and calls install() with its transport.
// Installs window.__WIREBENCH__ = { kind, invoke, listen, ready }.

function install(kind, connect) {
  if (window.__WIREBENCH__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function deliver(text) {
    let msg;
    try {
      msg = typeof text === "string" ? (window.__wirebench_json || JSON).parse(text) : text;
    } catch (e) {
      return;
    }
    if (msg === null || typeof msg !== "object") return;
    if (typeof msg.event === "string") {
      const set = listeners.get(msg.event);
      if (!set) return;
      for (const cb of Array.from(set)) {
        try {
          cb(msg.payload);
        } catch (e) {
          console.error("[wirebench] listener of " + msg.event + " failed", e);
        }
      }
      return;
    }
    const call = pending.get(msg.id);
    if (!call) return;
    pending.delete(msg.id);
    if (msg.ok) call.resolve(msg.value);
    else call.reject(msg.error);
  }

  // Rejects every call still waiting, e.g. when the connection to the native side is lost.
  function failAll(reason) {
    const calls = Array.from(pending.values());
    pending.clear();
    for (const call of calls) call.reject(reason);
  }

  const transport = connect(deliver, failAll);

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        transport.send((window.__wirebench_json || JSON).stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  function listen(event, cb) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = function (payload) { cb(payload); };
    set.add(entry);
    return function () {
      set.delete(entry);
    };
  }

  Object.defineProperty(window, "__WIREBENCH__", {
    value: Object.freeze({ kind: kind, invoke: invoke, listen: listen, ready: transport.ready }),
    writable: false,
    configurable: false,
  });
}
