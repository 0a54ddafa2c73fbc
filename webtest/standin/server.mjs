// The stand-in for the Velmar service: speaks the service's protocol for local runs and tests,
// with a control API under /__control/ through which a test scripts replies and reads back
// every request it received.
//
//   node webtest/standin/server.mjs --port 8787 [--host 127.0.0.1] [--allow-origin ORIGIN]...
//
// Control API (JSON):
//   POST /__control/script   {ROUTE: [Reply, ...], ...} replaces the queued replies of routes
//   POST /__control/config   {priceUnits, account, latestVersion, keys, allowOrigins, models,
//                             jobPlan, jobError, claimKey}
//   POST /__control/release  {hold: NAME} lets held replies with that name go
//   POST /__control/reset    forgets scripts, requests, tasks, jobs, files and sign-ins
//   GET  /__control/requests every request received so far (bodies included; `answered` once
//                            its answer was sent whole, with `own_ms`: the stand-in's own
//                            time from the whole body received to the answer sent, scripted
//                            delays included; `aborted` when the client went away before that)
// Reply: {status = 200, body, raw (text body), base64 (binary body), html, headers (a null
// value drops a default header), delay_ms, hold (name), close (true: drop the connection
// without an answer), stream, cut, gap_ms}. `stream` sends an event stream piece by piece: a
// list of texts, each one network piece, with {hold} or {delay_ms} entries between them
// ({close: true} there drops the connection, the answer unfinished);
// `cut` re-cuts the joined texts at byte offsets (a list) or every n bytes (a number), so a
// character may be split across pieces (the {hold} and {delay_ms} entries are then dropped);
// `gap_ms` pauses between pieces (5 ms when absent). The routes answer
// with the same Reply records. A route without queued replies answers by itself, and so
// does one whose reply has only `delay_ms` or `hold`. Route names: see routes/*.mjs.
import http from "node:http";
import { pathToFileURL } from "node:url";
import { agentRoutes } from "./routes/agent.mjs";
import { accountRoutes } from "./routes/account.mjs";
import { chatRoutes } from "./routes/chat.mjs";
import { KEY_FORM, isObject } from "./routes/common.mjs";
import { mediaRoutes } from "./routes/media.mjs";
import { DEFAULT_MODELS } from "./routes/models.mjs";
import { signinRoutes } from "./routes/signin.mjs";

// The program's pages: app://localhost on Linux, https://app.localhost on Windows.
const DEFAULT_ORIGINS = ["app://localhost", "https://app.localhost"];
const CONFIG = ["priceUnits", "account", "latestVersion", "keys", "models", "jobPlan", "jobError", "claimKey"];

function freshState(options = {}) {
  return {
    priceUnits: 120,
    account: { name: "سارا رضایی", credits: { available: 1250 } },
    latestVersion: "0.4.0",
    keys: null, // null: any key of the api-key form
    tasks: new Map(),
    taskCount: 0,
    models: structuredClone(DEFAULT_MODELS),
    jobPlan: ["queued", "running", "done"], // the status of a job at creation and at each poll
    jobError: "ساخت این فایل ممکن نشد؛ دوباره امتحان کن.",
    jobs: new Map(), // id -> job, in creation order
    jobCount: 0,
    assets: new Map(), // id -> {type, file}
    claimKey: "vlm_test" + "5eed".repeat(10),
    approved: new Map(), // sign-in state -> key, until claimed
    ...options,
  };
}

function compile(path) {
  const names = [];
  const source = path.replace(/:([a-z]+)/g, (_, n) => (names.push(n), "([^/]+)"));
  return { re: new RegExp(`^${source}$`), names };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
    req.on("error", reject);
  });
}

