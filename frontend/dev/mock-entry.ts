// bridge.js for local work without the program: installs the mock as window.__WIREBENCH__.
import { createMockBridge } from "../src/mock";

const q = new URLSearchParams(location.search);
window.__WIREBENCH__ = createMockBridge({
  variables: Number(q.get("vars") ?? 20),
  periodMs: Number(q.get("period") ?? 100),
  manual: q.has("manual"),
});
