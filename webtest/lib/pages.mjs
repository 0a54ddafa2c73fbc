// Serves the built page folder the way the program's own scheme does: from one origin, with the
// program's content security policy on every HTML page (without the script hashes, which only
// matter for inline scripts the pages don't have).
import http from "node:http";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// The pages as they ship: the build joins each page script from its parts under src/js/.
export const SRC = process.env.VELMAR_PAGES_DIR
  ? resolve(process.env.VELMAR_PAGES_DIR) + "/"
  : fileURLToPath(new URL("../../build/pages/", import.meta.url));
if (!existsSync(join(SRC, "app.js")) || !existsSync(join(SRC, "agent.js"))) {
  throw new Error(`no built pages in ${SRC}: build first (scripts/build), or name the folder in VELMAR_PAGES_DIR`);
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

export function policy(service) {
  return (
    `default-src 'self'; connect-src 'self' ipc://localhost ${service}; img-src 'self' data: blob: ${service}; ` +
    `media-src 'self' blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self'`
  );
}

export async function startPages(service) {
  const server = http.createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://pages").pathname)).replace(/^(\.\.[/\\])+/, "");
    try {
      const data = await readFile(join(SRC, path));
      const type = TYPES[extname(path)] ?? "application/octet-stream";
      const headers = { "Content-Type": type, "Cache-Control": "no-store" };
      if (type.startsWith("text/html")) headers["Content-Security-Policy"] = policy(service);
      res.writeHead(200, headers);
      res.end(data);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, close: () => new Promise((ok) => server.close(() => ok())) };
}
