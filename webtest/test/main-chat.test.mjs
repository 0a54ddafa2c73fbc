// The chat pane against the stand-in: the streamed reply and its line parser, conversations,
// the history sent, the markdown renderer, and computer tasks as cards.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { after, before, test } from "node:test";
import { DONE, KEY, contentLine, dataLine, openMain, setup, usageLine } from "../lib/harness.mjs";

let env;
before(async () => {
  env = await setup();
  mkdirSync(new URL("../out/", import.meta.url), { recursive: true });
});
after(() => env.teardown());

const last = (M) => M.eval(() => S.cur && S.cur.messages.at(-1));
// Sends `text` from the composer and waits until its reply has ended.
async function chat(M, text) {
  await M.page.fill("#input", text);
  await M.page.press("#input", "Enter");
  await M.until("the reply's end", () => M.eval(() => S.streaming === null && S.cur.messages.at(-1).content !== ""));
  return (await last(M)).content;
}

const pieces = (...texts) => ({ stream: texts });

// The entries are drawn in boxes of a few: "#msgs > :last-child > :last-child" is the last entry.

// The blocks of a reply as drawn, without the boxes that group them.
const DRAWN = () => {
  window.__drawn = (el) => [...el.children].map((c) => (c.localName === "div" ? c.innerHTML : c.outerHTML)).join("");
};

test("the chat stream: what is read and what is skipped", async () => {
  const hi = "سلام، چطوری؟ 👋";
  const cases = [
    ["pieces append in order", pieces(contentLine("سلام"), contentLine(" دنیا"), DONE), "سلام دنیا"],
    ["[DONE] then more lines", pieces(contentLine("یک"), DONE, contentLine(" دو"), DONE), "یک دو"],
    ["every 3 bytes: lines and Persian letters split", { stream: [contentLine(hi), usageLine(), DONE], cut: 3 }, hi],
    // the letter begins 7 bytes before the end of the empty line ("}}]} and two line feeds)
    ["a split inside a letter", { stream: [contentLine("س"), DONE], cut: [Buffer.byteLength(contentLine("")) - 7 + 1] }, "س"],
    ["the byte-order mark at the start", pieces("\uFEFF" + contentLine("الف"), DONE), "الف"],
    ["CR LF line ends and no space after data:", pieces('data:{"choices":[{"delta":{"content":"ب"}}]}\r\n\r\n', DONE), "ب"],
    [
      "invalid payloads are skipped",
      pieces("data: {bad\n", "data: 42\n", "data: null\n", 'data: "text"\n', "data: [1]\n", "data:\n", "data: {}\n", contentLine("پ"), DONE),
      "پ",
    ],
    [
      "event, id, comment and upper-case lines are skipped",
      pieces("event: message\n", "id: 7\n", ": keep-alive\n", 'DATA: {"choices":[{"delta":{"content":"x"}}]}\n', contentLine("ت"), DONE),
      "ت",
    ],
    ["odd deltas are skipped", pieces(dataLine({ choices: [] }), dataLine({ choices: [{ delta: { content: 5 } }] }), dataLine({ choices: [{}] }), contentLine("ث"), DONE), "ث"],
    ["a usage line carrying an error is skipped", pieces(contentLine("ج"), usageLine({ error: "نباید دیده شود" }), DONE), "ج"],
    ["a last line without a line feed is never parsed", pieces(contentLine("چ"), DONE, contentLine(" ح").trimEnd()), "چ"],
    [
      "lines of one event are not joined",
      pieces('data: {"choices":[{"delta":\ndata: {"content":"x"}}]}\n\n', contentLine("خ"), DONE),
      "خ",
    ],
    ["an error line ends the reply (text)", pieces(contentLine("د"), dataLine({ error: "مدل در دسترس نیست." }), contentLine("ذ")), "د\n\n⚠️ مدل در دسترس نیست."],
    ["an error line ends the reply (object)", pieces(dataLine({ error: { message: "سهمیه تمام شد." } })), "⚠️ سهمیه تمام شد."],
    ["an empty error is no error", pieces(dataLine({ error: "" }), dataLine({ error: { message: "" } }), contentLine("ر"), DONE), "ر"],
    ["an empty stream", pieces(DONE), "…"],
    // a stream that ends before "[DONE]" was cut, as WebKitGTK reports a dropped connection
    ["no [DONE]: what arrived, then the warning", pieces(contentLine("ش"), contentLine(" ص")), "ش ص\n\n⚠️ پاسخ کامل نرسید؛ اتصال به ولمار قطع شد."],
    ["no [DONE] and no piece", pieces(": open\n"), "⚠️ پاسخ کامل نرسید؛ اتصال به ولمار قطع شد."],
  ];
  const M = await openMain(env);
  await M.entered();
  await M.eval(DRAWN);
  for (const [name, reply, want] of cases) {
    await env.control("script", { chat: [reply] });
    assert.equal(await chat(M, name), want, name);
    assert.equal((await M.store("convs"))[0].messages.at(-1).content, want, name + " (stored)");
    const [shown, whole] = await M.eval(() => [__drawn(document.querySelector("#msgs > :last-child > :last-child")), md(S.cur.messages.at(-1).content)]);
    assert.equal(shown, whole, name + ": the reply shown is the whole reply rendered");
  }
  // an error line fails the call with status 502, which brings no credit toast
  assert.equal(await M.toast(), null);
  await env.control("script", { chat: [pieces(contentLine("ز"), dataLine({ error: { message: "سرور شلوغ است." } }), contentLine("ژ"))] });
  const failed = await M.eval(() =>
    chatStream({ model: "velmar-pro", messages: [], stream: true }, new AbortController().signal, () => {}).then(
      () => null,
      (e) => ({ api: e instanceof ApiError, status: e.status, message: e.message }),
    ),
  );
  assert.deepEqual(failed, { api: true, status: 502, message: "سرور شلوغ است." });
  await M.finish();
});

test("the chat request: headers, body, the model stored", async () => {
  const M = await openMain(env);
  await M.entered();
  await M.page.selectOption("#chat-model", "velmar-lite");
  await chat(M, "  سلام ولمار  ");
  const [r] = await M.requests("chat");
  assert.equal(r.authorization, "Bearer " + KEY);
  assert.equal(r.accept, "text/event-stream");
  assert.equal(r.contentType, "application/json");
  assert.equal(JSON.stringify(r.body), JSON.stringify({ model: "velmar-lite", messages: [{ role: "user", content: "سلام ولمار" }], stream: true }));
  assert.equal(await M.store("m-chat"), "velmar-lite");
  await M.until("the account refreshed after the reply", async () => (await M.requests("me")).length === 2);
  assert.equal(await M.eval(() => document.getElementById("input").value), "");
  // the stand-in's own reply, rendered
  const html = await M.eval(() => document.querySelector("#msgs > :last-child > :last-child").innerHTML);
  assert.match(html, /<(b|strong)>پیامت رسید\.<\/(b|strong)>/);
  assert.match(html, /<pre>/);
  await M.finish();
});

test("statuses before the stream: the warning line, the credit toast, no sign-out", async () => {
  const cases = [
    [{ status: 402, body: { error: "اعتبارت تمام شده." } }, "⚠️ اعتبارت تمام شده.", "اعتبار کافی نیست؛ از پایین کنار، «خرید اعتبار» را بزن."],
    [{ status: 503, raw: "Service Unavailable" }, "⚠️ خطای 503", null],
    [{ status: 500, raw: "" }, "⚠️ خطای 500", null],
    [{ status: 401, body: { error: "کلید API معتبر نیست." } }, "⚠️ کلید API معتبر نیست.", null],
    [{ status: 429, body: { error: 12 } }, "⚠️ خطای 429", null],
  ];
  const M = await openMain(env);
  await M.entered();
  for (const [reply, want, toast] of cases) {
    await env.control("script", { chat: [reply] });
    assert.equal(await chat(M, "سلام"), want);
    assert.equal(await M.toast(), toast, want);
    await M.page.clock.runFor(4000);
  }
  assert.equal(await M.key(), KEY, "a 401 in the chat does not sign out");
  assert.equal(await M.shown("#app"), true);
  await M.finish();
});

