// The main page in WebKitGTK, the program's own engine, driven from outside for benchmarks:
// the page folder served with the page tests' fake host loaded ahead of the page's own script,
// shown in MiniBrowser under WebKitWebDriver, painting without hardware acceleration as the
// program does (run under scripts/with-desktop). Each page gets a browser of its own, so its
// storage is only what `host.storage` seeds.
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { ENTERED, HOST_TABLE, KEY, SHOTS } from "../webtest/lib/harness.mjs";
import { fakeHost } from "../webtest/lib/fakehost.mjs";
import { SRC, policy } from "../webtest/lib/pages.mjs";

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".woff2": "font/woff2", ".png": "image/png" };

async function servePages(service, host) {
  const fake = `(${fakeHost})(${JSON.stringify({ service, shots: SHOTS, table: HOST_TABLE, window: "main", key: KEY, storage: {}, fail: {}, ...host })});`;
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

// A port no one listens on now, from the system: a guessed one can be another run's driver.
async function freePort() {
  const probe = net.createServer();
  await new Promise((ok) => probe.listen(0, "127.0.0.1", ok));
  const { port } = probe.address();
  await new Promise((ok) => probe.close(ok));
  return port;
}

// Longest a script of a bench may take in the page (WebDriver's default is 30 s, which the
// chat bench's floor of 300 frames passes on a busy machine).
const SCRIPT_LIMIT_MS = 600000;

// Opens index.html at `viewport` (the page's own size, as the page tests give Chromium) and
// answers { eval(fn, arg), until(what, check, { timeout }), entered(), close() } as the page
// tests' harness does: `fn` runs in the page (it may return a promise), `check` here until it
// answers a value, `entered` until the page shows its entry.
export async function openWebKitMain(env, { viewport = { width: 1100, height: 720 }, ...host } = {}) {
  const pages = await servePages(env.standin.url, host);
  env.standin.allowOrigin(pages.url);
  await env.control("reset", {});
  await env.control("config", { allowOrigins: [env.pages.url, pages.url] });
  const port = await freePort();
  // The page painted as the program paints its own (hardware acceleration off): MiniBrowser's
  // default paints through Skia on GL, under Xvfb Mesa's software GL, whose Skia GPU worker
  // crashed and took the page's web process with it in about one run of three.
  const engineEnv = { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1" };
  // What the driver and the browser say is kept: it tells why a page went away.
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "pipe", "pipe"], env: engineEnv });
  let said = "";
  const keep = (chunk) => (said = (said + chunk).slice(-4000));
  driver.stdout.on("data", keep);
  driver.stderr.on("data", keep);
  const wd = async (method, path, body, signal) => {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, { method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body), signal });
    const json = await res.json();
    if (!res.ok) {
      // The driver's answer when the page's web process ended under a running script.
      const gone = json.value?.message === "Could not parse script result";
      throw new Error(`${path}: ${gone ? "the page's web process ended while the script ran" : JSON.stringify(json.value)}` + (said.trim() ? `; the driver and browser said: ${said.trim()}` : ""));
    }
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
    await wd("POST", s + "/timeouts", { script: SCRIPT_LIMIT_MS });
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
    const entered = () => until("the entry", () => evaluate(ENTERED));
    return { eval: evaluate, until, entered, close };
  } catch (e) {
    await close();
    throw e;
  }
}
