// Images, videos, the gallery, the viewer and saving against the stand-in: model lists and
// form options, jobs polled to their end, one download per file, and saved names.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { KEY, openMain, setup } from "../lib/harness.mjs";

const PNG = readFileSync(new URL("../fixtures/picture.png", import.meta.url)).toString("base64");
const WEBM = readFileSync(new URL("../fixtures/clip.webm", import.meta.url)).toString("base64");

let env;
before(async () => (env = await setup()));
after(() => env.teardown());

const options = (M, sel) => M.eval((s) => [...document.querySelectorAll(s + " option")].map((o) => [o.value, o.textContent]), sel);
const ratios = (M, sel) =>
  M.eval((s) => [...document.querySelectorAll(s + " [data-r]")].map((b) => b.dataset.r + (b.classList.contains("on") ? "*" : "")), sel);
const value = (M, sel) => M.eval((s) => document.querySelector(s).value, sel);
const pick = (M, sel, v) => M.page.selectOption(sel, v);

test("model lists: recommended only, default first, Persian order, stable; stored choices", async () => {
  const models = {
    chat: [
      { id: "pe", name: "پ", recommended: true },
      { id: "be1", name: "ب", recommended: true },
      { id: "alef", name: "الف", recommended: true, default: true },
      { id: "old", name: "آ", recommended: false },
      { id: "be2", name: "ب", recommended: "yes" },
      { id: "zero", name: "ا", recommended: 0 },
      { id: "empty", name: "ا", recommended: "" },
      { id: "nul", name: "ا", recommended: null },
      { id: "ye", name: "ی", recommended: 1, default: 1 },
      { id: "gaf", name: "گ", recommended: true },
      { id: "kaf", name: "ک", recommended: true },
    ],
    image: [{ id: "i1", name: "یک", recommended: true }, { id: "i2", name: "دو", recommended: true }],
    video: [{ id: "v1", name: "ویدیو", recommended: true }],
  };
  const M = await openMain(env, { config: { models }, storage: { "m-chat": "gaf", "m-image": "gone" } });
  await M.entered();
  assert.deepEqual(
    (await options(M, "#chat-model")).map((o) => o[0]),
    ["alef", "ye", "be1", "be2", "pe", "kaf", "gaf"],
  );
  assert.deepEqual(await M.eval(() => S.models.chat.map((m) => m.id)), ["alef", "ye", "be1", "be2", "pe", "kaf", "gaf"]);
  assert.deepEqual((await options(M, "#chat-model"))[0], ["alef", "الف"]);
  assert.equal(await value(M, "#chat-model"), "gaf", "the stored choice");
  assert.equal(await value(M, "#img-model"), "i2", "a stored choice no longer offered: the first");
  assert.equal(await M.eval(() => modelOf("chat", "be2")?.id), "be2");
  assert.equal(await M.eval(() => modelOf("chat", "old")), null);
  assert.equal(await M.eval(() => modelOf("image", "alef")), null);
  await pick(M, "#chat-model", "pe");
  assert.equal(await M.store("m-chat"), "pe");
  await M.finish();
});

test("a failed model list leaves that kind empty; the next kind is still asked", async () => {
  const M = await openMain(env, { script: { models: [{}, { status: 500, body: { error: "x" } }, {}] } });
  await M.entered();
  assert.equal((await options(M, "#img-model")).length, 0);
  assert.ok((await options(M, "#vid-model")).length > 0);
  assert.ok((await options(M, "#chat-model")).length > 0);
  await M.finish();
});