test("no connection, or one dropped mid-way: the web view's own text, not the service client's; what arrived is kept", async () => {
  const M = await openMain(env);
  await M.entered();
  for (const [reply, want] of [
    [{ close: true }, /^⚠️ \S/],
    [{ stream: [contentLine("نیمه"), { hold: "h" }, { close: true }] }, /^نیمه\n\n⚠️ \S/],
  ]) {
    await env.control("script", { chat: [reply] });
    await M.page.fill("#input", "سلام");
    await M.page.press("#input", "Enter");
    if (reply.stream) {
      await M.until("the first piece", async () => (await last(M)).content === "نیمه");
      await env.control("release", { hold: "h" });
    }
    await M.until("the reply's end", () => M.eval(() => S.streaming === null));
    const got = (await last(M)).content;
    assert.match(got, want);
    assert.ok(!got.includes("اتصال به ولمار"), got);
  }
  await M.finish();
});

test("cancelling: before any piece gives …; later keeps what arrived; the stop button", async () => {
  const M = await openMain(env);
  await M.entered();
  await env.control("script", {
    chat: [
      { stream: [": open\n", { hold: "never1" }, contentLine("دیر")] },
      { stream: [contentLine("نیمه‌ی اول"), { hold: "never2" }, contentLine(" نیمه‌ی دوم"), DONE] },
    ],
  });
  for (const want of ["…", "نیمه‌ی اول"]) {
    await M.page.fill("#input", "بنویس");
    await M.page.press("#input", "Enter");
    if (want !== "…") await M.until("the first piece", async () => (await last(M)).content === want);
    else await M.until("the stream open", async () => (await M.requests("chat")).length === 1);
    assert.equal(await M.eval(() => document.getElementById("send").title), "توقف");
    assert.notEqual(await M.eval(() => S.streaming), null);
    // a second send while streaming does nothing
    await M.page.fill("#input", "دوباره");
    await M.page.press("#input", "Enter");
    await M.page.click("#send");
    await M.until("the reply's end", () => M.eval(() => S.streaming === null));
    assert.equal((await last(M)).content, want);
    assert.equal(await M.eval(() => document.getElementById("send").title), "فرستادن");
    await M.page.fill("#input", "");
  }
  const chats = await M.requests("chat");
  assert.equal(chats.length, 2);
  await M.until("the stand-in to see both go", async () => (await M.requests("chat")).every((r) => r.aborted));
  assert.equal(await M.toast(), null);
  await M.finish();
});

const conv = (i, messages = []) => ({ id: `c${i}`, title: `گفتگوی ${i}`, model: "velmar-pro", messages });

test("conversations: 60 kept, newest use first, opening, deleting, a new chat", async () => {
  const convs = Array.from({ length: 60 }, (_, i) => conv(i, [{ role: "user", content: `پیام ${i}` }, { role: "assistant", content: `پاسخ ${i}` }]));
  const M = await openMain(env, { storage: { convs } });
  await M.entered();
  assert.equal(await M.eval(() => S.cur.id), "c0", "the newest is opened");
  assert.equal(await M.eval(() => document.querySelectorAll("#conv-list .conv").length), 60);
  assert.equal(await M.eval(() => document.querySelector("#conv-list .conv.on").dataset.id), "c0");

  await M.page.click("#new-chat");
  assert.equal(await M.eval(() => S.cur), null);
  assert.equal(await M.eval(() => document.activeElement.id), "input");
  assert.equal((await M.store("convs")).length, 60, "nothing is made before the first message");
  const title = "a".repeat(59) + " " + "b".repeat(10);
  await chat(M, title);
  let stored = await M.store("convs");
  assert.equal(stored.length, 60);
  assert.equal(stored[0].title, "a".repeat(59), "the first 60 units, trimmed");
  assert.deepEqual(Object.keys(stored[0]), ["id", "title", "model", "messages"]);
  assert.equal(stored[0].model, "velmar-pro");
  assert.match(stored[0].id, /^[0-9a-z]+$/);
  assert.equal(stored.at(-1).id, "c58", "the oldest-used one is dropped");

  await M.page.click('#conv-list .conv[data-id="c10"] .t');
  assert.equal(await M.eval(() => S.cur.id), "c10");
  assert.equal(await M.eval(() => document.querySelector("#conv-list .conv").dataset.id), stored[0].id, "opening keeps the order");
  assert.equal(await M.eval(() => document.getElementById("msgs").textContent.includes("پیام 10")), true);
  await chat(M, "ادامه");
  stored = await M.store("convs");
  assert.equal(stored[0].id, "c10", "sending moves it to the top");
  assert.equal(stored[1].title, "a".repeat(59));

  await M.page.hover('#conv-list .conv[data-id="c10"]');
  await M.page.click('#conv-list .conv[data-id="c10"] .x');
  stored = await M.store("convs");
  assert.equal(stored.length, 59);
  assert.ok(!stored.some((c) => c.id === "c10"));
  assert.equal(await M.eval(() => S.cur), null);
  assert.equal(await M.eval(() => document.getElementById("msgs").contains(helloNode)), true, "the greeting");
  await M.finish();
});

test("the history: the last 24 chat entries, cards left out, replies as they were", async () => {
  const messages = [];
  for (let i = 0; i < 30; i++) {
    messages.push(i % 2 ? { role: "assistant", content: i === 5 ? "…" : i === 7 ? "نیمه\n\n⚠️ خطای 500" : `پاسخ ${i}` } : { role: "user", content: `پیام ${i}` });
    if (i === 20 || i === 26) messages.push({ kind: "task", tid: `t${i}`, goal: "یک کار", state: "done", steps: ["شروع شد"], summary: "تمام" });
  }
  const M = await openMain(env, { storage: { convs: [conv(1, messages)] } });
  await M.entered();
  await chat(M, "پیام تازه");
  const [r] = await M.requests("chat");
  const want = [...messages.filter((m) => m.kind !== "task"), { role: "user", content: "پیام تازه" }].slice(-24);
  assert.deepEqual(r.body.messages, want.map((m) => ({ role: m.role, content: m.content })));
  assert.equal(r.body.messages.length, 24);
  await M.finish();
});

test("a reply lands in the conversation it was sent in", async () => {
  const M = await openMain(env, { storage: { convs: [conv(1, [{ role: "user", content: "قبلی" }, { role: "assistant", content: "پاسخ" }])] } });
  await M.entered();
  await env.control("script", { chat: [{ stream: [contentLine("اول"), { hold: "h" }, contentLine(" دوم"), DONE] }] });
  await M.page.click("#new-chat");
  await M.page.fill("#input", "گفتگوی تازه‌ام");
  await M.page.press("#input", "Enter");
  await M.until("the first piece", () => M.eval(() => S.convs[0].messages.at(-1).content === "اول"));
  const id = await M.eval(() => S.cur.id);
  await M.page.click('#conv-list .conv[data-id="c1"] .t');
  await env.control("release", { hold: "h" });
  await M.until("the end", () => M.eval(() => S.streaming === null));
  const stored = await M.store("convs");
  const mine = stored.find((c) => c.id === id);
  assert.equal(mine.messages.at(-1).content, "اول دوم");
  assert.equal(stored.find((c) => c.id === "c1").messages.length, 2);
  assert.equal(await M.eval(() => document.getElementById("msgs").textContent.includes("اول دوم")), false);
  await M.finish();
});

