// The main page's shell against the stand-in: start and entry, the sign-in through the
// browser, the account, settings, the update notice, keys, and the service client `api`.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, before, test } from "node:test";
import { KEY, openMain, setup } from "../lib/harness.mjs";

const CONNECT = "اتصال به ولمار برقرار نشد؛ اینترنت را بررسی کن.";
const HELLO = (first) => `سلام ${first}؛ چه کاری از دستم برمی‌آید؟`;
const OTHER_KEY = "vlm_live" + "0123456789ABCDEFabcdef".repeat(2).slice(0, 40);

let env;
before(async () => (env = await setup()));
after(() => env.teardown());

test("a stored key enters the application: account painted, the entry's calls", async () => {
  const M = await openMain(env);
  await M.entered();
  assert.equal(await M.shown("#login"), false);
  assert.equal(await M.eval(() => S.key), KEY);
  assert.equal(await M.text("#who-name"), "سارا رضایی");
  assert.equal(await M.text("#bal-n"), "۱٬۲۵۰ اعتبار");
  assert.equal(await M.eval(() => helloNode.querySelector("#hello-title").textContent), HELLO("سارا"));
  const log = await M.requests();
  assert.equal(log[0].route, "me");
  const models = log.filter((r) => r.route === "models").map((r) => r.query);
  assert.deepEqual(models, ["?type=chat", "?type=image", "?type=video"]);
  for (const r of log) {
    const keyed = !["version", "claim"].includes(r.route);
    assert.equal(r.authorization, keyed ? "Bearer " + KEY : null, r.route);
    assert.equal(r.accept, "application/json", r.route);
  }
  assert.deepEqual(
    ["quote", "version"].map((n) => log.filter((r) => r.route === n).length),
    [1, 1],
  );
  const calls = (await M.calls()).map((c) => c.cmd);
  assert.deepEqual(calls.slice(0, 2), ["platform_name", "app_version"]);
  assert.ok(calls.includes("key_get"));
  assert.ok((await M.calls("listen")).some((c) => c.args.name === "agent"));
  await M.finish();
});

test("no stored key: the sign-in screen, idle, and no service call", async () => {
  const M = await openMain(env, { key: null });
  assert.equal(await M.shown("#login-btn"), true);
  assert.equal(await M.shown("#login-wait"), false);
  assert.equal(await M.shown("#app"), false);
  assert.equal(await M.loginError(), null);
  assert.deepEqual(await M.requests(), []);
  await M.finish();
});

test("start: failing native answers keep the start values; a failed key_get is no key", async () => {
  for (const [fail, os, version, asked] of [
    [{ platform_name: "x" }, "windows", "0.4.0", ["platform_name", "key_get"]],
    [{ app_version: "x" }, "windows", "0.4.0", ["platform_name", "app_version", "key_get"]],
  ]) {
    const M = await openMain(env, { key: null, fail: { ...fail, key_get: "the store is locked" } });
    assert.deepEqual(await M.eval(() => [S.os, S.version]), [os, version]);
    const calls = (await M.calls()).map((c) => c.cmd).filter((c) => c !== "listen");
    assert.deepEqual(calls.slice(0, asked.length), asked);
    assert.equal(await M.shown("#login-btn"), true);
    assert.equal(await M.loginError(), null);
    await M.finish();
  }
});

test("tabs: one pane at a time, the conversations only with chat, the focus into the input", async () => {
  const M = await openMain(env);
  await M.entered();
  for (const name of ["image", "video", "gallery", "chat"]) {
    await M.tab(name);
    const panes = await M.eval(() => ["chat", "image", "video", "gallery"].map((p) => document.getElementById("pane-" + p).checkVisibility()));
    assert.deepEqual(panes, ["chat", "image", "video", "gallery"].map((p) => p === name), name);
    assert.deepEqual(
      await M.eval(() => [...document.querySelectorAll("[data-tab]")].filter((b) => b.classList.contains("on")).map((b) => b.dataset.tab)),
      [name],
    );
    assert.equal(await M.shown("#convs"), name === "chat", name);
  }
  assert.equal(await M.eval(() => document.activeElement.id), "input");
  await M.finish();
});

