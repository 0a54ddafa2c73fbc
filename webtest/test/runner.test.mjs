// The runner's task life against the stand-in service: what the service receives, what the
// native commands are asked and which progress records the main window gets.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { KEY, SHOTS, ended, failing, openAgent, running, setup } from "../lib/harness.mjs";
import { demoSteps, shotSize } from "../standin/demo.mjs";

const FIRST = "Nothing has been done yet; this is the first step.";
let env;
before(async () => (env = await setup()));
after(() => env.teardown());

test("a whole task: actions go to perform as sent, results chain, newest three screenshots", async () => {
  const actions = [
    { type: "click", x: 640, y: 360, target: "دکمه باز کردن", extra: { kept: true } },
    { type: "type", text: "گزارش ماهانه" },
    { type: "scroll", x: 10, y: 20, direction: "down", amount: 3 },
    { type: "wait", seconds: 1.5 },
    { type: "drag", x: 1, y: 2, x2: 3, y2: 4, target: "پنجره" },
  ];
  const A = await openAgent(env);
  await env.control("script", {
    step: [...actions.map((a) => running(a)), ended({ status: "done", summary: "گزارش باز شد." })],
  });
  await A.start("  فایل گزارش را باز کن");
  const last = await A.closing();
  assert.deepEqual(last, { type: "done", status: "done", summary: "گزارش باز شد." });

  const performed = (await A.calls("perform")).map((c) => c.args.action);
  assert.deepEqual(performed, actions);

  const steps = (await A.requests("step")).map((r) => r.body);
  assert.equal(steps.length, 6);
  assert.deepEqual(
    steps.map((s) => s.result),
    [
      FIRST,
      "Clicked at (640, 360).",
      "Typed 12 characters.",
      "Scrolled down 3.",
      "Waited 1.5 s.",
      "Dragged from (1, 2) to (3, 4).",
    ],
  );
  assert.deepEqual(steps[0].screenshots, [SHOTS[0]]);
  assert.deepEqual(steps[1].screenshots, [SHOTS[0], SHOTS[1]]);
  assert.deepEqual(steps[3].screenshots, [SHOTS[1], SHOTS[2], SHOTS[3]]);
  assert.deepEqual(steps[5].screenshots, [SHOTS[3], SHOTS[4], SHOTS[0]]);
  assert.deepEqual(steps[0].context, { app: "notepad.exe", title: "Untitled - Notepad", password_focused: false });
  assert.equal(steps[0].width, 1280);
  assert.equal(steps[0].height, 720);

  const [create] = await A.requests("create");
  assert.deepEqual(create.body, {
    goal: "  فایل گزارش را باز کن",
    max_steps: 60,
    quoted_price_units: 120,
    client: { os: "windows", version: "0.4.0", width: 1920, height: 1080 },
  });
  for (const r of await A.requests()) {
    assert.equal(r.authorization, "Bearer " + KEY);
    assert.equal(r.accept, "application/json");
  }
  assert.equal(create.contentType, "application/json");
  assert.equal((await A.requests("stop")).length, 0, "a done task gets no stop call");

  assert.deepEqual(await A.reports(), [
    { type: "started" },
    { type: "status", text: "کلیک: دکمه باز کردن" },
    { type: "status", text: "تایپ «گزارش ماهانه»" },
    { type: "status", text: "اسکرول" },
    { type: "status", text: "صبر می‌کنم صفحه آماده شود…" },
    { type: "status", text: "کشیدن: پنجره" },
    last,
  ]);
  const modes = (await A.calls("set_mode")).map((c) => c.args.mode);
  assert.deepEqual(modes, ["bar", "hidden"]);
  const frames = (await A.calls("frame")).map((c) => c.args.on);
  assert.deepEqual(frames, [true, false]);
  const calls = await A.calls();
  assert.deepEqual(
    calls.slice(0, 2).map((c) => c.cmd),
    ["platform_name", "app_version"],
  );
  assert.deepEqual(calls.at(-1), { cmd: "set_mode", args: { mode: "hidden" } });
  await A.finish();
});

const closings = (reports) => reports.filter((d) => d.type === "done" || d.type === "error");