test("a long conversation: its end drawn on opening, earlier entries as the person scrolls up with what is seen kept in place, a new message added without drawing the rest again, stored as written", async () => {
  const messages = Array.from({ length: 300 }, (_, i) =>
    i === 149 ? { kind: "task", tid: "t1", goal: "یک کار", state: "done", steps: Array.from({ length: 30 }, (_, j) => `گام ${j}`), summary: "شد" } : i % 2 ? { role: "assistant", content: `پاسخ ${i}\n\n- یک\n- دو` } : { role: "user", content: `پرسش ${i}` },
  );
  const M = await openMain(env, { storage: { convs: [conv(1, [{ role: "user", content: "کوتاه" }]), conv(2, messages)] } });
  await M.entered();
  await M.page.click('#conv-list .conv[data-id="c2"] .t');
  const drawn = () => M.eval(() => [...document.querySelectorAll("#msgs .msg, #msgs .task")].map((el) => el.dataset.tid || el.textContent));
  const below = () => M.eval(() => {
    const l = document.getElementById("msgs");
    return l.scrollHeight - l.scrollTop - l.clientHeight;
  });
  const first = await drawn();
  assert.ok(first.length < 100, `${first.length} entries drawn at once`);
  assert.equal(first.at(-1), "پاسخ 299یکدو");
  assert.ok((await below()) < 1, "opened at its end");
  // the first entry drawn brought to the top of the view: drawing the ones before it keeps it there
  const seen = () => M.eval(() => {
    const el = document.querySelector("#msgs [data-mark]");
    return el.getBoundingClientRect().top - document.getElementById("msgs").getBoundingClientRect().top;
  });
  await M.eval(() => {
    const el = document.querySelector("#msgs .msg, #msgs .task");
    el.dataset.mark = "kept";
    el.scrollIntoView({ block: "start" });
  });
  const at = await seen();
  await M.until("earlier entries drawn", async () => (await drawn()).length > first.length);
  assert.ok(Math.abs((await seen()) - at) < 1, `the entry in view moved from ${at} px to ${await seen()} px`);
  await M.until("every entry drawn, scrolling up a screenful at a time", async () => {
    await M.eval(() => {
      const l = document.getElementById("msgs");
      l.scrollTop = Math.max(0, l.scrollTop - l.clientHeight);
    });
    return (await drawn()).length === messages.length;
  });
  const want = messages.map((m) => m.tid || (m.role === "user" ? m.content : m.content.replace(/\n|- /g, "")));
  assert.deepEqual(await drawn(), want, "in order, none twice");
  assert.equal(await M.eval(() => document.querySelector("#msgs [data-mark]").textContent), first[0], "what was drawn stays");
  await M.eval(() => document.querySelector('#msgs [data-tid="t1"]').scrollIntoView({ block: "center" }));
  const steps = await M.eval(() => {
    const l = document.querySelector('#msgs [data-tid="t1"] .steps');
    return { overflows: l.scrollHeight > l.clientHeight, below: l.scrollHeight - l.scrollTop - l.clientHeight };
  });
  assert.ok(steps.overflows && steps.below < 1, `a card drawn on the way up shows its last steps: ${JSON.stringify(steps)}`);
  await M.eval(() => document.fonts.ready);
  await M.page.screenshot({ path: new URL("main-chat-long-scrolled-light.png", OUT).pathname });

  await env.control("script", { chat: [{ stream: [contentLine("تازه"), DONE] }] });
  await chat(M, "یک پرسش دیگر");
  assert.equal(await M.eval(() => !!document.querySelector("#msgs [data-mark]")), true, "the earlier entries were not drawn again");
  assert.deepEqual((await drawn()).slice(-2), ["یک پرسش دیگر", "تازه"]);
  assert.ok((await below()) < 1, "the new message shown at the end");
  assert.equal(await M.eval(() => localStorage.getItem("convs") === JSON.stringify(S.convs)), true);
  await M.finish();
});

// 2,000 entries with a card now and then, whose first half runs longer than its end: what the
// page estimates from the end it drew first is off where the person goes.
const LONG = Array.from({ length: 2000 }, (_, i) => {
  if (i % 250 === 125) return { kind: "task", tid: `t${i}`, goal: `کار ${i}`, state: "done", steps: Array.from({ length: 3 + (i % 9) }, (_, j) => `گام ${j}`), summary: "شد" };
  if (i % 2 === 0) return { role: "user", content: `پرسش ${i}` + " چرا".repeat(i % 30) };
  const paras = (i < 1000 ? 3 : 1) + (i % 3);
  return { role: "assistant", content: Array.from({ length: paras }, (_, j) => `بند ${i}.${j} ` + "متن فارسی و English ".repeat(4 + (((i + j) * 7) % 19))).join("\n\n") };
});
const LONG_TEXTS = LONG.map((m) => m.tid || m.content.replace(/\n/g, ""));

// In the page: `__long` reads the message list: where it is scrolled, the entries drawn, the
// boxes still held near the view, and where the marked entry is on the screen.
const LONG_VIEW = () => {
  window.__long = () => {
    const l = document.getElementById("msgs");
    const view = l.getBoundingClientRect();
    const near = (el) => {
      const r = el.getBoundingClientRect();
      return r.bottom >= view.top - l.clientHeight && r.top <= view.bottom + l.clientHeight;
    };
    const entries = [...l.querySelectorAll(".msg, .task")];
    const inView = entries.filter((el) => {
      const r = el.getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom;
    });
    const mark = l.querySelector("[data-mark]");
    return {
      top: l.scrollTop,
      extent: l.scrollHeight,
      screen: l.clientHeight,
      atEnd: l.scrollHeight - l.scrollTop - l.clientHeight < 1,
      drawn: entries.length,
      heldNear: [...l.querySelectorAll(":scope > .held")].filter(near).length,
      held: l.querySelectorAll(":scope > .held").length,
      inView: inView.map((el) => el.dataset.tid || el.textContent),
      firstDrawn: entries[0] && (entries[0].dataset.tid || entries[0].textContent),
      mark: mark && mark.getBoundingClientRect().top - view.top,
    };
  };
};

async function openLong() {
  const M = await openMain(env, { storage: { convs: [conv(1, [{ role: "user", content: "کوتاه" }]), conv(2, LONG)] } });
  await M.entered();
  await M.eval(LONG_VIEW);
  await M.page.click('#conv-list .conv[data-id="c2"] .t');
  return M;
}
const longView = (M) => M.eval(() => __long());
// what is drawn once the page has drawn what came near the view
const settled = (M) => M.until("the boxes near the view drawn", async () => {
  const v = await longView(M);
  return v.heldNear === 0 && v;
});

test("2,000 entries: the scrollbar stands for the whole conversation from the opening; one jump to the top, or Ctrl+Home, shows its first message", async () => {
  const M = await openLong();
  const opened = await settled(M);
  assert.ok(opened.atEnd, "opened at its end");
  assert.ok(opened.drawn < 100, `${opened.drawn} entries drawn at once`);
  assert.equal(opened.inView.at(-1), LONG_TEXTS.at(-1));

  // one jump to the top, as a drag of the scrollbar to its top makes
  await M.eval(() => (document.getElementById("msgs").scrollTop = 0));
  const top = await M.until("the first message at the top", async () => {
    const v = await longView(M);
    return v.top === 0 && v.inView[0] === LONG_TEXTS[0] && v.heldNear === 0 && v;
  });
  assert.deepEqual(top.inView, LONG_TEXTS.slice(0, top.inView.length), "the conversation's start, in order");
  assert.equal(top.firstDrawn, LONG_TEXTS[0]);
  await M.eval(() => document.fonts.ready);
  await M.page.screenshot({ path: new URL("main-chat-long-top-light.png", OUT).pathname });

  // opened again, and Ctrl+Home in the list
  await M.page.click('#conv-list .conv[data-id="c1"] .t');
  await M.page.click('#conv-list .conv[data-id="c2"] .t');
  assert.ok((await settled(M)).atEnd);
  await M.page.click("#msgs > :last-child > :last-child");
  await M.page.keyboard.press("Control+Home");
  await M.until("the first message at the top after Ctrl+Home", async () => {
    const v = await longView(M);
    return v.top === 0 && v.inView[0] === LONG_TEXTS[0] && v.heldNear === 0;
  });

  // the extent at the opening beside the whole conversation drawn
  const whole = await M.eval(() => {
    const l = document.getElementById("msgs");
    for (const box of [...l.children]) if (held.has(box)) drawBox(box);
    return { extent: l.scrollHeight, drawn: [...l.querySelectorAll(".msg, .task")].map((el) => el.dataset.tid || el.textContent) };
  });
  assert.deepEqual(whole.drawn, LONG_TEXTS, "in order, none twice");
  const ratio = opened.extent / whole.extent;
  assert.ok(ratio > 0.5 && ratio < 2, `the list's extent at the opening, ${opened.extent} px, for a conversation of ${whole.extent} px`);
  await M.finish();
});

