// A long conversation in the main page, in headless Chromium through the page tests' harness
// and in WebKitGTK (the program's own engine, through WebKitWebDriver and MiniBrowser; run it
// under scripts/with-desktop): 300 stored conversations, one of them of 200 or 2,000 messages
// (1.2 M characters of JSON in all at 2,000), beside the same list whose conversation is empty
// (the anchor), run by run, each engine beside its own anchor.
// Prints, per run: the person's own message drawn after Enter (the next frame painted after
// the key), the conversation opened from the sidebar (its end shown and scrollable), its first
// message shown after one jump from its end to the top (a drag of the scrollbar, Ctrl+Home),
// storing from Enter until a reply of a few seconds has streamed into it (saves, their time
// in all and the longest), and then scrolling from its end to its first message a screenful at
// a time (the longest frame and the frames it took).
//   scripts/with-desktop node bench/page_conversation.mjs [runs] [Chromium,WebKitGTK]
import { DONE, contentLine, openMain, setup } from "../webtest/lib/harness.mjs";
import { openWebKitMain } from "./webkit_page.mjs";

const RUNS = Number(process.argv[2] ?? 5);
const ENGINES = process.argv[3] ?? "Chromium,WebKitGTK";
const SIZES = [0, 200, 2000];
const STORED = 300;
const REPLY_PIECES = 150;
const REPLY_GAP_MS = 20;

const answer = (i) =>
  `#### پاسخ ${i}\n\nاین بند **${i}** از پاسخی است که پیش‌تر آمده؛ متن فارسی و English با هم و \`code ${i}\` در میانش.\n\n` +
  `- نکته‌ی اول پاسخ ${i}\n- نکته‌ی دوم پاسخ ${i}\n\n` +
  `بند دوم پاسخ ${i} کمی بلندتر است تا اندازه‌ی گفتگو به گفتگوهای واقعی نزدیک شود؛ چند جمله‌ی دیگر هم دارد و **پررنگ** هم می‌شود.\n\n`.repeat(4) +
  (i % 4 === 0 ? "```js\nfor (let i = 0; i < 3; i++) console.log(i);\n```\n" : "پایان پاسخ.");
const question = (i) => `پرسش شماره‌ی ${i}: این را برایم توضیح بده و چند نمونه هم بیاور.`;

function conversation(id, n, title) {
  const messages = [];
  for (let i = 0; i < n; i++) messages.push(i % 2 ? { role: "assistant", content: answer(i) } : { role: "user", content: question(i) });
  return { id, title, model: "velmar-pro", messages };
}

// The long one second, so that the page opens a short one at entry and the person opens it.
function stored(n) {
  const small = Array.from({ length: STORED - 1 }, (_, i) => conversation(`s${i}`, 2, `گفتگوی کوتاه ${i}`));
  small.forEach((c, i) => (c.messages[1].content = answer(i) + "\n\n" + answer(i + 1)));
  return [small[0], conversation("long", n, "گفتگوی بلند"), ...small.slice(1)];
}

// In the page: `__painted()` resolves after the next frame has been painted.
const PAINTED = () => {
  window.__painted = () => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
};

const OPEN = async () => {
  const painted = window.__painted;
  await painted();
  const list = document.getElementById("msgs");
  const t0 = performance.now();
  document.querySelector('#conv-list .conv[data-id="long"] .t').click();
  await painted();
  const ms = performance.now() - t0;
  const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight < 1;
  return { ms, atEnd, scrollable: list.scrollHeight > list.clientHeight };
};