test("consent: refused ends with one record and no service call; accepted is stored", async () => {
  const A = await openAgent(env, { consent: false });
  await A.start();
  await A.answer("پیش از اولین کار با کامپیوتر", "dlg-no");
  assert.deepEqual(await A.closing(), { type: "done", status: "stopped", summary: "شروع نکردم." });
  assert.deepEqual(await A.reports(), [{ type: "done", status: "stopped", summary: "شروع نکردم." }]);
  assert.deepEqual(await A.requests(), []);
  assert.equal(await A.eval(() => localStorage.getItem("consent")), null);
  assert.deepEqual(
    (await A.calls("set_mode")).map((c) => c.args.mode),
    ["dialog", "hidden"],
  );
  const items = await A.page.$$eval("#dlg-list li", (l) => l.map((e) => e.textContent));
  assert.equal(items.length, 4);
  assert.ok(items[0].startsWith("عکس صفحه‌ات"));

  // asked again, accepted this time: stored, and the third task asks nothing
  await env.control("script", { step: [ended({ status: "done" })] });
  await A.start();
  await A.answer("پیش از اولین کار با کامپیوتر", "dlg-yes");
  assert.deepEqual(await A.closing(), { type: "done", status: "done", summary: "کار تمام شد." });
  assert.equal(await A.eval(() => localStorage.getItem("consent")), "1");
  const before = (await A.calls("set_mode")).length;
  await A.start();
  await A.closing();
  const later = (await A.calls("set_mode")).slice(before).map((c) => c.args.mode);
  assert.deepEqual(later, ["bar", "hidden"]);
  await A.finish();
});

test("a second agent-start while busy is refused with the busy record; the task goes on", async () => {
  const A = await openAgent(env);
  await env.control("script", { step: [{ hold: "s1", body: { status: "running", action: { type: "key", keys: "ctrl+s" } } }] });
  await A.start();
  await A.until("the first step", async () => (await A.requests("step")).length === 1);
  await A.start("یک کار دیگر");
  await A.until("the busy record", async () => (await A.reports()).some((d) => d.type === "error"));
  await env.control("release", { hold: "s1" });
  const done = await A.until("the done record", async () => (await A.reports()).find((d) => d.type === "done"));
  assert.equal(done.status, "done");
  assert.deepEqual(closings(await A.reports()), [
    {
      type: "error",
      text: "ولمار همین الان روی کامپیوترت مشغول یک کار دیگر است؛ اول آن را تمام یا متوقف کن.",
    },
    done,
  ]);
  assert.equal((await A.requests("create")).length, 1);
  assert.deepEqual((await A.calls("perform")).map((c) => c.args.action), [{ type: "key", keys: "ctrl+s" }]);
  await A.finish();
});

test("creation: a 409 takes a fresh quote and a second creation; twice fails with the message", async () => {
  const A = await openAgent(env);
  await env.control("script", {
    quote: [{ body: { price_units: 100 } }, { body: { price_units: 130 } }],
    create: [failing(409, "قیمت عوض شد.")],
    step: [ended({ status: "done" })],
  });
  await A.start();
  assert.equal((await A.closing()).type, "done");
  const creates = await A.requests("create");
  assert.deepEqual(
    creates.map((r) => r.body.quoted_price_units),
    [100, 130],
  );
  assert.deepEqual(
    (await A.requests()).map((r) => r.route),
    ["quote", "create", "quote", "create", "step"],
  );

  await env.control("reset", {});
  await env.control("config", { allowOrigins: [env.pages.url] });
  await env.control("script", { create: [failing(409, "قیمت عوض شد."), failing(409, "باز هم عوض شد.")] });
  const before = (await A.reports()).length;
  await A.start();
  await A.until("the error", async () => (await A.reports()).length > before);
  await A.closing();
  assert.deepEqual((await A.reports()).slice(before), [{ type: "error", text: "باز هم عوض شد." }]);
  assert.deepEqual(
    (await A.requests()).map((r) => r.route),
    ["quote", "create", "quote", "create"],
  );
  await A.finish();
});

test("start failures: each becomes one error record, without a stop call", async () => {
  const cases = [
    { script: { quote: [{ body: {} }], step: [ended({ status: "done" })] }, record: null, noPrice: true },
    { script: { quote: [failing(402, "اعتبارت کافی نیست.")] }, record: "اعتبارت کافی نیست." },
    { script: { quote: [{ status: 503, raw: "Service Unavailable" }] }, record: "خطای 503 از سرور ولمار" },
    { script: { quote: [failing(0)] }, record: "اتصال به ولمار برقرار نشد؛ اینترنت را بررسی کن." },
    { script: { create: [failing(500)] }, record: "خطای 500 از سرور ولمار" },
    { script: { create: [{ raw: "null" }] }, record: "شروع نشد؛ دوباره بفرست." },
  ];
  const A = await openAgent(env);
  for (const c of cases) {
    await env.control("reset", {});
    await env.control("config", { allowOrigins: [env.pages.url] });
    await env.control("script", c.script);
    const before = (await A.reports()).length;
    await A.start();
    await A.closing();
    const got = (await A.reports()).slice(before);
    if (c.record) {
      assert.deepEqual(got, [{ type: "error", text: c.record }], JSON.stringify(c.script));
      assert.equal((await A.requests("stop")).length, 0);
    } else {
      const [create] = await A.requests("create");
      assert.equal("quoted_price_units" in create.body, false);
    }
  }
  await A.finish();
});