test("the toast: a new message replaces the text and starts its 3,800 ms again", async () => {
  const M = await openMain(env, { key: null });
  await M.eval(() => toast("یک"));
  await M.page.clock.runFor(3000);
  await M.eval(() => toast("دو"));
  await M.page.clock.runFor(3000);
  assert.equal(await M.toast(), "دو");
  await M.page.clock.runFor(900);
  assert.equal(await M.toast(), null);
  await M.finish();
});

test("a failed entry: 401 clears the key silently; other failures show and keep the key", async () => {
  const cases = [
    { name: "401", reply: { status: 401, body: { error: "کلید باطل شد." } }, error: null, key: null },
    { name: "no connection", reply: { close: true }, error: CONNECT, key: KEY },
    { name: "503 plain text", reply: { status: 503, raw: "Service Unavailable" }, error: "خطای 503 از سرور ولمار", key: KEY },
    { name: "500 empty", reply: { status: 500, raw: "" }, error: "خطای 500 از سرور ولمار", key: KEY },
    { name: "500 with error", reply: { status: 500, body: { error: "سرور در حال تعمیر است." } }, error: "سرور در حال تعمیر است.", key: KEY },
  ];
  for (const c of cases) {
    const M = await openMain(env, { script: { me: [c.reply] } });
    await M.signInShown();
    await M.until(`${c.name}: the entry's end`, async () => (await M.loginError()) === c.error && (await M.key()) === c.key);
    assert.equal(await M.shown("#app"), false, c.name);
    assert.equal(await M.shown("#login-btn"), true, c.name);
    assert.equal((await M.calls("key_clear")).length, c.key ? 0 : 1, c.name);
    await M.finish();
  }
});

// Counts the timers the page sets, so that a test moves the clock only once a pause has begun.
const PAUSES = () => {
  window.__pauses = [];
  const set = window.setTimeout;
  window.setTimeout = (f, ms, ...rest) => (window.__pauses.push(ms), set(f, ms, ...rest));
};

test("sign-in: state and code, the browser's page, claims until approved, then the entry", async () => {
  const M = await openMain(env, { key: null });
  await M.eval(PAUSES);
  await M.page.click("#login-btn");
  const state = await M.signInState();
  assert.match(state, /^[0-9a-f]{64}$/);
  assert.deepEqual(await M.opened(), [`${env.standin.url}/connect/desktop?state=${state}`]);
  const code = createHash("sha256").update(state, "utf8").digest("hex").slice(0, 6).toUpperCase();
  await M.until("the code", async () => (await M.text("#login-code")) === code);
  assert.equal(await M.shown("#login-wait"), true);
  assert.equal(await M.shown("#login-code-row"), true);
  assert.equal(await M.shown("#login-btn"), false);

  // each claim waits 1,500 ms after the previous one's end, within one tick of the clock
  for (const n of [1, 2]) {
    await M.until(`pause ${n} begun`, () => M.eval((k) => window.__pauses.length >= k, n), { tick: 0 });
    await M.page.clock.runFor(1499);
    assert.equal((await M.requests("claim")).length, n - 1, `claim ${n} not before 1,499 ms`);
    await M.page.clock.runFor(1);
    await M.until(`claim ${n} at 1,500 ms`, async () => (await M.requests("claim")).length === n, { tick: 0 });
  }
  assert.equal(await M.loginError(), null, "a 404 is not shown");
  assert.equal(await M.shown("#login-wait"), true);

  const approved = await M.approve();
  assert.equal(approved.code, code, "the service's page shows the same code");
  await M.entered();
  const claims = await M.requests("claim");
  for (const c of claims) {
    assert.deepEqual(c.body, { state });
    assert.equal(c.authorization, null);
    assert.equal(c.contentType, "application/json");
  }
  const set = await M.calls("key_set");
  assert.equal(set.length, 1);
  assert.match(set[0].args.key, /^vlm_test/);
  assert.equal(await M.key(), set[0].args.key);
  assert.equal(await M.eval(() => S.key), set[0].args.key);
  assert.equal(await M.eval(() => loginRun), null);
  const me = (await M.requests("me")).at(-1);
  assert.equal(me.authorization, "Bearer " + set[0].args.key);
  await M.finish();
});