test("ratios: the model's first six, else the kind's own; kept across model changes", async () => {
  const models = {
    chat: [],
    image: [
      { id: "eight", name: "الف", recommended: true, default: true, options: { aspect_ratios: ["1:1", "2:3", "3:2", "4:5", "5:4", "16:9", "21:9", "9:16"] } },
      { id: "none", name: "ب", recommended: true, options: { aspect_ratios: [] } },
      { id: "few", name: "پ", recommended: true, options: { aspect_ratios: ["21:9", "2:3"] } },
    ],
    video: [
      { id: "a", name: "الف", recommended: true, default: true, options: { durations: [5, 10] } },
      { id: "b", name: "ب", recommended: true, options: { durations: [10, 20], aspect_ratios: ["9:16", "1:1"] } },
      { id: "c", name: "پ", recommended: true, options: { durations: [4, 8] } },
      { id: "d", name: "ت", recommended: true, options: { durations: [0, 6, "x"] } },
      { id: "e", name: "ث", recommended: true },
      { id: "f", name: "ج", recommended: true, options: { durations: [0, "x", null] } },
    ],
  };
  const M = await openMain(env, { config: { models } });
  await M.entered();
  await M.tab("image");
  assert.deepEqual(await ratios(M, "#img-ratio"), ["1:1*", "2:3", "3:2", "4:5", "5:4", "16:9"]);
  assert.equal(await M.text('#img-ratio [data-r="16:9"]'), "۱۶:۹");
  await M.page.click('#img-ratio [data-r="16:9"]');
  assert.deepEqual(await ratios(M, "#img-ratio"), ["1:1", "2:3", "3:2", "4:5", "5:4", "16:9*"]);
  await pick(M, "#img-model", "none");
  assert.deepEqual(await ratios(M, "#img-ratio"), ["1:1", "16:9*", "9:16", "4:3", "3:4"], "kept: offered again");
  await pick(M, "#img-model", "few");
  assert.deepEqual(await ratios(M, "#img-ratio"), ["21:9*", "2:3"], "not offered: the first");

  await M.tab("video");
  assert.deepEqual(await ratios(M, "#vid-ratio"), ["16:9*", "9:16", "1:1"]);
  assert.deepEqual(await options(M, "#vid-dur"), [["5", "۵ ثانیه"], ["10", "۱۰ ثانیه"]]);
  await M.page.click('#vid-ratio [data-r="9:16"]');
  await pick(M, "#vid-dur", "10");
  await pick(M, "#vid-model", "b");
  assert.deepEqual(await ratios(M, "#vid-ratio"), ["9:16*", "1:1"]);
  assert.equal(await value(M, "#vid-dur"), "10", "the duration kept");
  await pick(M, "#vid-model", "c");
  assert.deepEqual(await options(M, "#vid-dur"), [["4", "۴ ثانیه"], ["8", "۸ ثانیه"]]);
  assert.equal(await value(M, "#vid-dur"), "4", "not offered: the first");
  await pick(M, "#vid-model", "d");
  assert.deepEqual(await options(M, "#vid-dur"), [["6", "۶ ثانیه"]], "0 and no number dropped");
  await pick(M, "#vid-model", "e");
  assert.deepEqual(await options(M, "#vid-dur"), [["5", "۵ ثانیه"], ["8", "۸ ثانیه"], ["10", "۱۰ ثانیه"]]);
  // a list with nothing usable offers nothing, and the job is sent with 5 seconds
  await pick(M, "#vid-model", "f");
  assert.deepEqual(await options(M, "#vid-dur"), []);
  await M.page.fill("#vid-prompt", "موج");
  await M.page.click("#vid-go");
  await M.until("the creation", async () => (await M.requests("videos")).length === 1);
  assert.equal((await M.requests("videos"))[0].body.duration, 5);
  await M.finish();
});