test("2,000 entries: what the person sees stays in place while boxes held at their estimates are drawn, in the middle and near the start", async () => {
  const M = await openLong();
  await settled(M);
  // Scrolls up by `step` until `stop`, checking after each step that the marked entry moved
  // with the scroll and nothing else; answers how many held boxes were drawn on the way.
  const climb = async (step, count) => {
    const was = await M.eval(() => {
      const l = document.getElementById("msgs");
      const view = l.getBoundingClientRect();
      for (const el of l.querySelectorAll("[data-mark]")) delete el.dataset.mark;
      const el = [...l.querySelectorAll(".msg, .task")].find((e) => e.getBoundingClientRect().top >= view.top);
      el.dataset.mark = "seen";
      return __long();
    });
    let moved = 0;
    let v = was;
    for (let k = 0; k < count && v.top >= step; k++) {
      await M.eval((s) => (document.getElementById("msgs").scrollTop -= s), step);
      moved += step;
      v = await settled(M);
      assert.ok(Math.abs(v.mark - (was.mark + moved)) < 1, `scrolled up ${moved} px: the entry in view moved from ${was.mark} px to ${v.mark} px`);
    }
    return was.held - v.held;
  };
  // the middle of the longer half: the boxes drawn above take up their difference out of sight
  await M.eval(() => {
    const l = document.getElementById("msgs");
    l.scrollTop = l.scrollHeight / 4;
  });
  const mid = await settled(M);
  assert.ok(mid.heldNear === 0 && mid.held > 100);
  assert.ok((await climb(400, 25)) >= 3, "boxes drawn while scrolling up");
  // near the start, with no held box left above: the scroll itself makes up the difference
  await M.eval(() => {
    const l = document.getElementById("msgs");
    l.scrollTop = l.children[2].getBoundingClientRect().top - l.getBoundingClientRect().top + l.scrollTop;
  });
  await settled(M);
  assert.ok((await climb(300, 100)) >= 1, "the first boxes drawn while scrolling up");
  assert.equal((await longView(M)).firstDrawn, LONG_TEXTS[0]);
  await M.finish();
});

// The rendered markup reduced to its shape: tags (bold as b) and text; a code block as its text.
const SHAPE = () => {
  window.__shape = (html) => {
    const box = document.createElement("div");
    box.innerHTML = html;
    const walk = (n) => {
      if (n.nodeType === 3) return n.data;
      const tag = { strong: "b" }[n.localName] ?? n.localName;
      if (tag === "pre") return `<pre>${n.textContent}</pre>`;
      if (tag === "br") return "<br>";
      return `<${tag}>${[...n.childNodes].map(walk).join("")}</${tag}>`;
    };
    return [...box.childNodes].map(walk).join("");
  };
};

test("markdown: every rule, and markup from the model shown as text", async () => {
  const cases = [
    ["a fence with a language tag", "```js\nconst a = 1 < 2;\n```", "<pre>const a = 1 < 2;\n</pre>"],
    ["a fence never closed", "متن ```\nکد <b>", "<p>متن </p><pre>کد <b></pre>"],
    ["an empty fence", "```\n```", "<pre></pre>"],
    ["a fence whose first line is code", "```a b\nc```", "<pre>a b\nc</pre>"],
    ["bullets then numbers: two lists", "- یک\n1. دو", "<ul><li>یک</li></ul><ol><li>دو</li></ol>"],
    ["a blank line between bullets: two lists", "- یک\n\n- دو", "<ul><li>یک</li></ul><ul><li>دو</li></ul>"],
    ["bullet kinds and Persian numbers", "• الف\n* ب\n  - پ\n۱. ت\n۲) ث", "<ul><li>الف</li><li>ب</li><li>پ</li></ul><ol><li>ت</li><li>ث</li></ol>"],
    ["no space after the marker", "-x\n1.y", "<p>-x<br>1.y</p>"],
    ["five number signs: a paragraph", "##### پنج", "<p>##### پنج</p>"],
    ["four and one: headings", "#### چهار\n# یک", "<h4>چهار</h4><h4>یک</h4>"],
    ["no space after #", "#نه", "<p>#نه</p>"],
    ["paragraph lines and blank lines", "الف\nب\n   \nپ", "<p>الف<br>ب</p><p>پ</p>"],
    ["a line ends the list", "- یک\nمتن", "<ul><li>یک</li></ul><p>متن</p>"],
    ["bold around inline code", "**پررنگ `کد` اینجا**", "<p><b>پررنگ <code>کد</code> اینجا</b></p>"],
    ["bold inside inline code", "`**x**`", "<p><code><b>x</b></code></p>"],
    ["bold across a line break", "**الف\nب**", "<p><b>الف<br>ب</b></p>"],
    ["never across a paragraph", "**الف\n\nب**", "<p>**الف</p><p>ب**</p>"],
    // (the HTML parser turns the kept carriage return into a line feed)
    ["an item with a carriage return joins the paragraph", "- الف\r\n- ب", "<p>- الف\n</p><ul><li>ب</li></ul>"],
    ["a heading with U+2028 is a paragraph", "#### الف\u2028ب", "<p>#### الف\u2028ب</p>"],
    ["inline rules in items and headings", "- **ب**\n#### `ک`", "<ul><li><b>ب</b></li></ul><h4><code>ک</code></h4>"],
    ["markup from the model", '<script>alert(1)</script> <img src=x onerror="y"> & \'q\'', '<p><script>alert(1)</script> <img src=x onerror="y"> & \'q\'</p>'],
    ["no links, italics or tables", "[a](http://x) *i* | t |", "<p>[a](http://x) *i* | t |</p>"],
  ];
  const M = await openMain(env, { key: null });
  await M.eval(SHAPE);
  for (const [name, text, want] of cases) {
    const [shape, html] = await M.eval((t) => [__shape(md(t)), md(t)], text);
    assert.equal(shape, want, name);
    assert.ok(!/<(script|img|a)\b/i.test(html), name + ": nothing of the text becomes markup");
    assert.ok(!/start=/.test(html), name + ": lists count from 1");
  }
  await M.finish();
});

test("a streamed reply renders as it grows: markup of the reply stays text", async () => {
  const M = await openMain(env);
  await M.entered();
  await env.control("script", {
    chat: [{ stream: [contentLine("**سل"), { hold: "g1" }, contentLine("ام** <img src=x onerror=alert(1)>"), { hold: "g2" }, contentLine("\n\n- یک"), DONE] }],
  });
  await M.eval(SHAPE);
  await M.eval(DRAWN);
  const shown = () => M.eval(() => __shape(__drawn(document.querySelector("#msgs > :last-child > :last-child"))));
  await M.page.fill("#input", "سلام");
  await M.page.press("#input", "Enter");
  // each state is held by the stand-in until the page has drawn it
  for (const [hold, want] of [
    ["g1", "<p>**سل</p>"],
    ["g2", "<p><b>سلام</b> <img src=x onerror=alert(1)></p>"],
  ]) {
    await M.until(`drawn before ${hold}`, async () => (await shown()) === want);
    assert.notEqual(await M.eval(() => S.streaming), null, "still streaming");
    assert.equal(await M.eval(() => document.querySelectorAll("#msgs img").length), 0);
    await env.control("release", { hold });
  }
  await M.until("the reply's end", () => M.eval(() => S.streaming === null));
  assert.equal(await shown(), "<p><b>سلام</b> <img src=x onerror=alert(1)></p><ul><li>یک</li></ul>");
  assert.equal(await M.eval(() => document.querySelectorAll("#msgs img").length), 0);
  await M.finish();
});

const card = (M) => M.eval(() => S.task || S.cur.messages.filter((m) => m.kind === "task").at(-1));
const cardText = (M, tid) => M.eval((t) => document.querySelector(`#msgs [data-tid="${t}"]`)?.textContent ?? null, tid);

async function startTask(M, goal = "ماشین‌حساب را باز کن") {
  await M.page.click('#mode [data-mode="pc"]');
  await M.page.fill("#input", goal);
  await M.page.press("#input", "Enter");
  return M.until("the card", () => M.eval(() => S.task));
}

