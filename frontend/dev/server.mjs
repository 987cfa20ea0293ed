// Serves dist/ with the mock bridge at /__wirebench/bridge.js, for local work and the benchmark.
import { build } from "esbuild";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(here, "..", "dist");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json" };

export async function bundleMock() {
  const r = await build({ entryPoints: [path.join(here, "mock-entry.ts")], bundle: true, format: "iife", write: false, target: "es2020", logLevel: "warning" });
  return r.outputFiles[0].text;
}

export async function startDevServer({ port = 0, extra = {} } = {}) {
  const bridge = await bundleMock();
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/__wirebench/bridge.js") {
      res.writeHead(200, { "content-type": "text/javascript" });
      return res.end(bridge);
    }
    if (extra[url.pathname]) {
      res.writeHead(200, { "content-type": extra[url.pathname].type });
      return res.end(extra[url.pathname].body);
    }
    const rel = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    const file = path.normalize(path.join(dist, rel));
    if (!file.startsWith(dist)) { res.writeHead(403); return res.end(); }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream",
        "content-security-policy": "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self' blob: data:" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  const addr = server.address();
  console.log(`[dev] http://127.0.0.1:${addr.port}/`);
  return { server, url: `http://127.0.0.1:${addr.port}/` };
}
