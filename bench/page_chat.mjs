// A long streamed reply through the main page's real `send` path: a 20 KB markdown reply in
// 2,000 pieces from the stand-in, at 1 ms and at 16 ms between pieces, in headless Chromium and
// in WebKitGTK (the program's own engine, through WebKitWebDriver and MiniBrowser, painting
// without hardware acceleration as the program does; run it under scripts/with-desktop).
// Prints the main-thread time spent rendering the reply while it streams against one render
// of the whole reply (the anchor, median of 15), against the engine's own floor for as many
// frames (one letter more in a bare element, followed to the end), and the longest frame
// seen meanwhile.
//   scripts/with-desktop node bench/page_chat.mjs [pieces] [kilobytes]
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { DONE, KEY, SHOTS, contentLine, openMain, setup } from "../webtest/lib/harness.mjs";
import { fakeHost } from "../webtest/lib/fakehost.mjs";
import { SRC, policy } from "../webtest/lib/pages.mjs";

const PIECES = Number(process.argv[2] ?? 2000);
const KB = Number(process.argv[3] ?? 20);
const GAPS = [1, 16];
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

function reply(bytes) {
  const parts = [];
  for (let i = 1; Buffer.byteLength(parts.join("")) < bytes; i++) {
    parts.push(
      `#### بخش ${i}\n` +
        `این بند **${i}** از پاسخی بلند است که تکه‌تکه می‌رسد و با \`md\` نشان داده می‌شود؛ متن فارسی و English با هم.\n\n` +
        `- نکته‌ی اول بخش ${i}\n- نکته‌ی دوم با \`code ${i}\`\n\n1. گام یک\n2. گام دو\n\n` +
        (i % 3 === 0 ? "```js\nfor (let i = 0; i < 3; i++) console.log(i);\n```\n\n" : ""),
    );
  }
  return parts.join("").slice(0, bytes / 1.6);
}

// `text` cut into `n` pieces of near-equal length in characters (never inside a UTF-16 pair).
function cut(text, n) {
  const chars = [...text];
  const out = [];
  for (let i = 0; i < n; i++) out.push(chars.slice(Math.floor((i * chars.length) / n), Math.floor(((i + 1) * chars.length) / n)).join(""));
  return out.filter((p) => p !== "");
}

