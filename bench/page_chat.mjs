// A long streamed reply through the main page's real `send` path: a 20 KB markdown reply in
// 2,000 pieces from the stand-in, at 1 ms and at 16 ms between pieces, in headless Chromium and
// in WebKitGTK (the program's own engine, through WebKitWebDriver and MiniBrowser, painting
// without hardware acceleration as the program does; run it under scripts/with-desktop).
// Prints, for each frame that draws the reply, the time from the draw to the end of the frame's
// rendering (what the person waits for to see the text), against its anchor measured right
// after it the same way: the engine's own floor (one letter more in a bare element, followed
// to the end); and the frames' lengths meanwhile, with the machine's load.
//   scripts/with-desktop node bench/page_chat.mjs [pieces] [kilobytes]
import { loadavg } from "node:os";
import { DONE, contentLine, openMain, setup } from "../webtest/lib/harness.mjs";
import { openWebKitMain } from "./webkit_page.mjs";

const PIECES = Number(process.argv[2] ?? 2000);
const KB = Number(process.argv[3] ?? 20);
const GAPS = [1, 16];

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

// Installs `__shown` in the page: a promise of the time once the frame now being made is laid
// out and painted (a task queued from inside the frame's callbacks runs only once the frame's
// rendering task has ended; a timer, as WebKit hands a message port's message through
// another thread, which comes frames later).
const SHOWN = () => {
  window.__shown = () => new Promise((ok) => setTimeout(() => ok(performance.now()), 0));
  return true;
};

// In the page: each frame that draws the reply timed from the frame's start to the end of its
// rendering (the reply's drawing, the following of the end, style, layout and paint: what
// the person waits for to see the text), the page's own script in it apart; every frame's
// length; then the reply is sent through `send`.
const START = (question) => {
  const B = (window.__bench = { shows: [], script: 0, frames: [], running: true });
  const inner = window.showReply;
  window.showReply = function (...args) {
    const t0 = performance.now();
    try {
      return inner.apply(this, args);
    } finally {
      B.script += performance.now() - t0;
      if (B.running) __shown().then((end) => B.shows.push(end - t0));
    }
  };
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
    return { shows: B.shows, script: B.script, frames: B.frames.slice(1), whole: times[7], same: text === want };
  })();
};

// The anchor, the engine's own floor for one frame of a stream: one letter more in a bare
// element at the end of the list, followed to the end, timed the same way from the frame's
// start to the end of its rendering; 300 frames.
const FLOOR = async () => {
  const list = document.getElementById("msgs");
  const bare = document.createElement("div");
  bare.append("ا");
  list.append(bare);
  const shows = [];
  for (let i = 0; i < 300; i++) {
    const end = await new Promise((ok) =>
      requestAnimationFrame(() => {
        const t0 = performance.now();
        bare.firstChild.appendData("ب");
        list.scrollTop = list.scrollHeight;
        __shown().then((t) => ok(t - t0));
      }),
    );
    shows.push(end);
  }
  bare.remove();
  return shows;
};

// Each run's reply streamed into `P` (either engine's page, as the page tests' harness
// answers it) and measured.
async function streams(env, P, runs) {
  const out = [];
  for (const { script, text } of runs) {
    await env.control("script", script);
    const load = loadavg()[0];
    await P.eval(SHOWN);
    await P.eval(START, "یک پاسخ بلند بنویس");
    await P.until("the reply's end", () => P.eval(ENDED), { timeout: 300000 });
    // each stream paired with its anchor measured right after it, at the same load
    out.push({ ...(await P.eval(FINISH, text)), floor: await P.eval(FLOOR), load });
    await P.eval(() => document.getElementById("new-chat").click());
  }
  return out;
}

// Chromium through the page tests' own harness.
async function chromium(env, runs) {
  const M = await openMain(env, { clock: false });
  await M.entered();
  const out = await streams(env, M, runs);
  await M.finish();
  return out;
}

// WebKitGTK through WebKitWebDriver and MiniBrowser, at the same page size.
async function webkit(env, runs) {
  const W = await openWebKitMain(env);
  try {
    await W.entered();
    return await streams(env, W, runs);
  } finally {
    await W.close();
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
      const shows = [...r.shows].sort((a, b) => a - b);
      const floor = [...r.floor].sort((a, b) => a - b);
      const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
      const mid = (xs) => xs[xs.length >> 1];
      console.log(
        `${engine.padEnd(9)} ${String(runs[i].gap_ms).padStart(2)} ms between pieces (load ${r.load.toFixed(1)}): ` +
          `frames showing the text ${shows.length}, from the frame's start to its end mean/median/max ${mean(shows).toFixed(2)}/${mid(shows).toFixed(2)}/${shows.at(-1).toFixed(1)} ms ` +
          `(the page's script ${(r.script / shows.length).toFixed(2)} ms a frame); ` +
          `the anchor (the engine's floor) mean/median ${mean(floor).toFixed(2)}/${mid(floor).toFixed(2)} ms; ` +
          `ours ${(mean(shows) / mean(floor)).toFixed(2)}x the floor (medians ${(mid(shows) / mid(floor)).toFixed(2)}x); ` +
          `all of them ${f(mean(shows) * shows.length)} ms against one render of the whole ${f(r.whole)} ms; ` +
          (frames.length
            ? `frames min/median/max ${frames[0].toFixed(1)}/${frames[frames.length >> 1].toFixed(1)}/${frames.at(-1).toFixed(1)} ms, ` +
              `over 50 ms: ${frames.filter((ms) => ms > 50).length} of ${frames.length}`
            : "no frames seen") +
          (r.same ? "" : " (TEXT DIFFERS)"),
      );
    });
  }
} finally {
  await env.teardown();
}