test("the estimate: rate times count or duration, nothing at 0", async () => {
  const models = {
    chat: [],
    image: [
      { id: "four", name: "الف", recommended: true, default: true, estimated_credits: { per_image: 4 } },
      { id: "half", name: "ب", recommended: true, estimated_credits: { per_image: 1.25 } },
      { id: "free", name: "پ", recommended: true },
      { id: "text", name: "ت", recommended: true, estimated_credits: { per_image: "3" } },
    ],
    video: [
      { id: "v", name: "الف", recommended: true, default: true, options: { durations: [5, 10] }, estimated_credits: { per_second: 1.5 } },
      { id: "z", name: "ب", recommended: true, estimated_credits: { per_second: 0 } },
    ],
  };
  const M = await openMain(env, { config: { models } });
  await M.entered();
  const cost = (sel) => M.eval((s) => document.querySelector(s).textContent.trim(), sel);
  await M.tab("image");
  assert.equal(await cost("#img-cost"), "حدود ۴ اعتبار");
  await pick(M, "#img-n", "4");
  assert.equal(await cost("#img-cost"), "حدود ۱۶ اعتبار");
  await pick(M, "#img-model", "half");
  assert.equal(await cost("#img-cost"), "حدود ۵ اعتبار");
  await pick(M, "#img-n", "1");
  assert.equal(await cost("#img-cost"), "حدود ۱٫۳ اعتبار");
  await pick(M, "#img-model", "free");
  assert.equal(await cost("#img-cost"), "");
  await pick(M, "#img-model", "text");
  assert.equal(await cost("#img-cost"), "", "a rate that is no number counts as 0");
  await M.tab("video");
  assert.equal(await cost("#vid-cost"), "حدود ۷٫۵ اعتبار");
  await pick(M, "#vid-dur", "10");
  assert.equal(await cost("#vid-cost"), "حدود ۱۵ اعتبار");
  await pick(M, "#vid-model", "z");
  assert.equal(await cost("#vid-cost"), "");
  await M.finish();
});

test("an empty prompt sends nothing: the toast and the focus", async () => {
  const M = await openMain(env);
  await M.entered();
  for (const [kind, pre, text] of [
    ["image", "img", "بنویس چه تصویری بسازم."],
    ["video", "vid", "بنویس چه ویدیویی بسازم."],
  ]) {
    await M.tab(kind);
    await M.page.fill(`#${pre}-prompt`, "  \n ");
    await M.page.click(`#${pre}-go`);
    assert.equal(await M.toast(), text);
    assert.equal(await M.eval(() => document.activeElement.id), `${pre}-prompt`);
  }
  await M.page.clock.runFor(3900);
  assert.equal(await M.toast(), null, "the toast goes after 3,800 ms");
  assert.equal((await M.requests("images")).length + (await M.requests("videos")).length, 0);
  await M.finish();
});

// Waits until the card of job `id` in `out` shows its state `label`.
const cardState = (M, out, id, label) =>
  M.until(`the card ${id}: ${label}`, () =>
    M.eval(([o, i, l]) => document.querySelector(`#${o} [data-job="${i}"]`)?.textContent.includes(l), [out, id, label]),
  );

test("an image job: its body, the card, polling to done with its files, the account refreshed", async () => {
  const M = await openMain(env);
  await M.entered();
  await M.tab("image");
  await M.page.fill("#img-prompt", "  پوستر یک فنجان قهوه  ");
  await pick(M, "#img-n", "2");
  await M.page.click('#img-ratio [data-r="16:9"]');
  await env.control("script", { images: [{ hold: "make" }] });
  await M.page.click("#img-go");
  await M.until("the creation call", async () => (await M.requests("images")).length === 1);
  assert.equal(await M.eval(() => document.getElementById("img-go").disabled), true);
  const meBefore = (await M.requests("me")).length;
  await env.control("release", { hold: "make" });
  await M.until("the button back", () => M.eval(() => !document.getElementById("img-go").disabled));
  const [req] = await M.requests("images");
  assert.equal(JSON.stringify(req.body), JSON.stringify({ model: "pixel-2", prompt: "پوستر یک فنجان قهوه", n: 2, aspect_ratio: "16:9" }));
  assert.equal(await M.store("m-image"), "pixel-2");
  assert.equal(await value(M, "#img-prompt"), "  پوستر یک فنجان قهوه  ", "the prompt stays");
  const id = "job_0001";
  await cardState(M, "img-out", id, "در صف");
  await M.until("the refresh after creation", async () => (await M.requests("me")).length === meBefore + 1, { tick: 10 });
  assert.equal((await M.requests("job")).length, 0, "the first poll waits");
  await cardState(M, "img-out", id, "در حال ساخت");
  assert.equal(await M.eval((i) => !!document.querySelector(`[data-job="${i}"] .spin`), id), true);
  await cardState(M, "img-out", id, "آماده");
  const thumbs = await M.eval(
    (i) => [...document.querySelectorAll(`[data-job="${i}"] .thumb`)].map((t) => [t.dataset.type, t.dataset.asset]),
    id,
  );
  assert.equal(thumbs.length, 2);
  assert.ok(thumbs.every((t) => t[0] === "image"));
  await M.until("the pictures", () =>
    M.eval((i) => [...document.querySelectorAll(`[data-job="${i}"] .thumb img`)].filter((im) => im.src.startsWith("blob:") && im.naturalWidth === 320).length === 2, id),
  );
  await M.until("the refresh at the end", async () => (await M.requests("me")).length === meBefore + 2);
  const polls = (await M.requests("job")).length;
  await M.page.clock.runFor(20000);
  assert.equal((await M.requests("job")).length, polls, "polling stops at done");
  await M.finish();
});