test("computer mode: offered by the quote; its look; the chips", async () => {
  const M = await openMain(env);
  await M.entered();
  assert.equal(await M.shown("#mode"), true);
  assert.equal(await M.eval(() => S.pcAllowed), true);
  assert.equal(await M.text("#st-pc-state"), "برای حساب تو باز است. در چت، «کار با کامپیوتر» را بزن و بگو چه کاری انجام بدهم.");
  assert.equal(await M.eval(() => helloNode.querySelectorAll('.chip[data-m="pc"]').length), 2);
  await M.page.click('#mode [data-mode="pc"]');
  assert.equal(await M.eval(() => S.mode), "pc");
  assert.equal(await M.shown("#mode-note"), true);
  assert.equal(await M.eval(() => document.getElementById("composer").classList.contains("pc")), true);
  assert.equal(await M.eval(() => document.getElementById("input").placeholder), "بگو روی کامپیوترت چه کاری انجام بدهم…");
  assert.equal(await M.eval(() => document.getElementById("chat-model").disabled), true);
  assert.equal(await M.eval(() => document.activeElement.id), "input");
  await M.page.click('#mode [data-mode="chat"]');
  assert.equal(await M.shown("#mode-note"), false);
  assert.equal(await M.eval(() => document.getElementById("input").placeholder), "پیامت را بنویس…");
  // a chip sets the mode and the text, and sends nothing
  await M.page.click('#hello-chips .chip[data-m="pc"]');
  assert.equal(await M.eval(() => S.mode), "pc");
  assert.equal(await M.eval(() => document.getElementById("input").value), "ماشین‌حساب را باز کن و ۱۲۳ ضربدر ۴۵ را حساب کن");
  assert.equal((await M.calls("agent_start")).length, 0);
  await M.finish();

  const N = await openMain(env, { script: { quote: [{ status: 403, body: { error: "بسته" } }] } });
  await N.entered();
  assert.equal(await N.shown("#mode"), false);
  assert.equal(await N.eval(() => S.pcAllowed), false);
  assert.equal(await N.text("#st-pc-state"), "کار با کامپیوتر هنوز در حال آزمایش است و برای حساب تو باز نشده.");
  assert.equal(await N.eval(() => helloNode.querySelectorAll(".chip").length), 3);
  await N.eval(() => setMode("pc"));
  assert.equal(await N.eval(() => S.mode), "chat", "pc mode needs the offer");
  await N.finish();
});

test("a task card: started, status lines, the 81st step, the records stored", async () => {
  const M = await openMain(env);
  await M.entered();
  const c = await startTask(M, "  ماشین‌حساب را باز کن  ");
  assert.deepEqual(await M.calls("agent_start"), [{ cmd: "agent_start", args: { goal: "ماشین‌حساب را باز کن", key: KEY } }]);
  assert.deepEqual(Object.keys(c), ["kind", "tid", "goal", "state", "steps", "summary"]);
  assert.deepEqual([c.kind, c.goal, c.state, c.steps, c.summary], ["task", "ماشین‌حساب را باز کن", "run", ["آماده می‌شوم…"], ""]);
  const msgs = await M.eval(() => S.cur.messages);
  assert.deepEqual(msgs[0], { role: "user", content: "ماشین‌حساب را باز کن" });
  await M.until("saved at the start", async () => (await M.store("convs"))?.[0].messages.at(-1).state === "run");
  assert.match(await cardText(M, c.tid), /در حال انجام/);
  assert.equal(await M.eval(() => document.getElementById("send").title), "توقف");

  await M.emit("agent", { type: "started" });
  assert.deepEqual((await card(M)).steps, ["شروع شد"]);
  for (const text of ["کلیک: دکمه", "کلیک: دکمه", "", undefined]) await M.emit("agent", { type: "status", text });
  assert.deepEqual((await card(M)).steps, ["شروع شد", "کلیک: دکمه"], "a line equal to the last adds nothing");
  for (let i = 1; i <= 79; i++) await M.emit("agent", { type: "status", text: `گام ${i}` });
  let steps = (await card(M)).steps;
  assert.equal(steps.length, 80);
  assert.equal(steps[0], "کلیک: دکمه", "the 81st line dropped the first");
  assert.equal(steps.at(-1), "گام 79");
  assert.match(await cardText(M, c.tid), /گام 79/);
  await M.emit("agent", { type: "whatever", text: "x" });
  await M.emit("agent", null);
  assert.equal((await card(M)).steps.length, 80);

  const meBefore = (await M.requests("me")).length;
  await M.emit("agent", { type: "done", status: "done", summary: "ماشین‌حساب باز شد.\nحاصل: ۵۵۳۵" });
  await M.until("the card's end", () => M.eval(() => S.task === null));
  const stored = (await M.store("convs"))[0].messages.at(-1);
  assert.deepEqual(stored, { kind: "task", tid: c.tid, goal: c.goal, state: "done", steps, summary: "ماشین‌حساب باز شد.\nحاصل: ۵۵۳۵" });
  assert.match(await cardText(M, c.tid), /انجام شد/);
  assert.equal(await M.eval((t) => !!document.querySelector(`[data-tid="${t}"] [data-stop]`), c.tid), false, "no stop button at the end");
  assert.equal(await M.eval(() => document.getElementById("send").title), "فرستادن");
  await M.until("the refresh", async () => (await M.requests("me")).length === meBefore + 1);
  // a record while no card runs is dropped
  await M.emit("agent", { type: "status", text: "دیر" });
  await M.emit("agent", { type: "done", status: "failed" });
  assert.deepEqual((await M.store("convs"))[0].messages.at(-1), stored);
  await M.finish();
});

test("a card's final record: by status and type", async () => {
  const cases = [
    [{ type: "done", status: "stopped", summary: "متوقف کردی." }, "stopped", "متوقف شد", "متوقف کردی."],
    [{ type: "done", status: "failed", text: "نشد" }, "failed", "انجام نشد", "نشد"],
    [{ type: "done" }, "done", "انجام شد", ""],
    [{ type: "done", status: "max_steps", summary: "" , text: "گام‌ها تمام شد." }, "done", "انجام شد", "گام‌ها تمام شد."],
    [{ type: "error", text: "اتصال قطع شد." }, "failed", "انجام نشد", "اتصال قطع شد."],
    [{ type: "error", status: "done", summary: "خلاصه" }, "failed", "انجام نشد", "خلاصه"],
  ];
  const M = await openMain(env);
  await M.entered();
  for (const [record, state, label, summary] of cases) {
    const c = await startTask(M);
    await M.emit("agent", record);
    await M.until("the end", () => M.eval(() => S.task === null));
    const done = await M.eval((t) => S.cur.messages.find((m) => m.tid === t), c.tid);
    assert.deepEqual([done.state, done.summary], [state, summary], JSON.stringify(record));
    const text = await cardText(M, c.tid);
    assert.ok(text.includes(label), JSON.stringify(record));
    if (summary) assert.ok(text.includes(summary));
  }
  await M.finish();
});

test("agent_start refused: the card fails with the refusal's text", async () => {
  const M = await openMain(env);
  await M.entered();
  await M.page.click('#mode [data-mode="pc"]');
  await M.page.fill("#input", "ab");
  await M.page.press("#input", "Enter");
  await M.until("the failed card", () => M.eval(() => S.task === null && S.cur?.messages.at(-1)?.state === "failed"));
  assert.equal((await card(M)).summary, "کار را کوتاه و روشن بنویس");
  await M.set({ fail: { agent_start: "کلید نامعتبر است" } });
  await startTask(M).catch(() => {});
  await M.until("the second failed card", () => M.eval(() => S.cur.messages.filter((m) => m.state === "failed").length === 2));
  assert.equal((await card(M)).summary, "کلید نامعتبر است");
  await M.finish();
});

test("one task at a time; stopping from the card and from the send button; chat beside it", async () => {
  const M = await openMain(env);
  await M.entered();
  const c = await startTask(M);
  // a second task is not started while one runs
  await M.page.fill("#input", "یک کار دیگر");
  await M.page.press("#input", "Enter");
  assert.equal((await M.calls("agent_start")).length, 1);
  assert.equal(await M.eval(() => S.cur.messages.filter((m) => m.kind === "task").length), 1);

  await M.page.click(`[data-tid="${c.tid}"] [data-stop]`);
  assert.equal((await M.calls("agent_stop")).length, 1);
  assert.equal((await card(M)).state, "run", "the card waits for the final record");
  await M.page.click("#send");
  assert.equal((await M.calls("agent_stop")).length, 2);
  await M.set({ fail: { agent_stop: "no agent window" } });
  await M.page.click(`[data-tid="${c.tid}"] [data-stop]`);
  assert.equal(await M.toast(), null, "a failed stop is ignored");

  // chat mode beside the running task
  await M.page.click('#mode [data-mode="chat"]');
  assert.equal(await M.eval(() => document.getElementById("send").title), "فرستادن");
  await env.control("script", { chat: [{ stream: [contentLine("پاسخ کنار کار"), DONE] }] });
  await M.page.fill("#input", "در این فاصله یک سؤال");
  await M.page.press("#input", "Enter");
  await M.until("the reply", () => M.eval(() => S.streaming === null && S.cur.messages.at(-1).content === "پاسخ کنار کار"));
  assert.notEqual(await M.eval(() => S.task), null);
  await M.emit("agent", { type: "status", text: "هنوز کار می‌کنم" });
  assert.equal(await M.eval((t) => S.cur.messages.find((m) => m.tid === t).steps.at(-1), c.tid), "هنوز کار می‌کنم");
  await M.emit("agent", { type: "done", status: "stopped" });
  await M.until("the end", () => M.eval(() => S.task === null));
  assert.equal((await card(M)).state, "stopped");
  await M.finish();
});

