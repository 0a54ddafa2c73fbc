// Pictures of the main page's screens, light and dark, written to webtest/out/ for people to
// look at; the test itself checks only facts a picture would show: direction, the font, the
// palette, and no text running out of its box.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { after, before, test } from "node:test";
import { DONE, contentLine, openMain, setup } from "../lib/harness.mjs";

const OUT = new URL("../out/", import.meta.url);
let env;
before(async () => {
  env = await setup();
  mkdirSync(OUT, { recursive: true });
});
after(() => env.teardown());

const REPLY =
  "**حتماً!** این یک پاسخ نمونه است با چند قاعده‌ی ساده:\n\n" +
  "#### فهرست کارها\n- خواندن پیام‌ها\n- نوشتن پاسخ با `npm test`\n\n" +
  "1. گام اول\n2. گام دوم\n\n```js\nconsole.log(\"سلام ولمار\");\n```\nپایان.";

// Elements whose text runs past their own box (clipped or overflowing), by id or class.
const overflowing = (M) =>
  M.eval(() =>
    [...document.querySelectorAll("button, h2, h3, h4, p, label, .job-state, .chip, #who-name, #bal-n")]
      .filter((e) => e.checkVisibility() && getComputedStyle(e).textOverflow !== "ellipsis" && e.scrollWidth > e.clientWidth + 1)
      .map((e) => e.id || e.className || e.localName),
  );

async function shoot(M, name) {
  await M.eval(() => document.fonts.ready);
  await M.page.clock.runFor(50);
  await M.page.screenshot({ path: new URL(name + ".png", OUT).pathname });
  assert.deepEqual(await overflowing(M), [], name + ": text out of its box");
}

for (const scheme of ["light", "dark"]) {
  test(`the main page's screens, ${scheme}`, async () => {
    let M = await openMain(env, { key: null, colorScheme: scheme });
    assert.equal(await M.eval(() => getComputedStyle(document.body).direction), "rtl");
    assert.equal(await M.eval(() => document.fonts.check('14px "Yekan Bakh"')), true);
    const bg = await M.eval(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, scheme === "light" ? "rgb(255, 255, 255)" : "rgb(19, 20, 23)");
    await shoot(M, `main-signin-${scheme}`);
    await M.page.click("#login-btn");
    await M.until("the code", async () => /^[0-9A-F]{6}$/.test(await M.text("#login-code")));
    await shoot(M, `main-signin-waiting-${scheme}`);
    await M.finish();

    M = await openMain(env, { colorScheme: scheme });
    await M.entered();
    await shoot(M, `main-hello-${scheme}`);

    // a chat with a streamed answer, then a task card with its steps
    await env.control("script", { chat: [{ stream: [...REPLY.match(/[^]{1,7}/g).map(contentLine), DONE], gap_ms: 2 }] });
    await M.page.fill("#input", "یک پاسخ نمونه با فهرست و کد بنویس");
    await M.page.press("#input", "Enter");
    await M.until("the reply", () => M.eval(() => S.streaming === null && S.cur.messages.at(-1).content.length > 10));
    await M.page.click('#mode [data-mode="pc"]');
    await M.page.fill("#input", "ماشین‌حساب را باز کن و ۱۲۳ ضربدر ۴۵ را حساب کن");
    await M.page.press("#input", "Enter");
    await M.until("the card", () => M.eval(() => S.task));
    await M.emit("agent", { type: "started" });
    for (const text of ["باز کردن منوی شروع", "تایپ «ماشین‌حساب»", "کلیک: ۱۲۳ × ۴۵ ="]) await M.emit("agent", { type: "status", text });
    await shoot(M, `main-chat-task-running-${scheme}`);
    await M.emit("agent", { type: "done", status: "done", summary: "حاصل ۱۲۳ ضربدر ۴۵ برابر ۵۵۳۵ است." });
    await M.until("the card's end", () => M.eval(() => S.task === null));
    await shoot(M, `main-chat-task-done-${scheme}`);

    await M.finish();

    // texts from outside in their own direction: an English title, "C++?", an English reply
    M = await openMain(env, {
      colorScheme: scheme,
      scale: 2,
      storage: {
        convs: [
          {
            id: "en",
            title: "How to sort a list of numbers in Python quickly and correctly",
            model: "velmar-pro",
            messages: [
              { role: "user", content: "C++?" },
              { role: "assistant", content: "Yes: C++20 has `std::ranges::sort`.\n\n- C++ بهتره یا Java؟\n- Python (3.12)!" },
              { role: "user", content: "ماشین‌حساب ۱۲۳*۴۵= را نشان می‌دهد؟ یعنی 123*45=" },
            ],
          },
          { id: "fa", title: "چطور یک فهرست از عددها را در پایتون سریع و درست مرتب کنم؟", model: "velmar-pro", messages: [] },
        ],
      },
    });
    await M.entered();
    await shoot(M, `main-chat-directions-${scheme}`);

    // images and videos with their files
    await M.tab("image");
    await M.page.fill("#img-prompt", "پوستر مینیمال یک کوه در غروب، رنگ‌های گرم");
    await M.page.selectOption("#img-n", "2");
    await M.page.click("#img-go");
    await M.until("the pictures", () => M.eval(() => document.querySelectorAll("#img-out .thumb img").length === 2));
    await M.page.fill("#img-prompt", "یک فنجان قهوه روی میز چوبی");
    await M.page.click("#img-go");
    await M.until("the second card's picture", () => M.eval(() => document.querySelectorAll("#img-out .thumb img").length === 4));
    await shoot(M, `main-image-${scheme}`);
    await M.tab("video");
    await M.page.fill("#vid-prompt", "بخار روی فنجان، حرکت آرام دوربین");
    await M.page.click("#vid-go");
    await M.until("the clip", () => M.eval(() => document.querySelector("#vid-out .thumb video")?.readyState >= 1));
    await shoot(M, `main-video-${scheme}`);
    await M.tab("gallery");
    await M.until("the gallery", () => M.eval(() => document.querySelectorAll("#gal .thumb img, #gal .thumb video").length === 5));
    await shoot(M, `main-gallery-${scheme}`);
    await M.page.click("#gal .thumb");
    await M.until("the viewer", () => M.shown("#viewer"));
    await shoot(M, `main-viewer-${scheme}`);
    await M.page.click("#viewer-close");
    await M.page.click("#settings-btn");
    await shoot(M, `main-settings-${scheme}`);
    await M.finish();
  });
}
