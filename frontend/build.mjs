// Bundles the page into dist/: index.html, assets/main.js and assets/main.css.
// With --dev the mock bridge is written to dist-dev/ and served on a local port for work
// without the native side.
import { build } from "esbuild";
import { mkdir, cp, readFile, rm, writeFile } from "node:fs/promises";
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
// The icon goes into the page as a data URL: a browser asks for an icon without the page's
// token (and again after each change of the address), and the servers answer that with 403.
const icon = await readFile(path.join(here, "public", "icon.svg"), "utf8");
const html = (await readFile(path.join(here, "index.html"), "utf8"))
  .replace("./assets/icon.svg", `data:image/svg+xml,${encodeURIComponent(icon.trim())}`);
await writeFile(path.join(out, "index.html"), html);
// Files served as they are (the icon) are copied from public/ into assets/.
await cp(path.join(here, "public"), path.join(out, "assets"), { recursive: true });

if (dev) {
  const { startDevServer } = await import("./dev/server.mjs");
  await startDevServer({ port: Number(process.env.PORT || 5174) });
}