test("sign-in: a refused key and a failed claim are shown and polling goes on", async () => {
  const M = await openMain(env, {
    key: null,
    script: { claim: [{ body: {} }, { body: { key: "vlm_test123" } }, { status: 500, body: { error: "سرور شلوغ است." } }, { body: { key: "" } }] },
  });
  await M.page.click("#login-btn");
  await M.until("the refusal", async () => (await M.loginError()) === "کلید نامعتبر است");
  assert.equal((await M.calls("key_set")).length, 1);
  await M.until("the claim's failure", async () => (await M.loginError()) === "سرور شلوغ است.");
  await M.until("a fifth claim", async () => (await M.requests("claim")).length >= 5);
  assert.equal(await M.shown("#login-wait"), true);
  assert.equal(await M.key(), null);
  await M.approve();
  await M.entered();
  await M.finish();
});

test("sign-in: cancel while a claim is out still signs in with its key", async () => {
  const M = await openMain(env, { key: null, script: { claim: [{ hold: "c", body: { key: OTHER_KEY } }] } });
  await M.page.click("#login-btn");
  await M.until("the claim", async () => (await M.requests("claim")).length === 1);
  await M.page.click("#login-cancel");
  assert.equal(await M.shown("#login-btn"), true);
  assert.equal(await M.shown("#login-wait"), false);
  await env.control("release", { hold: "c" });
  await M.entered();
  assert.equal(await M.key(), OTHER_KEY);
  // the cancelled loop sends nothing more
  await M.page.clock.runFor(5000);
  assert.equal((await M.requests("claim")).length, 1);
  await M.finish();
});

test("sign-in: cancel before a claim ends the loop without a word", async () => {
  const M = await openMain(env, { key: null });
  await M.page.click("#login-btn");
  await M.signInState();
  await M.page.click("#login-cancel");
  await M.page.clock.runFor(10000);
  assert.equal((await M.requests("claim")).length, 0);
  assert.equal(await M.loginError(), null);
  assert.equal(await M.shown("#login-btn"), true);
  await M.finish();
});

test("sign-in: ten minutes without a key end with the deadline's message", async () => {
  const M = await openMain(env, { key: null });
  // the page time at which the error line is first written
  await M.eval(() => {
    const err = document.getElementById("login-err");
    new MutationObserver(() => (window.__errAt ??= Date.now())).observe(err, { childList: true, characterData: true, subtree: true });
  });
  await M.eval(PAUSES);
  const t0 = await M.eval(() => Date.now());
  await M.page.click("#login-btn");
  // pause after pause, until the message shows
  for (let n = 1; !(await M.eval(() => window.__errAt)); n++) {
    assert.ok(n <= 402, "no deadline message after 10 minutes and 1.5 s");
    await M.until(`pause ${n} begun`, () => M.eval((k) => !!window.__errAt || window.__pauses.length >= k, n), { tick: 0 });
    await M.page.clock.runFor(1500);
  }
  const at = (await M.eval(() => window.__errAt)) - t0;
  assert.ok(at >= 10 * 60 * 1000 && at <= 10 * 60 * 1000 + 1500, `the deadline message at ${at} ms`);
  assert.equal(await M.shown("#login-btn"), true);
  assert.equal(await M.shown("#login-wait"), false);
  assert.equal(await M.eval(() => loginRun), null);
  const n = (await M.requests("claim")).length;
  assert.ok(n >= 2, `claims sent: ${n}`);
  await M.page.clock.runFor(60000);
  assert.equal((await M.requests("claim")).length, n, "no claim after the deadline");
  await M.finish();
});

test("sign-in: a refused browser start shows its text and ends the wait", async () => {
  const M = await openMain(env, { key: null, fail: { open_url: "آدرس مجاز نیست" } });
  await M.page.click("#login-btn");
  await M.until("the refusal", async () => (await M.loginError()) === "مرورگر باز نشد: آدرس مجاز نیست");
  assert.equal(await M.shown("#login-btn"), true);
  assert.equal(await M.shown("#login-wait"), false);
  await M.page.clock.runFor(5000);
  assert.equal((await M.requests("claim")).length, 0);
  // the next try hides the error line
  await M.set({ fail: {} });
  await M.page.click("#login-btn");
  await M.until("the wait", () => M.shown("#login-wait"));
  assert.equal(await M.loginError(), null);
  await M.finish();
});