test("a video job: its body with the defaults, a failed end with its error, an unknown status", async () => {
  const models = {
    chat: [],
    image: [{ id: "p", name: "p", recommended: true }],
    video: [{ id: "m", name: "m", recommended: true, options: { aspect_ratios: ["9:16"] } }],
  };
  const M = await openMain(env, { config: { models, jobPlan: ["queued", "failed"], jobError: "محتوای این درخواست مجاز نیست." } });
  await M.entered();
  await M.tab("video");
  await M.page.fill("#vid-prompt", "بخار روی فنجان");
  await M.page.click("#vid-go");
  await M.until("the creation", async () => (await M.requests("videos")).length === 1);
  const [req] = await M.requests("videos");
  assert.equal(JSON.stringify(req.body), JSON.stringify({ model: "m", prompt: "بخار روی فنجان", duration: 5, aspect_ratio: "9:16" }));
  await cardState(M, "vid-out", "job_0001", "ساخته نشد");
  assert.equal(await M.eval(() => document.querySelector('[data-job="job_0001"]').textContent.includes("محتوای این درخواست مجاز نیست.")), true);
  await M.page.clock.runFor(20000);
  assert.equal((await M.requests("job")).length, 1, "polling stops at failed");

  // a second job: the status the service sent is shown as it is; a failed poll is skipped
  await env.control("script", {
    job: [{ status: 500, body: {} }, { body: { id: "job_0002", type: "video", status: "paused", prompt: "بخار روی فنجان", assets: [] } }],
  });
  await M.page.click("#vid-go");
  await cardState(M, "vid-out", "job_0002", "paused");
  assert.equal(await M.eval(() => document.querySelectorAll("#vid-out .job")[0].dataset.job), "job_0002", "newest first");
  await M.finish();
});

test("a job creation failure is a toast", async () => {
  const M = await openMain(env, { script: { images: [{ status: 402, body: { error: "اعتبارت کافی نیست." } }] } });
  await M.entered();
  await M.tab("image");
  await M.page.fill("#img-prompt", "یک گل");
  await M.page.click("#img-go");
  await M.until("the toast", async () => (await M.toast()) === "اعتبارت کافی نیست.");
  assert.equal(await M.eval(() => document.querySelectorAll("#img-out .job").length), 0);
  await M.finish();
});

test("polling: 400 polls, 2,500 ms apart for ten and 5,000 after; then the card is left", async () => {
  const M = await openMain(env, { config: { jobPlan: ["queued", "running"] } });
  await M.entered();
  await M.tab("image");
  await M.page.fill("#img-prompt", "یک شهر");
  // the pauses the page asks for, in order
  await M.eval(() => {
    const set = window.setTimeout;
    window.__delays = [];
    window.setTimeout = (f, ms, ...rest) => (window.__delays.push(ms), set(f, ms, ...rest));
  });
  await M.page.click("#img-go");
  await M.until("400 polls", async () => (await M.requests("job")).length >= 400, { tick: 60000, timeout: 120000 });
  await M.page.clock.runFor(600000);
  assert.equal((await M.requests("job")).length, 400);
  const pauses = (await M.eval(() => window.__delays)).filter((ms) => ms === 2500 || ms === 5000);
  assert.deepEqual(pauses.slice(0, 12), [...Array(10).fill(2500), 5000, 5000]);
  await cardState(M, "img-out", "job_0001", "در حال ساخت");
  await M.finish();
});

