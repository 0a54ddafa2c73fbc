// Pictures of the bar and of every dialog, light and dark, written to webtest/out/ for people
// to look at; the test itself checks only the layout facts that a picture would show.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { after, before, test } from "node:test";
import { ended, failing, openAgent, running, setup } from "../lib/harness.mjs";

const OUT = new URL("../out/", import.meta.url);
let env;
before(async () => {
  env = await setup();
  mkdirSync(OUT, { recursive: true });
});
after(() => env.teardown());

const BAR = { width: 520, height: 60 };
const DIALOG = { width: 540, height: 660 };
const shoot = (A, name) => A.page.screenshot({ path: new URL(name + ".png", OUT).pathname });

for (const scheme of ["light", "dark"]) {
  test(`bar and dialogs, ${scheme}`, async () => {
    // consent
    let A = await openAgent(env, { consent: false, colorScheme: scheme, viewport: DIALOG });
    await A.start();
    await A.dialog("پیش از اولین کار با کامپیوتر");
    await A.page.evaluate(() => document.fonts.ready);
    await shoot(A, `consent-${scheme}`);
    const dir = await A.eval(() => getComputedStyle(document.body).direction);
    assert.equal(dir, "rtl");
    const border = await A.eval(() => getComputedStyle(document.getElementById("dialog")).borderTopColor);
    assert.equal(border, "rgb(242, 106, 27)");
    const font = await A.eval(() => document.fonts.check('14px "Yekan Bakh"'));
    assert.equal(font, true);
    await A.finish();

    // bar: countdown, a long text, paused
    A = await openAgent(env, { colorScheme: scheme, viewport: BAR, scale: 2, clock: "paused" });
    await env.control("script", {
      step: [
        { hold: "s", body: { status: "running", action: { type: "click", x: 900, y: 580, target: "دکمه ارسال" } } },
        ended({ status: "done" }),
      ],
    });
    await A.start("فایل گزارش ماهانه را باز کن و خلاصه‌اش را برای مدیر بفرست");
    await A.until("the countdown", async () => (await A.barText()).includes("۳"), { tick: 10 });
    await A.page.evaluate(() => document.fonts.ready);
    await shoot(A, `bar-countdown-${scheme}`);
    // the long countdown line stays on one line, its goal cut to the room left
    const overflow = await A.eval(() => {
      const t = document.getElementById("bar-text");
      const goal = t.querySelector("bdi");
      return [t.scrollWidth <= t.clientWidth, goal.scrollWidth > goal.clientWidth, t.getBoundingClientRect().height < 30];
    });
    assert.deepEqual(overflow, [true, true, true]);
    await A.until("the step", async () => (await A.requests("step")).length === 1);
    await shoot(A, `bar-thinking-${scheme}`);
    await A.emit("user-activity");
    await shoot(A, `bar-paused-${scheme}`);
    await env.control("release", { hold: "s" });
    await A.press("bar-resume");
    await A.closing();
    await A.finish();

    // the runner's dialogs in turn
    A = await openAgent(env, { colorScheme: scheme, viewport: DIALOG, scale: 2 });
    await A.set({ fronts: [{ app: "KeePassXC.exe", title: "Passwords", password_focused: false }] });
    await A.set({ elements: [{ name: "Send", role: "دکمه", password: false }] });
    await env.control("script", {
      step: [
        failing(503, "سرویس الان شلوغ است؛ کمی بعد دوباره امتحان کن."),
        running({ type: "ask_user", question: "کدام فایل را باز کنم؟\nگزارش آذر یا گزارش دی؟" }),
        running({ type: "handover" }),
        running({ type: "click", x: 1030, y: 585, target: "دکمه ارسال" }),
        running({ type: "type", text: "123*45=", target: "Calculator" }, { needs_confirm: true }),
        ended({ status: "done" }),
      ],
    });
    await A.start();
    for (const [title, name, typed] of [
      ["این قسمت با خودت", "guard"],
      ["یک مشکل پیش آمد", "problem"],
      ["یک سؤال", "question", "گزارش دی"],
      ["این قسمت با خودت", "handover"],
      ["تأیید لازم است", "confirm"],
      ["تأیید لازم است", "confirm-type"],
    ]) {
      await A.dialog(title);
      if (typed) await A.page.fill("#dlg-input", typed);
      await shoot(A, `dialog-${name}-${scheme}`);
      const fits = await A.eval(() => {
        const d = document.getElementById("dialog");
        return d.scrollWidth <= d.clientWidth;
      });
      assert.equal(fits, true, `${name} does not overflow sideways`);
      await A.press("dlg-yes");
    }
    await A.closing();
    await A.finish();
  });
}

test("the frame page is a solid brand strip", async () => {
  const A = await openAgent(env, { viewport: { width: 200, height: 4 } });
  await A.page.goto(env.pages.url + "/frame.html");
  const look = await A.eval(() => {
    const s = getComputedStyle(document.body);
    return [document.title, s.backgroundColor, s.marginTop, s.overflow];
  });
  assert.deepEqual(look, ["ولمار", "rgb(242, 106, 27)", "0px", "hidden"]);
  await A.finish();
});
