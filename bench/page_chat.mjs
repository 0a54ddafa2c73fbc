// A long streamed reply through the main page's real `send` path: a 20 KB markdown reply in
// 2,000 pieces from the stand-in, in headless Chromium. Prints the main-thread time spent
// rendering the reply while it streams, against one render of the whole reply, and the
// longest frame and long tasks seen meanwhile.
//   node bench/page_chat.mjs [pieces] [kilobytes]
import { DONE, contentLine, openMain, setup } from "../webtest/lib/harness.mjs";

const PIECES = Number(process.argv[2] ?? 2000);
const KB = Number(process.argv[3] ?? 20);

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

const text = reply(KB * 1024);
const pieces = cut(text, PIECES);
const env = await setup();
try {
  const M = await openMain(env, { clock: false });
  await M.entered();
  await env.control("script", { chat: [{ stream: [...pieces.map(contentLine), DONE], gap_ms: 1 }] });
  await M.eval(() => {
    const B = (window.__bench = { md: 0, mdCalls: 0, paint: 0, frames: [], longTasks: [], running: true });
    // time spent in a page function, by wrapping its global binding
    const timed = (name, add) => {
      const inner = window[name];
      window[name] = function (...args) {
        const t0 = performance.now();
        try {
          return inner.apply(this, args);
        } finally {
          add(performance.now() - t0);
        }
      };
    };
    timed("md", (ms) => ((B.md += ms), B.mdCalls++));
    // the reply's whole render: md, the markup set, and following the end (a layout)
    if (typeof window.paintReply === "function") timed("paintReply", (ms) => (B.paint += ms));
    if (typeof window.scrollDown === "function") timed("scrollDown", (ms) => (B.paint += ms));
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) B.longTasks.push(e.duration);
    }).observe({ type: "longtask", buffered: false });
    let prev = performance.now();
    const tick = (now) => {
      B.frames.push(now - prev);
      prev = now;
      if (B.running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const t0 = Date.now();
  await M.page.fill("#input", "یک پاسخ بلند بنویس");
  await M.page.press("#input", "Enter");
  await M.until("the reply's end", () => M.eval(() => S.streaming === null && S.cur.messages.at(-1).content.length > 0), { timeout: 300000 });
  const wall = Date.now() - t0;
  const B = await M.eval(() => {
    window.__bench.running = false;
    return window.__bench;
  });
  // one render of the whole reply into the reply's own element, median of 15
  const whole = await M.eval(() => {
    const el = document.getElementById("msgs").lastElementChild;
    const text = S.cur.messages.at(-1).content;
    const times = [];
    for (let i = 0; i < 15; i++) {
      const t0 = performance.now();
      el.innerHTML = md(text);
      void el.offsetHeight; // the layout that a frame would do
      times.push(performance.now() - t0);
    }
    return times.sort((a, b) => a - b)[7];
  });
  // the peer: a render per arriving piece, estimated from 40 evenly spaced prefixes
  const perPiece = await M.eval((n) => {
    const el = document.getElementById("msgs").lastElementChild;
    const text = S.cur.messages.at(-1).content;
    let sum = 0;
    const samples = 40;
    for (let k = 1; k <= samples; k++) {
      const t0 = performance.now();
      el.innerHTML = md(text.slice(0, Math.round((k * text.length) / samples)));
      void el.offsetHeight;
      sum += performance.now() - t0;
    }
    el.innerHTML = md(text);
    return (sum / samples) * n;
  }, pieces.length);
  const same = await M.eval((t) => S.cur.messages.at(-1).content === t, text);
  const f = (ms) => ms.toFixed(1).padStart(8);
  const longest = Math.max(...B.frames.slice(1));
  console.log(`reply: ${Buffer.byteLength(text)} bytes, ${pieces.length} pieces, streamed in ${wall} ms${same ? "" : " (TEXT DIFFERS)"}`);
  console.log(`md calls while streaming:          ${String(B.mdCalls).padStart(8)}`);
  console.log(`md time while streaming (ms):      ${f(B.md)}`);
  console.log(`render time while streaming (ms):  ${f(B.paint)}  (md, markup and the layout of following the end)`);
  console.log(`one render of the whole reply (ms):${f(whole)}  (md + markup + layout, median of 15)`);
  console.log(`streaming render / one render:     ${f(Math.max(B.paint, B.md) / whole)}x`);
  console.log(`a render per piece instead (ms):   ${f(perPiece)}  (estimated from 40 prefixes)`);
  console.log(`longest frame (ms):                ${f(longest)}`);
  console.log(`long tasks (>50 ms): ${B.longTasks.length}, total ${B.longTasks.reduce((a, b) => a + b, 0).toFixed(1)} ms`);
  await M.finish();
} finally {
  await env.teardown();
}
