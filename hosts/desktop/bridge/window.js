// Desktop window: messages go out through WebKit's script-message handler "wirebench"; the
// native side answers by calling window.__wirebench_deliver with the message text.
install("window", function (deliver) {
  Object.defineProperty(window, "__wirebench_deliver", { value: deliver, writable: false, configurable: false });
  const handler = window.webkit.messageHandlers.wirebench;
  return {
    send: function (text) { handler.postMessage(text); },
    ready: Promise.resolve(),
  };
});