// One jump from the end to the start, as a drag of the scrollbar to its top or Ctrl+Home makes:
// frames until the first message is drawn at the top of the view, and the time they took.
const JUMP = async () => {
  const painted = window.__painted;
  const list = document.getElementById("msgs");
  const first = S.cur.messages[0];
  const shown = () => {
    if (!first) return true;
    const el = list.querySelector(".msg, .task");
    if (!el || !el.textContent.includes(first.content.slice(0, 20))) return false;
    const r = el.getBoundingClientRect();
    const view = list.getBoundingClientRect();
    return list.scrollTop === 0 && r.top >= view.top && r.top < view.bottom;
  };
  await painted();
  const t0 = performance.now();
  list.scrollTop = 0;
  let frames = 0;
  do {
    await painted();
    frames++;
  } while (!shown() && performance.now() - t0 < 5000);
  return { ms: performance.now() - t0, frames, shown: shown() };
};

// From the end to the first message, a screenful at a time as a person's wheel would go; in
// parts of about a second, each a script call of its own (WebKitWebDriver fails to read the
// answer of some long calls), carrying what was measured so far.
const TO_TOP = async (was) => {
  const painted = window.__painted;
  const list = document.getElementById("msgs");
  const r = { ms: 0, longest: 0, frames: 0, still: 0, ...was };
  const t0 = performance.now();
  for (; r.still < 3 && r.frames < 5000 && performance.now() - t0 < 1000; r.frames++) {
    const t = performance.now();
    const before = list.scrollTop;
    list.scrollTop = Math.max(0, list.scrollTop - list.clientHeight);
    await painted();
    r.longest = Math.max(r.longest, performance.now() - t);
    r.still = list.scrollTop === 0 && before === 0 ? r.still + 1 : 0;
  }
  r.ms += performance.now() - t0;
  const first = S.cur.messages[0];
  r.done = r.still >= 3 || r.frames >= 5000;
  r.top = !first || list.firstElementChild.textContent.includes(first.content.slice(0, 20));
  return r;
};

// Enter in the composer, timed to the frame after it laid out (the page's own work queued for
// after that frame comes later); the saves from Enter to the reply's end are timed by
// wrapping `saveConvs`.
const SEND = async (text) => {
  const painted = window.__painted;
  await painted();
  const B = (window.__bench = { saves: 0, saveMs: 0, longestSave: 0 });
  const inner = window.saveConvs;
  window.saveConvs = function (...args) {
    const t = performance.now();
    try {
      return inner.apply(this, args);
    } finally {
      const ms = performance.now() - t;
      if (B.streamEnd === undefined) {
        B.saves++;
        B.saveMs += ms;
        B.longestSave = Math.max(B.longestSave, ms);
      }
    }
  };
  const input = document.getElementById("input");
  input.value = text;
  const t0 = (B.streamStart = performance.now());
  input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  await new Promise((ok) => requestAnimationFrame(ok));
  void document.body.offsetHeight;
  B.own = performance.now() - t0;
  B.shown = [...document.querySelectorAll("#msgs .msg.user .bubble")].some((b) => b.textContent === text);
  return true;
};

const STREAMED = () => {
  if (S.streaming !== null) return null;
  const B = window.__bench;
  B.streamEnd = performance.now();
  return { own: B.own, shown: B.shown, saves: B.saves, saveMs: B.saveMs, longestSave: B.longestSave, streamMs: B.streamEnd - B.streamStart };
};

// Chromium through the page tests' own harness.
async function chromium(env, storage) {
  const M = await openMain(env, { clock: false, storage });
  await M.entered();
  return { eval: M.eval, until: M.until, errors: () => M.consoleErrors, close: () => M.context.close() };
}

// WebKitGTK through WebKitWebDriver and MiniBrowser, at the same page size.
async function webkit(env, storage) {
  const W = await openWebKitMain(env, { storage });
  try {
    await W.entered();
    await W.eval(() => {
      window.__errors = [];
      addEventListener("error", (e) => __errors.push(String(e.message)));
      addEventListener("unhandledrejection", (e) => __errors.push(String(e.reason)));
    });
  } catch (e) {
    await W.close();
    throw e;
  }
  return { ...W, errors: () => W.eval(() => __errors) };
}

