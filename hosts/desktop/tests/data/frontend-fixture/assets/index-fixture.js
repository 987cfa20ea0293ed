// Stand-in page script used while the real front end is not part of the tree.
const app = document.getElementById("app");
app.textContent = "WireBench";
window.__WIREBENCH__?.ready.then(async () => {
  const status = await window.__WIREBENCH__.invoke("connection_status", {});
  app.textContent = `WireBench: ${status.state}`;
});