test("stop while the task is created: started, no pass, watcher stays off, stop call, done", async () => {
  const A = await openAgent(env);
  await env.control("script", { create: [{ hold: "c" }] });
  await A.start();
  await A.until("the creation", async () => (await A.requests("create")).length === 1);
  await A.emit("agent-stop");
  await env.control("release", { hold: "c" });
  const done = await A.closing();
  assert.deepEqual(await A.reports(), [{ type: "started" }, done]);
  assert.deepEqual(done, { type: "done", status: "stopped", summary: "متوقفش کردی." });
  assert.equal((await A.requests("step")).length, 0);
  assert.equal((await A.calls("capture")).length, 0);
  const [stop] = await A.requests("stop");
  assert.equal(stop.path, "/api/v1/agent/tasks/task-1/stop");
  assert.deepEqual(stop.body, { reason: "user" });
  assert.deepEqual(
    (await A.calls("watch")).map((c) => c.args.on),
    [false, false, false],
    "the countdown and the stop (which ends an action under way) turned the watcher off; nothing turned it on",
  );
  await A.finish();
});

test("stop during the start countdown ends it at the next tick", async () => {
  const A = await openAgent(env, { clock: "paused" });
  const goal = "یک هدف خیلی خیلی طولانی که از چهل حرف بیشتر است و باید بریده شود";
  await A.start(goal);
  const shown = await A.until("the countdown", async () => {
    const t = await A.barText();
    return t.includes("۳…") && t;
  }, { tick: 10 });
  assert.equal(shown, "«" + goal.slice(0, 40) + "…» · ۳… دستت را از موس و کیبورد بردار");
  await A.emit("stop-hotkey");
  assert.equal(await A.barText(), "دارم متوقف می‌کنم…");
  const done = await A.closing();
  assert.deepEqual(done, { type: "done", status: "stopped", summary: "با دو بار Esc متوقف شد." });
  assert.deepEqual((await A.requests("stop")).map((r) => r.body), [{ reason: "hotkey" }]);
  assert.equal((await A.requests("step")).length, 0);
  await A.finish();
});

test("the person moves the mouse while a step is out: the action is dropped, then the pause sentence", async () => {
  const A = await openAgent(env);
  await env.control("script", {
    step: [
      { hold: "s1", body: { status: "running", action: { type: "click", x: 5, y: 5, target: "X" } } },
      ended({ status: "done", summary: "تمام." }),
    ],
  });
  await A.start();
  await A.until("the first step", async () => (await A.requests("step")).length === 1);
  await A.emit("user-activity");
  assert.equal(await A.barText(), "مکث کردم چون موس یا کیبورد را تکان دادی.");
  assert.equal(await A.page.isVisible("#bar-resume"), true);
  assert.equal(await A.eval(() => document.body.classList.contains("paused")), true);
  const answered = A.page.waitForResponse((r) => r.url().endsWith("/step") && r.request().method() === "POST");
  await env.control("release", { hold: "s1" });
  await answered;
  // held at the start of the next pass until continue
  for (let i = 0; i < 10; i++) await A.page.clock.runFor(300);
  assert.equal((await A.requests("step")).length, 1);
  assert.equal((await A.calls("perform")).length, 0);
  assert.equal((await A.calls("inspect")).length, 0);
  await A.press("bar-resume");
  assert.equal(await A.page.isVisible("#bar-resume"), false);
  await A.closing();
  const steps = (await A.requests("step")).map((r) => r.body);
  assert.equal(
    steps[1].result,
    "The person touched the mouse or keyboard for a moment. Look at the screen again before acting.",
  );
  assert.deepEqual(steps[1].screenshots, [SHOTS[0], SHOTS[1]]);
  assert.deepEqual(
    (await A.reports()).map((d) => d.type),
    ["started", "done"],
  );
  await A.finish();
});

