// A long streamed reply through the main page's real `send` path: a 20 KB markdown reply in
// 2,000 pieces from the stand-in, at 1 ms and at 16 ms between pieces, in headless Chromium and
// in WebKitGTK (the program's own engine, through WebKitWebDriver and MiniBrowser, painting
// without hardware acceleration as the program does; run it under scripts/with-desktop).
// Prints the main-thread time spent rendering the reply while it streams against one render
// of the whole reply (the anchor, median of 15), against the engine's own floor for as many
// frames (one letter more in a bare element, followed to the end), and the longest frame
// seen meanwhile.
//   scripts/with-desktop node bench/page_chat.mjs [pieces] [kilobytes]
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

// Each run's reply streamed into `P` (either engine's page, as the page tests' harness
// answers it) and measured.
async function streams(env, P, runs) {
  const out = [];
  for (const { script, text } of runs) {
    await env.control("script", script);
    await P.eval(START, "یک پاسخ بلند بنویس");
    await P.until("the reply's end", () => P.eval(ENDED), { timeout: 300000 });
    out.push({ ...(await P.eval(FINISH, text)), floor: await P.eval(FLOOR) });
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
