// What needs the person's confirmation, and the confirmation dialog itself: its text, its
// picture with the circled point, and how it settles.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { ended, openAgent, running, setup } from "../lib/harness.mjs";

let env;
before(async () => (env = await setup()));
after(() => env.teardown());

const NOTEPAD = { app: "notepad.exe", title: "Untitled - Notepad", password_focused: false };
const el = (name) => ({ name, role: "دکمه", password: false });

test("the pattern lists match what they should and nothing else", async () => {
  const A = await openAgent(env);
  const tables = {
    SENSITIVE: [
      ["Send", "Confirm order", "send now", "SUBMIT", "Pay", "buy-now", "Checkout", "Delete", "remove",
        "Discard draft", "Publish", "Transfer", "place order", "purchased", "ارسال پیام", "بفرست", "پرداخت",
        "پرداخت قبض", "خرید", "حذف", "پاک کردن", "ثبت نهایی", "تایید نهایی", "تأیید نهایی", "انتشار", "سفارش", "واریز",
        "send،"],
      ["Sending", "Resend", "Payment", "Sender", "buyer", "Deleted", "removed", "confirmed", "send_it", "pay2",
        "placeorder", "پاک", "Open", ""],
    ],
    MESSENGER: [
      ["Telegram.exe Chat", "x Gmail - Inbox", "OUTLOOK.EXE", "thunderbird", "Teams", "slack.exe", "Discord",
        "Signal", "bale", "Eitaa", "rubika", "soroush", "x تلگرام", "واتساپ", "بله", "ایتا", "روبیکا",
        "chrome.exe WhatsApp", "skype", "notepad.exe Email draft"],
      ["notepad.exe Untitled", "code.exe main.cpp", "chrome.exe Google", ""],
    ],
    BLOCKED_APP: [
      ["1Password.exe", "Bitwarden.exe", "LastPass", "KeePassXC.exe", "Dashlane", "keychain", "Enpass",
        "NordPass", "Terminal", "iTerm2", "powershell.exe", "pwsh.exe", "cmd.exe", "WindowsTerminal.exe",
        "wt.exe", "conhost.exe", "alacritty", "wezterm-gui.exe"],
      ["cmdxexe", "wtxexe", "notepad.exe", "chrome.exe", "explorer.exe", ""],
    ],
    PAYMENT_TITLE: [
      ["شاپرک", "Shaparak - pay", "درگاه پرداخت", "پرداخت اینترنتی", "اینترنت بانک", "اینترنتبانک",
        "همراه بانک", "همراهبانک", "Internet Bank", "internetbank", "Payment Gateway"],
      ["بانک", "اینترنت  بانک", "internet  bank", "payment", "gateway", "Inbox", ""],
    ],
    ENTER_KEYS: [
      ["enter", "return", "ctrl+enter", "shift+return", "ctrl+shift+enter"],
      ["Enter", "enter+a", "RETURN", "ctrl+Enter", "xenter", "ctrl-enter", "enter ", ""],
    ],
  };
  for (const [name, [yes, no]] of Object.entries(tables)) {
    const got = await A.eval(
      ([n, y, o]) => {
        const re = globalThis.eval(n);
        return { yes: y.filter((t) => !re.test(t)), no: o.filter((t) => re.test(t)) };
      },
      [name, yes, no],
    );
    assert.deepEqual(got, { yes: [], no: [] }, name);
  }
  await A.finish();
});