test("a blocked application in front: the guard again after each continue, no step meanwhile", async () => {
  const A = await openAgent(env);
  await A.set({ front: { app: "KeePassXC.exe", title: "Passwords", password_focused: false } });
  await env.control("script", { step: [ended({ status: "done" })] });
  await A.start();
  for (let round = 0; round < 3; round++) {
    await A.dialog("این قسمت با خودت");
    assert.equal(
      await A.page.textContent("#dlg-text"),
      "پنجره‌ی جلو «KeePassXC.exe» است (مدیر رمز یا ترمینال) و ولمار از آن عکس نمی‌گیرد و به آن دست نمی‌زند. کارت را با آن تمام کن یا ببندش، بعد «ادامه» را بزن.",
    );
    assert.equal((await A.requests("step")).length, 0);
    if (round === 2) await A.set({ front: { app: "chrome.exe", title: "درگاه پرداخت اینترنتی", password_focused: false } });
    await A.press("dlg-yes");
  }
  await A.dialog("این قسمت با خودت");
  assert.ok((await A.page.textContent("#dlg-text")).startsWith("صفحه‌ی جلو صفحه‌ی بانک یا پرداخت است."));
  await A.set({ front: { app: "chrome.exe", title: "Inbox", password_focused: false } });
  await A.press("dlg-yes");
  await A.closing();
  const [step] = (await A.requests("step")).map((r) => r.body);
  assert.equal(
    step.result,
    "A password manager, terminal, bank or payment window was in front; the person dealt with it and pressed continue.",
  );
  assert.deepEqual(step.screenshots, [SHOTS[4]], "blocked screenshots are never sent");

  // the guard's stop button stops with "user"
  await A.set({ front: { app: "WindowsTerminal.exe", title: "pwsh", password_focused: false } });
  await A.start();
  await A.answer("این قسمت با خودت", "dlg-no");
  assert.equal((await A.closing()).status, "stopped");
  assert.deepEqual((await A.requests("stop")).map((r) => r.body), [{ reason: "user" }]);
  await A.finish();
});

test("a type action while a password field has the focus is handed over, whatever needs_confirm says", async () => {
  const A = await openAgent(env);
  await A.set({ front: { app: "chrome.exe", title: "ورود", password_focused: true } });
  await env.control("script", {
    step: [
      running({ type: "type", text: "secret" }, { needs_confirm: true }),
      running({ type: "handover", message: "کد تأیید را خودت بزن." }),
      ended({ status: "done" }),
    ],
  });
  await A.start();
  await A.dialog("این قسمت با خودت");
  assert.equal(
    await A.page.textContent("#dlg-text"),
    "این قسمت رمز یا اطلاعات پرداخت است و ولمار آن را تایپ نمی‌کند. خودت واردش کن و بعد «ادامه» را بزن.",
  );
  assert.equal(await A.page.isVisible("#dlg-canvas"), false);
  assert.equal(await A.page.textContent("#dlg-yes"), "انجام دادم، ادامه");
  await A.press("dlg-yes");
  await A.answer("این قسمت با خودت", "dlg-yes");
  await A.closing();
  assert.equal((await A.calls("perform")).length, 0);
  const steps = (await A.requests("step")).map((r) => r.body);
  assert.equal(steps[0].context.password_focused, true);
  assert.equal(steps[1].result, "The person did that part themselves and pressed continue. Look at the screen again.");
  assert.equal(steps[2].result, steps[1].result);
  await A.finish();
});

test("questions: the answer is trimmed, an empty one is sent as (بدون جواب)", async () => {
  const A = await openAgent(env);
  await env.control("script", {
    step: [
      running({ type: "ask_user", question: "کدام فایل؟\nاولی یا دومی" }),
      running({ type: "ask_user", question: "مطمئنی؟" }),
      ended({ status: "done" }),
    ],
  });
  await A.start();
  await A.dialog("یک سؤال");
  assert.equal(await A.page.textContent("#dlg-text"), "کدام فایل؟\nاولی یا دومی");
  assert.equal(await A.eval(() => document.activeElement.id), "dlg-input");
  await A.answer("یک سؤال", "dlg-yes", "  دومی \n");
  await A.answer("یک سؤال", "dlg-yes", "   ");
  await A.closing();
  const steps = (await A.requests("step")).map((r) => r.body.result);
  assert.deepEqual(steps.slice(1), ["The person answered: دومی", "The person answered: (بدون جواب)"]);
  assert.deepEqual(
    (await A.reports()).filter((d) => d.type === "status"),
    [
      { type: "status", text: "یک سؤال دارم" },
      { type: "status", text: "یک سؤال دارم" },
    ],
  );
  await A.finish();
});