test("a card's progress while its conversation is not shown is drawn when it is opened", async () => {
  const M = await openMain(env);
  await M.entered();
  const c = await startTask(M);
  const id = await M.eval(() => S.cur.id);
  await M.page.click("#new-chat");
  await M.emit("agent", { type: "status", text: "گامی در پس‌زمینه" });
  assert.equal(await cardText(M, c.tid), null);
  await M.page.click(`#conv-list .conv[data-id="${id}"] .t`);
  assert.match(await cardText(M, c.tid), /گامی در پس‌زمینه/);
  await M.emit("agent", { type: "done", status: "done", summary: "تمام" });
  await M.until("the end", () => M.eval(() => S.task === null));
  assert.match(await cardText(M, c.tid), /انجام شد/);
  await M.finish();
});

test("a card stored as running stays as stored, its stop button only calls agent_stop", async () => {
  const running = { kind: "task", tid: "old1", goal: "کار قدیمی", state: "run", steps: ["گام"], summary: "" };
  const M = await openMain(env, { storage: { convs: [conv(1, [{ role: "user", content: "کار قدیمی" }, running])] } });
  await M.entered();
  assert.match(await cardText(M, "old1"), /در حال انجام/);
  await M.page.click('[data-tid="old1"] [data-stop]');
  assert.equal((await M.calls("agent_stop")).length, 1);
  assert.equal(await M.eval(() => S.task), null);
  await M.emit("agent", { type: "done", status: "done" });
  assert.deepEqual((await M.store("convs"))[0].messages[1], running);
  await M.finish();
});

test("loaded again after its process was lost, the page takes up its running task: the closing record held for it ends the card and is stored at once; a card of an earlier run stays as stored", async () => {
  const earlier = { kind: "task", tid: "old1", goal: "کار قدیمی", state: "run", steps: ["گام"], summary: "" };
  const M = await openMain(env, { storage: { convs: [conv(1, [{ role: "user", content: "کار قدیمی" }, earlier])] } });
  await M.entered();
  const storedCard = async (tid) => (await M.store("convs")).flatMap((c) => c.messages).find((m) => m.tid === tid);

  // The task ends with the pages' process: the program sends its closing record to a page
  // that is gone, and holds it for the page loaded again.
  const a = await startTask(M);
  await M.emit("agent", { type: "started" });
  await M.until("stored as running", async () => (await storedCard(a.tid))?.state === "run");
  await M.eval(() => __FAKE__.hold("agent", { type: "done", status: "stopped", summary: "کار متوقف شد." }));
  await M.page.reload();
  await M.entered();
  assert.deepEqual(await storedCard(a.tid), { ...a, state: "stopped", steps: ["شروع شد"], summary: "کار متوقف شد." });
  assert.match(await cardText(M, a.tid), /متوقف شد.*کار متوقف شد\./s);
  assert.equal(await M.eval((t) => !!document.querySelector(`[data-tid="${t}"] [data-stop]`), a.tid), false, "no stop button");
  assert.equal(await M.eval(() => S.task), null);
  // no record comes for a card of an earlier run: as at a new start, it stays as stored
  assert.deepEqual(await storedCard("old1"), earlier);
  assert.match(await cardText(M, "old1"), /در حال انجام/);

  // Only the page was lost, the task goes on: its records still reach the card.
  const b = await startTask(M, "یادداشت را باز کن");
  await M.until("stored as running", async () => (await storedCard(b.tid))?.state === "run");
  await M.page.reload();
  await M.entered();
  assert.equal(await M.eval(() => S.task && S.task.tid), b.tid);
  assert.match(await cardText(M, b.tid), /در حال انجام/);
  await M.emit("agent", { type: "status", text: "کلیک" });
  await M.emit("agent", { type: "done", status: "done", summary: "باز شد." });
  assert.deepEqual(await storedCard(b.tid), { ...b, state: "done", steps: [b.steps[0], "کلیک"], summary: "باز شد." });
  assert.match(await cardText(M, b.tid), /انجام شد/);
  assert.deepEqual(await storedCard("old1"), earlier);
  await M.finish();
});

test("the composer: Shift+Enter breaks the line, the input grows to 220 px", async () => {
  const M = await openMain(env);
  await M.entered();
  await M.page.click("#input");
  await M.page.keyboard.type("یک");
  await M.page.keyboard.press("Shift+Enter");
  await M.page.keyboard.type("دو");
  assert.equal(await M.eval(() => document.getElementById("input").value), "یک\nدو");
  assert.equal((await M.requests("chat")).length, 0);
  const h1 = await M.eval(() => document.getElementById("input").offsetHeight);
  await M.page.fill("#input", "خط\n".repeat(40));
  const h2 = await M.eval(() => document.getElementById("input").offsetHeight);
  assert.ok(h2 > h1 && h2 <= 222, `${h1} → ${h2}`);
  // an empty text and an Enter inside an input method's composition send nothing
  await M.page.fill("#input", "   \n ");
  await M.page.press("#input", "Enter");
  await M.page.fill("#input", "در حال نوشتن");
  await M.eval(() =>
    document.getElementById("input").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", isComposing: true, bubbles: true, cancelable: true })),
  );
  assert.equal(await M.eval(() => document.getElementById("input").value), "در حال نوشتن");
  assert.equal((await M.requests("chat")).length, 0);
  assert.equal(await M.eval(() => S.convs.length), 0);
  await M.finish();
});

const OUT = new URL("../out/", import.meta.url);

test("a reply under way is stored as it grows; after a restart it reads as what arrived, never as dots", async () => {
  const M = await openMain(env);
  await M.entered();
  await env.control("script", { chat: [{ stream: [contentLine("نیمه‌ی"), contentLine(" اول"), { hold: "never8" }, contentLine(" دوم"), DONE] }] });
  await M.page.fill("#input", "یک داستان بنویس");
  await M.page.press("#input", "Enter");
  await M.until("what arrived, stored", async () => (await M.store("convs"))?.[0]?.messages.at(-1).content === "نیمه‌ی اول");
  const [partial] = await M.store("convs");
  await M.finish(); // the window closes mid-reply
  // the same reply stored before any piece came
  const empty = conv(2, [{ role: "user", content: "سلام" }, { role: "assistant", content: "" }]);

  const N = await openMain(env, { storage: { convs: [partial, empty] } });
  await N.entered();
  const reply = () => N.eval(() => [document.querySelector("#msgs > :last-child > :last-child").textContent, !!document.querySelector("#msgs .typing")]);
  assert.deepEqual(await reply(), ["نیمه‌ی اول", false]);
  await N.eval(() => document.fonts.ready);
  await N.page.screenshot({ path: new URL("main-chat-restored-light.png", OUT).pathname });
  await N.page.click('#conv-list .conv[data-id="c2"] .t');
  assert.deepEqual(await reply(), ["…", false]);
  await chat(N, "دوباره");
  const [r] = await N.requests("chat");
  assert.deepEqual(r.body.messages, [
    { role: "user", content: "سلام" },
    { role: "assistant", content: "…" },
    { role: "user", content: "دوباره" },
  ]);
  await N.finish();
});

// Fills the page's local storage with filler keys until only `room` more characters fit: the
// engine's own quota, which counts what every key holds. Filled in pieces, each write short.
const FILL = (room) => {
  const PIECE = 1 << 18;
  const fits = (key, n) => {
    try {
      localStorage.setItem(key, "x".repeat(n));
      return true;
    } catch {
      return false;
    }
  };
  for (const key of Object.keys(localStorage)) if (key.startsWith("filler")) localStorage.removeItem(key);
  let i = 0;
  while (fits("filler" + i, PIECE)) i += 1;
  // the last piece: as long as fits, less the room
  let lo = 0;
  let hi = PIECE;
  while (hi - lo > 1) {
    const mid = Math.floor((lo + hi) / 2);
    if (fits("filler" + i, mid)) lo = mid;
    else hi = mid;
  }
  if (lo >= room) localStorage.setItem("filler" + i, "x".repeat(lo - room));
  else {
    // without the last piece (its key counts too), the one before it gives the rest
    if (i === 0 || room > PIECE) throw new Error("the storage is too small for this room");
    localStorage.removeItem("filler" + i);
    localStorage.setItem("filler" + (i - 1), "x".repeat(PIECE + lo + ("filler" + i).length - room));
  }
};
const TOO_BIG = "این گفتگو در جای ذخیره جا نمی‌شود؛ تا بسته شدن برنامه فقط همین‌جا می‌ماند.";