test("a 401 from a poll signs out", async () => {
  const M = await openMain(env, { script: { job: [{ status: 401, body: { error: "کلید باطل شد." } }] } });
  await M.entered();
  await M.tab("image");
  await M.page.fill("#img-prompt", "یک شهر");
  await M.page.click("#img-go");
  await M.signInShown();
  assert.equal(await M.key(), null);
  assert.equal(await M.loginError(), null);
  await M.finish();
});

const job = (i, extra = {}) => ({
  id: `g${i}`,
  type: "image",
  status: "done",
  prompt: `کار ${i}`,
  assets: [0, 1, 2, 3].map((k) => ({ id: `f${i}x${k}` })),
  ...extra,
});

test("the gallery: done jobs with files only, one thumbnail per file, filled lazily", async () => {
  const data = [
    ...Array.from({ length: 48 }, (_, i) => job(i)),
    job(90, { status: "running" }),
    job(91, { assets: [] }),
    job(92, { status: "failed" }),
    job(93, { type: "audio" }),
    job(94, { assets: undefined }),
  ].sort((a, b) => (a.id === "g90" ? -1 : 0));
  const M = await openMain(env, { script: { jobs: [{ body: { data } }] } });
  await M.entered();
  await M.tab("gallery");
  await M.until("the thumbnails", () => M.eval(() => document.querySelectorAll("#gal .thumb").length === 192));
  const [list] = await M.requests("jobs");
  assert.equal(list.query, "?limit=48");
  const first = await M.eval(() => [...document.querySelectorAll("#gal .thumb")].slice(0, 5).map((t) => [t.dataset.asset, t.dataset.type, t.title]));
  assert.deepEqual(first, [
    ["f0x0", "image", "کار 0"],
    ["f0x1", "image", "کار 0"],
    ["f0x2", "image", "کار 0"],
    ["f0x3", "image", "کار 0"],
    ["f1x0", "image", "کار 1"],
  ]);
  const fetched = async () => (await M.requests("asset")).length;
  await M.until("the first thumbnails filled", async () => (await fetched()) > 0);
  const early = await fetched();
  assert.ok(early < 100, `only what is near the view is fetched, not ${early}`);
  await M.eval(() => (document.getElementById("gal").scrollTop = 1e6));
  await M.until("the last thumbnails fetched", async () => (await M.requests("asset")).some((r) => r.path.endsWith("/f47x3")));
  assert.ok((await fetched()) <= 192);
  await M.finish();
});