test("the closing text: summary, else the end reason's text, else done or stopped", async () => {
  const cases = [
    [{ status: "done", summary: "خلاصه." }, "done", "خلاصه."],
    [{ status: "stopped", reason: "max_steps" }, "stopped", "به سقف این کار رسیدم و متوقف شدم."],
    [{ status: "stopped", reason: "time" }, "stopped", "وقت این کار تمام شد."],
    [{ status: "stopped", reason: "hotkey" }, "stopped", "با دو بار Esc متوقف شد."],
    [{ status: "stopped", reason: "user" }, "stopped", "متوقفش کردی."],
    [{ status: "done", reason: "declined" }, "done", "متوقفش کردی."],
    [{ status: "stopped", reason: "stale" }, "stopped", "کار نیمه‌کاره ماند."],
    [{ status: "done", reason: "constructor" }, "done", "کار تمام شد."],
    [{ status: "paused" }, "paused", "کار متوقف شد."],
    [{ status: "stopped" }, "stopped", "کار متوقف شد."],
  ];
  const A = await openAgent(env);
  await env.control("script", { step: cases.map(([body]) => ended(body)) });
  for (const [body, status, summary] of cases) {
    const before = (await A.reports()).length;
    await A.start();
    await A.until("the done record", async () => (await A.reports()).slice(before).some((d) => d.type === "done"));
    await A.closing();
    assert.deepEqual((await A.reports()).at(-1), { type: "done", status, summary }, JSON.stringify(body));
  }
  assert.equal((await A.requests("stop")).length, 0, "only a failed step reply gets a stop call");
  await A.finish();
});

test("a failed step reply gets a stop call and keeps its own summary", async () => {
  const A = await openAgent(env);
  await env.control("script", { step: [ended({ status: "failed", summary: "نشد." })], stop: [ended({ status: "failed", summary: "از توقف" })] });
  await A.start();
  assert.deepEqual(await A.closing(), { type: "done", status: "failed", summary: "نشد." });
  assert.deepEqual((await A.requests("stop")).map((r) => r.body), [{ reason: "user" }]);
  await A.finish();
});

test("step failing with 401, 403 or 404 fails the task, then the stop call with error", async () => {
  const A = await openAgent(env);
  for (const [status, stopReply, expected] of [
    [401, ended({ status: "stopped" }), "stopped"],
    [403, ended({ status: "failed", summary: "ignored" }), "failed"],
    [404, failing(500), "stopped"],
  ]) {
    await env.control("reset", {});
    await env.control("config", { allowOrigins: [env.pages.url] });
    await env.control("script", { step: [failing(status, `خطا ${status}`)], stop: [stopReply] });
    const before = (await A.reports()).length;
    await A.start();
    await A.until("the done record", async () => (await A.reports()).slice(before).some((d) => d.type === "done"));
    await A.closing();
    assert.deepEqual((await A.reports()).at(-1), { type: "done", status: expected, summary: `خطا ${status}` });
    assert.deepEqual((await A.requests("stop")).map((r) => r.body), [{ reason: "error" }]);
    assert.equal(await A.eval(() => document.getElementById("dlg-title").textContent), "", "no dialog");
  }
  await A.finish();
});

test("other step failures: the problem dialog; retry takes a fresh screenshot, result unchanged", async () => {
  const A = await openAgent(env);
  const faults = [
    [0, "اتصال به ولمار برقرار نشد؛ اینترنت را بررسی کن."],
    [402, "اعتبار تمام شد."],
    [409, "خطای 409 از سرور ولمار"],
    [429, "آهسته‌تر."],
    [502, "خطای 502 از سرور ولمار"],
  ];
  await env.control("script", {
    step: [...faults.map(([s, m]) => failing(s, s === 0 || m.startsWith("خطای") ? undefined : m)), failing(503, "باز هم نه")],
  });
  await A.start();
  for (const [, message] of faults) {
    await A.dialog("یک مشکل پیش آمد");
    assert.equal(await A.page.textContent("#dlg-text"), message);
    assert.equal(await A.page.textContent("#dlg-yes"), "دوباره امتحان کن");
    await A.press("dlg-yes");
  }
  await A.answer("یک مشکل پیش آمد", "dlg-no");
  const done = await A.closing();
  assert.deepEqual(done, { type: "done", status: "stopped", summary: "کار متوقف شد." });
  const steps = (await A.requests("step")).map((r) => r.body);
  assert.equal(steps.length, 6);
  assert.ok(steps.every((s) => s.result === FIRST));
  assert.deepEqual(steps[1].screenshots, [SHOTS[0], SHOTS[1]]);
  assert.deepEqual(steps[5].screenshots, [SHOTS[3], SHOTS[4], SHOTS[0]]);
  assert.deepEqual((await A.requests("stop")).map((r) => r.body), [{ reason: "error" }]);
  await A.finish();
});

test("a step failing after a stop request shows no dialog; the stop call carries that reason", async () => {
  const A = await openAgent(env);
  await env.control("script", { step: [{ hold: "s", status: 503, body: {} }] });
  await A.start();
  await A.until("the step", async () => (await A.requests("step")).length === 1);
  await A.emit("stop-hotkey");
  await A.emit("agent-stop");
  await env.control("release", { hold: "s" });
  await A.closing();
  assert.deepEqual((await A.requests("stop")).map((r) => r.body), [{ reason: "hotkey" }]);
  assert.equal(await A.eval(() => document.getElementById("dlg-title").textContent), "");
  await A.finish();
});