test("the storage filled to its quota: the filler counts, and a list up to the room left fits", async () => {
  const M = await openMain(env, { storage: { convs: [conv(1, [{ role: "user", content: "سلام" }])] } });
  await M.entered();
  const takes = (extra) =>
    M.eval((n) => {
      const was = localStorage.getItem("convs");
      try {
        localStorage.setItem("convs", was + " ".repeat(n));
        return true;
      } catch {
        return false;
      } finally {
        localStorage.setItem("convs", was);
      }
    }, extra);
  // rooms below and (most likely) above what the last filler piece held
  for (const room of [4000, 250000]) {
    await M.eval(FILL, room);
    assert.equal(await takes(room - 10), true, `${room}`);
    assert.equal(await takes(room + 10), false, `${room}`);
  }
  await M.finish();
});

test("a full storage keeps what was stored of a conversation until a newer copy of it fits, also across a restart", async () => {
  const first = conv(1, [{ role: "user", content: "سلام" }, { role: "assistant", content: "سلام! چه کمکی از دستم برمی‌آید؟" }]);
  const other = conv(2, [{ role: "user", content: "یک پرسش دیگر" }, { role: "assistant", content: "پاسخ دیگر" }]);
  const M = await openMain(env, { storage: { convs: [first, other] } });
  await M.entered();
  await M.eval(FILL, 4000);
  const long = "متن ".repeat(50000); // 200,000 characters

  // a stored conversation continued with a reply far larger than the room left
  await env.control("script", { chat: [{ stream: [contentLine(long), DONE] }] });
  await chat(M, "یک متن بلند بنویس");
  assert.equal(await M.toast(), TOO_BIG);
  assert.deepEqual(await M.store("convs"), [first, other], "its last stored form in its place");
  assert.equal(await M.eval(() => S.cur.messages.at(-1).content.length), long.length, "memory keeps the whole");
  await M.page.clock.runFor(4000);

  // a new conversation whose first message was stored before its big reply came
  await M.page.click("#new-chat");
  await env.control("script", { chat: [{ stream: [{ hold: "big" }, contentLine(long), DONE] }] });
  await M.page.fill("#input", "داستانی بلند بنویس");
  await M.page.press("#input", "Enter");
  const fresh = await M.until("its first message stored", async () => {
    const [c] = await M.store("convs");
    return c.id !== "c1" && c;
  });
  assert.deepEqual(fresh.messages, [{ role: "user", content: "داستانی بلند بنویس" }, { role: "assistant", content: "" }]);
  await env.control("release", { hold: "big" });
  await M.until("the reply's end", () => M.eval(() => S.streaming === null));
  assert.equal(await M.toast(), TOO_BIG);
  assert.deepEqual(await M.store("convs"), [fresh, first, other]);

  // after a restart both are there, as stored (a reply that never came reads as "…")
  await M.page.reload();
  await M.entered();
  assert.deepEqual(
    await M.eval(() => S.convs.map((c) => [c.id, c.messages.map((m) => m.content)])),
    [
      [fresh.id, ["داستانی بلند بنویس", "…"]],
      ["c1", first.messages.map((m) => m.content)],
      ["c2", other.messages.map((m) => m.content)],
    ],
  );
  await M.finish();
});

test("a full storage: the oldest give way in storage, never the current one; one too big alone keeps its stored form and costs no other its place; memory keeps all", async () => {
  const convs = Array.from({ length: 6 }, (_, i) => conv(i, [{ role: "user", content: `پیام ${i} ` + "ک".repeat(300) }, { role: "assistant", content: "پاسخ" }]));
  const M = await openMain(env, { storage: { convs } });
  await M.entered();
  const ids = () => M.eval(() => S.convs.map((c) => c.id));
  const storedIds = async () => (await M.store("convs")).map((c) => c.id);
  const rows = () => M.eval(() => document.querySelectorAll("#conv-list .conv").length);
  await M.page.click('#conv-list .conv[data-id="c5"] .t'); // the oldest-used one
  await M.eval(FILL, 400);
  await env.control("script", { chat: [{ stream: [contentLine("ی".repeat(700)), DONE] }] });
  await chat(M, "بلند بنویس");
  assert.deepEqual(await storedIds(), ["c5", "c0", "c1", "c2", "c3"], "the oldest-used gave way in storage");
  assert.equal((await M.store("convs"))[0].messages.at(-1).content, "ی".repeat(700));
  assert.deepEqual(await ids(), ["c5", "c0", "c1", "c2", "c3", "c4"], "and stays in memory");
  assert.equal(await rows(), 6);
  assert.equal(await M.toast(), "جای ذخیره‌ی گفتگوها پر بود؛ قدیمی‌ترین گفتگوها پاک شدند.");
  await M.page.clock.runFor(4000);

  // a conversation too big to store even alone stays in memory as it is, in storage as its
  // first message left it, and the others stay stored
  await M.eval(FILL, 1500);
  await M.page.click("#new-chat");
  await env.control("script", { chat: [{ stream: [{ hold: "big" }, contentLine("گ".repeat(20000)), DONE] }] });
  await M.page.fill("#input", "خیلی بلند بنویس");
  await M.page.press("#input", "Enter");
  const big = await M.eval(() => S.cur.id);
  await M.until("its first message stored", async () => (await M.store("convs"))[0].id === big);
  await env.control("release", { hold: "big" });
  await M.until("the reply's end", () => M.eval(() => S.streaming === null));
  assert.equal(await M.toast(), TOO_BIG);
  assert.equal(await M.eval(() => S.cur.messages.at(-1).content.length), 20000);
  assert.deepEqual(await ids(), [big, "c5", "c0", "c1", "c2", "c3", "c4"]);
  assert.deepEqual(await storedIds(), [big, "c5", "c0", "c1", "c2", "c3", "c4"], "room again for the one that gave way");
  assert.deepEqual((await M.store("convs"))[0].messages, [{ role: "user", content: "خیلی بلند بنویس" }, { role: "assistant", content: "" }]);
  await M.page.clock.runFor(4000);

  // then a short message in another conversation: every conversation that fitted stays stored
  await M.page.click('#conv-list .conv[data-id="c2"] .t');
  await chat(M, "کوتاه");
  assert.deepEqual(await ids(), ["c2", big, "c5", "c0", "c1", "c3", "c4"]);
  assert.deepEqual(await storedIds(), ["c2", big, "c5", "c0", "c1", "c3", "c4"]);
  assert.equal(await M.toast(), null, "nothing new to tell");

  // "new chat" while a reply grows past the room: the reply goes on in its own conversation,
  // which stays in memory whole and in storage as it was stored, and the others stay stored
  await M.page.click('#conv-list .conv[data-id="c1"] .t');
  await env.control("script", { chat: [{ stream: [{ hold: "first" }, contentLine("ب".repeat(20000)), { hold: "rest" }, contentLine(" پایان"), DONE] }] });
  await M.page.fill("#input", "باز هم بلند");
  await M.page.press("#input", "Enter");
  await M.until("its first message stored", async () => (await M.store("convs"))[0].messages.at(-2)?.content === "باز هم بلند");
  const c1 = (await M.store("convs"))[0];
  await env.control("release", { hold: "first" });
  await M.until("the long piece", () => M.eval(() => S.cur.messages.at(-1).content.length > 0));
  await M.page.click("#new-chat");
  await M.until("the growing reply refused by the storage", () => M.toast());
  await env.control("release", { hold: "rest" });
  await M.until("the reply's end", () => M.eval(() => S.streaming === null));
  assert.deepEqual(await ids(), ["c1", "c2", big, "c5", "c0", "c3", "c4"]);
  assert.equal(await M.eval(() => S.convs[0].messages.at(-1).content), "ب".repeat(20000) + " پایان");
  assert.deepEqual(await storedIds(), ["c1", "c2", big, "c5", "c0", "c3", "c4"]);
  assert.deepEqual((await M.store("convs"))[0], c1);
  assert.equal(await M.eval(() => S.cur), null);
  assert.equal(await rows(), 7);

  // room again: the newer copies are stored
  await M.eval(FILL, 100000);
  await M.page.click('#conv-list .conv[data-id="c0"] .t');
  await chat(M, "و حالا؟");
  const stored = await M.store("convs");
  assert.deepEqual(stored.map((c) => c.id), ["c0", "c1", "c2", big, "c5", "c3", "c4"]);
  assert.equal(stored[1].messages.at(-1).content, "ب".repeat(20000) + " پایان");
  assert.equal(stored[3].messages.at(-1).content.length, 20000);
  await M.finish();
});