test("fa, faDigits and esc", async () => {
  const M = await openMain(env, { key: null });
  const out = await M.eval(() => ({
    fa: [fa(1234.56), fa(2.25), fa(0.05), fa(1234.56, 2), fa(null), fa(undefined), fa(""), fa(0), fa(-2.25), fa(1e6)],
    digits: faDigits("v0.4.1 و ۵ 1234567890"),
    esc: [esc(`<b title="x">'&'</b>`), esc(null), esc(undefined), esc(12)],
  }));
  assert.deepEqual(out.fa, ["۱٬۲۳۴٫۶", "۲٫۳", "۰٫۱", "۱٬۲۳۴٫۵۶", "۰", "۰", "۰", "۰", "‎−۲٫۳", "۱٬۰۰۰٬۰۰۰"]);
  assert.equal(out.digits, "v۰.۴.۱ و ۵ ۱۲۳۴۵۶۷۸۹۰");
  assert.deepEqual(out.esc, ["&lt;b title=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/b&gt;", "", "", "12"]);
  await M.finish();
});

test("the greeting, the name and the balance in the sidebar and in settings", async () => {
  const cases = [
    [{ name: "سارا رضایی", credits: { available: 1234.56 } }, HELLO("سارا"), "سارا رضایی", "۱٬۲۳۴٫۶ اعتبار", "۱٬۲۳۴٫۶ اعتبار"],
    [{ name: "Sara", credits: { available: 2.25 } }, HELLO("Sara"), "Sara", "۲٫۳ اعتبار", "۲٫۳ اعتبار"],
    [{ name: "علی", credits: {} }, HELLO("علی"), "علی", "…", "۰ اعتبار"],
    [{ name: "", credits: { available: null } }, "سلام؛ چه کاری از دستم برمی‌آید؟", "حساب من", "…", "۰ اعتبار"],
    [{}, "سلام؛ چه کاری از دستم برمی‌آید؟", "حساب من", "…", "۰ اعتبار"],
  ];
  for (const [account, hello, name, sideBal, sheetBal] of cases) {
    const M = await openMain(env, { config: { account } });
    await M.entered();
    const what = JSON.stringify(account);
    assert.equal(await M.eval(() => helloNode.querySelector("#hello-title").textContent), hello, what);
    assert.equal(await M.text("#who-name"), name, what);
    assert.equal(await M.text("#bal-n"), sideBal, what);
    await M.page.click("#settings-btn");
    assert.equal(await M.shown("#settings"), true);
    assert.equal(await M.text("#st-name"), name, what);
    assert.equal(await M.text("#st-bal"), sheetBal, what);
    assert.equal(await M.text("#st-ver"), "ولمار دسکتاپ ۰.۴.۰");
    await M.finish();
  }
});