test("the person's stop ends the task while the service still holds the step's answer", async () => {
  const stops = [
    [(A) => A.press("bar-stop"), "user"],
    [(A) => A.emit("stop-hotkey"), "hotkey"],
    [(A) => A.emit("agent-stop"), "user"],
  ];
  const A = await openAgent(env);
  for (const [stop, reason] of stops) {
    await env.control("reset", {});
    await env.control("config", { allowOrigins: [env.pages.url] });
    // released only once the task has ended
    await env.control("script", { step: [{ hold: "never", ...running({ type: "click", x: 5, y: 5 }) }] });
    await A.start();
    await A.until("the step", async () => (await A.requests("step")).length === 1);
    await stop(A);
    const done = await A.closing();
    assert.equal(done.status, "stopped", reason);
    assert.deepEqual((await A.requests("stop")).map((r) => r.body), [{ reason }]);
    await A.until("the step request to be dropped", async () => (await A.requests("step"))[0].aborted);
    await env.control("release", { hold: "never" });
    assert.equal((await A.calls("perform")).length, 0);
  }
  await A.finish();
});

test("no action begins after a stop, whichever wait of the step it lands in", async () => {
  const notepad = { app: "notepad.exe", title: "Untitled - Notepad", password_focused: false };
  const keepass = { app: "KeePassXC.exe", title: "Passwords", password_focused: false };
  // [the command being answered when the stop lands, the stop, its reason, steps asked by
  // then, the window in front]; around a confirmation the click is on "Send", which needs
  // the person's yes
  const cases = [
    ["capture", "main", "user", 0, notepad],
    ["capture", "bar", "user", 0, keepass],
    ["inspect", "bar", "user", 1, notepad],
    ["inspect", "hotkey", "hotkey", 1, notepad],
    ["inspect", "main", "user", 1, notepad],
    ["remember_front", "hotkey", "hotkey", 1, notepad],
    ["restore_front", "main", "user", 1, notepad],
  ];
  const A = await openAgent(env);
  for (const [during, how, reason, steps, front] of cases) {
    const what = `${how} during ${during} with ${front.app} in front`;
    await env.control("reset", {});
    await env.control("config", { allowOrigins: [env.pages.url] });
    await env.control("script", { step: [running({ type: "click", x: 5, y: 5 })] });
    await A.eval(
      ([cmd, how, front]) => {
        const stops = {
          bar: () => document.getElementById("bar-stop").click(),
          hotkey: () => __FAKE__.emit("stop-hotkey"),
          main: () => __FAKE__.emit("agent-stop"),
        };
        __FAKE__.calls.length = 0;
        __FAKE__.front = front;
        __FAKE__.element = { name: cmd.endsWith("_front") ? "Send" : "Open", role: "button", password: false };
        // the stop lands before the command's answer
        __FAKE__.fail = { [cmd]: () => void stops[how]() };
      },
      [during, how, front],
    );
    await A.start();
    if (during === "restore_front") await A.answer("تأیید لازم است", "dlg-yes");
    const done = await A.closing();
    assert.equal(done.status, "stopped", what);
    assert.equal((await A.calls("perform")).length, 0, what);
    assert.equal((await A.requests("step")).length, steps, what);
    assert.deepEqual((await A.requests("stop")).map((r) => r.body), [{ reason }], what);
  }
  await A.finish();
});

test("page errors: no action in a running reply, a failing capture; a failing perform goes on", async () => {
  const A = await openAgent(env);
  await env.control("script", { step: [{ body: { status: "running" } }] });
  await A.start();
  const done = await A.closing();
  assert.equal(done.status, "stopped");
  assert.ok(done.summary.startsWith("خطای اپ: "), done.summary);
  assert.deepEqual((await A.requests("stop")).map((r) => r.body), [{ reason: "error" }]);

  await A.set({ fail: { capture: "صفحه‌نمایشی پیدا نشد" } });
  await A.start();
  const done2 = await A.until("the second done", async () => (await A.reports()).filter((d) => d.type === "done")[1]);
  assert.equal(done2.summary, "خطای اپ: صفحه‌نمایشی پیدا نشد");
  await A.closing();

  await A.set({ fail: { perform: "کلید «hyper» را نمی‌شناسم", report: "no main window" } });
  await env.control("script", { step: [running({ type: "key", keys: "hyper" }), ended({ status: "done" })] });
  await A.start();
  await A.until("the clean-up", async () => (await A.requests("step")).length === 3 && !(await A.eval(() => S.busy)));
  const last = (await A.requests("step")).at(-1).body;
  assert.equal(last.result, "The action failed: کلید «hyper» را نمی‌شناسم");
  await A.finish();
});