test("the gallery: filters, an empty answer, a failure, and only the latest reload fills", async () => {
  const M = await openMain(env, {
    script: {
      jobs: [
        { body: { data: [] } },
        { hold: "slow", body: { data: [job(1)] } },
        { body: { data: [job(2, { type: "video", assets: [{ id: "v2" }] })] } },
        { status: 500, body: { error: "گالری در دسترس نیست." } },
      ],
    },
  });
  await M.entered();
  await M.tab("gallery");
  await M.until("the empty block", () => M.eval(() => document.querySelector("#gal .empty")?.textContent.includes("هنوز چیزی نساخته‌ای. از «تصویر» یا «ویدیو» شروع کن.")));
  await M.page.click('#gal-filter [data-f="image"]');
  await M.until("the held reload", async () => (await M.requests("jobs")).length === 2);
  await env.control("script", { asset: [{ base64: WEBM, headers: { "Content-Type": "video/webm" } }] });
  await M.page.click('#gal-filter [data-f="video"]');
  await M.until("the video thumbnail", () => M.eval(() => document.querySelector('#gal .thumb[data-asset="v2"]')?.dataset.type === "video"));
  await M.until("the video thumbnail filled", () =>
    M.eval(() => {
      const v = document.querySelector('#gal .thumb[data-asset="v2"] video');
      return v && v.muted && v.preload === "metadata" && v.paused && !!document.querySelector('#gal .thumb[data-asset="v2"] .play');
    }),
  );
  await env.control("release", { hold: "slow" });
  await M.until("the held answer", async () => (await M.requests("jobs"))[1].answered);
  await M.page.clock.runFor(1000);
  assert.deepEqual(await M.eval(() => [...document.querySelectorAll("#gal .thumb")].map((t) => t.dataset.asset)), ["v2"], "the earlier answer is dropped");
  assert.deepEqual((await M.requests("jobs")).map((r) => r.query), ["?limit=48", "?limit=48&type=image", "?limit=48&type=video"]);
  assert.equal(await M.eval(() => S.gal), "video");
  assert.deepEqual(await M.eval(() => [...document.querySelectorAll("#gal-filter [data-f]")].map((b) => b.classList.contains("on"))), [false, false, true]);
  await M.page.click('#gal-filter [data-f=""]');
  await M.until("the failure", () => M.eval(() => document.querySelector("#gal .empty")?.textContent.includes("گالری در دسترس نیست.")));
  await M.finish();
});

test("one download per file across card, gallery and viewer; a new one after a failure", async () => {
  const M = await openMain(env);
  await M.entered();
  await M.tab("image");
  await M.page.fill("#img-prompt", "کوه");
  await M.page.click("#img-go");
  await cardState(M, "img-out", "job_0001", "آماده");
  const id = await M.eval(() => document.querySelector("#img-out .thumb").dataset.asset);
  await M.until("the card's picture", () => M.eval(() => !!document.querySelector("#img-out .thumb img")?.src));
  await M.tab("gallery");
  await M.until("the gallery's picture", () => M.eval((i) => !!document.querySelector(`#gal .thumb[data-asset="${i}"] img`)?.src, id));
  await M.page.click(`#gal .thumb[data-asset="${id}"]`);
  await M.until("the viewer", () => M.shown("#viewer"));
  assert.equal(await M.eval(() => document.querySelector("#viewer-media img")?.src.startsWith("blob:")), true);
  assert.equal((await M.requests("asset")).filter((r) => r.path.endsWith("/" + id)).length, 1);
  await M.page.mouse.click(5, 5); // the dark layer outside the box
  assert.equal(await M.shown("#viewer"), false);
  assert.equal(await M.eval(() => document.getElementById("viewer-media").children.length), 0);
  assert.equal(await M.eval(() => viewing), null);

  // two at once share one download; a failed one is fetched again next time
  await env.control("script", { asset: [{ hold: "a", status: 500, body: {} }] });
  const shared = M.eval(() => Promise.allSettled([assetUrl("zz01"), assetUrl("zz01")]).then((r) => r.map((x) => x.status)));
  await M.until("the held download", async () => (await M.requests("asset")).some((r) => r.path.endsWith("/zz01")));
  await env.control("release", { hold: "a" });
  assert.deepEqual(await shared, ["rejected", "rejected"]);
  assert.equal((await M.requests("asset")).filter((r) => r.path.endsWith("/zz01")).length, 1);
  await M.eval(() => view("zz01", "image"));
  assert.equal(await M.shown("#viewer"), false, "a file that fails opens no viewer");
  assert.equal((await M.requests("asset")).filter((r) => r.path.endsWith("/zz01")).length, 2);
  await env.control("script", { asset: [{ base64: PNG, headers: { "Content-Type": "image/png" } }] });
  await M.eval(() => view("zz01", "image"));
  await M.until("the viewer", () => M.shown("#viewer"));
  assert.equal((await M.requests("asset")).filter((r) => r.path.endsWith("/zz01")).length, 3);
  await M.finish();
});