test("newer: every version case", async () => {
  const M = await openMain(env, { key: null });
  const cases = [
    ["0.4.1", "0.4.0", true],
    ["0.4", "0.4.0", false],
    ["0.4.0", "0.4", false],
    ["0.10.0", "0.9.9", true],
    ["0.9.9", "0.10.0", false],
    ["1.0.0-beta", "0.4.0", true],
    // a part is its decimal digits only: hex, exponents and spaces are no number and count as 0
    ["0x1.0.0", "0.4.0", false],
    ["1e1.0.0", "0.4.0", false],
    [" 1.0.0", "0.4.0", false],
    ["0.5.0", "0x1.0.0", true],
    ["1.0.0", "0.4.x", true],
    ["0.4.0.9", "0.4.0", false],
    ["0.4.0", "0.4.0", false],
    ["", "0.4.0", false],
    ["x.5", "0.4.0", true],
    ["0..1", "0.0.0", true],
    ["1", "0.99.99", true],
  ];
  const got = await M.eval((cs) => cs.map(([a, b]) => newer(a, b)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  await M.finish();
});

test("the update notice: shown only for a newer version; it opens the download page", async () => {
  const cases = [
    [{ body: { latest: "0.5.0" } }, true],
    [{ body: { latest: "1e1.0.0" } }, false],
    [{ body: { latest: "0.4.0" } }, false],
    [{ body: { latest: "" } }, false],
    [{ body: {} }, false],
    [{ status: 500, body: { error: "x" } }, false],
    [{ status: 401, body: { error: "x" } }, false],
  ];
  for (const [reply, shown] of cases) {
    const M = await openMain(env, { script: { version: [reply] } });
    await M.entered();
    assert.equal(await M.shown("#update"), shown, JSON.stringify(reply));
    assert.equal(await M.key(), KEY, "a 401 from the version call does not sign out");
    assert.equal(await M.shown("#app"), true);
    if (shown) {
      await M.page.click("#update");
      assert.deepEqual(await M.opened(), [env.standin.url + "/download"]);
    }
    await M.finish();
  }
});

test("settings: its buttons open the service's pages; it closes three ways; sign-out", async () => {
  const M = await openMain(env);
  await M.entered();
  await M.page.click("#balance");
  await M.page.click("#settings-btn");
  assert.match(await M.text("#st-site"), new RegExp(new URL(env.standin.url).hostname.replaceAll(".", "\\.")));
  for (const id of ["st-credits", "st-site", "st-download"]) await M.page.click("#" + id);
  const u = env.standin.url;
  assert.deepEqual(await M.opened(), [u + "/app/credits", u + "/app/credits", u + "/", u + "/download"]);

  await M.page.click("#settings-close");
  assert.equal(await M.shown("#settings"), false);
  await M.page.click("#settings-btn");
  await M.page.mouse.click(5, 5); // the dimmed ground outside the box
  assert.equal(await M.shown("#settings"), false);
  await M.page.click("#settings-btn");
  await M.page.keyboard.press("Escape");
  assert.equal(await M.shown("#settings"), false);

  // a refused address shows nothing
  await M.set({ fail: { open_url: "آدرس مجاز نیست" } });
  await M.page.click("#balance");
  assert.equal(await M.toast(), null);

  await M.page.click("#settings-btn");
  await M.page.click("#st-logout");
  await M.signInShown();
  assert.equal(await M.shown("#settings"), false);
  assert.equal(await M.key(), null);
  assert.equal(await M.eval(() => S.key), null);
  assert.equal(await M.loginError(), null);
  await M.finish();
});

test("settings take the keyboard focus while open and give it back where it was", async () => {
  const M = await openMain(env);
  await M.entered();
  const focus = () =>
    M.eval(() => {
      const a = document.activeElement;
      return document.getElementById("settings").contains(a) ? "sheet" : a.id || a.localName;
    });
  // past its last button the focus leaves the page (as from any page) and comes back to it
  const inSheet = ["sheet", "body"];
  const opens = {
    keyboard: async () => {
      await M.page.focus("#settings-btn");
      await M.page.keyboard.press("Enter");
    },
    pointer: () => M.page.click("#settings-btn"),
  };
  const closes = {
    "its close button": async () => {
      await M.page.keyboard.press("Tab");
      assert.equal(await M.eval(() => document.activeElement.id), "settings-close");
      await M.page.keyboard.press("Enter");
    },
    Escape: () => M.page.keyboard.press("Escape"),
    "the ground outside": () => M.page.mouse.click(5, 5),
  };
  for (const [open, close] of [["keyboard", "its close button"], ["keyboard", "Escape"], ["pointer", "the ground outside"], ["pointer", "Escape"]]) {
    const what = `opened by ${open}, closed by ${close}`;
    await opens[open]();
    assert.equal(await M.shown("#settings"), true, what);
    assert.equal(await focus(), "sheet", what);
    // the keyboard stays in the sheet, never reaching the window behind it
    for (const key of ["Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await M.page.keyboard.press(key);
      assert.ok(inSheet.includes(await focus()), `${what}: ${key} reached ${await focus()}`);
    }
    await M.page.focus("#settings .sheet");
    await closes[close]();
    assert.equal(await M.shown("#settings"), false, what);
    assert.equal(await focus(), "settings-btn", what);
  }
  await M.finish();
});

test("unreadable stored values read as absent", async () => {
  const M = await openMain(env, { storage: { convs: { __raw__: "[{bad" }, "m-chat": { __raw__: "velmar-lite" } } });
  await M.entered();
  assert.deepEqual(await M.eval(() => S.convs), []);
  assert.equal(await M.eval(() => document.getElementById("msgs").contains(helloNode)), true);
  assert.equal(await M.eval(() => document.getElementById("chat-model").value), "velmar-pro", "the first option stands");
  await M.finish();
});

// The settings sheet, with the viewer open above it.
async function openSheetAndViewer(M) {
  await env.control("script", { asset: [{ base64: "iVBORw0KGgo=", headers: { "Content-Type": "image/png" } }] });
  await M.page.click("#settings-btn");
  await M.eval(() => view("f00dfeed01", "image"));
  await M.until("the viewer", () => M.shown("#viewer"));
}

test("Escape closes the viewer before the settings sheet", async () => {
  const M = await openMain(env);
  await M.entered();
  await openSheetAndViewer(M);
  await M.page.keyboard.press("Escape");
  assert.equal(await M.shown("#viewer"), false);
  assert.equal(await M.shown("#settings"), true);
  assert.equal(await M.eval(() => viewing), null);
  await M.page.keyboard.press("Escape");
  assert.equal(await M.shown("#settings"), false);
  await M.finish();
});

test("the account is refreshed when the window gains focus", async () => {
  const M = await openMain(env);
  await M.entered();
  const n = (await M.requests("me")).length;
  await env.control("config", { account: { name: "سارا", credits: { available: 7 } } });
  await M.eval(() => window.dispatchEvent(new Event("focus")));
  await M.until("the refresh", async () => (await M.text("#bal-n")) === "۷ اعتبار");
  assert.equal((await M.requests("me")).length, n + 1);
  // signed out: no refresh
  await M.eval(() => signedOut());
  await M.signInShown();
  await M.eval(() => window.dispatchEvent(new Event("focus")));
  await M.page.clock.runFor(1000);
  assert.equal((await M.requests("me")).length, n + 1);
  await M.finish();
});

test("api: JSON answers, the raw answer, error texts, and which 401s sign out", async () => {
  const M = await openMain(env);
  await M.entered();
  await env.control("script", {
    me: [{ raw: "not json" }, { status: 503, raw: "down" }, { status: 503, raw: "" }, { status: 429, body: { error: "آهسته‌تر." } }, { status: 404, body: { error: 7 } }, { close: true }, { raw: "ok" }],
    claim: [{ status: 401, body: { error: "نه" } }],
  });
  const out = await M.eval(async () => {
    const r = [];
    const run = async (p, o) => {
      try {
        const v = await api(p, o);
        r.push(v instanceof Response ? ["raw", v.status, await v.text()] : ["ok", v]);
      } catch (e) {
        r.push(["fail", e.status, e.message]);
      }
    };
    for (let i = 0; i < 6; i++) await run("/api/v1/me");
    await run("/api/v1/me", { raw: true });
    await run("/api/v1/desktop/claim", { method: "POST", body: { state: "a".repeat(64) }, auth: false });
    return r;
  });
  assert.deepEqual(out, [
    ["ok", {}],
    ["fail", 503, "خطای 503 از سرور ولمار"],
    ["fail", 503, "خطای 503 از سرور ولمار"],
    ["fail", 429, "آهسته‌تر."],
    ["fail", 404, "خطای 404 از سرور ولمار"],
    ["fail", 0, CONNECT],
    ["raw", 200, "ok"],
    ["fail", 401, "نه"],
  ]);
  assert.equal(await M.key(), KEY, "no sign-out so far");
  assert.equal(await M.shown("#app"), true);

  await env.control("script", { models: [{ status: 401, body: { error: "باطل" } }] });
  const e = await M.eval(() => api("/api/v1/models?type=chat").catch((x) => [x.status, x.message]));
  assert.deepEqual(e, [401, "باطل"]);
  await M.signInShown();
  assert.equal(await M.key(), null);
  assert.equal(await M.loginError(), null);
  await M.finish();
});

test("the sign-in screen drags the window everywhere but on its buttons and its code", async () => {
  const M = await openMain(env, { key: null });
  // each point of the screen: what a press there would do
  const presses = () =>
    M.eval(() => {
      const out = { drag: 0, control: 0, dead: [] };
      for (let x = 2; x < innerWidth; x += 12)
        for (let y = 2; y < innerHeight; y += 12) {
          const el = document.elementFromPoint(x, y);
          const attr = el.getAttribute("data-drag-region");
          const drags = attr !== null && attr !== "false";
          if (el.closest("button, #login-code")) {
            if (drags) out.dead.push(`${el.id || el.localName} drags`);
            out.control++;
          } else if (drags) out.drag++;
          else out.dead.push(`${el.id || el.className || el.localName} at ${x},${y}`);
        }
      return out;
    });
  let p = await presses();
  assert.deepEqual(p.dead, [], "idle");
  assert.ok(p.control > 0 && p.drag > 0);
  await M.page.click("#login-btn");
  await M.until("the code", async () => /^[0-9A-F]{6}$/.test(await M.text("#login-code")));
  await M.eval(() => {
    const e = document.getElementById("login-err");
    e.textContent = "سرور شلوغ است.";
    e.hidden = false;
  });
  p = await presses();
  assert.deepEqual(p.dead, [], "waiting");
  await M.page.click("#login-cancel");
  assert.equal(await M.shown("#login-btn"), true, "the buttons still answer");
  await M.finish();
});

test("a sign-out closes the settings sheet, the viewer and the toast", async () => {
  const M = await openMain(env);
  await M.entered();
  await openSheetAndViewer(M);
  await M.eval(() => toast("پیامی برای حساب قبلی"));
  // a 401 signs out
  await env.control("script", { me: [{ status: 401, body: { error: "باطل" } }] });
  await M.eval(() => refreshMe());
  await M.signInShown();
  const layers = () => M.eval(() => ["settings", "viewer", "toast"].filter((id) => document.getElementById(id).checkVisibility()));
  assert.deepEqual(await layers(), []);
  assert.equal(await M.eval(() => [viewing, document.getElementById("viewer-media").children.length]).then(String), ",0");
  // the button: its toast goes too
  await M.page.click("#login-btn");
  await M.approve();
  await M.until("the application", () => M.shown("#app"));
  await M.page.click("#settings-btn");
  await M.eval(() => toast("پیامی برای حساب قبلی"));
  await M.page.click("#st-logout");
  await M.signInShown();
  assert.deepEqual(await layers(), []);
  await M.finish();
});

test("a late 401 of an old call leaves a waiting sign-in waiting; a 401 for another key signs nothing out", async () => {
  const M = await openMain(env);
  await M.entered();
  // a call under way with the key given up next
  await env.control("script", { job: [{ hold: "old", status: 401, body: { error: "باطل" } }] });
  const old = M.eval(() => api("/api/v1/jobs/job_0001").catch((e) => e.status));
  await M.until("the held call", async () => (await M.requests("job")).length === 1);
  await M.page.click("#settings-btn");
  await M.page.click("#st-logout");
  await M.signInShown();
  await M.page.click("#login-btn");
  await M.until("the wait", () => M.shown("#login-wait"));
  // a poll sent after the sign-out, with no key
  assert.equal(await M.eval(() => api("/api/v1/jobs/job_0002").catch((e) => e.status)), 401);
  assert.equal(await M.shown("#login-wait"), true);
  assert.equal(await M.shown("#login-btn"), false);
  assert.notEqual(await M.eval(() => loginRun), null);
  await M.approve();
  await M.until("the application", () => M.eval(() => S.key !== null && !document.getElementById("app").hidden));
  const key = await M.key();
  assert.notEqual(key, KEY);
  // the old key's answer, once signed in with the new one
  await env.control("release", { hold: "old" });
  assert.equal(await old, 401);
  assert.equal(await M.key(), key);
  assert.equal(await M.eval(() => S.key), key);
  assert.equal(await M.shown("#app"), true);
  await M.finish();
});