test("replies that are not records: read as empty ones, never as the browser's error text", async () => {
  const appError = { type: "done", status: "stopped", summary: "خطای اپ: پاسخ سرویس کاری برای انجام نداشت" };
  const noStatus = { type: "done", summary: "کار متوقف شد." };
  const noTask = { type: "error", text: "شروع نشد؛ دوباره بفرست." };
  const unreadable = { type: "done", status: "stopped", summary: "پاسخ سرور ولمار خوانا نبود." };
  const cases = [
    // a step answer that cannot be read (no object, not JSON, cut mid-body) fails the task,
    // and the service hears of it
    ...["null", "[]", "7", '"running"', "true", "<html>oops", ""].map((raw) => [{ step: [{ raw }] }, unreadable, ["error"]]),
    [{ step: [{ stream: ['{"status": "running", "action": {"type": "cli', { close: true }] }] }, unreadable, ["error"]],
    // a running reply whose action is no object is a malformed reply
    ...[null, [], "click", 5].map((action) => [{ step: [{ body: { status: "running", action } }] }, appError, ["error"]]),
    // the stop reply after a failed step
    [{ step: [{ body: { status: "failed" } }], stop: [{ raw: "null" }] }, noStatus, ["user"]],
    [{ step: [{ body: { status: "failed", summary: "نشد." } }], stop: [{ raw: "[]" }] }, { type: "done", summary: "نشد." }, ["user"]],
    // error bodies that are no object, or whose error is no text
    [{ step: [{ status: 401, raw: "null" }] }, { type: "done", status: "stopped", summary: "خطای 401 از سرور ولمار" }, ["error"]],
    [{ step: [{ status: 404, raw: '["x"]' }] }, { type: "done", status: "stopped", summary: "خطای 404 از سرور ولمار" }, ["error"]],
    [{ step: [{ status: 403, body: { error: { text: "x" } } }] }, { type: "done", status: "stopped", summary: "خطای 403 از سرور ولمار" }, ["error"]],
    [{ quote: [{ status: 402, raw: "null" }] }, { type: "error", text: "خطای 402 از سرور ولمار" }, []],
    // the quote and the creation
    [{ quote: [{ raw: "null" }], step: [{ body: { status: "done" } }] }, { type: "done", status: "done", summary: "کار تمام شد." }, []],
    [{ quote: [{ raw: "[120]" }], step: [{ body: { status: "done" } }] }, { type: "done", status: "done", summary: "کار تمام شد." }, []],
    ...["[]", "42", '"task-1"', '{"id":null}'].map((raw) => [{ create: [{ raw }] }, noTask, []]),
  ];
  const A = await openAgent(env);
  for (const [script, closing, stops] of cases) {
    const what = JSON.stringify(script);
    await env.control("reset", {});
    await env.control("config", { allowOrigins: [env.pages.url] });
    await env.control("script", script);
    await A.start();
    assert.deepEqual(await A.closing(), closing, what);
    assert.deepEqual((await A.requests("stop")).map((r) => r.body.reason), stops, what);
    const create = await A.requests("create");
    if (script.quote && !script.quote[0].status) assert.equal("quoted_price_units" in create[0].body, false, what);
  }
  await A.finish();
});

// n arrays, one inside the other
const nested = (n) => JSON.parse("[".repeat(n) + "]".repeat(n));

test("closing records carry their fields as texts: a reply nested past the bridge's limit still ends the card", async () => {
  const deep = nested(127);
  const cases = [
    [{ status: "done", summary: deep }, [], { type: "done", status: "done", summary: "کار تمام شد." }],
    [{ status: "done", summary: 7, reason: "time" }, [], { type: "done", status: "done", summary: "وقت این کار تمام شد." }],
    [{ status: deep, summary: "خلاصه." }, [], { type: "done", summary: "خلاصه." }],
    [{ status: "stopped", reason: deep }, [], { type: "done", status: "stopped", summary: "کار متوقف شد." }],
    // a failed reply's summary that is no text does not cover the stop reply's end reason
    [{ status: "failed", summary: deep }, ["user"], { type: "done", status: "stopped", summary: "متوقفش کردی." }],
  ];
  const A = await openAgent(env);
  for (const [body, stops, closing] of cases) {
    const what = JSON.stringify(body).slice(0, 80);
    await env.control("reset", {});
    await env.control("config", { allowOrigins: [env.pages.url] });
    await env.control("script", { step: [ended(body)] });
    await A.start();
    assert.deepEqual(await A.closing(), closing, what);
    assert.deepEqual((await A.requests("stop")).map((r) => r.body.reason), stops, what);
  }
  assert.deepEqual(await A.eval(() => __FAKE__.refused), []);
  await A.finish();
});