function parseJson(text) {
  if (text === "") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

// The pieces of a stream reply: texts as given, or the joined texts re-cut at byte offsets.
export function streamPieces(r) {
  const items = r.stream.map((p) => (typeof p === "string" ? Buffer.from(p, "utf8") : p));
  if (r.cut === undefined) return items;
  const all = Buffer.concat(items.filter(Buffer.isBuffer));
  const at = typeof r.cut === "number" ? [] : [...r.cut];
  if (typeof r.cut === "number") for (let i = r.cut; i < all.length; i += r.cut) at.push(i);
  const out = [];
  let from = 0;
  for (const i of [...at, all.length]) {
    if (i > from) out.push(all.subarray(from, i));
    from = Math.max(from, i);
  }
  return out;
}

export async function startStandin({ port = 0, host = "127.0.0.1", allowOrigins = [], quiet = true } = {}) {
  let state = freshState();
  let origins = new Set([...DEFAULT_ORIGINS, ...allowOrigins]);
  let scripts = new Map();
  let requests = [];
  const holds = new Map(); // name -> {released, waiters}

  const table = () =>
    [...agentRoutes(state), ...accountRoutes(state), ...mediaRoutes(state), ...chatRoutes(state), ...signinRoutes(state)].map(
      (r) => ({ ...r, ...compile(r.path) }),
    );
  let routes = table();

  const hold = (name) => {
    let h = holds.get(name);
    if (!h) holds.set(name, (h = { released: false, waiters: [] }));
    return h;
  };

  function cors(req, res) {
    const origin = req.headers.origin;
    if (!origin || !origins.has(origin)) return;
    res.setHeader("Access-Control-Allow-Origin", origin);
    res.setHeader("Vary", "Origin");
  }

  function head(res, status, type, extra = {}) {
    // A fresh connection per request keeps a dropped connection from being retried.
    const headers = { "Content-Type": type, Connection: "close", ...extra };
    for (const [k, v] of Object.entries(headers)) if (v === null || v === undefined) delete headers[k];
    res.writeHead(status, headers);
  }

  function send(res, status, body, extra = {}) {
    const text = typeof body === "string" ? body : body === undefined ? "" : JSON.stringify(body);
    head(res, status, typeof body === "string" ? "text/plain; charset=utf-8" : "application/json", extra);
    res.end(text);
  }

  async function control(req, res, path, body) {
    if (req.method === "GET" && path === "/__control/requests") return send(res, 200, requests);
    if (req.method !== "POST") return send(res, 405, { error: "method" });
    const b = isObject(body) ? body : {};
    switch (path) {
      case "/__control/script":
        for (const [name, list] of Object.entries(b)) {
          if (!Array.isArray(list)) return send(res, 400, { error: `replies of ${name} must be a list` });
          scripts.set(name, [...list]);
        }
        return send(res, 200, { ok: true });
      case "/__control/config":
        if (b.allowOrigins) origins = new Set([...DEFAULT_ORIGINS, ...allowOrigins, ...b.allowOrigins]);
        for (const k of CONFIG) if (k in b) state[k] = b[k];
        return send(res, 200, { ok: true });
      case "/__control/release": {
        const h = hold(b.hold);
        h.released = true;
        h.waiters.splice(0).forEach((w) => w());
        return send(res, 200, { ok: true });
      }
      case "/__control/reset":
        state = freshState();
        routes = table();
        scripts = new Map();
        requests = [];
        holds.clear();
        return send(res, 200, { ok: true });
      default:
        return send(res, 404, { error: "no such control" });
    }
  }

  async function wait(r) {
    if (r.delay_ms) await pause(r.delay_ms);
    if (r.hold) {
      const h = hold(r.hold);
      if (!h.released) await new Promise((ok) => h.waiters.push(ok));
    }
  }

  async function stream(res, r) {
    head(res, r.status ?? 200, "text/event-stream; charset=utf-8", { "Cache-Control": "no-cache", ...r.headers });
    res.flushHeaders();
    res.socket?.setNoDelay(true);
    let first = true;
    for (const p of streamPieces(r)) {
      if (res.destroyed) return;
      if (!Buffer.isBuffer(p)) {
        if (p.close) return void res.destroy();
        await wait(p);
        continue;
      }
      // A short pause by default, so that pieces reach the client as pieces.
      if (!first) await pause(r.gap_ms ?? 5);
      first = false;
      if (res.destroyed) return;
      res.write(p);
    }
    res.end();
  }

  async function reply(req, res, r) {
    await wait(r);
    if (r.close) {
      req.socket.destroy();
      return;
    }
    const status = r.status ?? 200;
    if (r.stream !== undefined) return stream(res, r);
    if (r.base64 !== undefined) {
      head(res, status, "application/octet-stream", r.headers);
      return res.end(Buffer.from(r.base64, "base64"));
    }
    if (r.html !== undefined) {
      head(res, status, "text/html; charset=utf-8", r.headers);
      return res.end(r.html);
    }
    if (r.raw !== undefined) return send(res, status, String(r.raw), r.headers);
    send(res, status, r.body === undefined ? {} : r.body, r.headers);
  }

  const ANSWERS = ["status", "body", "raw", "base64", "html", "stream", "close"];

  async function handle(req, res) {
    const url = new URL(req.url, "http://standin");
    const path = url.pathname;
    const rawBody = await readBody(req);
    const received = performance.now();
    const body = parseJson(rawBody);
    if (path.startsWith("/__control/")) return control(req, res, path, body);

    const route = routes.find((r) => r.re.test(path) && (r.method === req.method || req.method === "OPTIONS"));
    const entry = {
      seq: requests.length + 1,
      route: route ? route.name : null,
      method: req.method,
      path,
      query: url.search,
      origin: req.headers.origin ?? null,
      authorization: req.headers.authorization ?? null,
      contentType: req.headers["content-type"] ?? null,
      accept: req.headers.accept ?? null,
      body,
    };
    requests.push(entry);
    res.on("finish", () => {
      entry.answered = true;
      entry.own_ms = performance.now() - received;
    });
    res.on("close", () => {
      if (!res.writableFinished) entry.aborted = true;
    });
    cors(req, res);
    if (req.method === "OPTIONS") {
      res.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      res.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept");
      res.setHeader("Access-Control-Max-Age", "600");
      return send(res, 204, undefined);
    }
    if (!route) return send(res, 404, { error: "چنین مسیری نیست." });

    if (route.auth) {
      const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
      const ok = m && (state.keys ? state.keys.includes(m[1]) : KEY_FORM.test(m[1]));
      if (!ok) return send(res, 401, { error: "کلید API معتبر نیست." });
    }

    const queued = scripts.get(route.name);
    if (queued && queued.length) {
      const r = queued.shift();
      // A reply with only a delay or a hold postpones the route's own answer.
      if (ANSWERS.some((k) => k in r)) return reply(req, res, r);
      await wait(r);
    }

    const params = Object.fromEntries(route.names.map((n, i) => [n, decodeURIComponent(route.re.exec(path)[i + 1])]));
    await reply(req, res, route.handle({ req, url, params, body, rawBody, state }));
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((e) => {
      if (!quiet) console.error(e);
      if (!res.headersSent) send(res, 500, { error: String(e) });
    });
  });
  await new Promise((ok) => server.listen(port, host, ok));
  const actual = server.address().port;
  const url = `http://${host}:${actual}`;
  if (!quiet) console.log(`stand-in service on ${url}`);

  return {
    url,
    port: actual,
    allowOrigin(origin) {
      origins.add(origin);
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}

function cli(argv) {
  const opts = { port: 8787, host: "127.0.0.1", allowOrigins: [], quiet: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--port") opts.port = Number(argv[++i]);
    else if (a === "--host") opts.host = argv[++i];
    else if (a === "--allow-origin") opts.allowOrigins.push(argv[++i]);
    else {
      console.error(`unknown argument: ${a}`);
      process.exit(2);
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) {
    console.error("--port needs a number from 0 to 65535");
    process.exit(2);
  }
  return opts;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  startStandin(cli(process.argv.slice(2))).catch((e) => {
    console.error(e.message);
    process.exit(1);
  });
}