test("signing out and in again while a task runs and a reply streams keeps both", async () => {
  const M = await openMain(env);
  await M.entered();
  const c = await startTask(M);
  await M.page.click('#mode [data-mode="chat"]');
  await env.control("script", { chat: [{ stream: [contentLine("اول"), { hold: "h10" }, contentLine(" دوم"), DONE] }] });
  await M.page.fill("#input", "در این فاصله یک سؤال");
  await M.page.press("#input", "Enter");
  await M.until("the first piece", async () => (await last(M)).content === "اول");
  await M.page.click("#settings-btn");
  await M.page.click("#st-logout");
  await M.signInShown();
  await M.page.click("#login-btn");
  await M.approve();
  await M.until("the application again", () => M.eval(() => S.key !== null && !document.getElementById("app").hidden));
  await M.emit("agent", { type: "done", status: "done", summary: "تمام شد." });
  await env.control("release", { hold: "h10" });
  await M.until("both ends", () => M.eval(() => S.task === null && S.streaming === null));
  const stored = (await M.store("convs"))[0].messages;
  assert.deepEqual(stored.filter((m) => m.kind === "task").map((m) => [m.tid, m.state, m.summary]), [[c.tid, "done", "تمام شد."]]);
  assert.equal(stored.at(-1).content, "اول دوم");
  assert.match(await cardText(M, c.tid), /انجام شد/);
  assert.equal(await M.eval((t) => !!document.querySelector(`[data-tid="${t}"] [data-stop]`), c.tid), false);
  await M.finish();
});

test("following the end: a person at the end stays there whatever the chunking; one who scrolled up stays put; the dots", async () => {
  const earlier = Array.from({ length: 12 }, (_, i) => [
    { role: "user", content: `پرسش ${i}` },
    { role: "assistant", content: `پاسخ ${i}\n\n` + "متن ".repeat(60) },
  ]).flat();
  // real page time: the frames looked at below are the engine's own, not the clock's
  const M = await openMain(env, { storage: { convs: [conv(1, earlier)] }, clock: false });
  await M.entered();
  const below = () => M.eval(() => {
    const l = document.getElementById("msgs");
    return l.scrollHeight - l.scrollTop - l.clientHeight;
  });
  assert.ok((await below()) < 1, "opened at its end");
  const lines = Array.from({ length: 40 }, (_, i) => contentLine(`سطر ${i}\n\n`)).join(""); // one network piece
  await env.control("script", { chat: [{ stream: [{ hold: "first" }, lines, { hold: "more" }, lines, DONE] }] });
  await M.page.fill("#input", "چهل سطر بنویس");
  await M.page.press("#input", "Enter");
  await M.until("the stream open", async () => (await M.requests("chat")).length === 1);
  await M.until("the typing dots", () => M.eval(() => !!document.querySelector("#msgs > :last-child > :last-child .typing")?.checkVisibility()));
  assert.ok((await below()) < 1);
  // what each frame showed, looked at as the next one starts (this callback is the frame's
  // first: it was asked for in the frame before, the reply's drawing after): the end, in the
  // same frame as the new text
  await M.eval(() => {
    const seen = (window.__seen = []);
    const look = () => {
      const l = document.getElementById("msgs");
      seen.push({ lines: l.querySelectorAll(":scope > :last-child > :last-child p").length, below: l.scrollHeight - l.scrollTop - l.clientHeight });
      if (seen.at(-1).lines < 40) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  await env.control("release", { hold: "first" });
  await M.until("forty lines drawn", () => M.eval(() => document.querySelectorAll("#msgs > :last-child > :last-child p").length === 40));
  assert.ok((await below()) < 1, `at the end: ${await below()} px above it`);
  await M.until("the frame with forty lines painted", () => M.eval(() => window.__seen.at(-1)?.lines === 40));
  const lagging = await M.eval(() => window.__seen.filter((f) => f.below >= 1));
  assert.deepEqual(lagging, [], "a frame showed text below the view");
  assert.equal(await M.eval(() => !!document.querySelector("#msgs .typing")), false, "no dots once text came");
  await M.eval(() => (document.getElementById("msgs").scrollTop = 300));
  await env.control("release", { hold: "more" });
  await M.until("the reply's end", () => M.eval(() => S.streaming === null));
  assert.equal(await M.eval(() => document.querySelectorAll("#msgs > :last-child > :last-child p").length), 80);
  assert.equal(await M.eval(() => document.getElementById("msgs").scrollTop), 300, "a person reading higher up is not pulled down");
  await M.finish();
});

test("a title cut at 60 units never ends in half an emoji", async () => {
  const M = await openMain(env);
  await M.entered();
  await chat(M, "a".repeat(59) + "👋 سلام");
  assert.equal((await M.store("convs"))[0].title, "a".repeat(59));
  await M.page.click("#new-chat");
  await chat(M, "a".repeat(58) + "👋 سلام");
  assert.equal((await M.store("convs"))[0].title, "a".repeat(58) + "👋");
  await M.finish();
});

test("a double click on send sends once and stops nothing; a later press stops", async () => {
  const M = await openMain(env);
  await M.entered();
  await M.page.click('#mode [data-mode="pc"]');
  await M.page.fill("#input", "ماشین‌حساب را باز کن");
  await M.page.dblclick("#send");
  await M.until("the card", () => M.eval(() => S.task));
  assert.equal((await M.calls("agent_start")).length, 1);
  assert.equal((await M.calls("agent_stop")).length, 0);
  await M.page.clock.runFor(500);
  await M.page.click("#send");
  assert.equal((await M.calls("agent_stop")).length, 1);

  await M.page.click('#mode [data-mode="chat"]');
  await env.control("script", { chat: [{ stream: [contentLine("اول"), { hold: "h14" }, contentLine(" دوم"), DONE] }] });
  await M.page.fill("#input", "سلام");
  await M.page.dblclick("#send");
  await M.until("the first piece", async () => (await last(M)).content === "اول");
  assert.notEqual(await M.eval(() => S.streaming), null, "the reply goes on");
  await env.control("release", { hold: "h14" });
  await M.until("the reply's end", () => M.eval(() => S.streaming === null));
  assert.equal((await last(M)).content, "اول دوم");
  await M.finish();
});

test("a growing reply is drawn block by block: the same markup as the whole, its finished blocks kept", async () => {
  const text =
    "#### سر\n\nبند **یک** با `کد`\nو خط دوم\n\n\n- الف\n- ب\n\n1. پ\n\n```js\nconst a = 1;\n\n\nb();\n```\nپس از کد\n\n" +
    "```\nباز\n\n```````\n\n   \t\nپایان **پررنگ\n\nنه**";
  const M = await openMain(env, { key: null });
  await M.eval(DRAWN);
  const out = await M.eval((t) => {
    const el = document.createElement("div");
    document.body.append(el);
    const m = { role: "assistant", content: "" };
    const inner = window.md;
    let work = 0;
    window.md = (x) => ((work += x.length), inner(x));
    const wrong = [];
    let kept = true;
    for (let n = 0; n <= t.length; n++) {
      m.content = t.slice(0, n);
      const first = el.firstElementChild && el.firstElementChild.firstElementChild;
      paintReply(el, m);
      if (n && __drawn(el) !== inner(m.content)) wrong.push(n);
      if (n > 30 && first && !first.isConnected) kept = false;
    }
    window.md = inner;
    return { wrong, kept, work, dots: (paintReply(el, { content: "" }), !!el.querySelector(".typing")) };
  }, text);
  assert.deepEqual(out.wrong, [], "prefixes drawn otherwise than md of the whole");
  assert.equal(out.kept, true, "the first block is kept once finished");
  // drawing every prefix again in whole would cost ≈ n²/2 characters of md
  assert.ok(out.work < text.length * 40, `md read ${out.work} characters for ${text.length}`);
  assert.equal(out.dots, true);
  await M.finish();
});
