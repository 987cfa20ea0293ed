// Bundles the page into dist/: index.html, assets/main.js and assets/main.css.
// With --dev the mock bridge is written to dist-dev/ and served on a local port for work
// without the native side.
import { build } from "esbuild";
import { mkdir, copyFile, cp, rm } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const dev = process.argv.includes("--dev");
const out = path.join(here, "dist");

await rm(out, { recursive: true, force: true });
await mkdir(path.join(out, "assets"), { recursive: true });
await build({
  entryPoints: { main: path.join(here, "src/main.ts") },
  bundle: true,
  format: "esm",
  target: "es2020",
  minify: true,
  sourcemap: false,
  outdir: path.join(out, "assets"),
  loader: { ".css": "css" },
  legalComments: "none",
  logLevel: "warning",
});
await copyFile(path.join(here, "index.html"), path.join(out, "index.html"));
// Files served as they are (the icon) are copied from public/ into assets/.
await cp(path.join(here, "public"), path.join(out, "assets"), { recursive: true });

if (dev) {
  const { startDevServer } = await import("./dev/server.mjs");
  await startDevServer({ port: Number(process.env.PORT || 5174) });
}
