// The main page in WebKitGTK, the program's own engine, driven from outside for benchmarks:
// the page folder served with the page tests' fake host loaded ahead of the page's own script,
// shown in MiniBrowser under WebKitWebDriver (run under scripts/with-desktop). Each page gets
// a browser of its own, so its storage is only what `host.storage` seeds.
import { spawn } from "node:child_process";
import http from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { KEY, SHOTS } from "../webtest/lib/harness.mjs";
import { fakeHost } from "../webtest/lib/fakehost.mjs";
import { SRC, policy } from "../webtest/lib/pages.mjs";

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".woff2": "font/woff2", ".png": "image/png" };

async function servePages(service, host) {
  const fake = `(${fakeHost})(${JSON.stringify({ service, shots: SHOTS, window: "main", key: KEY, storage: {}, fail: {}, ...host })});`;
  const server = http.createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://pages").pathname)).replace(/^(\.\.[/\\])+/, "");
    if (path === "/__fake.js") {
      res.writeHead(200, { "Content-Type": TYPES[".js"] });
      return res.end(fake);
    }
    try {
      let data = await readFile(join(SRC, path));
      const html = extname(path) === ".html";
      if (html) data = String(data).replace("<head>", '<head>\n<script src="__fake.js"></script>');
      res.writeHead(200, { "Content-Type": TYPES[extname(path)] ?? "application/octet-stream", "Cache-Control": "no-store", ...(html ? { "Content-Security-Policy": policy(service) } : {}) });
      res.end(data);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

// Opens index.html at `viewport` (the page's own size, as the page tests give Chromium) and
// answers { eval(fn, arg), until(what, check, { timeout }), close() } as the page tests'
// harness does: `fn` runs in the page (it may return a promise), `check` here until it answers
// a value.
export async function openWebKitMain(env, { viewport = { width: 1100, height: 720 }, ...host } = {}) {
  const pages = await servePages(env.standin.url, host);
  env.standin.allowOrigin(pages.url);
  await env.control("reset", {});
  await env.control("config", { allowOrigins: [env.pages.url, pages.url] });
  const port = 4444 + Math.floor(Math.random() * 2000);
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
  const wd = async (method, path, body, signal) => {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, { method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body), signal });
    const json = await res.json();
    if (!res.ok) throw new Error(`${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  let session;
  const close = async () => {
    // a page still running a script can hold the session's end: the driver's end ends it
    if (session) await wd("DELETE", `/session/${session.sessionId}`, undefined, AbortSignal.timeout(5000)).catch(() => {});
    driver.kill();
    await pages.close();
  };
  try {
    for (let i = 0; ; i++) {
      try {
        session = await wd("POST", "/session", {
          capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } } },
        });
        break;
      } catch (e) {
        if (i > 100) throw e;
        await new Promise((ok) => setTimeout(ok, 100));
      }
    }
    const s = `/session/${session.sessionId}`;
    await wd("POST", s + "/timeouts", { script: 600000 });
    // Errors come back as values: a rejected script would leave the driver's answer unparsed.
    const evaluate = async (fn, arg) => {
      const r = await wd("POST", s + "/execute/async", {
        script: `const done = arguments[arguments.length - 1]; Promise.resolve().then(() => (${fn})(arguments[0])).then((value) => done({ value }), (e) => done({ error: String(e) }));`,
        args: [arg ?? null],
      });
      if (r.error !== undefined) throw new Error(`WebKitGTK: ${r.error}`);
      return r.value ?? null;
    };
    const until = async (what, check, { timeout = 30000 } = {}) => {
      const end = Date.now() + timeout;
      for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > end) throw new Error(`WebKitGTK: timed out waiting for ${what}`);
        await new Promise((ok) => setTimeout(ok, 50));
      }
    };
    await wd("POST", s + "/url", { url: pages.url + "/index.html" });
    // the window is sized so that the page gets `viewport`, whatever the browser's own bars take
    const inner = await evaluate(() => ({ width: innerWidth, height: innerHeight }));
    const outer = await wd("GET", s + "/window/rect");
    await wd("POST", s + "/window/rect", { width: outer.width + viewport.width - inner.width, height: outer.height + viewport.height - inner.height });
    await until("the page's size", () => evaluate((want) => innerWidth === want.width && innerHeight === want.height, viewport), { timeout: 5000 });
    return { eval: evaluate, until, close };
  } catch (e) {
    await close();
    throw e;
  }
}