test("the viewer plays a video; save names files by media type; both toasts", async () => {
  const M = await openMain(env);
  await M.entered();
  const cases = [
    ["a1b2c3d4e5f6", "image", "image/jpeg", "velmar-a1b2c3d4.jpg"],
    ["svgfile0001", "image", "image/svg+xml", "velmar-svgfile0.svgxml"],
    ["notype-image", "image", null, "velmar-notype-i.png"],
    ["notype-video", "video", null, "velmar-notype-v.mp4"],
    ["clip00000001", "video", "video/webm", "velmar-clip0000.webm"],
    ["x", "image", "image/png", "velmar-x.png"],
    // media-type parameters are no part of the extension
    ["mp4codecs01", "video", "video/mp4;codecs=avc1", "velmar-mp4codec.mp4"],
    ["jpegcharset", "image", "image/jpeg; charset=binary", "velmar-jpegchar.jpg"],
  ];
  for (const [id, type, mediaType, name] of cases) {
    const data = type === "video" ? WEBM : PNG;
    await env.control("script", { asset: [{ base64: data, headers: { "Content-Type": mediaType } }] });
    await M.eval(([i, t]) => view(i, t), [id, type]);
    await M.until("the viewer", () => M.shown("#viewer"));
    if (id === "clip00000001") {
      await M.until("the clip playing", () =>
        M.eval(() => {
          const v = document.querySelector("#viewer-media video");
          return v && v.controls && !v.paused && v.currentTime > 0;
        }),
      );
    }
    await M.page.click("#viewer-save");
    await M.until(`${name} saved`, async () => (await M.saved()).some((s) => s.name === name));
    const saved = (await M.saved()).find((s) => s.name === name);
    assert.equal(saved.data, data, name);
    assert.equal(await M.toast(), "در پوشه‌ی Downloads ذخیره شد.");
    await M.page.click("#viewer-close");
  }
  const n = (await M.requests("asset")).length;
  assert.equal(n, cases.length, "saving downloads nothing again");

  await M.set({ fail: { save_download: "دیسک پر است" } });
  await M.eval(() => view("x", "image"));
  await M.until("the viewer", () => M.shown("#viewer"));
  await M.page.click("#viewer-save");
  await M.until("the failure's toast", async () => (await M.toast()) === "ذخیره نشد: دیسک پر است");
  await M.page.click("#viewer-close");
  await M.page.click("#viewer-save").catch(() => {});
  await M.finish();
});

// The gallery's layout as the person sees it: each thumbnail's box inside the grid's scrolled
// area, and whether its picture was asked for.
const galleryLayout = (M) =>
  M.eval(() => {
    const grid = document.getElementById("gal");
    const g = grid.getBoundingClientRect();
    return {
      scrollTop: grid.scrollTop,
      clientHeight: grid.clientHeight,
      scrollHeight: grid.scrollHeight,
      thumbs: [...grid.querySelectorAll(".thumb")].map((t) => {
        const r = t.getBoundingClientRect();
        return { id: t.dataset.asset, top: r.top - g.top, bottom: r.bottom - g.top, left: r.left, width: r.width, height: r.height, src: !!t.querySelector("img")?.src };
      }),
    };
  });