async function measure(openPage, env, n) {
  const convs = stored(n);
  const chars = JSON.stringify(convs).length;
  const P = await openPage(env, { convs });
  try {
    await P.eval(PAINTED);
    const open = await P.eval(OPEN);
    const jump = await P.eval(JUMP);
    await P.eval(() => {
      const l = document.getElementById("msgs");
      l.scrollTop = l.scrollHeight;
    });
    await P.eval(() => __painted());
    const pieces = Array.from({ length: REPLY_PIECES }, (_, i) => contentLine(i % 10 === 9 ? `بند ${i}.\n\n` : `واژه‌ی ${i} `));
    await env.control("script", { chat: [{ stream: [...pieces, DONE], gap_ms: REPLY_GAP_MS }] });
    await P.eval(SEND, "یک پرسش تازه در همین گفتگو");
    const sent = await P.until("the reply's end", () => P.eval(STREAMED), { timeout: 120000 });
    let top = {};
    while (!top.done) top = await P.eval(TO_TOP, top);
    const errors = await P.errors();
    if (errors.length) throw new Error(errors.join("; "));
    return { chars, open, jump, top, sent };
  } finally {
    await P.close();
  }
}

const f = (ms) => ms.toFixed(1).padStart(7);
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const env = await setup();
try {
  for (const [engine, open] of [["Chromium", chromium], ["WebKitGTK", webkit]].filter(([name]) => ENGINES.split(",").includes(name))) {
    const all = new Map(SIZES.map((n) => [n, []]));
    try {
      for (let run = 1; run <= RUNS; run++) {
        for (const n of SIZES) {
          const r = await measure(open, env, n);
          all.get(n).push(r);
          const label = n ? `${String(n).padStart(4)} messages` : "anchor (empty)";
          console.log(
            `${engine.padEnd(9)} run ${run} ${label.padEnd(14)} ${(r.chars / 1e6).toFixed(2)} M chars stored: ` +
              `own message drawn ${f(r.sent.own)} ms${r.sent.shown ? "" : " (NOT SHOWN)"}; ` +
              `opened ${f(r.open.ms)} ms${r.open.atEnd ? "" : " (NOT AT ITS END)"}${r.open.scrollable || !n ? "" : " (NOT SCROLLABLE)"}; ` +
              `first message shown after one jump to the top ${f(r.jump.ms)} ms in ${r.jump.frames} frames${r.jump.shown ? "" : " (NOT SHOWN)"}; ` +
              `scrolled up a screenful at a time ${f(r.top.ms)} ms in ${r.top.frames} frames, longest ${f(r.top.longest)} ms${r.top.top ? "" : " (FIRST NOT REACHED)"}; ` +
              `from Enter to the reply's end (${(r.sent.streamMs / 1000).toFixed(1)} s): ${r.sent.saves} saves, ${f(r.sent.saveMs)} ms in all, longest ${f(r.sent.longestSave)} ms`,
          );
        }
      }
    } catch (e) {
      console.log(`${engine}: not measured (${e.message})`);
      continue;
    }
    console.log(`${engine}: medians, each beside the anchor's:`);
    const [anchor, ...rest] = SIZES.map((n) => all.get(n));
    const m = (rs, pick) => median(rs.map(pick));
    for (const [i, rs] of rest.entries()) {
      const line = [
        ["own message drawn", (r) => r.sent.own],
        ["opened", (r) => r.open.ms],
        ["first message after one jump to the top", (r) => r.jump.ms],
        ["longest frame to the top", (r) => r.top.longest],
        ["storing from Enter to the reply's end", (r) => r.sent.saveMs],
        ["the longest save", (r) => r.sent.longestSave],
      ].map(([name, pick]) => `${name} ${f(m(rs, pick))} ms (anchor ${f(m(anchor, pick))} ms)`);
      console.log(`${String(SIZES[i + 1]).padStart(4)} messages: ${line.join("; ")}`);
    }
  }
} finally {
  await env.teardown();
}