// In the page: time spent in the reply's render (its drawing and following the end, which
// lays it out), every frame's length, then the reply is sent through `send`.
const START = (question) => {
  const B = (window.__bench = { paint: 0, calls: 0, frames: [], running: true, draw: 0, longest: 0, scroll: 0 });
  const timed = (name) => {
    const inner = window[name];
    window[name] = function (...args) {
      const t0 = performance.now();
      try {
        return inner.apply(this, args);
      } finally {
        const ms = performance.now() - t0;
        B.paint += ms;
        if (name === "paintReply") {
          B.calls++;
          B.draw = ms;
        } else {
          B.scroll += ms;
          B.longest = Math.max(B.longest, B.draw + ms);
          B.draw = 0;
        }
      }
    };
  };
  timed("paintReply");
  timed("scrollDown");
  let prev = performance.now();
  const tick = (now) => {
    B.frames.push(now - prev);
    prev = now;
    if (B.running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  document.getElementById("input").value = question;
  send();
  return true;
};

const ENDED = () => S.streaming === null && !!S.cur && S.cur.messages.at(-1).content.length > 0;

// One render of the whole reply into a fresh element of the list (md, markup, layout),
// median of 15; and what the streamed render came to.
const FINISH = (want) => {
  const B = window.__bench;
  B.running = false;
  const text = S.cur.messages.at(-1).content;
  const el = document.getElementById("msgs").lastElementChild;
  const times = [];
  return (async () => {
    for (let i = 0; i < 15; i++) {
      // One render a task: fifteen in one would hold the page for seconds on a busy machine.
      await new Promise((ok) => setTimeout(ok, 0));
      const t0 = performance.now();
      el.innerHTML = md(text);
      void el.offsetHeight;
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return { paint: B.paint, scroll: B.scroll, longest: B.longest, calls: B.calls, frames: B.frames.slice(1), whole: times[7], same: text === want };
  })();
};

// The engine's own floor for one frame of a stream: one letter more in a bare element at the
// end of the list, followed to the end as the reply is, timed the same way; mean of 300 frames.
const FLOOR = async () => {
  const list = document.getElementById("msgs");
  const bare = document.createElement("div");
  bare.append("ا");
  list.append(bare);
  let total = 0;
  for (let i = 0; i < 300; i++) {
    await new Promise((ok) => requestAnimationFrame(ok));
    const t0 = performance.now();
    bare.firstChild.appendData("ب");
    list.scrollTop = list.scrollHeight;
    total += performance.now() - t0;
  }
  bare.remove();
  return total / 300;
};

// Chromium through the page tests' own harness.
async function chromium(env, runs) {
  const M = await openMain(env, { clock: false });
  await M.entered();
  const out = [];
  for (const { script, text } of runs) {
    await env.control("script", script);
    await M.eval(START, "یک پاسخ بلند بنویس");
    await M.until("the reply's end", () => M.eval(ENDED), { timeout: 300000 });
    out.push({ ...(await M.eval(FINISH, text)), floor: await M.eval(FLOOR) });
    await M.eval(() => document.getElementById("new-chat").click());
  }
  await M.finish();
  return out;
}

// The page folder with the fake host loaded ahead of the page's own script, for an engine
// driven from outside.
async function servePages(service) {
  const fake = `(${fakeHost})(${JSON.stringify({ service, shots: SHOTS, window: "main", key: KEY, storage: {}, fail: {} })});`;
  const server = http.createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://pages").pathname)).replace(/^(\.\.[/\\])+/, "");
    if (path === "/__fake.js") {
      res.writeHead(200, { "Content-Type": "text/javascript; charset=utf-8" });
      return res.end(fake);
    }
    try {
      let data = await readFile(join(SRC, path));
      const html = extname(path) === ".html";
      if (html) data = String(data).replace("<head>", '<head>\n<script src="__fake.js"></script>');
      const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".woff2": "font/woff2", ".png": "image/png" };
      res.writeHead(200, { "Content-Type": types[extname(path)] ?? "application/octet-stream", "Cache-Control": "no-store", ...(html ? { "Content-Security-Policy": policy(service) } : {}) });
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

// Longest a script of the bench may take in the page (WebDriver's default is 30 s, which the
// floor's 300 frames pass on a busy machine).
const SCRIPT_LIMIT_MS = 300000;

// WebKitGTK through WebKitWebDriver and MiniBrowser.
async function webkit(env, runs) {
  const pages = await servePages(env.standin.url);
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
  const wd = async (method, path, body) => {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, { method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body) });
    const json = await res.json();
    if (!res.ok) {
      // The driver's answer when the page's web process ended under a running script.
      const gone = json.value?.message === "Could not parse script result";
      throw new Error(`${path}: ${gone ? "the page's web process ended while the script ran" : JSON.stringify(json.value)}` + (said.trim() ? `; the driver and browser said: ${said.trim()}` : ""));
    }
    return json.value;
  };
  let session;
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
    // A script's own failure is an error here, never a value a wait could take for done.
    const run = async (fn, arg) => {
      const value = await wd("POST", s + "/execute/async", {
        script: `const done = arguments[arguments.length - 1]; Promise.resolve().then(() => (${fn})(arguments[0])).then(done, (e) => done({ __error: String(e) }));`,
        args: [arg ?? null],
      });
      if (value?.__error) throw new Error(`WebKitGTK: ${value.__error}`);
      return value;
    };
    const until = async (fn, limit) => {
      const end = Date.now() + limit;
      while (!(await run(fn))) {
        if (Date.now() > end) throw new Error("WebKitGTK: timed out");
        await new Promise((ok) => setTimeout(ok, 50));
      }
    };
    await wd("POST", s + "/url", { url: pages.url + "/index.html" });
    await until(() => document.getElementById("app").checkVisibility() && helloNode.querySelectorAll(".chip").length >= 3, 30000);
    const out = [];
    for (const { script, text } of runs) {
      await env.control("script", script);
      await run(START, "یک پاسخ بلند بنویس");
      await until(ENDED, 300000);
      out.push({ ...(await run(FINISH, text)), floor: await run(FLOOR) });
      await run(() => document.getElementById("new-chat").click());
    }
    return out;
  } finally {
    if (session) await wd("DELETE", `/session/${session.sessionId}`).catch(() => {});
    driver.kill();
    await pages.close();
  }
}

const text = reply(KB * 1024);
const pieces = cut(text, PIECES);
const runs = GAPS.map((gap_ms) => ({ gap_ms, text, script: { chat: [{ stream: [...pieces.map(contentLine), DONE], gap_ms }] } }));
const env = await setup();
try {
  console.log(`reply: ${Buffer.byteLength(text)} bytes in ${pieces.length} pieces`);
  const f = (ms) => ms.toFixed(1).padStart(8);
  for (const [engine, measure] of [["Chromium", chromium], ["WebKitGTK", webkit]]) {
    let results;
    try {
      results = await measure(env, runs);
    } catch (e) {
      console.log(`${engine}: not measured (${e.message})`);
      continue;
    }
    results.forEach((r, i) => {
      const frames = [...r.frames].sort((a, b) => a - b);
      console.log(
        `${engine.padEnd(9)} ${String(runs[i].gap_ms).padStart(2)} ms between pieces: ` +
          `render while streaming ${f(r.paint)} ms in ${r.calls} draws; one render of the whole ${f(r.whole)} ms; ` +
          `ratio ${f(r.paint / r.whole)}x (following the end ${r.scroll.toFixed(1)} ms); ` +
          `the engine's floor for as many frames ${f(r.floor * r.calls)} ms (${(r.floor * r.calls / r.whole).toFixed(1)}x one render), ours ${(r.paint / (r.floor * r.calls)).toFixed(2)}x the floor; ` +
          `longest draw ${r.longest.toFixed(1)} ms; ` +
          (frames.length
            ? `frames min/median/max ${frames[0].toFixed(1)}/${frames[frames.length >> 1].toFixed(1)}/${frames.at(-1).toFixed(1)} ms, ` +
              `over 50 ms: ${r.frames.map((ms, at) => [ms, at]).filter(([ms]) => ms > 50).map(([ms, at]) => `${ms.toFixed(0)} ms at frame ${at + 1} of ${r.frames.length}`).join(", ") || "none"}`
            : "no frames seen") +
          (r.same ? "" : " (TEXT DIFFERS)"),
      );
    });
  }
} finally {
  await env.teardown();
}