test("confirmation texts", async () => {
  const A = await openAgent(env);
  const cases = [
    [{ type: "click", x: 1, y: 2, target: "Send" }, el("Send"),
      "ولمار می‌خواهد کلیک: Send\nاین کار ممکن است چیزی بفرستد، پرداخت کند یا پاک کند."],
    [{ type: "click", x: 1, y: 2, target: "دکمه ارسال" }, el("Send"),
      "ولمار می‌خواهد کلیک: دکمه ارسال\n(نام دکمه روی صفحه: «Send»)\nاین کار ممکن است چیزی بفرستد، پرداخت کند یا پاک کند."],
    [{ type: "right_click", x: 1, y: 2 }, null,
      "ولمار می‌خواهد کلیک راست\nاین کار ممکن است چیزی بفرستد، پرداخت کند یا پاک کند."],
    [{ type: "type", text: "x".repeat(60) }, null, "ولمار می‌خواهد این متن را تایپ کند:\n«" + "x".repeat(60) + "»"],
    [{ type: "type", text: "سلام", target: "پیام" }, null, "ولمار می‌خواهد این متن را تایپ کند:\n«سلام»\nدر: پیام"],
    [{ type: "key", keys: "enter" }, null, "ولمار می‌خواهد کلید enter را بزند. ممکن است پیام یا فرم فرستاده شود."],
    [{ type: "key", keys: "ctrl+enter", target: "گفتگو" }, null,
      "ولمار می‌خواهد کلید ctrl+enter را بزند (گفتگو). ممکن است پیام یا فرم فرستاده شود."],
  ];
  for (const [action, element, expected] of cases) {
    assert.equal(await A.eval(([a, e]) => partsText(confirmText(a, e)), [action, element]), expected);
  }
  await A.finish();
});

test("what is confirmed: sensitive clicks, Enter in a messenger, needs_confirm; in that dialog order", async () => {
  const A = await openAgent(env);
  const telegram = { app: "Telegram.exe", title: "Saved Messages", password_focused: false };
  const steps = [
    [running({ type: "click", x: 900, y: 580, target: "Send" }), el("Send"), NOTEPAD, "accept"],
    [running({ type: "click", x: 10, y: 10 }), el("Sending"), NOTEPAD, null],
    [running({ type: "double_click", x: 10, y: 10 }), el("Resend"), NOTEPAD, null],
    [running({ type: "right_click", x: 10, y: 10 }), el("Payment"), NOTEPAD, null],
    [running({ type: "click", x: 10, y: 10 }), el("پرداخت قبض"), NOTEPAD, "decline"],
    [running({ type: "key", keys: "enter" }), null, telegram, "accept"],
    [running({ type: "key", keys: "ctrl+enter" }), null, NOTEPAD, null],
    [running({ type: "key", keys: "Enter" }), null, telegram, null],
    [running({ type: "type", text: "سلام" }, { needs_confirm: true }), null, NOTEPAD, "accept"],
    [running({ type: "move", x: 3, y: 4 }, { needs_confirm: 1 }), null, NOTEPAD, "decline"],
  ];
  await A.set({
    elements: steps.filter(([r]) => ["click", "double_click", "right_click"].includes(r.body.action.type)).map((s) => s[1]),
    fronts: steps.map((s) => s[2]),
  });
  await env.control("script", { step: [...steps.map((s) => s[0]), ended({ status: "done" })] });
  await A.start();
  for (const [, , , answer] of steps.filter((s) => s[3])) {
    await A.dialog("تأیید لازم است");
    await A.press(answer === "accept" ? "dlg-yes" : "dlg-no");
  }
  await A.closing();
  const performed = (await A.calls("perform")).map((c) => c.args.action);
  assert.deepEqual(
    performed,
    steps.filter((s) => s[3] !== "decline").map((s) => s[0].body.action),
  );
  const results = (await A.requests("step")).map((r) => r.body.result);
  const declined = "The person declined this action. Do not do it; find another way, ask them, or finish.";
  assert.equal(results[5], declined);
  assert.equal(results[10], declined);
  assert.equal(results.filter((r) => r === declined).length, 2);
  assert.equal((await A.calls("inspect")).length, 5);
  assert.deepEqual((await A.calls("inspect"))[0].args, { x: 900, y: 580 });

  // around each confirmation: remember_front, the dialog, restore_front, then perform
  const order = (await A.calls()).map((c) => c.cmd).filter((c) => ["remember_front", "restore_front", "perform"].includes(c));
  assert.deepEqual(order.slice(0, 4), ["remember_front", "restore_front", "perform", "perform"]);
  assert.equal(order.filter((c) => c === "remember_front").length, 5);
  assert.equal(order.filter((c) => c === "restore_front").length, 5);

  // circles: the click's point at 1280 pixels wide, none for key or type; the move's point
  const arcs = await A.eval(() => __FAKE__.arcs);
  assert.equal(arcs.length, 3);
  assert.deepEqual(
    arcs.map(({ x, y }) => [x, y]),
    [
      [900, 580],
      [10, 10],
      [3, 4],
    ],
  );
  for (const a of arcs) {
    assert.equal(a.w, 1280);
    assert.ok(Math.abs(a.r - 28.444) < 0.001, String(a.r));
    assert.ok(Math.abs(a.lineWidth - 4.2667) < 0.001, String(a.lineWidth));
    assert.equal(a.strokeStyle, "#f26a1b");
  }
  await A.finish();
});