test("a closing record the bridge refuses is followed by a minimal error record", async () => {
  const minimal = { type: "error", text: "کار متوقف شد." };
  const cases = [
    [{ step: [ended({ status: "done", summary: "گزارش باز شد." })] }, { type: "done", status: "done", summary: "گزارش باز شد." }],
    [{ quote: [failing(402, "اعتبارت کافی نیست.")] }, { type: "error", text: "اعتبارت کافی نیست." }],
  ];
  const A = await openAgent(env);
  for (const [script, refused] of cases) {
    const what = JSON.stringify(script);
    await env.control("reset", {});
    await env.control("config", { allowOrigins: [env.pages.url] });
    await env.control("script", script);
    // the bridge refuses the task's first closing record
    await A.eval(() => {
      let refuse = true;
      __FAKE__.fail.report = ({ detail }) => {
        if (!refuse || !["done", "error"].includes(detail && detail.type)) return undefined;
        refuse = false;
        return "the emit failed";
      };
    });
    await A.start();
    await A.until("the minimal record", async () => closings((await A.reports()).slice(A.mark)).length === 2);
    await A.until("the clean-up", () => A.eval(() => !S.busy));
    assert.deepEqual(closings((await A.reports()).slice(A.mark)), [refused, minimal], what);
  }
  await A.finish();
});

test("a stop from the main window while no task runs here still ends the main window's card", async () => {
  const A = await openAgent(env);
  await A.emit("agent-stop");
  const record = await A.until("the closing record", async () => (await A.reports())[0]);
  assert.deepEqual(record, { type: "done", status: "stopped", summary: "کار متوقف شد." });
  // the bar's and the double Escape's stop only act on a task in hand
  await A.emit("stop-hotkey");
  await A.press("bar-stop");
  await env.control("script", { step: [ended({ status: "done" })] });
  await A.start();
  assert.equal((await A.closing()).status, "done");
  assert.deepEqual(
    (await A.reports()).map((d) => d.type),
    ["done", "started", "done"],
  );
  assert.deepEqual(await A.requests("stop"), []);
  await A.finish();
});

test("task ids go into the paths encoded; an empty, . or .. id is a failed start", async () => {
  const A = await openAgent(env);
  for (const [id, at] of [
    ["../../me", "..%2F..%2Fme"],
    ["a b/c?d#e", "a%20b%2Fc%3Fd%23e"],
    [42, "42"],
  ]) {
    await env.control("reset", {});
    await env.control("config", { allowOrigins: [env.pages.url] });
    await env.control("script", { create: [{ body: { id } }], step: [ended({ status: "failed", summary: "نشد." })] });
    await A.start();
    assert.deepEqual(await A.closing(), { type: "done", status: "stopped", summary: "نشد." }, String(id));
    assert.deepEqual(
      (await A.requests()).filter((r) => r.route !== "quote" && r.route !== "create").map((r) => r.path),
      [`/api/v1/agent/tasks/${at}/step`, `/api/v1/agent/tasks/${at}/stop`],
      String(id),
    );
  }
  for (const id of ["", ".", ".."]) {
    await env.control("reset", {});
    await env.control("config", { allowOrigins: [env.pages.url] });
    await env.control("script", { create: [{ body: { id } }] });
    await A.start();
    assert.deepEqual(await A.closing(), { type: "error", text: "شروع نشد؛ دوباره بفرست." }, JSON.stringify(id));
    assert.deepEqual((await A.requests()).map((r) => r.route), ["quote", "create"], JSON.stringify(id));
  }
  await A.finish();
});

test("the stand-in's demo task runs to its end: a question, one confirmed move, nothing but moves and a wait performed", async () => {
  const A = await openAgent(env);
  await env.control("script", { step: demoSteps(shotSize(1920, 1080)) });
  await A.start("یک کار نمایشی: موس را روی صفحه جابه‌جا کن");
  await A.answer("یک سؤال", "dlg-yes", "خوبم");
  await A.answer("تأیید لازم است", "dlg-yes");
  const last = await A.closing();
  assert.deepEqual(last, {
    type: "done",
    status: "done",
    summary: "کار نمایشی تمام شد: موس را جابه‌جا کردم، از تو پرسیدم و پیش از یک حرکت تأیید گرفتم.",
  });
  const performed = (await A.calls("perform")).map((c) => c.args.action.type);
  assert.deepEqual(performed, ["move", "move", "move", "wait"]);
  const results = (await A.requests("step")).map((r) => r.body.result);
  assert.equal(results[3], "The person answered: خوبم");
  await A.finish();
});