test("the gallery's grid scrolls in rows of square thumbnails, and only those near the view are filled", async () => {
  const data = Array.from({ length: 48 }, (_, i) => job(i));
  const M = await openMain(env, {
    viewport: { width: 1180, height: 780 },
    script: { jobs: [{ body: { data } }], asset: Array.from({ length: 192 }, () => ({ base64: PNG, headers: { "Content-Type": "image/png" } })) },
  });
  await M.entered();
  await M.tab("gallery");
  await M.until("the thumbnails", () => M.eval(() => document.querySelectorAll("#gal .thumb").length === 192));
  let L = await galleryLayout(M);
  const [a] = L.thumbs;
  const cols = L.thumbs.filter((t) => t.top === a.top).length;
  assert.ok(a.width >= 190 && cols >= 2, `${cols} columns of ${a.width} px`);
  for (const t of L.thumbs) assert.ok(Math.abs(t.height - t.width) < 1, `${t.id} is square: ${t.width} × ${t.height}`);
  // rows the thumbnails' own height, 12 px apart: none overlaps the next row's
  for (let i = cols; i < L.thumbs.length; i++) assert.ok(Math.abs(L.thumbs[i].top - L.thumbs[i - cols].bottom - 12) < 1, `row gap at ${L.thumbs[i].id}`);
  const rows = Math.ceil(192 / cols);
  assert.ok(L.scrollHeight >= rows * (a.height + 12), `scroll height ${L.scrollHeight} for ${rows} rows`);
  // a click low in the first thumbnail opens its own file
  const box = await M.page.locator('#gal .thumb[data-asset="f0x0"]').boundingBox();
  const hit = await M.eval(([x, y]) => document.elementFromPoint(x, y).closest(".thumb").dataset.asset, [box.x + box.width / 2, box.y + box.height * 0.8]);
  assert.equal(hit, "f0x0");

  // filled: exactly the thumbnails within 200 px of the visible part, after any scroll
  const asked = async () => new Set((await M.requests("asset")).map((r) => r.path.split("/").pop()));
  const near = (L) => L.thumbs.filter((t) => t.top < L.clientHeight + 200 && t.bottom > -200).map((t) => t.id);
  let want = new Set(near(L));
  assert.ok(want.size < 192 / 2, `${want.size} near the view`);
  for (const scrollTo of [null, 3000, 1e6]) {
    if (scrollTo !== null) {
      await M.eval((y) => (document.getElementById("gal").scrollTop = y), scrollTo);
      L = await galleryLayout(M);
      for (const id of near(L)) want.add(id);
    }
    await M.until(`the pictures near ${scrollTo ?? 0}`, async () => {
      const got = await asked();
      return [...want].every((id) => got.has(id));
    });
    await M.until("their pictures shown", async () => (await galleryLayout(M)).thumbs.filter((t) => want.has(t.id)).every((t) => t.src));
    await M.page.clock.runFor(1000);
    assert.deepEqual([...(await asked())].sort(), [...want].sort(), `at ${scrollTo ?? 0}: only those near the view are fetched`);
  }
  await M.eval(() => (document.getElementById("gal").scrollTop = 2000));
  const seen = near(await galleryLayout(M));
  await M.until("the pictures in view", async () => (await galleryLayout(M)).thumbs.filter((t) => seen.includes(t.id)).every((t) => t.src));
  await M.eval(() => Promise.all([...document.querySelectorAll("#gal img")].map((i) => i.decode().catch(() => {}))));
  await M.eval(() => document.fonts.ready);
  mkdirSync(new URL("../out/", import.meta.url), { recursive: true });
  await M.page.screenshot({ path: new URL("../out/main-gallery-48-light.png", import.meta.url).pathname });
  await M.finish();
});

test("a file id that is empty, . or .. is never asked for: its thumbnail stays empty, no viewer opens", async () => {
  const bad = ["..", ".", ""];
  const data = [job(1, { assets: [...bad.map((id) => ({ id })), { id: "good01" }] })];
  const M = await openMain(env, { script: { jobs: [{ body: { data } }], asset: [{ base64: PNG, headers: { "Content-Type": "image/png" } }] } });
  await M.entered();
  await M.tab("gallery");
  await M.until("the good picture", () => M.eval(() => !!document.querySelector('#gal .thumb[data-asset="good01"] img')));
  for (const id of bad) await M.eval((i) => view(i, "image"), id);
  await M.page.clock.runFor(1000);
  assert.equal(await M.shown("#viewer"), false);
  assert.equal(await M.eval(() => document.querySelectorAll("#gal .thumb img").length), 1);
  const paths = (await env.control("requests")).filter((r) => r.method !== "OPTIONS").map((r) => r.path);
  assert.deepEqual(paths.filter((p) => p.startsWith("/api/v1/assets/")), ["/api/v1/assets/good01"]);
  assert.ok(!paths.some((p) => p === "/api/v1/" || p === "/api/v1" || p === "/api/v1/assets"), paths.join(" "));
  await M.finish();
});
