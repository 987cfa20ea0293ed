// Browser shell: one WebSocket to the serving process, authorised by the token of the page's URL
// (or the cookie the server set with the page). Calls made before the socket is open wait for it;
// a lost socket fails the calls in flight and is opened again.
install("browser", function (deliver, failAll) {
  const token = new URLSearchParams(location.search).get("token");
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/__wirebench/ws" +
    (token ? "?token=" + encodeURIComponent(token) : "");
  let socket = null;
  let open = false;
  const queue = [];
  let markReady;
  const ready = new Promise(function (resolve) { markReady = resolve; });

  function connect() {
    socket = new WebSocket(url);
    socket.onopen = function () {
      open = true;
      markReady();
      while (queue.length) socket.send(queue.shift());
    };
    socket.onmessage = function (ev) { deliver(ev.data); };
    socket.onclose = function () {
      const wasOpen = open;
      open = false;
      failAll("connection to WireBench lost");
      setTimeout(connect, wasOpen ? 200 : 1000);
    };
  }
  connect();

  return {
    send: function (text) {
      if (open) socket.send(text);
      else queue.push(text);
    },
    ready: ready,
  };
});