test("the confirming button pressed twice settles once; a drag circles its start", async () => {
  const A = await openAgent(env);
  await env.control("script", {
    step: [running({ type: "drag", x: 100, y: 200, x2: 300, y2: 400 }, { needs_confirm: true }), ended({ status: "done" })],
  });
  await A.start();
  await A.dialog("تأیید لازم است");
  assert.equal(await A.eval(() => document.activeElement.id), "dlg-yes");
  assert.equal(await A.page.isVisible("#dlg-canvas"), true);
  assert.deepEqual(await A.eval(() => [document.getElementById("dlg-canvas").width, document.getElementById("dlg-canvas").height]), [1280, 720]);
  const modesBefore = (await A.calls("set_mode")).length;
  await A.eval(() => {
    const yes = document.getElementById("dlg-yes");
    yes.click();
    yes.click();
    document.getElementById("dlg-no").click();
  });
  await A.closing();
  assert.equal((await A.calls("perform")).length, 1);
  assert.deepEqual(
    (await A.calls("set_mode")).slice(modesBefore).map((c) => c.args.mode),
    ["bar", "hidden"],
  );
  const arcs = await A.eval(() => __FAKE__.arcs);
  assert.deepEqual(arcs.map(({ x, y }) => [x, y]), [[100, 200]]);
  await A.finish();
});

test("a stop request closes an open dialog as refused; nothing is carried out", async () => {
  const A = await openAgent(env);
  await env.control("script", { step: [running({ type: "key", keys: "delete" }, { needs_confirm: true })] });
  await A.start();
  await A.dialog("تأیید لازم است");
  const watchBefore = (await A.calls("watch")).length;
  await A.emit("agent-stop");
  const done = await A.closing();
  assert.deepEqual(done, { type: "done", status: "stopped", summary: "متوقفش کردی." });
  assert.equal((await A.calls("perform")).length, 0);
  assert.deepEqual((await A.requests("stop")).map((r) => r.body), [{ reason: "user" }]);
  assert.ok((await A.calls("watch")).slice(watchBefore).every((c) => c.args.on === false));
  await A.finish();
});

test("a screenshot that cannot be decoded leaves the canvas empty; the dialog works as usual", async () => {
  const A = await openAgent(env);
  await A.set({ fronts: [{ ...NOTEPAD, jpeg: "bm90IGEganBlZw==" }] });
  await env.control("script", { step: [running({ type: "click", x: 5, y: 5 }, { needs_confirm: true }), ended({ status: "done" })] });
  await A.start();
  await A.answer("تأیید لازم است", "dlg-yes");
  await A.closing();
  assert.deepEqual(await A.eval(() => __FAKE__.arcs), []);
  assert.equal((await A.calls("perform")).length, 1);
  await A.finish();
});
